/*
 * Opens a name with openat2. The no-follow, close-on-exec and no-link resolve flags are added to
 * the caller's own, and the call is retried on EINTR.
 */
#include "common/OpenNoLinks.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovo::system {

int openNoLinks(int at, const char* name, int flags, quint64 resolve)
{
    open_how how{};
    how.flags = quint64(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = -1;
    do
        fd = int(::syscall(SYS_openat2, at, name, &how, sizeof how));
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace kovo::system
