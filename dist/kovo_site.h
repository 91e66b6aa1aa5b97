/* The parts of mod_kovo_site (mod_kovo_site.c), one concern each. */
#ifndef KOVO_SITE_H
#define KOVO_SITE_H

#include <sys/types.h>

#include "httpd.h"
#include "http_config.h"

extern module AP_MODULE_DECLARE_DATA kovo_site_module;

typedef struct counts_table counts_table;

typedef struct {
    int limit;             /* -1: not set here, not an account's site */
    int column;            /* -1: not counted */
    counts_table *table;   /* set after the configuration is read */
    uid_t owner;           /* of the site's files; kNoOwner: none known */
} site_config;

static const uid_t kNoOwner = (uid_t)-1;

/* kovo_site_clock.c: how long a request of a site may wait. */
void kovo_clock_child_init(server_rec *s);
void kovo_clock_start(request_rec *r);
void kovo_clock_stop(void);
void kovo_clock_register(void);

/* kovo_site_files.c: a site's answers only of its owner's files. */
void kovo_files_handled(request_rec *r);
void kovo_files_register(void);

#endif
