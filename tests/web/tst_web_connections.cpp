// The real kovo-web under connections that send nothing: started with a
// small limit of open files, its cap on connections and its time limits set
// low in the configuration. A flood larger than the limit of open files
// leaves the panel answering; a head that never ends is closed after its
// limit; a request waiting for the agent is never taken for an idle one; a
// burst of connections while the panel is busy waits in the listening
// socket's queue.
#include "PanelTest.h"

#include "support/FakeAgent.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
// More connections at once than a listening socket's usual queue holds.
constexpr int kBurst = 300;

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
    void burstWaitsInTheListenQueue();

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
    // However long a busy kovo-web takes to close them (the flood's own
    // limit is far off).
    QTRY_VERIFY_WITH_TIMEOUT(stillOpen(all) <= kCap, kHeadMs / 2);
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
    QTRY_VERIFY_WITH_TIMEOUT(stillOpen(all) < kCap, kHeadMs / 2);
    const HttpAnswer a = waiting.answer(3 * kHeadMs);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json(), reply);
}

// The listening socket's queue is the largest the kernel allows
// (net.core.somaxconn): a burst of connections while the panel is held up
// is taken into it in full, none left to retry its handshake seconds later.
void TestWebConnections::burstWaitsInTheListenQueue()
{
    QFile limit("/proc/sys/net/core/somaxconn");
    QVERIFY(limit.open(QIODevice::ReadOnly));
    const int largest = limit.readAll().trimmed().toInt();
    QVERIFY(largest >= kBurst);
    QByteArray out;
    QCOMPARE(kovo::test::runProgram("ss", {"-ltnH", QString("sport = :%1").arg(m_panel->port())},
                                    &out),
             0);
    // State, Recv-Q, Send-Q (a listener's queue size), local, peer.
    const QList<QByteArray> cols = out.simplified().split(' ');
    QCOMPARE(cols.size(), 5);
    QCOMPARE(cols.at(2).toInt(), largest);

    // Held up: the kernel alone completes the handshakes, into the queue.
    const qint64 pid = m_panel->pid();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
    std::vector<int> fds;
    auto resume = qScopeGuard([&] {
        for (int fd : fds)
            ::close(fd);
        ::kill(pid_t(pid), SIGCONT);
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_panel->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kBurst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        fds.push_back(fd);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Well under the first retry of a dropped handshake (1 s).
    std::vector<pollfd> waiting;
    for (int fd : fds)
        waiting.push_back(pollfd{fd, POLLOUT, 0});
    // A busy machine may hold this process past the deadline: what the
    // kernel connected by then still counts, looked at once more at once.
    QDeadlineTimer deadline(500);
    int connected = 0;
    for (bool last = false; !waiting.empty() && !last;) {
        last = deadline.hasExpired();
        if (::poll(waiting.data(), waiting.size(), int(deadline.remainingTime())) <= 0)
            continue;
        for (auto it = waiting.begin(); it != waiting.end();) {
            int error = 0;
            socklen_t size = sizeof error;
            if (it->revents == 0) {
                ++it;
                continue;
            }
            if (::getsockopt(it->fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
                ++connected;
            it = waiting.erase(it);
        }
    }
    ::kill(pid_t(pid), SIGCONT);
    QCOMPARE(connected, kBurst);
    QCOMPARE(m_panel->get("/api/me", m_token).status, 200);
}

QTEST_GUILESS_MAIN(TestWebConnections)
#include "tst_web_connections.moc"
