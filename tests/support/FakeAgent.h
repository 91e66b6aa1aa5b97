#pragma once

// A stand-in for kovo-agent on a temporary local socket, served on its own
// thread so a test may block or run a program meanwhile. It records every
// request line and answers each as the test's handler says: a reply object,
// raw bytes, late, never, or by hanging up.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace kovo::test {

struct AgentRequest {
    QString cmd;
    QJsonObject args;
    QByteArray line; // as sent, without the newline
};

struct AgentAnswer {
    QJsonObject reply{{QStringLiteral("ok"), true}};
    QByteArray raw;       // non-empty: sent as is instead of `reply`
    QList<QByteArray> pieces; // non-empty: sent one by one, pieceMs apart
    int pieceMs = 0;
    int delayMs = 0;      // before anything is sent
    bool silent = false;  // never answers; the connection stays open
    bool hangUp = false;  // sends only `raw` (may be empty), then closes
    bool stayOpen = false; // does not close after sending
    bool held = false;    // kept back until FakeAgent::release()
};

class FakeAgent {
public:
    using Handler = std::function<AgentAnswer(const AgentRequest&)>;
    // Listens on socketPath (removed first); every request gets {"ok":true}
    // until setHandler says otherwise.
    explicit FakeAgent(const QString& socketPath);
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    bool listening() const
    {
        return m_listening;
    }
    QString path() const
    {
        return m_path;
    }
    // Called on the agent's thread for each request line.
    void setHandler(Handler answer);
    // Answers the named requests with `reply` and everything else with ok.
    void answer(const QString& cmd, const QJsonObject& reply);
    QList<AgentRequest> requests() const;
    QList<AgentRequest> requests(const QString& cmd) const;
    void clearRequests();
    // Sends every answer held back so far (as each would have been sent).
    void release();
    // When each piece of an answer left (QDeadlineTimer::current().deadline()),
    // in order: a test whose verdict needs their pace checks it kept it.
    QList<qint64> sentAt() const;
    // Waits (running the caller's event loop) until `count` requests of
    // `cmd` (any when empty) have arrived; false after timeoutMs.
    bool waitFor(int count, const QString& cmd = QString(), int timeoutMs = 10000) const;

private:
    void serveLine(QLocalSocket* socket, const QByteArray& line);
    void send(QLocalSocket* socket, const AgentAnswer& a);

    const QString m_path;
    mutable QMutex m_mutex;
    Handler m_handler;
    QHash<QString, QJsonObject> m_replies;
    QList<AgentRequest> m_requests;
    QList<qint64> m_sentAt;
    bool m_listening = false;
    QThread m_thread;
    std::unique_ptr<QObject> m_context; // lives on m_thread
    QLocalServer* m_server = nullptr;
    // Answers held back, with their connections (on m_thread only).
    QList<std::pair<QPointer<QLocalSocket>, AgentAnswer>> m_held;
};

} // namespace kovo::test
