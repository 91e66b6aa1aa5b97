/*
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
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "httpd.h"

#include "http_log.h"
#include "http_request.h"
#include "util_filter.h"

#include "kovo_site.h"

/* How long a request of a site may wait on anything a signal interrupts
 * before its answer is complete, and how often it is interrupted again
 * after that. */
enum { kWaitSeconds = 5, kRepeatMs = 250 };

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

void kovo_clock_stop(void)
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

void kovo_clock_start(request_rec *r)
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
            kovo_clock_stop();
            ap_remove_output_filter(f);
            break;
        }
    return ap_pass_brigade(f->next, bb);
}

void kovo_clock_child_init(server_rec *s)
{
    struct sigaction sa;
    /* No SA_RESTART: the interrupted call fails with EINTR. */
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = woken;
    sigemptyset(&sa.sa_mask);
    clock_signal = SIGRTMIN + 5;
    if (sigaction(clock_signal, &sa, NULL) == 0 && pthread_key_create(&clock_key, clock_gone) == 0)
        clocks_ready = 1;
    else
        ap_log_error(APLOG_MARK, APLOG_CRIT, errno, s, "kovo_site: no timers for the sites' requests");
}

void kovo_clock_register(void)
{
    answer_end_filter = ap_register_output_filter("KOVO_SITE_ANSWER_END", answer_end, NULL,
                                                  (ap_filter_type)(AP_FTYPE_PROTOCOL + 5));
}
