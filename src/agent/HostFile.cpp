#include "agent/HostFile.h"

#include "common/RegularFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo {

namespace {

// Makes the rename itself durable; a folder that cannot be synced changes nothing.
void syncFolder(const QByteArray& folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool replaceFile(const QString& path, const QByteArray& data, const FileOwner& owner)
{
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    // Hidden and without the ".conf" ending, so that no service includes it.
    QByteArray temp = folder + "/." + QFile::encodeName(info.fileName()) + ".new-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The mode after the owner: a change of owner clears set-id bits.
    const bool written = writeAll(fd, data) && ::fchown(fd, owner.uid, owner.gid) == 0
                         && ::fchmod(fd, owner.mode) == 0 && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    syncFolder(folder);
    return true;
}

bool replaceFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions)
{
    // Qt's flags hold each class's read, write and execute bits as one hex digit.
    const uint flags = uint(permissions);
    const mode_t mode = mode_t(((flags >> 12) & 7) << 6 | ((flags >> 4) & 7) << 3 | (flags & 7));
    return replaceFile(path, data, FileOwner{mode, ::geteuid(), ::getegid()});
}

std::optional<FileOwner> ownerOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileOwner{mode_t(st.st_mode & 07777), st.st_uid, st.st_gid};
}

} // namespace kovo
