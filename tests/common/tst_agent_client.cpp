#include "common/AgentClient.h"
#include "common/AgentProtocol.h"

#include "support/FakeAgent.h"
#include "support/StallWatch.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <optional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using kovo::test::AgentAnswer;
using kovo::test::FakeAgent;

// Far above any time-out of the cases.
constexpr int kLaterBoundMs = 120000;

QJsonObject failure(const char* error)
{
    return QJsonObject{{"ok", false}, {"error", error}};
}

// How long this thread went without running its event loop during the
// last event-loop call: a busy machine may hold it past a time-out.
qint64 g_widestStall = 0;

// The fake agent serves on its own thread, so the client may block here;
// the event-loop client runs the test's loop until its reply comes.
QJsonObject call(const QString& path, int timeoutMs, const QJsonObject& args = QJsonObject())
{
    QFETCH_GLOBAL(bool, later);
    if (!later)
        return kovo::callAgent(path, QStringLiteral("hosting.usage"), args, timeoutMs);
    QEventLoop loop;
    const kovo::test::StallWatch watch;
    std::optional<QJsonObject> got;
    kovo::callAgentLater(path, QStringLiteral("hosting.usage"), args, timeoutMs, &loop,
                         [&got, &loop](const QJsonObject& reply) {
                             got = reply;
                             loop.quit();
                         });
    if (got)
        return failure("answered inside the call");
    QTimer::singleShot(kLaterBoundMs, &loop, &QEventLoop::quit);
    loop.exec();
    g_widestStall = watch.widestMs();
    return got.value_or(failure("no reply at all"));
}

AgentAnswer raw(const QByteArray& bytes, bool hangUp = false)
{
    AgentAnswer a;
    a.raw = bytes;
    a.hangUp = hangUp;
    return a;
}

} // namespace

class TestAgentClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase_data();
    void init();
    void notReachable();
    void requestLineAndReply();
    void silentAgent();
    void closedWithoutLine();
    void replyInPieces();
    void notJson_data();
    void notJson();
    void longestReply();
    void overlongReply();

private:
    QString path() const { return m_dir->filePath("agent.sock"); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Every case for the blocking client and the event-loop one.
void TestAgentClient::initTestCase_data()
{
    QTest::addColumn<bool>("later");
    QTest::newRow("blocking") << false;
    QTest::newRow("event loop") << true;
}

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
    agent.setHandler([](const kovo::test::AgentRequest&) {
        return raw("{\"ok\":true,\"usage\":{\"kvt1\":42}}\n{\"ok\":false}\n");
    });
    const QJsonObject reply = call(path(), 5000, QJsonObject{{"username", "kvt1"}});
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QCOMPARE(reply.value("usage").toObject().value("kvt1").toInt(), 42);

    // One compact JSON line with exactly cmd and args.
    QCOMPARE(agent.requests().size(), 1);
    const QByteArray line = agent.requests().at(0).line;
    QVERIFY(!line.contains('\n'));
    const QJsonObject sent = QJsonDocument::fromJson(line).object();
    QCOMPARE(sent, (QJsonObject{{"cmd", "hosting.usage"}, {"args", QJsonObject{{"username", "kvt1"}}}}));
    QVERIFY(!line.contains(' '));
}

void TestAgentClient::silentAgent()
{
    FakeAgent agent(path());
    agent.setHandler([](const kovo::test::AgentRequest&) {
        AgentAnswer a;
        a.silent = true;
        return a;
    });
    QCOMPARE(call(path(), 300), failure("agent did not answer"));
    QCOMPARE(agent.requests().size(), 1);
}

void TestAgentClient::closedWithoutLine()
{
    FakeAgent agent(path());
    agent.setHandler([](const kovo::test::AgentRequest&) { return raw("{\"ok\":tr", true); });
    // Seen as soon as the agent closes, long before the time-out.
    QCOMPARE(call(path(), 60000), failure("agent did not answer"));
}

void TestAgentClient::replyInPieces()
{
    // Each piece comes within the time-out of the last, the whole reply
    // takes longer than one time-out. A busy machine may stall the agent's
    // thread or this one past the time-out; then the pieces did not keep
    // their pace and the case runs again until they did.
    QFETCH_GLOBAL(bool, later);
    constexpr int kTimeoutMs = 400;
    constexpr int kPieceMs = 150;
    // Slack the client needs to take a piece before its time-out.
    constexpr int kSlackMs = 100;
    FakeAgent agent(path());
    agent.setHandler([](const kovo::test::AgentRequest&) {
        AgentAnswer a;
        a.pieces = {"{\"ok\":", "true,", "\"n\":", "7}\n"};
        a.delayMs = kPieceMs;
        a.pieceMs = kPieceMs;
        return a;
    });
    QElapsedTimer tries;
    tries.start();
    QJsonObject reply;
    bool steady = false;
    do {
        agent.clearRequests();
        const qint64 asked = QDeadlineTimer::current().deadline();
        reply = call(path(), kTimeoutMs);
        QList<qint64> times = agent.sentAt();
        // A client that gave up took the rest: the wait it gave up on counts.
        if (times.size() < 4)
            times.append(QDeadlineTimer::current().deadline());
        qint64 widestGap = 0;
        qint64 last = asked;
        for (const qint64 at : times) {
            widestGap = qMax(widestGap, at - last);
            last = at;
        }
        steady = widestGap < kTimeoutMs - kSlackMs && (!later || g_widestStall < kSlackMs);
    } while (!steady && tries.elapsed() < 120000);
    QVERIFY2(steady, "the pieces never kept their pace");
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
    agent.setHandler([line](const kovo::test::AgentRequest&) { return raw(line); });
    QCOMPARE(call(path(), 5000), QJsonObject());
}

void TestAgentClient::longestReply()
{
    // A file read of 2 MiB of control characters: each escaped to six bytes.
    const QJsonObject reply{{"ok", true}, {"content", QString(2097152, QChar(1))}};
    const QByteArray line = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
    QVERIFY(line.size() > 6 * 2097152);
    FakeAgent agent(path());
    agent.setHandler([line](const kovo::test::AgentRequest&) { return raw(line); });
    // Each wait for a piece may take the time-out. A busy machine may stall
    // the agent's thread or this one past it; then the reply did not keep
    // its pace and the case runs again until it did.
    constexpr int kTimeoutMs = 5000;
    QElapsedTimer tries;
    tries.start();
    QJsonObject got;
    bool timedOut = false;
    do {
        QElapsedTimer timer;
        timer.start();
        got = call(path(), kTimeoutMs);
        timedOut = got == failure("agent did not answer") && timer.elapsed() >= kTimeoutMs;
        if (timedOut)
            qInfo("a wait passed the time-out after %lld ms; again", timer.elapsed());
    } while (timedOut && tries.elapsed() < 120000);
    QCOMPARE(got, reply);
}

void TestAgentClient::overlongReply()
{
    // More than the longest reply without a newline: the client stops
    // reading instead of buffering without end.
    FakeAgent agent(path());
    agent.setHandler([](const kovo::test::AgentRequest&) {
        AgentAnswer a = raw(QByteArray(kovo::kMaxReplyLine + 1024, 'x'));
        a.stayOpen = true;
        return a;
    });
    QCOMPARE(call(path(), 5000), failure("agent did not answer"));
}

QTEST_GUILESS_MAIN(TestAgentClient)
#include "tst_agent_client.moc"
