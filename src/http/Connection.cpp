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

} // namespace

void Connection::serve(QTcpSocket* socket, const ConnectionRules* rules, QObject* context)
{
    auto connection = std::make_shared<Connection>(socket, rules);
    QObject::connect(socket, &QAbstractSocket::disconnected, socket,
                     [connection] { connection->onDisconnected(); });
    QObject::connect(socket, &QIODevice::readyRead, context,
                     [connection] { connection->onReadable(); });
}

Connection::Connection(QTcpSocket* socket, const ConnectionRules* rules)
    : m_socket(socket), m_rules(rules), m_reader(rules->limits)
{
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
    while (!m_handled && m_socket && m_socket->bytesAvailable() > 0) {
        const QByteArray bytes = m_socket->read(m_socket->bytesAvailable());
        RequestReader::State state = m_reader.feed(bytes);
        if (state == RequestReader::State::Continue) {
            m_socket->write(kContinue.data(), kContinue.size());
            state = m_reader.continueSent();
        }
        if (state == RequestReader::State::Error) {
            m_handled = true;
            writeResponse(m_socket, Response::text(m_reader.errorText(), m_reader.errorStatus()),
                          false);
        } else if (state == RequestReader::State::Done) {
            m_handled = true;
            Request& request = m_reader.request();
            request.remoteAddr =
                clientAddress(m_socket->peerAddress(), request.headers, m_rules->proxySecret);
            m_inHandler = true;
            const Response response = m_rules->handler(request);
            m_inHandler = false;
            if (m_leftDuringHandler) {
                m_socket->deleteLater();
                return;
            }
            answer(response);
        }
    }
}

void Connection::onDisconnected()
{
    // A handler waiting in a nested event loop is inside this socket's own
    // readyRead: the socket may go only once the handler has returned.
    if (m_inHandler)
        m_leftDuringHandler = true;
    else if (m_socket)
        m_socket->deleteLater();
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
