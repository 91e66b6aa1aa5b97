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

Upload::Upload(const QString& folder)
    : m_folder(folder), m_name(randomUrlText(kTransferNameBytes))
{
    // A new file only, never a link or anything already there; private from
    // the first byte, whatever the umask.
    m_fd = ::open(pathOf(m_folder, m_name).constData(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        m_failed = true;
        return;
    }
    m_created = true;
    if (::fchmod(m_fd, 0600) != 0)
        fail();
}

Upload::~Upload()
{
    remove();
}

void Upload::write(QByteArrayView bytes)
{
    m_size += bytes.size();
    if (!m_failed && !writeAll(m_fd, QByteArray::fromRawData(bytes.data(), bytes.size())))
        fail();
}

void Upload::finish()
{
    if (m_failed)
        return;
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    if (!closed) {
        fail();
        return;
    }
    m_stored = true;
}

void Upload::fail()
{
    // Half an upload must not reach the agent, nor stay behind.
    m_failed = true;
    m_stored = false;
    remove();
}

void Upload::remove()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Only the file this made, and only once: the name is never ours again.
    if (m_created) {
        removeTransfer(m_folder, m_name);
        m_created = false;
    }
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
