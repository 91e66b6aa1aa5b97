#include "common/AgentClient.h"

#include "common/AgentProtocol.h"

#include <QJsonDocument>
#include <QLocalSocket>
#include <QMetaObject>
#include <QTimer>

#include <optional>

namespace kovo {

namespace {

QJsonObject failure(const char* error)
{
    return QJsonObject{{QStringLiteral("ok"), false},
                       {QStringLiteral("error"), QString::fromLatin1(error)}};
}

QByteArray requestLine(const QString& cmd, const QJsonObject& args)
{
    const QJsonObject request{{QStringLiteral("cmd"), cmd}, {QStringLiteral("args"), args}};
    return QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
}

// The reply once its line is complete, a failure once it is too long, or
// nothing while more must come.
std::optional<QJsonObject> replyIn(QLocalSocket& socket)
{
    if (!socket.canReadLine()) {
        if (socket.bytesAvailable() > kMaxReplyLine)
            return failure("agent did not answer");
        return std::nullopt;
    }
    const QByteArray line = socket.readLine();
    if (line.size() > kMaxReplyLine)
        return failure("agent did not answer");
    return QJsonDocument::fromJson(line).object();
}

// One asynchronous call: the socket and its time-out, owned by the caller's
// context and deleted once the reply has been handed over.
class Exchange : public QObject {
public:
    Exchange(QObject* context, int timeoutMs, std::function<void(const QJsonObject&)> done)
        : QObject(context), m_timeoutMs(timeoutMs), m_done(std::move(done))
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { finish(failureNow()); });
        connect(&m_socket, &QLocalSocket::readyRead, this, [this] { onReadable(); });
        connect(&m_socket, &QLocalSocket::errorOccurred, this, [this] {
            // A reply may have come whole just before the agent hung up.
            if (const std::optional<QJsonObject> reply = replyIn(m_socket))
                finish(*reply);
            else
                finish(failureNow());
        });
    }

    void start(const QString& socketPath, const QByteArray& line)
    {
        connect(&m_socket, &QLocalSocket::connected, this, [this, line] {
            m_connected = true;
            m_socket.write(line);
            m_timer.start(m_timeoutMs);
        });
        m_timer.start(m_timeoutMs);
        m_socket.connectToServer(socketPath, QIODevice::ReadWrite);
    }

private:
    QJsonObject failureNow() const
    {
        return failure(m_connected ? "agent did not answer" : "agent not reachable");
    }

    void onReadable()
    {
        // Every piece of a long reply gets the whole time-out.
        m_timer.start(m_timeoutMs);
        if (const std::optional<QJsonObject> reply = replyIn(m_socket))
            finish(*reply);
    }

    // Once: the connection goes at once, the reply is handed over from the
    // event loop (not from inside a signal of the socket being closed).
    void finish(const QJsonObject& reply)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_timer.stop();
        disconnect(&m_socket, nullptr, this, nullptr);
        m_socket.abort();
        QMetaObject::invokeMethod(
            this,
            [this, reply] {
                const auto done = std::move(m_done);
                deleteLater();
                done(reply);
            },
            Qt::QueuedConnection);
    }

    QLocalSocket m_socket;
    QTimer m_timer;
    const int m_timeoutMs;
    std::function<void(const QJsonObject&)> m_done;
    bool m_connected = false;
    bool m_finished = false;
};

} // namespace

QJsonObject callAgent(const QString& socketPath, const QString& cmd, const QJsonObject& args,
                      int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath, QIODevice::ReadWrite);
    if (!socket.waitForConnected(timeoutMs))
        return failure("agent not reachable");

    socket.write(requestLine(cmd, args));

    // Every wait gets the whole time-out: a long reply may come in pieces.
    for (;;) {
        if (const std::optional<QJsonObject> reply = replyIn(socket))
            return *reply;
        if (!socket.waitForReadyRead(timeoutMs))
            return failure("agent did not answer");
    }
}

void callAgentLater(const QString& socketPath, const QString& cmd, const QJsonObject& args,
                    int timeoutMs, QObject* context,
                    std::function<void(const QJsonObject&)> done)
{
    auto* exchange = new Exchange(context, timeoutMs, std::move(done));
    exchange->start(socketPath, requestLine(cmd, args));
}

} // namespace kovo
