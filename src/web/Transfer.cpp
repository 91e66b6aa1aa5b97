#include "web/Transfer.h"

#include "common/Random.h"
#include "common/RegularFile.h"
#include "common/TransferName.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace kovo::files {

namespace {

QByteArray pathOf(const QString& folder, const QString& name)
{
    return QFile::encodeName(folder + QLatin1Char('/') + name);
}

} // namespace

QString storeUpload(const QString& folder, const QByteArray& data, QString* name)
{
    *name = randomUrlText(kTransferNameBytes);
    const QByteArray path = pathOf(folder, *name);
    // A new file only, never a link or anything already there; private from
    // the first byte, whatever the umask.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0)
        return QStringLiteral("cannot create");
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, data);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // Half an upload must not reach the agent, nor stay behind.
        ::unlink(path.constData());
        return QStringLiteral("cannot write");
    }
    return QString();
}

void removeTransfer(const QString& folder, const QString& name)
{
    ::unlink(pathOf(folder, name).constData());
}

bool takeDownload(const QString& folder, const QString& name, qint64 limit, QByteArray* data)
{
    data->clear();
    const QByteArray path = pathOf(folder, name);
    bool refused = false;
    const int fd = openRegular(path, O_RDONLY, &refused);
    if (fd < 0) {
        ::unlink(path.constData());
        return false;
    }
    const bool read = readAtMost(fd, limit, data);
    ::close(fd);
    ::unlink(path.constData());
    if (!read)
        data->clear();
    return read;
}

} // namespace kovo::files
