/*
 * Keeps one account's site from holding Apache's workers, and its answers
 * to its owner's files.
 *
 * KovoSiteRequests N (in a <VirtualHost>): at most N requests of that site
 * under way at once; more are answered 503 as soon as their headers are in,
 * before the directory walk, so that nothing a request of that site waits on
 * (its .htaccess files, its PHP pool) holds more than N workers. 0: no
 * limit. The count lives in memory that the parent process keeps across
 * graceful restarts, so requests that children of older generations still
 * serve count too; each child process counts in a row of its own, which the
 * parent clears when the child is gone, so a child that was killed leaves
 * nothing counted.
 *
 * How long a request of such a site may wait: kovo_site_clock.c. What its
 * answers may hold: kovo_site_files.c.
 */

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "httpd.h"

#include "ap_mpm.h"
#include "apr_hash.h"
#include "apr_shm.h"
#include "apr_strings.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"

#include "kovo_site.h"

/* The counts: one column per site, one row per child process; row 0 is
 * for a process that found no row of its own, and is never cleared. */
enum { kMinSites = 1024, kNameSize = 256 };
#define COUNTS_KEY "kovo_site_counts_1"

struct counts_table {
    apr_shm_t *shm;
    apr_uint32_t sites;
    apr_uint32_t rows;
    char (*names)[kNameSize]; /* the parent's: the site of each column, "" when free */
    apr_uint32_t *pids;       /* shared: the process of each row, 0 when free */
    apr_uint32_t *counts;     /* shared: rows x sites */
};

static counts_table *current_table; /* this generation's */
static apr_uint32_t my_row;         /* in a child */

static void *create_server_config(apr_pool_t *p, server_rec *s)
{
    site_config *c = apr_pcalloc(p, sizeof *c);
    (void)s;
    c->limit = -1;
    c->column = -1;
    c->owner = kNoOwner;
    return c;
}

/* A site's limit is its own: the main server's does not reach the sites. */
static void *merge_server_config(apr_pool_t *p, void *base, void *add)
{
    site_config *c = apr_pcalloc(p, sizeof *c);
    (void)base;
    c->limit = ((site_config *)add)->limit;
    c->column = -1;
    c->owner = kNoOwner;
    return c;
}

static const char *set_limit(cmd_parms *cmd, void *dir, const char *arg)
{
    site_config *c = ap_get_module_config(cmd->server->module_config, &kovo_site_module);
    char *end = NULL;
    apr_int64_t n = apr_strtoi64(arg, &end, 10);
    (void)dir;
    if (end == arg || *end || n < 0 || n > 100000)
        return "KovoSiteRequests: a number of requests from 0 to 100000";
    c->limit = (int)n;
    return NULL;
}

static apr_uint32_t *count_of(const counts_table *t, apr_uint32_t row, int column)
{
    return &t->counts[(apr_size_t)row * t->sites + (apr_size_t)column];
}

/* The requests of a site under way in all processes. */
static apr_uint32_t site_total(const counts_table *t, int column)
{
    apr_uint32_t row, total = 0;
    for (row = 0; row < t->rows; ++row)
        total += __atomic_load_n(count_of(t, row, column), __ATOMIC_SEQ_CST);
    return total;
}

static void clear_row(const counts_table *t, apr_uint32_t row)
{
    apr_uint32_t column;
    for (column = 0; column < t->sites; ++column)
        __atomic_store_n(count_of(t, row, (int)column), 0, __ATOMIC_SEQ_CST);
}

/* A site's name among the sites: its ServerName, else where it is defined. */
static const char *site_name(apr_pool_t *p, const server_rec *s)
{
    if (s->server_hostname && *s->server_hostname)
        return s->server_hostname;
    return apr_psprintf(p, "%s:%u", s->defn_name ? s->defn_name : "", s->defn_line_number);
}

static counts_table *new_table(apr_pool_t *pool, server_rec *main_server, apr_uint32_t sites)
{
    counts_table *t = apr_pcalloc(pool, sizeof *t);
    int daemons = 0;
    apr_size_t size;
    apr_status_t rv;
    ap_mpm_query(AP_MPMQ_HARD_LIMIT_DAEMONS, &daemons);
    if (daemons < 1)
        daemons = 1;
    /* Children of older generations that gave up their slot still run. */
    t->rows = (apr_uint32_t)daemons * 2 + 1;
    t->sites = sites;
    size = (apr_size_t)t->rows * sizeof(apr_uint32_t) * (1 + (apr_size_t)sites);
    rv = apr_shm_create(&t->shm, size, NULL, pool);
    if (rv != APR_SUCCESS) {
        ap_log_error(APLOG_MARK, APLOG_CRIT, rv, main_server, "kovo_site: no shared memory for the counters");
        return NULL;
    }
    t->pids = apr_shm_baseaddr_get(t->shm);
    t->counts = t->pids + t->rows;
    memset(t->pids, 0, size);
    t->names = apr_pcalloc(pool, (apr_size_t)sites * kNameSize);
    return t;
}

/* The owner of the site's DocumentRoot itself (a link there is the
 * account's own), which only root can change. */
static uid_t docroot_owner(server_rec *s)
{
    core_server_config *core = ap_get_core_module_config(s->module_config);
    struct stat st;
    if (!core->ap_document_root || lstat(core->ap_document_root, &st) != 0) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, errno, s,
                     "kovo_site: no DocumentRoot, the site is answered with root's files only");
        return kNoOwner;
    }
    return st.st_uid;
}

/* Gives every site with a limit its column in the counts that the parent
 * keeps across generations: the one its name had, or a free one. A column
 * whose site is gone is free once nothing of it is under way. */
static int post_config(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp, server_rec *main_server)
{
    apr_pool_t *keep = main_server->process->pool;
    apr_hash_t *wanted = apr_hash_make(ptemp);
    apr_uint32_t sites = 0, column;
    counts_table *t = NULL;
    server_rec *s;
    (void)pconf;
    (void)plog;
    current_table = NULL;
    for (s = main_server; s; s = s->next) {
        site_config *c = ap_get_module_config(s->module_config, &kovo_site_module);
        if (c->limit >= 0)
            c->owner = docroot_owner(s);
        if (c->limit > 0) {
            const char *name = site_name(ptemp, s);
            if (strlen(name) >= kNameSize)
                name = apr_pstrndup(ptemp, name, kNameSize - 1);
            if (!apr_hash_get(wanted, name, APR_HASH_KEY_STRING)) {
                apr_hash_set(wanted, name, APR_HASH_KEY_STRING, name);
                ++sites;
            }
        }
    }
    if (sites == 0)
        return OK;

    apr_pool_userdata_get((void **)&t, COUNTS_KEY, keep);
    if (t) {
        /* Each site takes the column of its name, or a free one. */
        apr_uint32_t usable = 0;
        for (column = 0; column < t->sites; ++column) {
            char *name = t->names[column];
            int kept = *name && apr_hash_get(wanted, name, APR_HASH_KEY_STRING) != NULL;
            if (*name && !kept && site_total(t, (int)column) == 0)
                *name = '\0';
            usable += (kept || !*name) ? 1 : 0;
        }
        /* Too small for every site: a larger table from now on (children
         * of older generations keep theirs). */
        if (usable < sites) {
            apr_shm_destroy(t->shm);
            t = NULL;
        }
    }
    if (!t) {
        t = new_table(keep, main_server, sites * 2 > kMinSites ? sites * 2 : kMinSites);
        if (!t)
            return HTTP_INTERNAL_SERVER_ERROR;
        apr_pool_userdata_set(t, COUNTS_KEY, apr_pool_cleanup_null, keep);
    }

    for (s = main_server; s; s = s->next) {
        site_config *c = ap_get_module_config(s->module_config, &kovo_site_module);
        const char *name;
        int found = -1, unused = -1;
        if (c->limit <= 0)
            continue;
        name = site_name(ptemp, s);
        for (column = 0; column < t->sites && found < 0; ++column) {
            if (strncmp(t->names[column], name, kNameSize - 1) == 0)
                found = (int)column;
            else if (unused < 0 && !t->names[column][0])
                unused = (int)column;
        }
        if (found < 0 && unused < 0) {
            ap_log_error(APLOG_MARK, APLOG_CRIT, 0, s, "kovo_site: no counter left for %s", name);
            continue;
        }
        if (found < 0) {
            found = unused;
            apr_cpystrn(t->names[found], name, kNameSize);
        }
        c->column = found;
        c->table = t;
    }
    current_table = t;
    return OK;
}

/* The parent: a child that is gone has nothing under way any more. */
static void child_status(server_rec *s, pid_t pid, ap_generation_t gen, int slot, mpm_child_status state)
{
    counts_table *t = NULL;
    apr_uint32_t row;
    (void)gen;
    (void)slot;
    if (state != MPM_CHILD_EXITED || pid <= 0)
        return;
    apr_pool_userdata_get((void **)&t, COUNTS_KEY, s->process->pool);
    if (!t)
        return;
    for (row = 1; row < t->rows; ++row)
        if (__atomic_load_n(&t->pids[row], __ATOMIC_SEQ_CST) == (apr_uint32_t)pid) {
            clear_row(t, row);
            __atomic_store_n(&t->pids[row], 0, __ATOMIC_SEQ_CST);
        }
}

/* The account's PHP pool: Apache's own time-outs bound the wait, and its
 * connection to the pool must not be interrupted. */
static int handler(request_rec *r)
{
    site_config *c = ap_get_module_config(r->server->module_config, &kovo_site_module);
    kovo_files_handled(r);
    if (c->limit >= 0 && r->handler &&
        (strncmp(r->handler, "proxy:", 6) == 0 || strcmp(r->handler, "proxy-server") == 0))
        kovo_clock_stop();
    return DECLINED;
}

static void child_init(apr_pool_t *p, server_rec *s)
{
    counts_table *t = current_table;
    apr_uint32_t row, me = (apr_uint32_t)getpid();
    (void)p;

    kovo_clock_child_init(s);

    /* A free row, or one whose process is gone. */
    my_row = 0;
    for (row = 1; t && row < t->rows && !my_row; ++row) {
        apr_uint32_t owner = __atomic_load_n(&t->pids[row], __ATOMIC_SEQ_CST);
        if (owner != 0 && (kill((pid_t)owner, 0) == 0 || errno != ESRCH))
            continue;
        if (__atomic_compare_exchange_n(&t->pids[row], &owner, me, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            clear_row(t, row);
            my_row = row;
        }
    }
}

static apr_status_t request_done(void *count)
{
    __atomic_sub_fetch((apr_uint32_t *)count, 1, __ATOMIC_SEQ_CST);
    return APR_SUCCESS;
}

static int post_read_request(request_rec *r)
{
    site_config *c = ap_get_module_config(r->server->module_config, &kovo_site_module);
    apr_uint32_t *mine;
    if (c->limit < 0) {
        /* Whatever happens, no request of another site meets a site's timer. */
        kovo_clock_stop();
        return DECLINED;
    }
    /* An internal redirect is a new walk: its own time. */
    kovo_clock_start(r);
    /* Internal redirects pass here again while their first request is
     * still under way: it is counted once. */
    if (!c->table || c->column < 0 || r->prev || r->main)
        return DECLINED;
    mine = count_of(c->table, my_row, c->column);
    __atomic_add_fetch(mine, 1, __ATOMIC_SEQ_CST);
    if (site_total(c->table, c->column) > (apr_uint32_t)c->limit) {
        __atomic_sub_fetch(mine, 1, __ATOMIC_SEQ_CST);
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "kovo_site: %d requests of this site under way already", c->limit);
        return HTTP_SERVICE_UNAVAILABLE;
    }
    apr_pool_cleanup_register(r->pool, mine, request_done, apr_pool_cleanup_null);
    return DECLINED;
}

static void register_hooks(apr_pool_t *p)
{
    (void)p;
    ap_hook_post_config(post_config, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_child_init(child_init, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_child_status(child_status, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_post_read_request(post_read_request, NULL, NULL, APR_HOOK_REALLY_FIRST);
    ap_hook_handler(handler, NULL, NULL, APR_HOOK_REALLY_FIRST);
    kovo_files_register();
    kovo_clock_register();
}

static const command_rec commands[] = {
    AP_INIT_TAKE1("KovoSiteRequests", set_limit, NULL, RSRC_CONF,
                  "the most requests of this site under way at once (0: no limit)"),
    {NULL},
};

AP_DECLARE_MODULE(kovo_site) = {
    STANDARD20_MODULE_STUFF,
    NULL,
    NULL,
    create_server_config,
    merge_server_config,
    commands,
    register_hooks,
    AP_MODULE_FLAG_NONE,
};

