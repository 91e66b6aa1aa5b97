#include "web/Transfer.h"

#include "common/Random.h"
#include "common/RegularFile.h"
#include "common/TransferName.h"

#include <QFile>
#include <QTcpSocket>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::files {

namespace {

// A download goes out this much at a time, and no more is handed to the
// socket while this much is still unsent.
constexpr qint64 kSendPieceBytes = 262144;

QByteArray pathOf(const QString& folder, const QString& name)
{
    return QFile::encodeName(folder + QLatin1Char('/') + name);
}

} // namespace

Upload::Upload(const QString& folder, std::shared_ptr<void> place, Unwritten unwritten,
               qint64 length)
    : m_folder(folder),
      m_name(randomUrlText(kTransferNameBytes)),
      m_place(std::move(place)),
      m_unwritten(std::move(unwritten)),
      m_promised(m_unwritten ? length : 0)
{
    if (m_unwritten)
        *m_unwritten += m_promised;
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
    written(bytes.size());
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
    m_place.reset();
    written(m_promised);
}

void Upload::written(qint64 bytes)
{
    // Never more than this upload counted, so a second removal takes nothing.
    bytes = qMin(bytes, m_promised);
    if (bytes <= 0)
        return;
    m_promised -= bytes;
    if (m_unwritten)
        *m_unwritten -= bytes;
}

void removeTransfer(const QString& folder, const QString& name)
{
    ::unlink(pathOf(folder, name).constData());
}

Outgoing::Outgoing(int descriptor, qint64 size, std::shared_ptr<void> heldPlace)
    : fd(descriptor), left(size), place(std::move(heldPlace))
{
}

Outgoing::~Outgoing()
{
    close();
}

void Outgoing::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    place.reset();
}

std::shared_ptr<Outgoing> openDownload(const QString& folder, const QString& name, qint64 limit,
                                       std::shared_ptr<void> place)
{
    const QByteArray path = pathOf(folder, name);
    bool refused = false;
    struct stat st {};
    const int fd = openRegular(path, O_RDONLY, &refused, &st);
    // Nobody else needs the name: the descriptor keeps the bytes.
    ::unlink(path.constData());
    if (fd < 0)
        return nullptr;
    if (st.st_size > limit) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<Outgoing>(fd, qint64(st.st_size), std::move(place));
}

void sendDownload(QTcpSocket* socket, const std::shared_ptr<Outgoing>& file)
{
    // Held by the socket's connections: the file goes with the socket.
    const auto more = [socket, file] {
        while (file->fd >= 0 && file->left > 0 && socket->bytesToWrite() < kSendPieceBytes) {
            QByteArray piece(qMin(kSendPieceBytes, file->left), Qt::Uninitialized);
            const ssize_t n = ::read(file->fd, piece.data(), size_t(piece.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Shorter than it was, or unreadable: the browser must not
                // take it for whole.
                file->close();
                socket->abort();
                return;
            }
            file->left -= n;
            piece.truncate(n);
            socket->write(piece);
        }
        if (file->fd >= 0 && file->left == 0) {
            file->close();
            socket->disconnectFromHost();
        }
    };
    QObject::connect(socket, &QIODevice::bytesWritten, socket, more);
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, [file] { file->close(); });
    more();
}

} // namespace kovo::files
