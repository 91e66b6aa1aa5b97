/*
 * Speaks the PostgreSQL start-up protocol by hand over the cluster's Unix socket, so a test can
 * stop after any step. The constructor connects and leaves m_fd at -1 on any failure. start and
 * scramFirst each build one framed message, push it whole through sendAll, then read exactly one
 * server message with answer, which turns it into a short text for the test to compare.
 */
#include "hosting/RawLogin.h"

#include "support/TestDb.h"

#include <QtEndian>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace kovo::test {

namespace {

// How long answer waits for each chunk of a reply before returning "no answer".
constexpr int kAnswerMs = 30000;
constexpr qint32 kProtocol3 = 196608;
constexpr qint32 kSasl = 10;
constexpr qint32 kSaslContinue = 11;

// Four bytes in network order, as every length and code is framed; 8 becomes 00 00 00 08.
QByteArray int32(qint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

} // namespace

RawLogin::RawLogin(const QString& socketDir)
{
    const Cluster c = cluster();
    // The socket file is named after the port inside the folder, e.g. port 5432 gives
    // FOLDER/.s.PGSQL.5432.
    const QByteArray path =
        ((socketDir.isEmpty() ? c.host : socketDir) + QStringLiteral("/.s.PGSQL.%1").arg(c.port)).toUtf8();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path without room for a terminating zero leaves the object unconnected; the zero-filled
    // sun_path ends any shorter copy.
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path))
        return;
    std::memcpy(address.sun_path, path.constData(), path.size());
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Closing on a failed connect makes connected() false and keeps the destructor from closing it
    // again.
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

RawLogin::~RawLogin()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawLogin::sendAll(const QByteArray& data)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the test.
        const ssize_t n = ::send(m_fd, data.constData() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// One message of the server: its type and body.
QString RawLogin::answer()
{
    QByteArray in;
    for (;;) {
        // A message is a type byte, then a length that counts itself but not the type byte; it is
        // whole at 1 + length bytes, e.g. length 8 needs 9.
        if (in.size() >= 5) {
            const qint32 length = qFromBigEndian<qint32>(in.constData() + 1);
            if (in.size() >= 1 + length)
                break;
        }
        pollfd p{m_fd, POLLIN, 0};
        // Each wait is bounded on its own, so a slow trickle may take longer than kAnswerMs in
        // all.
        if (::poll(&p, 1, kAnswerMs) != 1)
            return QStringLiteral("no answer");
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return QStringLiteral("closed");
        in.append(buffer, n);
    }
    const char type = in.at(0);
    const QByteArray body = in.mid(5, qFromBigEndian<qint32>(in.constData() + 1) - 4);
    if (type == 'R' && body.size() >= 4) {
        const qint32 code = qFromBigEndian<qint32>(body.constData());
        if (code == kSasl)
            return QStringLiteral("password asked");
        if (code == kSaslContinue)
            return QStringLiteral("SASL continues");
    }
    if (type == 'E') {
        // Fields: a type byte and a text each; M is the message.
        for (const QByteArray& field : body.split('\0'))
            if (field.startsWith('M'))
                return QStringLiteral("refused: ") + QString::fromUtf8(field.mid(1));
    }
    return QStringLiteral("other: ") + QString::fromLatin1(in.left(16).toHex());
}

QString RawLogin::start(const QString& role, const QString& database)
{
    // The start-up packet has no type byte: its length, the protocol version, then name and value
    // pairs each ended by a zero, and one more zero to close the list.
    const QByteArray body = int32(kProtocol3) + "user" + '\0' + role.toUtf8() + '\0' + "database" + '\0'
                            + database.toUtf8() + '\0' + '\0';
    if (m_fd < 0 || !sendAll(int32(body.size() + 4) + body))
        return QStringLiteral("closed");
    return answer();
}

QString RawLogin::scramFirst()
{
    const QByteArray first = "n,,n=,r=kovotestnonce0123456789";
    const QByteArray body = QByteArray("SCRAM-SHA-256") + '\0' + int32(first.size()) + first;
    // Unlike the start-up packet, this message has the 'p' type byte before its length.
    if (m_fd < 0 || !sendAll('p' + int32(body.size() + 4) + body))
        return QStringLiteral("closed");
    return answer();
}

} // namespace kovo::test
