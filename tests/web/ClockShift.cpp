// Loaded into a program under test with LD_PRELOAD: moves its wall clock by
// the number of seconds written in the file named by KOVO_CLOCK_SHIFT_FILE,
// read at every call, so that a test can let time pass at once. The
// monotonic clock, which timers use, stays as it is.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);
using Gettimeofday = int (*)(struct timeval*, void*);
using Time = time_t (*)(time_t*);

long shiftSeconds()
{
    const char* path = getenv("KOVO_CLOCK_SHIFT_FILE");
    if (!path)
        return 0;
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    long seconds = 0;
    if (fscanf(f, "%ld", &seconds) != 1)
        seconds = 0;
    fclose(f);
    return seconds;
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts)
{
    static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int result = real(clock, ts);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        ts->tv_sec += shiftSeconds();
    return result;
}

extern "C" int gettimeofday(struct timeval* tv, void* zone)
{
    static const auto real = reinterpret_cast<Gettimeofday>(dlsym(RTLD_NEXT, "gettimeofday"));
    const int result = real(tv, zone);
    if (result == 0)
        tv->tv_sec += shiftSeconds();
    return result;
}

extern "C" time_t time(time_t* out)
{
    static const auto real = reinterpret_cast<Time>(dlsym(RTLD_NEXT, "time"));
    const time_t now = real(nullptr) + shiftSeconds();
    if (out)
        *out = now;
    return now;
}
