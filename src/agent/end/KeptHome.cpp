/*
 * Moves a home folder into root's own folder of kept homes and gives the folder itself to root, or
 * puts it back. keepHome checks that root's folder is ready, records the home's status, renames
 * it, then changes owner and mode through a descriptor; when that fails, giveHomeBack uses the
 * recorded status to undo both.
 */
#include "agent/end/KeptHome.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kovo::hosting {

namespace {

// Reads errno, so it must be called before any other call can change it.
QString systemError(const QString& what)
{
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// Root's folder of kept homes, made when missing; a folder of root's own
// only, never a link.
QString keptFolder()
{
    const QByteArray path = QFile::encodeName(kKeptHomes);
    // EEXIST is accepted for a folder left by an earlier deletion; lstat then checks that it is a
    // real folder of root's.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return systemError(QStringLiteral("cannot make ") + kKeptHomes);
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
        return kKeptHomes + QStringLiteral(" is not root's folder");
    // Only a mode other than 0700, such as 0755, leads to a chmod.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0)
        return systemError(QStringLiteral("cannot close ") + kKeptHomes);
    return QString();
}

} // namespace

QString keepHome(const QString& home, const QString& name, struct stat* before)
{
    QString error = keptFolder();
    if (!error.isEmpty())
        return error;
    const QByteArray from = QFile::encodeName(home);
    const QByteArray to = QFile::encodeName(kKeptHomes + QLatin1Char('/') + name);
    if (::lstat(from.constData(), before) != 0 || !S_ISDIR(before->st_mode))
        return home + QStringLiteral(" is not a folder");
    // Within its file system: a rename, whatever it holds.
    if (::rename(from.constData(), to.constData()) != 0)
        return systemError(QStringLiteral("cannot move ") + home);
    // O_NOFOLLOW makes fchown and fchmod act on the moved folder itself, never on a link found
    // under the kept name.
    const int fd = ::open(to.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool closed = fd >= 0 && ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0700) == 0;
    error = closed ? QString() : systemError(QStringLiteral("cannot give the kept home to root"));
    if (fd >= 0)
        ::close(fd);
    // The caller then finds the home where it was, not half given to root.
    if (!error.isEmpty())
        giveHomeBack(name, home, *before);
    return error;
}

void giveHomeBack(const QString& name, const QString& home, const struct stat& before)
{
    const QByteArray kept = QFile::encodeName(kKeptHomes + QLatin1Char('/') + name);
    const int fd = ::open(kept.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    // The old mode is set back only once the old owner is.
    if (::fchown(fd, before.st_uid, before.st_gid) == 0)
        ::fchmod(fd, before.st_mode & 07777);
    ::close(fd);
    ::rename(kept.constData(), QFile::encodeName(home).constData());
}

} // namespace kovo::hosting
