#pragma once

#include "http/Connection.h"
#include "http/Request.h"
#include "http/Response.h"

#include <QObject>
#include <QTcpServer>

#include <functional>

class QHostAddress;

namespace http {

// A small HTTP/1.1 server: one request per connection, answered by one
// handler on the event-loop thread. Knows nothing of what it serves.
class Server : public QObject {
    Q_OBJECT
public:
    using Handler = http::Handler;

    Server(Handler handler, QObject* parent, qsizetype maxBody);

    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return m_tcp.serverPort(); }

    // X-Forwarded-For is believed only from a loopback peer that sends this
    // secret in the proxy header; empty believes nobody.
    void trustProxy(const QByteArray& secret);
    // Bodies up to `max` for the requests `allow` accepts by their head.
    void allowLargeBodies(qsizetype max, std::function<bool(const Request&)> allow);

private:
    void onNewConnection();

    QTcpServer m_tcp;
    ConnectionRules m_rules; // handler, body limits and proxy secret
};

} // namespace http
