/*
 * Keeps one account's site from holding Apache's workers.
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
 * A request of such a site may wait in the kernel on what the account
 * controls only for a while: from the moment its headers are in until its
 * answer is complete (or until the handler hands it to a proxy, that is to
 * the account's PHP pool, which has Apache's own time-outs), a timer of the
 * worker thread interrupts every wait that a signal interrupts, after
 * kWaitSeconds and then every kRepeatMs. So a FIFO, a lease or a lock on
 * any file Apache opens for the site (a password or group file, a file an
 * expression reads, the file served, swapped for a FIFO after Apache looked
 * at it) fails the request instead of holding its worker. Waits on the
 * network and on the client are retried where they are interrupted.
 *
 * .htaccess files are opened without blocking and only regular files are
 * read: a FIFO in their place would hold the worker in open() until someone
 * writes to it, before Apache's own check of the file's type, and a lease
 * the account takes on its file would hold it until the kernel breaks the
 * lease.
 *
 * A site's answer holds only files of the site's owner (the owner of its
 * DocumentRoot, taken when the configuration is read), or regular files of
 * root that anyone may read (Apache's icons and error pages). Apache checks
 * links (SymLinksIfOwnerMatch) on names during its walk and opens the file
 * by name later, so the account could swap a name for a link to another
 * account's file in between. The check is therefore made on what was
 * opened: a filter before all others looks at the descriptor of every file
 * bucket a handler sends (the page, a folder's index file, a MultiViews
 * variant, an ErrorDocument page, a listing's header, a type map's body),
 * and the files that a listing reads itself (a plain text header or
 * readme, the titles of its entries) are opened and checked here, then
 * named by their descriptor. Another's file is refused with 403 and logged.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "httpd.h"

#include "ap_mpm.h"
#include "apr_file_io.h"
#include "apr_hash.h"
#include "apr_shm.h"
#include "apr_strings.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "util_filter.h"

module AP_MODULE_DECLARE_DATA kovo_site_module;

/* How long a request of a site may wait on anything a signal interrupts
 * before its answer is complete, and how often it is interrupted again
 * after that. */
enum { kWaitSeconds = 5, kRepeatMs = 250 };

/* The counts: one column per site, one row per child process; row 0 is
 * for a process that found no row of its own, and is never cleared. */
enum { kMinSites = 1024, kNameSize = 256 };
#define COUNTS_KEY "kovo_site_counts_1"

typedef struct {
    apr_shm_t *shm;
    apr_uint32_t sites;
    apr_uint32_t rows;
    char (*names)[kNameSize]; /* the parent's: the site of each column, "" when free */
    apr_uint32_t *pids;       /* shared: the process of each row, 0 when free */
    apr_uint32_t *counts;     /* shared: rows x sites */
} counts_table;

typedef struct {
    int limit;             /* -1: not set here, not an account's site */
    int column;            /* -1: not counted */
    counts_table *table;   /* set after the configuration is read */
    uid_t owner;           /* of the site's files; kNoOwner: none known */
} site_config;

static const uid_t kNoOwner = (uid_t)-1;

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

/* The timer of each worker thread. A request's clean-up may run on another
 * thread once the answer is written: it stops the timer only while the
 * timer still serves that request (seq). */
typedef struct {
    pthread_mutex_t lock;
    timer_t timer;
    unsigned long seq;
    int ready;
    int armed;
} thread_clock;

typedef struct {
    thread_clock *clock;
    unsigned long seq;
} armed_clock;

static pthread_key_t clock_key;
static int clock_signal;
static int clocks_ready;

static void woken(int sig)
{
    (void)sig;
}

/* Kept, not freed: a request's clean-up may still name it. */
static void clock_gone(void *p)
{
    thread_clock *k = p;
    pthread_mutex_lock(&k->lock);
    if (k->ready)
        timer_delete(k->timer);
    k->ready = 0;
    ++k->seq;
    pthread_mutex_unlock(&k->lock);
}

static thread_clock *my_clock(void)
{
    thread_clock *k;
    struct sigevent ev;
    sigset_t set;
    if (!clocks_ready)
        return NULL;
    k = pthread_getspecific(clock_key);
    if (k)
        return k->ready ? k : NULL;
    k = calloc(1, sizeof *k);
    if (!k)
        return NULL;
    pthread_mutex_init(&k->lock, NULL);
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = clock_signal;
    ev._sigev_un._tid = (pid_t)syscall(SYS_gettid); /* glibc names no field for it */
    k->ready = timer_create(CLOCK_MONOTONIC, &ev, &k->timer) == 0;
    /* The MPM blocks signals in its threads. */
    sigemptyset(&set);
    sigaddset(&set, clock_signal);
    pthread_sigmask(SIG_UNBLOCK, &set, NULL);
    pthread_setspecific(clock_key, k);
    return k->ready ? k : NULL;
}

static void set_clock(thread_clock *k, int on)
{
    struct itimerspec when;
    k->armed = on;
    memset(&when, 0, sizeof when);
    if (on) {
        when.it_value.tv_sec = kWaitSeconds;
        when.it_interval.tv_nsec = kRepeatMs * 1000000L;
    }
    timer_settime(k->timer, 0, &when, NULL);
}

static apr_status_t stop_armed(void *p)
{
    armed_clock *a = p;
    pthread_mutex_lock(&a->clock->lock);
    if (a->clock->ready && a->clock->seq == a->seq) {
        ++a->clock->seq;
        set_clock(a->clock, 0);
    }
    pthread_mutex_unlock(&a->clock->lock);
    return APR_SUCCESS;
}

static void stop_my_clock(void)
{
    thread_clock *k = clocks_ready ? pthread_getspecific(clock_key) : NULL;
    if (!k)
        return;
    pthread_mutex_lock(&k->lock);
    if (k->ready && k->armed) {
        ++k->seq;
        set_clock(k, 0);
    }
    pthread_mutex_unlock(&k->lock);
}

static ap_filter_rec_t *answer_end_filter;

static void start_clock(request_rec *r)
{
    thread_clock *k = my_clock();
    armed_clock *a;
    if (!k) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "kovo_site: no timer for this thread");
        return;
    }
    a = apr_palloc(r->pool, sizeof *a);
    a->clock = k;
    pthread_mutex_lock(&k->lock);
    a->seq = ++k->seq;
    set_clock(k, 1);
    pthread_mutex_unlock(&k->lock);
    apr_pool_cleanup_register(r->pool, a, stop_armed, apr_pool_cleanup_null);
    ap_add_output_filter_handle(answer_end_filter, NULL, r, r->connection);
}

/* Past the filters that may still read files (headers' expressions): the
 * answer is complete once its end passes here. */
static apr_status_t answer_end(ap_filter_t *f, apr_bucket_brigade *bb)
{
    apr_bucket *b;
    for (b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb); b = APR_BUCKET_NEXT(b))
        if (APR_BUCKET_IS_EOS(b)) {
            stop_my_clock();
            ap_remove_output_filter(f);
            break;
        }
    return ap_pass_brigade(f->next, bb);
}

/* What the module keeps of a request. */
typedef struct {
    int handled;             /* its handler runs: its subrequests are the handler's */
    int folder;              /* the folder it lists, opened and checked; -1: none */
    const char *folder_name; /* that folder's name, ending in '/' */
} request_state;

static request_state *state_of(request_rec *r)
{
    request_state *st = ap_get_module_config(r->request_config, &kovo_site_module);
    if (!st) {
        st = apr_pcalloc(r->pool, sizeof *st);
        st->folder = -1;
        ap_set_module_config(r->request_config, &kovo_site_module, st);
    }
    return st;
}

/* The account's PHP pool: Apache's own time-outs bound the wait, and its
 * connection to the pool must not be interrupted. */
static int handler(request_rec *r)
{
    site_config *c = ap_get_module_config(r->server->module_config, &kovo_site_module);
    /* Its subrequests from now on are its handler's (fixups). */
    state_of(r)->handled = 1;
    if (c->limit >= 0 && r->handler &&
        (strncmp(r->handler, "proxy:", 6) == 0 || strcmp(r->handler, "proxy-server") == 0))
        stop_my_clock();
    return DECLINED;
}

static void child_init(apr_pool_t *p, server_rec *s)
{
    struct sigaction sa;
    counts_table *t = current_table;
    apr_uint32_t row, me = (apr_uint32_t)getpid();
    (void)p;

    /* No SA_RESTART: the interrupted call fails with EINTR. */
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = woken;
    sigemptyset(&sa.sa_mask);
    clock_signal = SIGRTMIN + 5;
    if (sigaction(clock_signal, &sa, NULL) == 0 && pthread_key_create(&clock_key, clock_gone) == 0)
        clocks_ready = 1;
    else
        ap_log_error(APLOG_MARK, APLOG_CRIT, errno, s, "kovo_site: no timers for the sites' requests");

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
        stop_my_clock();
        return DECLINED;
    }
    /* An internal redirect is a new walk: its own time. */
    start_clock(r);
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

/* Whether an open file (kind S_IFREG) or folder (S_IFDIR) may go into the
 * site's answer; why not, otherwise. */
static const char *refusal(const site_config *c, int fd, mode_t kind)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "cannot be looked at";
    if ((st.st_mode & S_IFMT) != kind)
        return kind == S_IFDIR ? "is not a folder" : "is not a regular file";
    if (st.st_uid == c->owner && c->owner != kNoOwner)
        return NULL;
    if (st.st_uid == 0 && (st.st_mode & S_IROTH))
        return NULL;
    return "belongs to another owner";
}

static ap_filter_rec_t *owner_filter;

/* First of the site's output filters, so it sees the handler's buckets as
 * they were made. ctx: non-NULL once something was passed on. */
static apr_status_t owner_check(ap_filter_t *f, apr_bucket_brigade *bb)
{
    request_rec *r = f->r;
    const site_config *c = ap_get_module_config(r->server->module_config, &kovo_site_module);
    apr_bucket *b, *next;
    for (b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb); b = next) {
        const char *why = NULL;
        apr_os_file_t fd;
        next = APR_BUCKET_NEXT(b);
        if (APR_BUCKET_IS_FILE(b)) {
            apr_bucket_file *file = b->data;
            why = apr_os_file_get(&fd, file->fd) == APR_SUCCESS ? refusal(c, fd, S_IFREG) : "has no descriptor";
        }
        else if (APR_BUCKET_IS_MMAP(b)) {
            /* Its file is not known any more. */
            why = "is mapped from an unknown file";
        }
        if (!why) {
            /* Read, not mapped: a mapped file its owner truncates ends the
             * whole process with SIGBUS when a filter reads the lost part. */
            if (APR_BUCKET_IS_FILE(b))
                apr_bucket_file_enable_mmap(b, 0);
            continue;
        }
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "kovo_site: refused: the file served for %s %s",
                      r->filename ? r->filename : r->uri, why);
        if (r->main) {
            /* A part of another answer (a listing's header): left out. */
            apr_bucket_delete(b);
            continue;
        }
        /* Refused before anything of the answer went; cut off after. */
        apr_brigade_cleanup(bb);
        APR_BRIGADE_INSERT_TAIL(bb, ap_bucket_error_create(f->ctx ? HTTP_BAD_GATEWAY : HTTP_FORBIDDEN, NULL,
                                                           r->pool, r->connection->bucket_alloc));
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(r->connection->bucket_alloc));
        ap_remove_output_filter(f);
        return ap_pass_brigade(f->next, bb);
    }
    f->ctx = f;
    return ap_pass_brigade(f->next, bb);
}

static apr_status_t close_fd(void *fd)
{
    close(*(int *)fd);
    return APR_SUCCESS;
}

/* Digests of a file (FileETag Digest, ContentDigest) are not offered to a
 * site: Apache computes them in its handler from the file it opens by name,
 * which may be another's by then, and through a memory map that the owner's
 * truncation turns into SIGBUS for the whole process, before the site's
 * filter turns mapping off. Apache's configuration vector may be shared
 * with other requests: the request gets a copy of its own. */
enum { kContentMd5Off = 0, kContentMd5On = 1 }; /* core.c's values */

static void offer_no_digest(request_rec *r)
{
    core_dir_config *d = ap_get_core_module_config(r->per_dir_config);
    ap_conf_vector_t *v;
    module *m;
    if (!((d->etag_bits | d->etag_add) & ETAG_DIGEST) && d->content_md5 != kContentMd5On)
        return;
    v = ap_create_request_config(r->pool);
    for (m = ap_top_module; m; m = m->next)
        ap_set_module_config(v, m, ap_get_module_config(r->per_dir_config, m));
    d = apr_pmemdup(r->pool, d, sizeof *d);
    d->etag_bits &= ~ETAG_DIGEST;
    d->etag_add &= ~ETAG_DIGEST;
    d->content_md5 = kContentMd5Off;
    ap_set_core_module_config(v, d);
    r->per_dir_config = v;
}

/* Opens a name the request looked up, as a file or a folder (kind), and
 * checks what was opened; the descriptor is the request's until its end.
 * -1, and the answer's status in *status, when refused. */
static int open_checked(request_rec *r, const site_config *c, mode_t kind, const char *what, int *status)
{
    int fd = open(r->filename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (kind == S_IFDIR ? O_DIRECTORY : 0));
    const char *why = fd < 0 ? "cannot be opened" : refusal(c, fd, kind);
    int *kept;
    if (why) {
        *status = fd < 0 && (errno == ENOENT || errno == ENOTDIR) ? HTTP_NOT_FOUND : HTTP_FORBIDDEN;
        if (fd >= 0)
            close(fd);
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "kovo_site: refused: the %s %s %s", what, r->filename, why);
        return -1;
    }
    kept = apr_palloc(r->pool, sizeof *kept);
    *kept = fd;
    apr_pool_cleanup_register(r->pool, kept, close_fd, apr_pool_cleanup_null);
    return fd;
}

/* What an answer says of its file or folder (ETag, Last-Modified, its
 * length, and whether a condition holds, 304 and 412 with no body) is
 * Apache's stat of the name from its walk, which the account may have
 * swapped since: it is taken again from what is opened and checked here,
 * so it is of the site's own file. A folder that is listed is kept open:
 * the names listed are those it holds (entry_check). */
static int check_described(request_rec *r, const site_config *c)
{
    int dir = r->finfo.filetype == APR_DIR, status = OK, fd;
    apr_file_t *file = NULL;
    apr_finfo_t finfo;
    apr_status_t rv;
    request_state *st;
    if (r->finfo.filetype != APR_REG && !dir)
        return DECLINED;
    fd = open_checked(r, c, dir ? S_IFDIR : S_IFREG, dir ? "folder listed for" : "file served for", &status);
    if (fd < 0)
        return status;
    apr_os_file_put(&file, &fd, APR_FOPEN_READ, r->pool);
    rv = apr_file_info_get(&finfo, APR_FINFO_NORM, file);
    if (rv != APR_SUCCESS && rv != APR_INCOMPLETE)
        return HTTP_FORBIDDEN;
    finfo.fname = r->filename;
    r->finfo = finfo;
    if (dir) {
        st = state_of(r);
        st->folder = fd;
        /* mod_autoindex adds the slash itself where it is missing. */
        st->folder_name = r->filename[strlen(r->filename) - 1] == '/' ? r->filename
                                                                       : apr_pstrcat(r->pool, r->filename, "/", NULL);
    }
    return DECLINED;
}

/* A listing reads its plain text header and readme and its entries'
 * titles (text files all) itself, by the name its subrequest looked up:
 * such a file is opened and checked here, and named by its descriptor from
 * then on. Only for subrequests made while their request is handled (a
 * listing's, not mod_dir's look for an index file, whose file goes through
 * the filter). The listing then matches that name, not the file's, against
 * descriptions and icons given by file name (those given by type still
 * apply). */
static int fixups(request_rec *r)
{
    const site_config *c = ap_get_module_config(r->server->module_config, &kovo_site_module);
    const request_state *main_state;
    int fd, status = OK;
    if (c->limit < 0)
        return DECLINED;
    offer_no_digest(r);
    if (!r->filename || (r->handler && strncmp(r->handler, "proxy:", 6) == 0))
        return DECLINED;
    if (!r->main)
        return check_described(r, c);
    main_state = ap_get_module_config(r->main->request_config, &kovo_site_module);
    if (!main_state || !main_state->handled || r->finfo.filetype != APR_REG || !r->content_type
        || strncasecmp(r->content_type, "text/", 5) != 0)
        return DECLINED;
    fd = open_checked(r, c, S_IFREG, "file read for", &status);
    if (fd < 0)
        return HTTP_FORBIDDEN;
    r->filename = apr_psprintf(r->pool, "/proc/self/fd/%d", fd);
    return DECLINED;
}

/* A listing reads its folder by name, which the account may have swapped
 * for a link to another's folder since the walk and check_described: each
 * entry it lists (a subrequest of the entry's name in the folder, with the
 * listing's stat of it) must be that same file in the folder that was
 * checked, else it is left out (404, which even ShowForbidden does not
 * list). Before the entry's walk, which would read the other's .htaccess. */
static int entry_check(request_rec *r)
{
    const site_config *c = ap_get_module_config(r->server->module_config, &kovo_site_module);
    const request_state *main_state;
    apr_size_t len;
    apr_finfo_t mine;
    char *name, *path;
    if (c->limit < 0 || !r->main || !r->filename || r->finfo.filetype == APR_NOFILE)
        return DECLINED;
    main_state = ap_get_module_config(r->main->request_config, &kovo_site_module);
    if (!main_state || main_state->folder < 0)
        return DECLINED;
    len = strlen(main_state->folder_name);
    if (strncmp(r->filename, main_state->folder_name, len) != 0)
        return DECLINED;
    name = apr_pstrdup(r->pool, r->filename + len);
    if (*name && name[strlen(name) - 1] == '/')
        name[strlen(name) - 1] = '\0';
    if (!*name || strchr(name, '/'))
        return DECLINED;
    path = apr_psprintf(r->pool, "/proc/self/fd/%d/%s", main_state->folder, name);
    if (apr_stat(&mine, path, APR_FINFO_LINK | APR_FINFO_TYPE | APR_FINFO_IDENT, r->pool) != APR_SUCCESS)
        mine.filetype = APR_NOFILE;
    /* A link of the folder, which the listing followed: its target. */
    else if (mine.filetype == APR_LNK && r->finfo.filetype != APR_LNK
             && apr_stat(&mine, path, APR_FINFO_TYPE | APR_FINFO_IDENT, r->pool) != APR_SUCCESS)
        mine.filetype = APR_NOFILE;
    if (mine.filetype != APR_NOFILE && (r->finfo.valid & APR_FINFO_IDENT) == APR_FINFO_IDENT
        && mine.device == r->finfo.device && mine.inode == r->finfo.inode)
        return DECLINED;
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r->main, "kovo_site: refused: %s is not in the folder listed", r->filename);
    return HTTP_NOT_FOUND;
}

static void insert_filter(request_rec *r)
{
    const site_config *c = ap_get_module_config(r->server->module_config, &kovo_site_module);
    if (c->limit >= 0)
        ap_add_output_filter_handle(owner_filter, NULL, r, r->connection);
}

static apr_status_t file_getc(char *ch, void *file)
{
    return apr_file_getc(ch, file);
}

static apr_status_t file_gets(void *buf, apr_size_t size, void *file)
{
    return apr_file_gets(buf, (int)size, file);
}

static apr_status_t file_close(void *file)
{
    return apr_file_close(file);
}

static apr_status_t open_htaccess(request_rec *r, const char *dir_name, const char *access_name,
                                  ap_configfile_t **conffile, const char **full_name)
{
    const site_config *c = ap_get_module_config(r->server->module_config, &kovo_site_module);
    apr_file_t *file;
    apr_finfo_t finfo;
    apr_os_file_t fd;
    const char *why;
    apr_status_t rv;
    *full_name = ap_make_full_path(r->pool, dir_name, access_name);
    rv = apr_file_open(&file, *full_name, APR_FOPEN_READ | APR_FOPEN_BUFFERED | APR_FOPEN_NONBLOCK,
                       APR_OS_DEFAULT, r->pool);
    if (rv != APR_SUCCESS)
        return rv;
    rv = apr_file_info_get(&finfo, APR_FINFO_TYPE, file);
    if (rv == APR_SUCCESS && finfo.filetype != APR_REG) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s is not a regular file", *full_name);
        rv = APR_EBADF;
    }
    /* A site's: only its owner's (or root's, readable by anyone), whatever
     * the name leads to. */
    if (rv == APR_SUCCESS && c->limit >= 0 && apr_os_file_get(&fd, file) == APR_SUCCESS
        && (why = refusal(c, fd, S_IFREG)) != NULL) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "kovo_site: refused: %s %s", *full_name, why);
        rv = APR_EACCES;
    }
    if (rv != APR_SUCCESS) {
        apr_file_close(file);
        return rv;
    }
    *conffile = ap_pcfg_open_custom(r->pool, *full_name, file, file_getc, file_gets, file_close);
    return APR_SUCCESS;
}

static void register_hooks(apr_pool_t *p)
{
    (void)p;
    ap_hook_post_config(post_config, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_child_init(child_init, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_child_status(child_status, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_post_read_request(post_read_request, NULL, NULL, APR_HOOK_REALLY_FIRST);
    ap_hook_handler(handler, NULL, NULL, APR_HOOK_REALLY_FIRST);
    ap_hook_open_htaccess(open_htaccess, NULL, NULL, APR_HOOK_FIRST);
    ap_hook_insert_filter(insert_filter, NULL, NULL, APR_HOOK_REALLY_FIRST);
    ap_hook_fixups(fixups, NULL, NULL, APR_HOOK_REALLY_LAST);
    ap_hook_map_to_storage(entry_check, NULL, NULL, APR_HOOK_REALLY_FIRST);
    owner_filter = ap_register_output_filter("KOVO_SITE_OWNER", owner_check, NULL,
                                             (ap_filter_type)(AP_FTYPE_RESOURCE - 5));
    answer_end_filter = ap_register_output_filter("KOVO_SITE_ANSWER_END", answer_end, NULL,
                                                  (ap_filter_type)(AP_FTYPE_PROTOCOL + 5));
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
