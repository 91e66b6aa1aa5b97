#include "agent/accounts/FuseConnections.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::hosting {

namespace {

// The top folder of a mount of the fuse control file system of this
// process alone, attached nowhere (so no mount of the host changes), gone
// with the descriptor.
int controlFolder()
{
    const int fs = ::fsopen("fusectl", FSOPEN_CLOEXEC);
    if (fs < 0)
        return -1;
    int mount = -1;
    if (::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
        mount = ::fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
    // The mount's descriptor only names it; its folder is read through one
    // opened below it.
    const int folder = mount >= 0 ? ::openat(mount, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    const int error = errno;
    ::close(fs);
    if (mount >= 0)
        ::close(mount);
    errno = error;
    return folder;
}

} // namespace

QString abortFuseOf(uid_t uid)
{
    // Without FUSE in the kernel there is no connection to abort.
    if (::access("/sys/fs/fuse", F_OK) != 0)
        return QString();
    const int dirFd = controlFolder();
    DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
    if (!dir) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        if (dirFd >= 0)
            ::close(dirFd);
        return QStringLiteral("cannot read the FUSE connections: ") + reason;
    }
    int failed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        // Each connection's folder belongs to the user it was mounted for.
        if (entry->d_name[0] == '.' || ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISDIR(st.st_mode) || st.st_uid != uid)
            continue;
        const QByteArray abort = QByteArray(entry->d_name) + "/abort";
        const int fd = ::openat(dirFd, abort.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        // A connection that went meanwhile needs no abort.
        if (fd < 0) {
            failed += errno != ENOENT;
            continue;
        }
        failed += ::write(fd, "1", 1) != 1;
        ::close(fd);
    }
    ::closedir(dir);
    return failed ? QStringLiteral("%1 FUSE connections of uid %2 could not be aborted").arg(failed).arg(uid)
                  : QString();
}

} // namespace kovo::hosting
