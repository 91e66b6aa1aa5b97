/*
 * Speaks HTTP byte by byte to a server under test, so tests control exactly what goes on the wire
 * and see exactly what comes back. RawHttp keeps one QTcpSocket and a growing m_received buffer
 * that receivedAfter, answer and stillOpenAfter all add to; answer hands it to parseAnswer.
 * SilentClient and sendGenerated use plain sockets instead. SilentClient sends a request and then
 * reads only when take() asks, through a small receive buffer. sendGenerated streams a generated
 * body of any size and hashes what it sent. exchange does one request and one answer on a new
 * connection.
 */
#include "support/RawHttp.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kovo::test {

QByteArray HttpAnswer::header(const QByteArray& name) const
{
    // Names match without regard to case and the first matching line wins. A missing header and an
    // empty one both give an empty value; hasHeader tells them apart.
    for (const auto& line : headerLines) {
        if (line.first.compare(name, Qt::CaseInsensitive) == 0)
            return line.second;
    }
    return QByteArray();
}

bool HttpAnswer::hasHeader(const QByteArray& name) const
{
    for (const auto& line : headerLines) {
        if (line.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QJsonObject HttpAnswer::json() const
{
    // A body that is not valid JSON, or not an object, gives an empty object.
    return QJsonDocument::fromJson(body).object();
}

HttpAnswer parseAnswer(const QByteArray& raw, bool closed)
{
    HttpAnswer a;
    a.closed = closed;
    a.raw = raw;
    QByteArray rest = raw;
    // Interim answers (100 Continue) come before the real one.
    while (rest.startsWith("HTTP/1.1 100 ")) {
        const qsizetype end = rest.indexOf("\r\n\r\n");
        if (end < 0)
            break;
        rest = rest.mid(end + 4);
    }
    const qsizetype end = rest.indexOf("\r\n\r\n");
    // Without a complete header block, only raw and closed are filled in.
    if (end < 0)
        return a;
    // Split on \n and each line trimmed, so \r\n endings and stray spaces go.
    const QList<QByteArray> lines = rest.left(end).split('\n');
    a.statusLine = lines.value(0).trimmed();
    // Example: HTTP/1.1 404 Not Found gives 404 from the second word; a status line with no second
    // word gives 0.
    a.status = a.statusLine.split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines without a colon, or with the colon first, are skipped.
        if (colon > 0)
            a.headerLines.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    // Everything after the blank line is the body, unchanged: no Content-Length or chunked
    // decoding is done, and bytes of any later answer stay in it.
    a.body = rest.mid(end + 4);
    return a;
}

RawHttp::RawHttp(quint16 port, const QString& host, const QString& source)
    : m_socket(std::make_unique<QTcpSocket>())
{
    // A failed bind to the source address only warns; the connection is still tried, from whatever
    // address the system picks.
    if (!source.isEmpty() && !m_socket->bind(QHostAddress(source)))
        qWarning("cannot bind to %s: %s", qUtf8Printable(source),
                 qUtf8Printable(m_socket->errorString()));
    m_socket->connectToHost(host, port);
    QEventLoop loop;
    // Waits up to five seconds for either connected or an error; connected() tells which one
    // happened.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    QObject::connect(m_socket.get(), &QTcpSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(m_socket.get(), &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        loop.exec();
}

RawHttp::~RawHttp() = default;

bool RawHttp::connected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void RawHttp::send(const QByteArray& bytes)
{
    m_socket->write(bytes);
    m_socket->flush();
}

QByteArray RawHttp::receivedAfter(int timeoutMs, qsizetype atLeast)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Returns once at least atLeast bytes have arrived in total, the peer has closed, or the time
    // has run out. The result includes bytes from earlier calls, since m_received is never
    // cleared.
    while (m_received.size() < atLeast && !deadline.hasExpired()) {
        m_received += m_socket->readAll();
        if (m_received.size() >= atLeast || m_socket->state() == QAbstractSocket::UnconnectedState)
            break;
        QEventLoop loop;
        // The wait never drops below 1 ms, even as the deadline runs out.
        QTimer::singleShot(qMax<qint64>(1, deadline.remainingTime()), &loop, &QEventLoop::quit);
        QObject::connect(m_socket.get(), &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
        QObject::connect(m_socket.get(), &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        loop.exec();
    }
    m_received += m_socket->readAll();
    return m_received;
}

HttpAnswer RawHttp::answer(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Reads until the server closes the connection or the time runs out, so the answer is complete
    // only from a server that closes after answering; closed in the result tells which happened.
    while (m_socket->state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(qMax<qint64>(1, deadline.remainingTime()), &loop, &QEventLoop::quit);
        QObject::connect(m_socket.get(), &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
        QObject::connect(m_socket.get(), &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        // Reads before exec, so bytes that arrived before the loop was connected are not left
        // waiting for a readyRead that may never come.
        m_received += m_socket->readAll();
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            break;
        loop.exec();
    }
    m_received += m_socket->readAll();
    return parseAnswer(m_received, m_socket->state() == QAbstractSocket::UnconnectedState);
}

bool RawHttp::stillOpenAfter(int waitMs)
{
    QEventLoop loop;
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    QObject::connect(m_socket.get(), &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    // Waits the full time unless the server disconnects first. Bytes that arrive meanwhile are
    // kept in m_received for later calls.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        loop.exec();
    m_received += m_socket->readAll();
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void RawHttp::close()
{
    // abort drops the connection at once and discards anything not yet sent.
    m_socket->abort();
}

HttpAnswer exchange(quint16 port, const QByteArray& request, int timeoutMs,
                    const QString& source)
{
    RawHttp client(port, QStringLiteral("127.0.0.1"), source);
    client.send(request);
    return client.answer(timeoutMs);
}

SilentClient::SilentClient(quint16 port, const QByteArray& request)
    : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    if (m_fd < 0)
        return;
    // A small receive buffer (the kernel may adjust the requested 4096), read only through take(),
    // makes the server's writes back up while the test holds off reading.
    const int window = 4096;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the connect fails or the request is not written whole, the descriptor is closed and m_fd
    // becomes -1, which take() then reports as -1.
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0
        || ::write(m_fd, request.constData(), size_t(request.size())) != request.size())
        close();
}

SilentClient::~SilentClient()
{
    close();
}

bool SilentClient::closedByServer() const
{
    // A zero timeout checks the current state without waiting. POLLRDHUP signals that the peer
    // shut down its sending side.
    pollfd p{m_fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

qint64 SilentClient::take(qint64 bytes)
{
    if (m_fd < 0)
        return -1;
    QByteArray into(bytes, Qt::Uninitialized);
    const ssize_t n = ::recv(m_fd, into.data(), size_t(into.size()), MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    return n == 0 ? -1 : qint64(n);
}

void SilentClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

Generated sendGenerated(quint16 port, const QByteArray& head, qint64 size, char fill)
{
    Generated sent;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return sent;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 120-second send and receive timeouts bound every blocking call, so a server that stops
    // reading or never answers ends the exchange instead of stalling it.
    const timeval wait{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return sent;
    }
    const auto sendAll = [fd](const QByteArray& bytes) {
        for (qsizetype at = 0; at < bytes.size();) {
            const ssize_t n =
                ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += n;
        }
        return true;
    };
    QCryptographicHash hash(QCryptographicHash::Blake2b_256);
    bool ok = sendAll(head);
    QByteArray block(1 << 20, fill);
    // Sends size bytes in 1 MiB blocks, each beginning with its eight-digit block number, so no
    // two blocks are alike and the digest depends on their order. Example: 2.5 MiB goes as blocks
    // 00000000, 00000001 and the first half of 00000002. The head is not hashed.
    for (qint64 at = 0, n = 0; ok && at < size; at += block.size(), ++n) {
        const QByteArray number = QByteArray::number(n).rightJustified(8, '0');
        block.replace(0, number.size(), number);
        const QByteArray piece = block.left(qMin<qint64>(block.size(), size - at));
        hash.addData(piece);
        ok = sendAll(piece);
    }
    sent.digest = hash.result().toHex();
    QByteArray received;
    char buffer[65536];
    // Reads until the server closes, an error occurs or the receive timeout expires; whatever came
    // is then parsed as a closed answer.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        received.append(buffer, n);
    ::close(fd);
    sent.answer = parseAnswer(received, true);
    return sent;
}

} // namespace kovo::test
