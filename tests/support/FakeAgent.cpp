/*
 * Serves a fake agent on a local socket from a dedicated thread. The constructor creates the
 * server on that thread, and every complete line on a connection goes to serveLine(). serveLine()
 * records it, picks the answer, and then stays silent, holds it back, or hands it to send(), which
 * schedules timed writes. m_mutex guards the handler, replies, requests and send times shared with
 * the test's thread. m_server and m_held are touched only on the server thread, which release()
 * and the destructor reach through blocking invokes.
 */
#include "support/FakeAgent.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutexLocker>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <utility>

namespace kovo::test {

FakeAgent::FakeAgent(const QString& socketPath) : m_path(socketPath)
{
    // Invoking on m_context runs the lambda on m_thread; the blocking connection makes the
    // constructor return only after listen(), so listening() is already valid, and it would
    // deadlock if called from m_thread itself.
    m_context = std::make_unique<QObject>();
    m_context->moveToThread(&m_thread);
    m_thread.start();
    QMetaObject::invokeMethod(
        m_context.get(),
        [this] {
            // Clears a leftover socket file at the path so listen() does not fail on it.
            QLocalServer::removeServer(m_path);
            m_server = new QLocalServer;
            m_server->setSocketOptions(QLocalServer::WorldAccessOption);
            m_listening = m_server->listen(m_path);
            QObject::connect(m_server, &QLocalServer::newConnection, m_server, [this] {
                // Drains every pending connection per signal.
                while (QLocalSocket* s = m_server->nextPendingConnection()) {
                    // Sockets delete themselves on disconnect; the QPointers in m_held and in
                    // send() notice this.
                    QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
                    QObject::connect(s, &QLocalSocket::readyRead, s, [this, s] {
                        while (s->canReadLine()) {
                            QByteArray line = s->readLine();
                            // Only complete lines are read, so chop(1) drops the newline; a
                            // partial line waits in the socket for the next readyRead.
                            line.chop(1);
                            serveLine(s, line);
                        }
                    });
                }
            });
        },
        Qt::BlockingQueuedConnection);
}

FakeAgent::~FakeAgent()
{
    QMetaObject::invokeMethod(
        m_context.get(), [this] { delete m_server; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void FakeAgent::serveLine(QLocalSocket* socket, const QByteArray& line)
{
    // A line that is not JSON still gets recorded, with an empty cmd and args.
    const QJsonObject request = QJsonDocument::fromJson(line).object();
    AgentRequest r{request.value(QStringLiteral("cmd")).toString(),
                   request.value(QStringLiteral("args")).toObject(), line};
    Handler handler;
    AgentAnswer a;
    {
        QMutexLocker lock(&m_mutex);
        m_requests.append(r);
        // The handler is copied so it runs outside the lock and may call answer() or requests()
        // without deadlocking on the non-recursive mutex.
        handler = m_handler;
        const auto it = m_replies.constFind(r.cmd);
        if (it != m_replies.constEnd())
            a.reply = *it;
    }
    // A handler replaces the whole answer, so replies set through answer() only count when no
    // handler is set.
    if (handler)
        a = handler(r);
    if (a.silent)
        return;
    if (a.held) {
        m_held.append({QPointer<QLocalSocket>(socket), a});
        return;
    }
    send(socket, a);
}

void FakeAgent::send(QLocalSocket* socket, const AgentAnswer& a)
{
    QList<QByteArray> pieces = a.pieces;
    if (pieces.isEmpty()) {
        // Without pieces there is one piece: raw when hangUp is set or raw is non-empty, otherwise
        // the reply as one compact JSON line.
        pieces.append(a.hangUp || !a.raw.isEmpty()
                          ? a.raw
                          : QJsonDocument(a.reply).toJson(QJsonDocument::Compact) + '\n');
    }
    const QPointer<QLocalSocket> s(socket);
    const bool stayOpen = a.stayOpen;
    for (int i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        // Piece i goes out at delayMs + i*pieceMs, e.g. delay 100 and pieceMs 50 give 100, 150 and
        // 200 ms; the timer dies with the socket.
        QTimer::singleShot(a.delayMs + i * a.pieceMs, socket, [this, s, piece = pieces.at(i), last, stayOpen] {
            if (!s)
                return;
            s->write(piece);
            s->flush();
            {
                QMutexLocker lock(&m_mutex);
                m_sentAt.append(QDeadlineTimer::current().deadline());
            }
            if (last && !stayOpen)
                s->disconnectFromServer();
        });
    }
}

void FakeAgent::release()
{
    QMetaObject::invokeMethod(
        m_context.get(),
        [this] {
            // Empties m_held first; each held answer then starts its own delays from now.
            const auto held = std::exchange(m_held, {});
            for (const auto& [socket, answer] : held) {
                if (socket)
                    send(socket, answer);
            }
        },
        Qt::BlockingQueuedConnection);
}

void FakeAgent::setHandler(Handler answer)
{
    QMutexLocker lock(&m_mutex);
    m_handler = std::move(answer);
}

void FakeAgent::answer(const QString& cmd, const QJsonObject& reply)
{
    QMutexLocker lock(&m_mutex);
    m_replies.insert(cmd, reply);
}

QList<AgentRequest> FakeAgent::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

QList<AgentRequest> FakeAgent::requests(const QString& cmd) const
{
    QList<AgentRequest> out;
    for (const AgentRequest& r : requests()) {
        if (r.cmd == cmd)
            out.append(r);
    }
    return out;
}

void FakeAgent::clearRequests()
{
    QMutexLocker lock(&m_mutex);
    // Held answers and preset replies are kept.
    m_requests.clear();
    m_sentAt.clear();
}

QList<qint64> FakeAgent::sentAt() const
{
    QMutexLocker lock(&m_mutex);
    return m_sentAt;
}

bool FakeAgent::waitFor(int count, const QString& cmd, int timeoutMs) const
{
    // Polls every 10 ms while processing the caller's events; a count of 0 or less succeeds at
    // once.
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const int have = cmd.isEmpty() ? requests().size() : requests(cmd).size();
        if (have >= count)
            return true;
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
}

} // namespace kovo::test
