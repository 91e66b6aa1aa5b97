#include "http/Connection.h"

#include "http/ClientAddress.h"

#include <QTcpSocket>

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
}

Connection::Connection(QTcpSocket* socket, const ConnectionRules* rules, OpenConnections* open)
    : m_socket(socket), m_rules(rules), m_open(open), m_reader(rules->limits)
{
    m_open->append(this);
    m_quiet.start();
    m_deadline.setSingleShot(true);
    QObject::connect(&m_deadline, &QTimer::timeout, [this] { onDeadline(); });
    m_deadline.start(m_rules->connections.headMs);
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
            m_handled = true;
            m_deadline.stop();
            writeResponse(m_socket, Response::text(m_reader.errorText(), m_reader.errorStatus()),
                          false);
        } else if (state == RequestReader::State::Done) {
            m_handled = true;
            m_deadline.stop();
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
    // The head's limit runs from the start; inside the body each wait has one.
    if (!m_handled && bodyState(m_reader.state()))
        m_deadline.start(m_rules->connections.bodyWaitMs);
}

void Connection::onDeadline()
{
    if (m_handled || !m_socket)
        return;
    const auto keep = shared_from_this();
    m_handled = true;
    // An unfinished body's sink goes now, not when the socket does.
    m_reader.request().sink.reset();
    writeResponse(m_socket, Response::text(QStringLiteral("Request timeout"), 408), false);
}

void Connection::drop()
{
    const auto keep = shared_from_this();
    m_handled = true;
    m_deadline.stop();
    m_reader.request().sink.reset();
    leaveOpen();
    if (m_socket) {
        m_socket->abort();
        m_socket->deleteLater();
    }
}

void Connection::onDisconnected(QObject* socket)
{
    leaveOpen();
    m_deadline.stop();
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
