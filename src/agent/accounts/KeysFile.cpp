/*
 * Implements the --keys helper mode. readKeys copies at most kMaxKeyBytes of the file to standard
 * output, and writeKeys replaces the file with standard input. Both refuse anything lstat does not
 * show as a regular file, then open through openRegular, which may still refuse. Each failure
 * prints a reason and gives exit code 1.
 */
#include "agent/accounts/KeysFile.h"

#include "agent/HostFile.h"
#include "common/RegularFile.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::hosting {

namespace {

// More than 50 keys of any kind take.
constexpr qsizetype kMaxInput = 4 * kMaxKeyBytes;

int failed(const QByteArray& message)
{
    std::fprintf(stderr, "%s\n", message.constData());
    return 1;
}

int failedErrno(const QByteArray& path)
{
    return failed(path + ": " + std::strerror(errno));
}

// The error of the last call, after the descriptor is closed.
int failedClosing(int fd, const QByteArray& path)
{
    // close may change errno, so the failing call's error is kept and restored before it is
    // printed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return failedErrno(path);
}

int notRegular(const QByteArray& path)
{
    return failed(path + " is not a regular file");
}

// No file (or no folder) means no keys.
bool missing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

int readKeys(const QByteArray& path)
{
    // A FIFO or device is not even opened.
    struct stat st {};
    // A missing file or folder prints nothing and exits 0, so an account without keys reads as
    // empty.
    if (::lstat(path.constData(), &st) != 0)
        return missing(errno) ? 0 : failedErrno(path);
    if (!S_ISREG(st.st_mode))
        return notRegular(path);
    bool refused = false;
    const int fd = openRegular(path, O_RDONLY, &refused);
    if (fd < 0)
        return refused ? notRegular(path) : failedErrno(path);
    QByteArray data(kMaxKeyBytes, Qt::Uninitialized);
    qsizetype got = 0;
    // Reads until end of file or until the buffer is full, retrying on EINTR. A longer file is cut
    // at kMaxKeyBytes, not refused.
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failedClosing(fd, path);
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    data.truncate(got);
    return writeAll(STDOUT_FILENO, data) ? 0 : failedErrno("standard output");
}

QByteArray readInput()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return QByteArray();
    // Input longer than kMaxInput is cut. If stdin cannot be opened, the content is empty and the
    // file ends up empty.
    return in.read(kMaxInput);
}

int writeKeys(const QByteArray& path)
{
    const QByteArray content = readInput();
    const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(path)).path());
    // EEXIST is accepted, and chmod then sets 0700 on an existing folder too.
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        return failedErrno(folder);
    if (::chmod(folder.constData(), 0700) != 0)
        return failedErrno(folder);
    struct stat st {};
    if (::lstat(path.constData(), &st) == 0 && !S_ISREG(st.st_mode))
        return notRegular(path);
    bool refused = false;
    const int fd = openRegular(path, O_WRONLY | O_CREAT, &refused);
    if (fd < 0)
        return refused ? notRegular(path) : failedErrno(path);
    // The file is opened without O_TRUNC and emptied only after the open succeeds, so a refused
    // path is never truncated. fchmod sets 0600 whether the file is new or old.
    if (::ftruncate(fd, 0) != 0 || !writeAll(fd, content) || ::fchmod(fd, 0600) != 0)
        return failedClosing(fd, path);
    return ::close(fd) == 0 ? 0 : failedErrno(path);
}

} // namespace

int keysHelper(const QStringList& args)
{
    if (args.size() != 2)
        return failed("usage: kovo-agent --keys read|write PATH");
    const QByteArray path = QFile::encodeName(args.at(1));
    if (args.at(0) == QLatin1String("read"))
        return readKeys(path);
    if (args.at(0) == QLatin1String("write"))
        return writeKeys(path);
    return failed("usage: kovo-agent --keys read|write PATH");
}

} // namespace kovo::hosting
