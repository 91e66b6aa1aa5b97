// The real kovo-web under connections that send nothing: started with a
// small limit of open files, its cap on connections and its time limits set
// low in the configuration. A flood larger than the limit of open files
// leaves the panel answering; a head that never ends is closed after its
// limit; a request waiting for the agent is never taken for an idle one.
#include "PanelTest.h"

#include "support/FakeAgent.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <memory>
#include <vector>

using kovo::test::AgentAnswer;
using kovo::test::AgentRequest;
using kovo::test::FakeAgent;
using kovo::test::HttpAnswer;
using kovo::test::Panel;
using kovo::test::RawHttp;

namespace {

const char kPassword[] = "correct horse battery";
constexpr int kCap = 16;
// Longer than a flood takes to open, so that without the cap its
// connections would all be open at once.
constexpr int kHeadMs = 8000;
constexpr int kBodyWaitMs = 1000;
// kovo-web's limit of open files: the floods below are larger.
constexpr rlim_t kFiles = 256;
constexpr int kFlood = 400;

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Silent connections; every third has begun a head, every third a body.
std::vector<std::unique_ptr<RawHttp>> flood(quint16 port)
{
    std::vector<std::unique_ptr<RawHttp>> all;
    for (int i = 0; i < kFlood; ++i) {
        all.push_back(std::make_unique<RawHttp>(port));
        if (i % 3 == 1)
            all.back()->send("GET /api/me HTTP/1.1\r\n");
        else if (i % 3 == 2)
            all.back()->send("POST /api/login HTTP/1.1\r\nX-KOVO: 1\r\nContent-Length: 99\r\n\r\n{");
    }
    return all;
}

int stillOpen(const std::vector<std::unique_ptr<RawHttp>>& all)
{
    spin(300);
    int open = 0;
    for (const auto& c : all)
        open += c->connected() ? 1 : 0;
    return open;
}

} // namespace

class TestWebConnections : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void floodOfSilentConnections();
    void unfinishedHeadClosed();
    void agentWaitIsNotIdle();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<FakeAgent> m_agent;
    std::unique_ptr<Panel> m_panel;
    QString m_token;
};

void TestWebConnections::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_agent = std::make_unique<FakeAgent>(m_dir.filePath("agent.sock"));
    QVERIFY(m_agent->listening());
    m_panel = std::make_unique<Panel>(
        "conns", QString("max_connections=%1\nrequest_head_ms=%2\nbody_wait_ms=%3\n"
                         "[agent]\nsocket=%4\n")
                     .arg(kCap)
                     .arg(kHeadMs)
                     .arg(kBodyWaitMs)
                     .arg(m_agent->path()));
    QVERIFY(m_panel->ok());
    m_panel->addLogin("boss", kPassword);
    const int client = m_panel->addLogin("client", kPassword, "customer");
    m_panel->linkAccount(client, "kvtconn", "conn.example");
    // kovo-web inherits the limit; this program gets its own back at once.
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = kFiles;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool started = m_panel->start();
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    QVERIFY(started);
    m_token = m_panel->signIn("boss", kPassword);
    QVERIFY(!m_token.isEmpty());
}

// More silent connections than kovo-web may open files: the cap closes the
// ones quiet for longest, and a signed-in request and a page still answer.
void TestWebConnections::floodOfSilentConnections()
{
    const auto all = flood(m_panel->port());
    // Answered long before the flood's own limit would free anything.
    const HttpAnswer me = m_panel->request("GET", "/api/me", {}, m_token, {}, kHeadMs / 2);
    QCOMPARE(me.status, 200);
    QCOMPARE(me.json().value("user").toObject().value("name").toString(), QString("boss"));
    QCOMPARE(m_panel->get("/login").status, 200);
    QVERIFY(stillOpen(all) <= kCap);
}

void TestWebConnections::unfinishedHeadClosed()
{
    RawHttp client(m_panel->port());
    client.send("GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    QVERIFY(client.stillOpenAfter(kHeadMs / 4));
    const HttpAnswer a = client.answer(3 * kHeadMs);
    QVERIFY(a.closed);
    QCOMPARE(a.status, 408);
    QCOMPARE(a.body, QByteArray("Request timeout"));
}

// An answer from the agent that takes longer than every limit, during a
// flood: the waiting request keeps its connection and gets its answer.
void TestWebConnections::agentWaitIsNotIdle()
{
    const QJsonObject reply{{"ok", true}, {"entries", QJsonArray{}}, {"truncated", false}};
    m_agent->setHandler([reply](const AgentRequest&) {
        AgentAnswer a;
        a.reply = reply;
        a.delayMs = kHeadMs + kBodyWaitMs;
        return a;
    });
    RawHttp waiting(m_panel->port());
    waiting.send("GET /api/files?user=kvtconn&path=/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Cookie: kovo_session="
                 + m_token.toLatin1() + "\r\n\r\n");
    QVERIFY(m_agent->waitFor(1, "files"));
    const auto all = flood(m_panel->port());
    QVERIFY(stillOpen(all) < kCap);
    const HttpAnswer a = waiting.answer(3 * kHeadMs);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json(), reply);
}

QTEST_GUILESS_MAIN(TestWebConnections)
#include "tst_web_connections.moc"
