#include "common/AgentClient.h"
#include "common/AgentProtocol.h"

#include <QFile>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A fake agent on a temporary socket, served by the test's event loop while
// the client blocks a pool thread. `onLine` decides what happens to the
// first request line.
class FakeAgent {
public:
    explicit FakeAgent(const QString& path)
    {
        QObject::connect(&m_server, &QLocalServer::newConnection, [this] {
            while (QLocalSocket* s = m_server.nextPendingConnection()) {
                m_peer = s;
                if (onConnect)
                    onConnect(s);
                QObject::connect(s, &QLocalSocket::readyRead, s, [this, s] {
                    m_received += s->readAll();
                    if (m_received.contains('\n') && onLine && !m_answered) {
                        m_answered = true;
                        onLine(s);
                    }
                });
            }
        });
        m_server.listen(path);
    }

    std::function<void(QLocalSocket*)> onConnect;
    std::function<void(QLocalSocket*)> onLine;
    QByteArray received() const { return m_received; }

private:
    QLocalServer m_server;
    QPointer<QLocalSocket> m_peer;
    QByteArray m_received;
    bool m_answered = false;
};

QJsonObject call(const QString& path, int timeoutMs, const QJsonObject& args = QJsonObject())
{
    std::future<QJsonObject> f = std::async(std::launch::async, [=] {
        return kovo::callAgent(path, QStringLiteral("hosting.usage"), args, timeoutMs);
    });
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QTest::qWait(5);
    return f.get();
}

QJsonObject failure(const char* error)
{
    return QJsonObject{{"ok", false}, {"error", error}};
}

} // namespace

class TestAgentClient : public QObject {
    Q_OBJECT
private slots:
    void init();
    void notReachable();
    void requestLineAndReply();
    void silentAgent();
    void closedWithoutLine();
    void replyInPieces();
    void notJson_data();
    void notJson();
    void overlongReply();

private:
    QString path() const { return m_dir->filePath("agent.sock"); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestAgentClient::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestAgentClient::notReachable()
{
    // No socket file at all.
    QCOMPARE(call(path(), 2000), failure("agent not reachable"));

    // A socket file nobody listens on (an agent that died).
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path());
    qstrncpy(addr.sun_path, p.constData(), sizeof addr.sun_path);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    QCOMPARE(call(path(), 2000), failure("agent not reachable"));
}

void TestAgentClient::requestLineAndReply()
{
    FakeAgent agent(path());
    agent.onLine = [](QLocalSocket* s) {
        s->write("{\"ok\":true,\"usage\":{\"kvt1\":42}}\n{\"ok\":false}\n");
    };
    const QJsonObject reply = call(path(), 5000, QJsonObject{{"username", "kvt1"}});
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QCOMPARE(reply.value("usage").toObject().value("kvt1").toInt(), 42);

    // One compact JSON line with exactly cmd and args.
    const QByteArray line = agent.received();
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    const QJsonObject sent = QJsonDocument::fromJson(line).object();
    QCOMPARE(sent, (QJsonObject{{"cmd", "hosting.usage"}, {"args", QJsonObject{{"username", "kvt1"}}}}));
    QVERIFY(!line.contains(' '));
}

void TestAgentClient::silentAgent()
{
    FakeAgent agent(path());
    QCOMPARE(call(path(), 300), failure("agent did not answer"));
    QVERIFY(agent.received().endsWith('\n'));
}

void TestAgentClient::closedWithoutLine()
{
    FakeAgent agent(path());
    agent.onLine = [](QLocalSocket* s) {
        s->write("{\"ok\":tr");
        s->disconnectFromServer();
    };
    // Seen as soon as the agent closes, long before the time-out.
    QCOMPARE(call(path(), 60000), failure("agent did not answer"));
}

void TestAgentClient::replyInPieces()
{
    // Each piece comes within the time-out of the last, the whole reply
    // takes longer than one time-out.
    FakeAgent agent(path());
    const QList<QByteArray> pieces = {"{\"ok\":", "true,", "\"n\":", "7}\n"};
    agent.onLine = [pieces](QLocalSocket* s) {
        QPointer<QLocalSocket> socket = s;
        for (int i = 0; i < pieces.size(); ++i) {
            QTimer::singleShot(150 * (i + 1), [socket, piece = pieces.at(i)] {
                if (socket)
                    socket->write(piece);
            });
        }
    };
    const QJsonObject reply = call(path(), 400);
    QCOMPARE(reply, (QJsonObject{{"ok", true}, {"n", 7}}));
}

void TestAgentClient::notJson_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("text") << QByteArray("agent: busy\n");
    QTest::newRow("array") << QByteArray("[true]\n");
    QTest::newRow("empty line") << QByteArray("\n{\"ok\":true}\n");
}

void TestAgentClient::notJson()
{
    QFETCH(QByteArray, line);
    FakeAgent agent(path());
    agent.onLine = [line](QLocalSocket* s) { s->write(line); };
    QCOMPARE(call(path(), 5000), QJsonObject());
}

void TestAgentClient::overlongReply()
{
    // More than one protocol line without a newline: the client stops
    // reading instead of buffering without end.
    FakeAgent agent(path());
    agent.onLine = [](QLocalSocket* s) { s->write(QByteArray(kovo::kMaxLine + 1024, 'x')); };
    QCOMPARE(call(path(), 5000), failure("agent did not answer"));
}

QTEST_GUILESS_MAIN(TestAgentClient)
#include "tst_agent_client.moc"
