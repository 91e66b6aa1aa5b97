#include "http/Server.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace http {

Server::Server(Handler handler, QObject* parent, qsizetype maxBody) : QObject(parent)
{
    m_rules.handler = std::move(handler);
    m_rules.limits.normal = maxBody;
    connect(&m_tcp, &QTcpServer::newConnection, this, &Server::onNewConnection);
}

bool Server::listen(const QHostAddress& address, quint16 port)
{
    return m_tcp.listen(address, port);
}

void Server::trustProxy(const QByteArray& secret)
{
    m_rules.proxySecret = secret;
}

void Server::allowLargeBodies(qsizetype max, std::function<bool(const Request&)> allow)
{
    m_rules.limits.large = max;
    m_rules.limits.mayUseLarge = std::move(allow);
}

void Server::onNewConnection()
{
    while (QTcpSocket* socket = m_tcp.nextPendingConnection())
        Connection::serve(socket, &m_rules, this);
}

} // namespace http
