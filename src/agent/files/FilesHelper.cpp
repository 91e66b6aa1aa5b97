#include "agent/files/Files.h"

#include "agent/HostFile.h"
#include "common/RegularFile.h"
#include "agent/Reply.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The helper runs as the account's user (started through runuser), so the
// kernel's permissions bound everything it does; the lexical check keeps the
// paths named in requests inside the home, and every open of a file that the
// user may swap meanwhile (for a FIFO, a link, a device) is judged on the
// descriptor and never blocks.
namespace kovo::files {

namespace {

constexpr qsizetype kChunk = 1048576;

const QString kHomePrefix = QStringLiteral("/home/");
const QString kOutside = QStringLiteral("that path is outside the account's home");
const QString kNotFile = QStringLiteral("not a file");
const QString kTooBigText = QStringLiteral("too big for the editor (over 2 MB); download it instead");
const QString kNotText = QStringLiteral("not a text file; download it instead");
const QString kTooBigDownload = QStringLiteral("over 256 MB; use SFTP for big files");
const QString kCannotRead = QStringLiteral("cannot read it");
const QString kNotDeleted = QStringLiteral("could not delete (all of) it");

// The permission bits a listing shows, with their octal values.
const struct {
    QFileDevice::Permission flag;
    int bits;
} kModeBits[] = {
    {QFileDevice::ReadOwner, 0400}, {QFileDevice::WriteOwner, 0200}, {QFileDevice::ExeOwner, 0100},
    {QFileDevice::ReadGroup, 040},  {QFileDevice::WriteGroup, 020},  {QFileDevice::ExeGroup, 010},
    {QFileDevice::ReadOther, 04},   {QFileDevice::WriteOther, 02},   {QFileDevice::ExeOther, 01},
};

// What one operation works on: cleaned absolute paths, path inside home.
struct Target {
    QString home;
    QString path;
    QString to; // the rename's fourth argument, as given
};

QByteArray raw(const QString& path)
{
    return QFile::encodeName(path);
}

// Joined and cleaned without looking at links; null when it leaves home.
QString resolve(const QString& home, const QString& rel)
{
    const QString path = QDir::cleanPath(home + QLatin1Char('/') + rel);
    if (path == home || path.startsWith(home + QLatin1Char('/')))
        return path;
    return QString();
}

QJsonObject fail(const QString& message)
{
    return reply::fail(message);
}

// The answer line; 1 when it cannot be written.
int reply(const QJsonObject& answer)
{
    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly))
        return 1;
    const QByteArray line = QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n';
    return out.write(line) == line.size() && out.flush() ? 0 : 1;
}

// A failed download explains itself on standard error.
int refuseDownload(const QString& message)
{
    std::fprintf(stderr, "%s\n", message.toUtf8().constData());
    return 1;
}

QString modeString(QFileDevice::Permissions permissions)
{
    int mode = 0;
    for (const auto& bit : kModeBits)
        if (permissions.testFlag(bit.flag))
            mode += bit.bits;
    return QStringLiteral("%1").arg(mode, 3, 8, QLatin1Char('0'));
}

QByteArray readStdin()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return QByteArray();
    return in.readAll();
}

// Replaced whole through a temporary file in the same folder: a reader sees
// the old file or the new one, never a part.
bool saveWhole(const QString& path, const QByteArray& data, QString* error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

QJsonObject entry(const QFileInfo& info)
{
    // Links are described by what they point to; a folder counts no bytes.
    const bool dir = info.isDir();
    const QDateTime modified = info.lastModified();
    return QJsonObject{
        {QStringLiteral("name"), info.fileName()},
        {QStringLiteral("dir"), dir},
        {QStringLiteral("link"), info.isSymLink()},
        {QStringLiteral("size"), dir ? 0 : info.size()},
        {QStringLiteral("mtime"), modified.isValid() ? modified.toSecsSinceEpoch() : 0},
        {QStringLiteral("mode"), modeString(info.permissions())},
    };
}

QJsonObject list(const Target& t)
{
    if (!QFileInfo(t.path).isDir())
        return fail(QStringLiteral("not a folder"));
    const QFileInfoList all =
        QDir(t.path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                   QDir::DirsFirst | QDir::Name | QDir::IgnoreCase);
    QJsonArray entries;
    for (qsizetype i = 0; i < all.size() && i < kMaxEntries; ++i)
        entries.append(entry(all.at(i)));
    QJsonObject answer = reply::ok(QStringLiteral("entries"), entries);
    answer.insert(QStringLiteral("truncated"), all.size() > kMaxEntries);
    return answer;
}

// The file at path (links followed) opened for reading when it is a regular
// file of at most limit bytes, judged on the descriptor. Otherwise -1 with
// *refusal "not a file" or tooBig, or left empty for a failed open (errno).
int openToRead(const QString& path, qint64 limit, const QString& tooBig, QString* refusal)
{
    const QByteArray name = raw(path);
    struct stat st {};
    // A look first: a missing or unreachable path is "not a file" too.
    if (::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *refusal = kNotFile;
        return -1;
    }
    bool refused = false;
    const int fd = st.st_size > limit ? -1 : openRegular(name, O_RDONLY, &refused, &st, LastLink::Follow);
    if (fd >= 0 && st.st_size <= limit)
        return fd;
    if (fd >= 0)
        ::close(fd);
    if (refused)
        *refusal = kNotFile;
    else if (st.st_size > limit)
        *refusal = tooBig;
    return -1;
}

QJsonObject read(const Target& t)
{
    QString refusal;
    const int fd = openToRead(t.path, kMaxText, kTooBigText, &refusal);
    if (fd < 0)
        return fail(refusal.isEmpty() ? QString::fromLocal8Bit(std::strerror(errno)) : refusal);
    QByteArray data;
    const bool whole = readAtMost(fd, kMaxText, &data);
    const int error = errno;
    ::close(fd);
    if (!whole)
        return fail(error == EFBIG ? kTooBigText : QString::fromLocal8Bit(std::strerror(error)));
    if (data.contains('\0'))
        return fail(kNotText);
    // Stateless: a sequence cut off at the end is an error too.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString content = decoder(data);
    if (decoder.hasError())
        return fail(kNotText);
    return reply::ok(QStringLiteral("content"), content);
}

QJsonObject save(const Target& t)
{
    if (QFileInfo(t.path).isDir())
        return fail(QStringLiteral("a folder has that name"));
    const QByteArray data = readStdin();
    QString error;
    if (!saveWhole(t.path, data, &error))
        return fail(error);
    return reply::ok(QStringLiteral("size"), qint64(data.size()));
}

QJsonObject makeFolder(const Target& t)
{
    if (QFileInfo::exists(t.path))
        return fail(QStringLiteral("something with that name exists"));
    if (::mkdir(raw(t.path).constData(), 0777) != 0)
        return fail(QStringLiteral("could not create the folder"));
    return reply::ok();
}

// Any entry, a dangling link included.
bool present(const QString& path)
{
    struct stat st {};
    return ::lstat(raw(path).constData(), &st) == 0;
}

// Never over something that appeared since the look; 0 or the errno of
// the failure.
int moveWithoutReplacing(const QString& from, const QString& to)
{
    const QByteArray a = raw(from);
    const QByteArray b = raw(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // A file system without the flag: the look before has to do.
    if (errno == EINVAL || errno == ENOSYS)
        return ::rename(a.constData(), b.constData()) == 0 ? 0 : errno;
    return errno;
}

QJsonObject rename(const Target& t)
{
    const QString to = resolve(t.home, t.to);
    if (t.path == t.home || to.isEmpty() || to == t.home)
        return fail(QStringLiteral("cannot rename that"));
    if (QFileInfo::exists(to) || present(to))
        return fail(QStringLiteral("something with the new name exists"));
    if (const int error = moveWithoutReplacing(t.path, to))
        return fail(QStringLiteral("could not rename: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
    return reply::ok();
}

bool removeContents(int folderFd);

// One entry of an open folder; a folder with everything in it. Links are
// removed, never followed, also when one is swapped in for a folder.
bool removeEntry(int parentFd, const QByteArray& name)
{
    if (::unlinkat(parentFd, name.constData(), 0) == 0)
        return true;
    if (errno != EISDIR)
        return false;
    const int fd = ::openat(parentFd, name.constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    return removeContents(fd) && ::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) == 0;
}

// Empties the folder open at folderFd and closes it; false when anything stayed.
bool removeContents(int folderFd)
{
    DIR* dir = ::fdopendir(folderFd);
    if (!dir) {
        ::close(folderFd);
        return false;
    }
    QList<QByteArray> names;
    while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.append(QByteArray(e->d_name));
    bool all = true;
    for (const QByteArray& name : std::as_const(names))
        all = removeEntry(::dirfd(dir), name) && all;
    ::closedir(dir);
    return all;
}

// The home reached under another name, through a link to a folder above it.
bool isHomeItself(const QString& path, const QString& home)
{
    struct stat a {};
    struct stat b {};
    return ::stat(raw(path).constData(), &a) == 0 && ::stat(raw(home).constData(), &b) == 0
           && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

QJsonObject remove(const Target& t)
{
    const QByteArray path = raw(t.path);
    struct stat st {};
    const bool exists = ::lstat(path.constData(), &st) == 0;
    const bool folder = exists && S_ISDIR(st.st_mode);
    if (t.path == t.home || (folder && isHomeItself(t.path, t.home)))
        return fail(QStringLiteral("cannot delete the home folder"));
    if (!exists)
        return fail(kNotDeleted);
    bool removed = false;
    if (folder) {
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        removed = fd >= 0 && removeContents(fd) && ::rmdir(path.constData()) == 0;
    } else {
        removed = ::unlink(path.constData()) == 0;
    }
    return removed ? reply::ok() : fail(kNotDeleted);
}

// Streams the file to standard output in chunks; no answer line.
int download(const Target& t)
{
    QString problem;
    const int fd = openToRead(t.path, kMaxTransfer, kTooBigDownload, &problem);
    if (fd < 0)
        return refuseDownload(problem.isEmpty() ? kCannotRead : problem);
    const int outFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (outFlags < 0 || (outFlags & O_ACCMODE) == O_RDONLY)
        problem = kCannotRead;
    QByteArray chunk(kChunk, Qt::Uninitialized);
    qint64 total = 0;
    while (problem.isEmpty()) {
        const ssize_t n = ::read(fd, chunk.data(), size_t(chunk.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            break;
        total += n < 0 ? 0 : n;
        if (total > kMaxTransfer) // it grew while being sent
            problem = kTooBigDownload;
        else if (n < 0 || !writeAll(STDOUT_FILENO, QByteArray::fromRawData(chunk.constData(), n)))
            problem = kCannotRead;
    }
    ::close(fd);
    return problem.isEmpty() ? 0 : refuseDownload(problem);
}

const struct {
    const char* name;
    QJsonObject (*run)(const Target&);
} kOperations[] = {
    {"list", list},     {"read", read},     {"write", save},    {"mkdir", makeFolder},
    {"rename", rename}, {"delete", remove}, {"upload", save},
};

} // namespace

int helper(const QStringList& args)
{
    const QString op = args.value(0);
    const QString home = QDir::cleanPath(args.value(1));
    const Target t{home, resolve(home, args.value(2)), args.value(3)};
    const bool inside = home.startsWith(kHomePrefix) && !t.path.isEmpty();
    if (op == QLatin1String("download"))
        // Its standard output is the transfer file: a refusal goes to standard error.
        return inside ? download(t) : refuseDownload(kOutside);
    if (!inside)
        return reply(fail(kOutside));
    for (const auto& operation : kOperations)
        if (op == QLatin1String(operation.name))
            return reply(operation.run(t));
    return reply(fail(QStringLiteral("unknown file operation")));
}

} // namespace kovo::files
