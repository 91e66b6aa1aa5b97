#pragma once

#include "http/Connection.h"
#include "http/Limits.h"
#include "http/Request.h"
#include "http/Response.h"

#include <QObject>
#include <QTcpServer>

#include <functional>
#include <memory>

class QHostAddress;

namespace http {

// A small HTTP/1.1 server: one request per connection, answered by one
// handler on the event-loop thread. Knows nothing of what it serves.
class Server : public QObject {
    Q_OBJECT
public:
    using Handler = http::Handler;

    // The cap on open connections is also kept below what the process's
    // limit of open files leaves for them.
    Server(Handler handler, QObject* parent, qsizetype maxBody,
           ConnectionLimits connections = ConnectionLimits());

    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return m_tcp.serverPort(); }

    // X-Forwarded-For is believed only from a loopback peer that sends this
    // secret in the proxy header; empty believes nobody.
    void trustProxy(const QByteArray& secret);
    // Bodies up to `max` for the requests that `sinkFor` gives a sink by
    // their head; their bytes go there as they arrive. A refusal it gives is
    // the answer, with the body unread.
    void allowLargeBodies(qsizetype max, std::function<BodyTarget(const Request&)> sinkFor);

private:
    void onNewConnection();
    void onAcceptError(QAbstractSocket::SocketError error);
    void acceptAgain();
    // Closes the connection that has waited longest for its client; false
    // when none waits for its client.
    bool dropLongestIdle();

    // Declared before the listening socket: the sockets go with it, and
    // their connections still use the rules and the list on the way.
    ConnectionRules m_rules; // handler, limits and proxy secret
    OpenConnections m_open;
    int m_cap = 0;
    QTcpServer m_tcp;
};

} // namespace http
