#include "agent/files/FilesTransfer.h"

#include "agent/files/Files.h"
#include "common/Random.h"
#include "common/RegularFile.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::files {

namespace {

const QString kRefusedUpload = QStringLiteral("the upload is missing or too big");

// kovo-web writes each upload as a new file: a second name would be a hard
// link to some other file, which root must not read on its behalf.
bool acceptableUpload(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_size <= kMaxTransfer && st.st_nlink == 1;
}

} // namespace

QString takeUpload(const QString& folder, const QString& name, QByteArray* data)
{
    data->clear();
    if (!validTransferName(name))
        return QStringLiteral("bad transfer name");
    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
    // A look first, so that a FIFO or a device is not even opened unless it
    // was swapped in since; the descriptor has the last word.
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !acceptableUpload(st))
        return kRefusedUpload;
    bool refused = false;
    const int fd = openRegular(path, O_RDONLY, &refused, &st);
    if (fd < 0)
        return kRefusedUpload;
    const bool read = acceptableUpload(st) && readAtMost(fd, kMaxTransfer, data);
    ::close(fd);
    if (!read) {
        data->clear();
        return kRefusedUpload;
    }
    ::unlink(path.constData());
    return QString();
}

Download newDownload(const QString& folder)
{
    Download file;
    file.name = randomUrlText(kTransferNameBytes);
    file.path = folder + QLatin1Char('/') + file.name;
    // O_EXCL: never whatever already has the name, a link included.
    file.fd = ::open(QFile::encodeName(file.path).constData(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return file;
}

void discard(Download* file)
{
    if (file->fd >= 0)
        ::close(file->fd);
    file->fd = -1;
    ::unlink(QFile::encodeName(file->path).constData());
}

QString handOver(Download* file, const QString& folder, qint64* size)
{
    struct stat owner {};
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &owner) != 0
        || ::fchown(file->fd, owner.st_uid, owner.st_gid) != 0 || ::fchmod(file->fd, 0600) != 0
        || ::fstat(file->fd, &st) != 0) {
        discard(file);
        return QStringLiteral("cannot hand the file over");
    }
    // The helper and the copy stop at the limit; this holds whatever happened.
    if (st.st_size > kMaxTransfer) {
        discard(file);
        return QStringLiteral("over 256 MB; use SFTP for big files");
    }
    ::close(file->fd);
    file->fd = -1;
    *size = st.st_size;
    return QString();
}

} // namespace kovo::files
