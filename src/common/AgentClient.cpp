#include "common/AgentClient.h"

#include "common/AgentProtocol.h"

#include <QJsonDocument>
#include <QLocalSocket>

namespace kovo {

namespace {

QJsonObject failure(const char* error)
{
    return QJsonObject{{QStringLiteral("ok"), false},
                       {QStringLiteral("error"), QString::fromLatin1(error)}};
}

} // namespace

QJsonObject callAgent(const QString& socketPath, const QString& cmd, const QJsonObject& args,
                      int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath, QIODevice::ReadWrite);
    if (!socket.waitForConnected(timeoutMs))
        return failure("agent not reachable");

    const QJsonObject request{{QStringLiteral("cmd"), cmd}, {QStringLiteral("args"), args}};
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');

    // Every wait gets the whole time-out: a long reply may come in pieces.
    while (!socket.canReadLine()) {
        if (socket.bytesAvailable() > kMaxReplyLine || !socket.waitForReadyRead(timeoutMs))
            return failure("agent did not answer");
    }
    const QByteArray line = socket.readLine();
    if (line.size() > kMaxReplyLine)
        return failure("agent did not answer");
    return QJsonDocument::fromJson(line).object();
}

} // namespace kovo
