/*
 * Keeps one account's site from holding Apache's workers.
 *
 * KovoSiteRequests N (in a <VirtualHost>): at most N requests of that site
 * under way at once; more are answered 503 as soon as their headers are in,
 * before the directory walk, so that nothing a request of that site waits on
 * (its .htaccess files, its PHP pool) holds more than N workers. 0 or no
 * directive: no limit.
 *
 * .htaccess files are opened without blocking and only regular files are
 * read: a FIFO in their place would hold the worker in open() until someone
 * writes to it, before Apache's own check of the file's type, and a lease
 * the account takes on its file would hold it until the kernel breaks the
 * lease.
 */
#include "httpd.h"

#include "apr_atomic.h"
#include "apr_file_io.h"
#include "apr_shm.h"
#include "apr_strings.h"
#include "http_config.h"
#include "http_log.h"
#include "http_protocol.h"

module AP_MODULE_DECLARE_DATA kovo_site_module;

typedef struct {
    int limit;            /* -1: not set here */
    apr_uint32_t *count;  /* in shared memory; set after the configuration is read */
} site_config;

static void *create_server_config(apr_pool_t *p, server_rec *s)
{
    site_config *c = apr_pcalloc(p, sizeof *c);
    (void)s;
    c->limit = -1;
    return c;
}

/* A site's limit is its own: the main server's does not reach the sites. */
static void *merge_server_config(apr_pool_t *p, void *base, void *add)
{
    site_config *c = apr_pcalloc(p, sizeof *c);
    (void)base;
    c->limit = ((site_config *)add)->limit;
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

/* One counter per site, in memory that every child process shares; made
 * anew for each generation of children. */
static int post_config(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp, server_rec *main_server)
{
    apr_size_t sites = 0;
    apr_shm_t *shm = NULL;
    apr_uint32_t *counts;
    apr_status_t rv;
    server_rec *s;
    (void)plog;
    (void)ptemp;
    for (s = main_server; s; s = s->next) {
        site_config *c = ap_get_module_config(s->module_config, &kovo_site_module);
        if (c->limit > 0)
            ++sites;
    }
    if (sites == 0)
        return OK;
    rv = apr_shm_create(&shm, sites * sizeof(apr_uint32_t), NULL, pconf);
    if (rv != APR_SUCCESS) {
        ap_log_error(APLOG_MARK, APLOG_CRIT, rv, main_server, "kovo_site: no shared memory for the counters");
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    counts = apr_shm_baseaddr_get(shm);
    for (s = main_server; s; s = s->next) {
        site_config *c = ap_get_module_config(s->module_config, &kovo_site_module);
        if (c->limit > 0) {
            *counts = 0;
            c->count = counts++;
        }
    }
    return OK;
}

static apr_status_t request_done(void *count)
{
    apr_atomic_dec32(count);
    return APR_SUCCESS;
}

static int post_read_request(request_rec *r)
{
    site_config *c = ap_get_module_config(r->server->module_config, &kovo_site_module);
    /* Internal redirects pass here again while their first request is
     * still under way: it is counted once. */
    if (!c->count || r->prev || r->main)
        return DECLINED;
    if (apr_atomic_inc32(c->count) >= (apr_uint32_t)c->limit) {
        apr_atomic_dec32(c->count);
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      "kovo_site: %d requests of this site under way already", c->limit);
        return HTTP_SERVICE_UNAVAILABLE;
    }
    apr_pool_cleanup_register(r->pool, c->count, request_done, apr_pool_cleanup_null);
    return DECLINED;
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
    apr_file_t *file;
    apr_finfo_t finfo;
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
    ap_hook_post_read_request(post_read_request, NULL, NULL, APR_HOOK_REALLY_FIRST);
    ap_hook_open_htaccess(open_htaccess, NULL, NULL, APR_HOOK_FIRST);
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
