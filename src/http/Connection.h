#pragma once

#include "http/Limits.h"
#include "http/Request.h"
#include "http/RequestReader.h"
#include "http/Response.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QTimer>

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
    ConnectionLimits connections;
};

class Connection;
// A server's connections whose sockets are still open, in no order.
using OpenConnections = QList<Connection*>;

// One accepted socket: reads one request, calls the handler once, writes its
// answer (now, later through a completion, or as a stream) and closes. Held
// by the socket's read connection, so it goes with the socket.
//
// Until its request is complete it waits for its client: the head must be
// complete within the head limit, no wait inside a body may pass the body
// wait, each body window must bring a window's worth at the least rate (or
// the rest), and the whole body must arrive within its time (the grace and
// its length at the least rate); else it answers 408 and closes. Once the
// handler has the request (also while a deferred answer is pending or a
// stream is open) only its client's taking counts: a client that takes none
// of the answer's unsent bytes for the send wait, or less than a send
// window's worth in a window throughout which bytes waited, is dropped.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Takes over the socket; the rules and the list must outlive it (they
    // are the server's). The connection is in `open` while its socket is.
    static void serve(QTcpSocket* socket, const ConnectionRules* rules, QObject* context,
                      OpenConnections* open);

    Connection(QTcpSocket* socket, const ConnectionRules* rules, OpenConnections* open);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Whether it waits for more of its request from the client.
    bool idle() const { return !m_handled; }
    // Milliseconds since its client's last bytes (or since it was accepted).
    qint64 quietMs() const { return m_quiet.elapsed(); }
    // Closes it at once (a reset: nothing unsent is kept) and leaves `open`.
    void drop();

private:
    void onReadable();
    void onDisconnected(QObject* socket);
    void onDeadline();
    void onBodyWindow();
    void onSendCheck();
    // The request is complete, refused or timed out: from now on only the
    // answer's bytes are waited for.
    void handled();
    void leaveOpen();
    void answer(const Response& response);

    // Guarded: a handler may run a nested event loop in which the client
    // leaves and the socket is freed.
    QPointer<QTcpSocket> m_socket;
    const ConnectionRules* m_rules;
    OpenConnections* m_open;
    RequestReader m_reader;
    QTimer m_deadline;       // the head's limit, then each wait inside the body
    QTimer m_bodyTime;       // the whole body's time, from the end of the head
    QTimer m_bodyWindow;     // each window of the body, from the end of the head
    qsizetype m_windowFrom = 0; // body bytes taken when the window began
    QTimer m_sendCheck;      // looks at the unsent bytes of the answer
    QElapsedTimer m_quiet;   // since the client's last bytes
    QElapsedTimer m_unsent;  // since unsent bytes were first seen waiting, when valid
    QElapsedTimer m_sendWindow; // the send window, while bytes are seen waiting
    qint64 m_taken = 0;      // bytes the kernel took in that window
    bool m_handled = false;  // the request is complete (or refused, or dropped)
    bool m_inHandler = false;
    bool m_leftDuringHandler = false;
};

// Writes a response (head only for HEAD) and closes the connection, unless
// the response streams. Nothing is written to a socket that is gone or no
// longer connected.
void writeResponse(QTcpSocket* socket, const Response& response, bool headOnly);

} // namespace http
