#include "http/Server.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace http {

namespace {

// The connections that the limit of open files leaves room for.
int descriptorRoom()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return INT_MAX;
    const rlim_t free = limit.rlim_cur > rlim_t(kReservedDescriptors)
        ? limit.rlim_cur - rlim_t(kReservedDescriptors)
        : 0;
    return int(std::clamp<rlim_t>(free / kDescriptorsPerConnection, 1, INT_MAX));
}

} // namespace

Server::Server(Handler handler, QObject* parent, qsizetype maxBody, ConnectionLimits connections)
    : QObject(parent)
{
    m_rules.handler = std::move(handler);
    m_rules.limits.normal = maxBody;
    m_rules.connections = connections;
    m_cap = std::max(1, std::min(connections.maxConnections, descriptorRoom()));
    connect(&m_tcp, &QTcpServer::newConnection, this, &Server::onNewConnection);
    connect(&m_tcp, &QTcpServer::acceptError, this, &Server::onAcceptError);
}

bool Server::listen(const QHostAddress& address, quint16 port)
{
    // The largest queue of connections waiting to be accepted: the kernel
    // cuts this to net.core.somaxconn. With a small one, a burst of
    // clients finds it full and waits for its handshake's retry (1, 3, 7 s).
    m_tcp.setListenBacklogSize(INT_MAX);
    return m_tcp.listen(address, port);
}

void Server::trustProxy(const QByteArray& secret)
{
    m_rules.proxySecret = secret;
}

void Server::allowLargeBodies(qsizetype max, std::function<BodyTarget(const Request&)> sinkFor)
{
    m_rules.limits.large = max;
    m_rules.limits.sinkFor = std::move(sinkFor);
}

void Server::onNewConnection()
{
    while (QTcpSocket* socket = m_tcp.nextPendingConnection()) {
        if (m_open.size() >= m_cap && !dropLongestIdle()) {
            // Every open connection is busy with its answer.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        Connection::serve(socket, &m_rules, this, &m_open);
    }
}

void Server::onAcceptError(QAbstractSocket::SocketError error)
{
    // The listening socket stopped accepting. Out of descriptors, one is
    // made free; then it tries again shortly.
    m_tcp.pauseAccepting();
    if (error == QAbstractSocket::SocketResourceError)
        dropLongestIdle();
    QTimer::singleShot(kAcceptPauseMs, this, [this] { acceptAgain(); });
}

void Server::acceptAgain()
{
    // Qt's listening socket would report its first error again after every
    // accept that finds nobody waiting, so it is renewed on the same socket,
    // whose waiting connections stay.
    const int fd = ::fcntl(int(m_tcp.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        dropLongestIdle();
        QTimer::singleShot(kAcceptPauseMs, this, [this] { acceptAgain(); });
        return;
    }
    m_tcp.close();
    if (!m_tcp.setSocketDescriptor(fd))
        ::close(fd);
}

bool Server::dropLongestIdle()
{
    Connection* longest = nullptr;
    for (Connection* c : std::as_const(m_open)) {
        if (c->idle() && (!longest || c->quietMs() > longest->quietMs()))
            longest = c;
    }
    if (!longest)
        return false;
    longest->drop();
    return true;
}

} // namespace http
