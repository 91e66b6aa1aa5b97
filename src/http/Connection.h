#pragma once

#include "http/Request.h"
#include "http/RequestReader.h"
#include "http/Response.h"

#include <QByteArray>
#include <QPointer>

#include <functional>
#include <memory>

class QTcpSocket;

namespace http {

using Handler = std::function<Response(const Request&)>;

// What every connection of one server shares.
struct ConnectionRules {
    Handler handler;
    BodyLimits limits;
    QByteArray proxySecret;
};

// One accepted socket: reads one request, calls the handler once, writes its
// answer (now, later through a completion, or as a stream) and closes. Held
// by the socket's read connection, so it goes with the socket.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Takes over the socket; the rules must outlive it (they are the server's).
    static void serve(QTcpSocket* socket, const ConnectionRules* rules, QObject* context);

    Connection(QTcpSocket* socket, const ConnectionRules* rules);

private:
    void onReadable();
    void onDisconnected();
    void answer(const Response& response);

    // Guarded: a handler may run a nested event loop in which the client
    // leaves and the socket is freed.
    QPointer<QTcpSocket> m_socket;
    const ConnectionRules* m_rules;
    RequestReader m_reader;
    bool m_handled = false;
    bool m_inHandler = false;
    bool m_leftDuringHandler = false;
};

// Writes a response (head only for HEAD) and closes the connection, unless
// the response streams. Nothing is written to a socket that is gone or no
// longer connected.
void writeResponse(QTcpSocket* socket, const Response& response, bool headOnly);

} // namespace http
