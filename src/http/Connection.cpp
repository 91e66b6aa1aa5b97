#include "http/Connection.h"

#include "http/ClientAddress.h"

#include <QTcpSocket>

#include <climits>
#include <sys/socket.h>

namespace http {

namespace {

constexpr QByteArrayView kContinue("HTTP/1.1 100 Continue\r\n\r\n");

bool open(const QTcpSocket* socket)
{
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}

bool bodyState(RequestReader::State state)
{
    return state == RequestReader::State::Continue || state == RequestReader::State::Body;
}

// The time a body of `length` bytes has in all.
int bodyTimeMs(qsizetype length, const ConnectionLimits& limits)
{
    const qint64 ms = limits.bodyGraceMs + qint64(length) * 1000 / qMax(1, limits.minBodyRate);
    return int(qMin<qint64>(ms, INT_MAX));
}

// What a window of `ms` holds at `rate` bytes a second.
qint64 windowBytes(int rate, int ms)
{
    return qint64(rate) * ms / 1000;
}

} // namespace

void Connection::serve(QTcpSocket* socket, const ConnectionRules* rules, QObject* context,
                       OpenConnections* open)
{
    auto connection = std::make_shared<Connection>(socket, rules, open);
    // Handed the socket as a QObject: it may be emitted from the socket's
    // destructor, when it is no longer a QTcpSocket.
    QObject::connect(socket, &QAbstractSocket::disconnected, socket,
                     [connection, object = static_cast<QObject*>(socket)] {
                         connection->onDisconnected(object);
                     });
    QObject::connect(socket, &QIODevice::readyRead, context,
                     [connection] { connection->onReadable(); });
    // The client takes bytes: it is not stalled.
    QObject::connect(socket, &QIODevice::bytesWritten, context, [connection](qint64 bytes) {
        connection->m_unsent.invalidate();
        connection->m_taken += bytes;
    });
}

Connection::Connection(QTcpSocket* socket, const ConnectionRules* rules, OpenConnections* open)
    : m_socket(socket), m_rules(rules), m_open(open), m_reader(rules->limits)
{
    m_open->append(this);
    m_quiet.start();
    m_deadline.setSingleShot(true);
    QObject::connect(&m_deadline, &QTimer::timeout, [this] { onDeadline(); });
    m_deadline.start(m_rules->connections.headMs);
    m_bodyTime.setSingleShot(true);
    QObject::connect(&m_bodyTime, &QTimer::timeout, [this] { onDeadline(); });
    QObject::connect(&m_bodyWindow, &QTimer::timeout, [this] { onBodyWindow(); });
    // A stalled or slow client is noticed within a quarter of the wait (or
    // window) more.
    const ConnectionLimits& limits = m_rules->connections;
    m_sendCheck.setInterval(qMax(1, qMin(limits.sendWaitMs, limits.sendWindowMs) / 4));
    QObject::connect(&m_sendCheck, &QTimer::timeout, [this] { onSendCheck(); });
}

Connection::~Connection()
{
    leaveOpen();
}

void Connection::leaveOpen()
{
    if (m_open) {
        m_open->removeOne(this);
        m_open = nullptr;
    }
}

void Connection::onReadable()
{
    if (!m_socket)
        return;
    if (m_handled) {
        // One request per connection: later bytes are dropped unread.
        m_socket->skip(m_socket->bytesAvailable());
        return;
    }
    const auto keep = shared_from_this();
    m_quiet.start();
    while (!m_handled && m_socket && m_socket->bytesAvailable() > 0) {
        const QByteArray bytes = m_socket->read(m_socket->bytesAvailable());
        RequestReader::State state = m_reader.feed(bytes);
        if (state == RequestReader::State::Continue) {
            m_socket->write(kContinue.data(), kContinue.size());
            state = m_reader.continueSent();
        }
        if (state == RequestReader::State::Error) {
            handled();
            writeResponse(m_socket, m_reader.errorAnswer(), false);
        } else if (state == RequestReader::State::Done) {
            handled();
            Request& request = m_reader.request();
            request.remoteAddr =
                clientAddress(m_socket->peerAddress(), request.headers, m_rules->proxySecret);
            m_inHandler = true;
            const Response response = m_rules->handler(request);
            m_inHandler = false;
            // A handler that needs the body's sink longer keeps its own share.
            request.sink.reset();
            if (m_leftDuringHandler) {
                m_socket->deleteLater();
                return;
            }
            answer(response);
        }
    }
    // The head's limit runs from the start; inside the body each wait has
    // one, and the whole body and its windows theirs from the end of the
    // head.
    if (!m_handled && bodyState(m_reader.state())) {
        m_deadline.start(m_rules->connections.bodyWaitMs);
        if (!m_bodyTime.isActive()) {
            m_bodyTime.start(bodyTimeMs(m_reader.bodyLength(), m_rules->connections));
            m_windowFrom = m_reader.bodyReceived();
            m_bodyWindow.start(m_rules->connections.bodyWindowMs);
        }
    }
}

void Connection::onBodyWindow()
{
    if (m_handled || !m_socket)
        return;
    const ConnectionLimits& limits = m_rules->connections;
    const qsizetype received = m_reader.bodyReceived();
    const qint64 due = qMin(windowBytes(limits.minBodyRate, limits.bodyWindowMs),
                            qint64(m_reader.bodyLength() - m_windowFrom));
    if (received - m_windowFrom < due) {
        onDeadline();
        return;
    }
    m_windowFrom = received;
}

void Connection::handled()
{
    m_handled = true;
    m_deadline.stop();
    m_bodyTime.stop();
    m_bodyWindow.stop();
    m_sendCheck.start();
}

void Connection::onSendCheck()
{
    if (!m_socket || m_socket->bytesToWrite() == 0) {
        // The client has taken all there was: nothing waits on it.
        m_unsent.invalidate();
        m_sendWindow.invalidate();
        return;
    }
    const ConnectionLimits& limits = m_rules->connections;
    if (!m_sendWindow.isValid()) {
        m_sendWindow.start();
        m_taken = 0;
    } else if (m_sendWindow.elapsed() >= limits.sendWindowMs) {
        if (m_taken < windowBytes(limits.minSendRate, limits.sendWindowMs)) {
            drop();
            return;
        }
        m_sendWindow.start();
        m_taken = 0;
    }
    if (!m_unsent.isValid()) {
        m_unsent.start();
        return;
    }
    if (m_unsent.elapsed() >= m_rules->connections.sendWaitMs)
        drop();
}

void Connection::onDeadline()
{
    if (m_handled || !m_socket)
        return;
    const auto keep = shared_from_this();
    handled();
    // An unfinished body's sink goes now, not when the socket does.
    m_reader.request().sink.reset();
    writeResponse(m_socket, Response::text(QStringLiteral("Request timeout"), 408), false);
}

void Connection::drop()
{
    const auto keep = shared_from_this();
    m_handled = true;
    m_deadline.stop();
    m_bodyTime.stop();
    m_bodyWindow.stop();
    m_sendCheck.stop();
    m_reader.request().sink.reset();
    leaveOpen();
    if (m_socket) {
        // Reset, not closed: what the kernel still holds for a client that
        // does not read goes as well.
        const linger reset{1, 0};
        ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                     sizeof reset);
        m_socket->abort();
        m_socket->deleteLater();
    }
}

void Connection::onDisconnected(QObject* socket)
{
    leaveOpen();
    m_deadline.stop();
    m_bodyTime.stop();
    m_bodyWindow.stop();
    m_sendCheck.stop();
    if (!m_handled) {
        // The client left with its request unfinished.
        m_handled = true;
        m_reader.request().sink.reset();
    }
    // A handler waiting in a nested event loop is inside this socket's own
    // readyRead: the socket may go only once the handler has returned.
    if (m_inHandler)
        m_leftDuringHandler = true;
    else
        socket->deleteLater();
}

void Connection::answer(const Response& response)
{
    const bool headOnly = m_reader.request().method == "HEAD";
    if (!response.later) {
        writeResponse(m_socket, response, headOnly);
        return;
    }
    QPointer<QTcpSocket> socket = m_socket;
    auto called = std::make_shared<bool>(false);
    response.later([socket, headOnly, called](const Response& final) {
        if (*called)
            return;
        *called = true;
        writeResponse(socket, final, headOnly);
    });
}

void writeResponse(QTcpSocket* socket, const Response& response, bool headOnly)
{
    if (!open(socket))
        return;
    QByteArray out = responseHead(response);
    if (headOnly) {
        socket->write(out);
        socket->disconnectFromHost();
        return;
    }
    out += response.body;
    socket->write(out);
    if (response.stream)
        response.stream(socket);
    else
        socket->disconnectFromHost();
}

} // namespace http
