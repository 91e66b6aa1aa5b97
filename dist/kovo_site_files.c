/*
 * .htaccess files are opened without blocking and only regular files are
 * read: a FIFO in their place would hold the worker in open() until someone
 * writes to it, before Apache's own check of the file's type, and a lease
 * the account takes on its file would hold it until the kernel breaks the
 * lease. A site reads only its owner's (or root's) .htaccess, checked on
 * what was opened: a link to another's would apply the other's directives.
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
 * The same holds for what an answer says of its file without sending it
 * (size and time in ETag and Last-Modified, 304 and 412) and for the names
 * a listing shows, and no digest of a file is offered to a site.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "httpd.h"

#include "apr_file_io.h"
#include "apr_strings.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "util_filter.h"

#include "kovo_site.h"

/* What the module keeps of a request. */
typedef struct {
    int handled;             /* its handler runs: its subrequests are the handler's */
    int folder;              /* the folder it lists, opened and checked; -1: none */
    const char *folder_name; /* that folder's name, ending in '/' */
    int entry;               /* an entry of its main request's listing */
    ap_conf_vector_t *shared; /* Apache's configuration, while the request has its own */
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

void kovo_files_handled(request_rec *r)
{
    state_of(r)->handled = 1;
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

/* Gives one module's per-directory record to this request alone: Apache's
 * configuration vector may be shared with other requests, so the request
 * gets a copy of its own. */
static void set_own_config(request_rec *r, module *which, void *record)
{
    ap_conf_vector_t *v = ap_create_request_config(r->pool);
    module *m;
    for (m = ap_top_module; m; m = m->next)
        ap_set_module_config(v, m, ap_get_module_config(r->per_dir_config, m));
    ap_set_module_config(v, which, record);
    r->per_dir_config = v;
}

/* Digests of a file (FileETag Digest, ContentDigest) are not offered to a
 * site: Apache computes them in its handler from the file it opens by name,
 * which may be another's by then, and through a memory map that the owner's
 * truncation turns into SIGBUS for the whole process, before the site's
 * filter turns mapping off. */
enum { kContentMd5Off = 0, kContentMd5On = 1 }; /* core.c's values */

static void offer_no_digest(request_rec *r)
{
    core_dir_config *d = ap_get_core_module_config(r->per_dir_config);
    if (!((d->etag_bits | d->etag_add) & ETAG_DIGEST) && d->content_md5 != kContentMd5On)
        return;
    d = apr_pmemdup(r->pool, d, sizeof *d);
    d->etag_bits &= ~ETAG_DIGEST;
    d->etag_add &= ~ETAG_DIGEST;
    d->content_md5 = kContentMd5Off;
    set_own_config(r, &core_module, d);
}

/* Opens a name (the one the request looked up, or a file the site's
 * configuration names), as a file or a folder (kind), and checks what was
 * opened; the descriptor is the request's until its end. -1, and the
 * answer's status in *status, when refused. */
static int open_path_checked(request_rec *r, const site_config *c, const char *path, mode_t kind, const char *what,
                             int *status)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (kind == S_IFDIR ? O_DIRECTORY : 0));
    const char *why = fd < 0 ? "cannot be opened" : refusal(c, fd, kind);
    int *kept;
    if (why) {
        *status = fd < 0 && (errno == ENOENT || errno == ENOTDIR) ? HTTP_NOT_FOUND : HTTP_FORBIDDEN;
        if (fd >= 0)
            close(fd);
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "kovo_site: refused: the %s %s %s", what, path, why);
        return -1;
    }
    kept = apr_palloc(r->pool, sizeof *kept);
    *kept = fd;
    apr_pool_cleanup_register(r->pool, kept, close_fd, apr_pool_cleanup_null);
    return fd;
}

static int open_checked(request_rec *r, const site_config *c, mode_t kind, const char *what, int *status)
{
    return open_path_checked(r, c, r->filename, kind, what, status);
}

/* The password and group files that a site's overrides name (AuthUserFile,
 * AuthGroupFile) are read by mod_authn_file and mod_authz_groupfile by name
 * while the request is checked: each is opened and checked here first, as
 * a .htaccess is, and named by its descriptor for that check, so another's
 * file (or one swapped in later) never decides who is let in. Their
 * per-directory records hold the file's name alone. */
typedef struct {
    const char *file;
} named_file_record;

static const char *const kNamedFileModules[] = {"mod_authn_file.c", "mod_authz_groupfile.c"};

static int check_named_files(request_rec *r)
{
    const site_config *c = ap_get_module_config(r->server->module_config, &kovo_site_module);
    ap_conf_vector_t *shared = r->per_dir_config;
    apr_size_t i;
    if (c->limit < 0)
        return DECLINED;
    for (i = 0; i < sizeof kNamedFileModules / sizeof *kNamedFileModules; ++i) {
        module *m = ap_find_linked_module(kNamedFileModules[i]);
        const named_file_record *named = m ? ap_get_module_config(r->per_dir_config, m) : NULL;
        named_file_record *own;
        int fd, status = OK;
        if (!named || !named->file)
            continue;
        fd = open_path_checked(r, c, named->file, S_IFREG, "password or group file", &status);
        /* A missing file is missing for Apache too (it asks for a password
         * and lets no one in), under a name that never opens anything. */
        if (fd < 0 && status != HTTP_NOT_FOUND)
            return HTTP_FORBIDDEN;
        own = apr_palloc(r->pool, sizeof *own);
        own->file = fd < 0 ? "/proc/self/fd/-1" : apr_psprintf(r->pool, "/proc/self/fd/%d", fd);
        set_own_config(r, m, own);
    }
    /* Apache's own again once the request is let in (fixups), so that its
     * subrequests of the same folder are known as such and not checked
     * again. */
    if (r->per_dir_config != shared)
        state_of(r)->shared = shared;
    return DECLINED;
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

/* Last before the handler, after mod_dir's index file and MultiViews: no
 * digests; the file or folder of a request (or internal redirect) checked
 * and described from its descriptor. A listing reads its plain text header
 * and readme and its entries' titles (text files all) itself, by the name
 * its subrequest looked up: such a file is opened and checked here, and
 * named by its descriptor from then on. Only for subrequests made while
 * their request is handled (a listing's, not mod_dir's look for an index
 * file, whose file goes through the filter). The listing then matches that
 * name, not the file's, against descriptions and icons given by file name
 * (those given by type still apply). */
static int fixups(request_rec *r)
{
    const site_config *c = ap_get_module_config(r->server->module_config, &kovo_site_module);
    const request_state *main_state;
    request_state *st;
    int fd, status = OK;
    if (c->limit < 0)
        return DECLINED;
    st = ap_get_module_config(r->request_config, &kovo_site_module);
    if (st && st->shared) {
        r->per_dir_config = st->shared;
        st->shared = NULL;
    }
    offer_no_digest(r);
    if (!r->filename || (r->handler && strncmp(r->handler, "proxy:", 6) == 0))
        return DECLINED;
    if (!r->main)
        return check_described(r, c);
    /* A listing's entry is listed but never read: mod_autoindex takes a
     * title (ScanHTMLTitles) only of an entry answered 200, whatever its
     * type, and lists one answered 203 as any other. */
    if (st && st->entry) {
        r->status = HTTP_NON_AUTHORITATIVE;
        return DECLINED;
    }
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
        && mine.device == r->finfo.device && mine.inode == r->finfo.inode) {
        state_of(r)->entry = 1;
        return DECLINED;
    }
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

void kovo_files_register(void)
{
    ap_hook_open_htaccess(open_htaccess, NULL, NULL, APR_HOOK_FIRST);
    ap_hook_insert_filter(insert_filter, NULL, NULL, APR_HOOK_REALLY_FIRST);
    ap_hook_fixups(fixups, NULL, NULL, APR_HOOK_REALLY_LAST);
    ap_hook_map_to_storage(entry_check, NULL, NULL, APR_HOOK_REALLY_FIRST);
    ap_hook_check_authn(check_named_files, NULL, NULL, APR_HOOK_REALLY_FIRST, AP_AUTH_INTERNAL_PER_CONF);
    owner_filter = ap_register_output_filter("KOVO_SITE_OWNER", owner_check, NULL,
                                             (ap_filter_type)(AP_FTYPE_RESOURCE - 5));
}
