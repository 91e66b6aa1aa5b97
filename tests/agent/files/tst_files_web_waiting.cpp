// One account keeps the panel busy: it holds its own file helper in a ptrace
// stop (the account's user may trace its own processes), so its lane stays
// held, while its login leaves many listings open. The maintainer and the
// other account are served meanwhile, over the real kovo-web and the real
// agent, and the account's own listings come back once it lets go.
#include "AgentTest.h"
#include "files/FilesTest.h"

#include "PanelTest.h"
#include "support/Program.h"

#include "common/AgentClient.h"
#include "web/WebApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using kovo::callAgent;
using namespace kovo::test;

namespace {

const char kPassword[] = "correct horse battery";
// The panel's cap on open connections, below the most listings left open.
constexpr int kConnectionCap = 1000;
// Room for the listings' sockets on both sides, and the rest.
constexpr rlim_t kOpenFiles = 8192;
// Bounds of the waits, far above what a sound panel needs.
constexpr int kSettleMs = 10000;
constexpr int kMeasureMs = 60000;
constexpr int kRecoverMs = 30000;
constexpr int kPollMs = 200;
// How much longer than alone /api/me or a refusal, and another account's
// listing, may take while one account holds its helper or floods; one over
// it is timed again, up to kAttempts times.
constexpr qint64 kAnsweredMarginMs = 1000;
constexpr qint64 kListedMarginMs = 2000;
constexpr int kAttempts = 3;
const char kTooMany[] = "too many requests for this account are waiting";
const char kSuspended[] = "the account is suspended";
// The customer's listings kept open at once by the flood below.
constexpr int kFlooding = 300;
constexpr int kFloodPollMs = 50;
// The agent's limit on a file helper: the held listing ends then at the
// latest, and its lane goes on. A request answered sooner after the held
// listing was sent did not wait for the lane.
constexpr qint64 kHelperLimitMs = 30000;
// A deletion waits for the listing its lane is running, which ends at the
// helper's time limit: a bound far above that.
constexpr qint64 kDeleteBoundMs = 120000;

// A line "Name:\tvalue" of /proc/PID/status.
QByteArray statusField(const QByteArray& pid, const QByteArray& name)
{
    QFile f("/proc/" + pid + "/status");
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed();
    }
    return QByteArray();
}

// A connection to the agent that has sent one listing of the account's home.
std::unique_ptr<QLocalSocket> sendListing(const QString& socket, const QString& user)
{
    const QJsonObject request{
        {"cmd", "files"},
        {"args", QJsonObject{{"username", user}, {"op", "list"}, {"path", "."}}}};
    return sendLines(socket, QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
}

// The account holds one of its file helpers in a ptrace stop
// (kvt-hold-helper, run as its user), which the agent's wakes do not end:
// the listing caught there holds the account's lane until the holder ends
// (release(), or the account's processes are ended), or until the helper's
// time limit.
class HeldLane {
public:
    explicit HeldLane(const FilesHost& host) : m_host(host), m_holder(host.outside() + "/kvt-hold-helper")
    {
        const passwd* pw = ::getpwnam(host.user().toLatin1().constData());
        m_uid = pw ? pw->pw_uid : 0;
    }
    ~HeldLane() { release(); }
    HeldLane(const HeldLane&) = delete;
    HeldLane& operator=(const HeldLane&) = delete;

    // Starts the holder from the outside folder, which the account reaches,
    // and sends listings of the home to the agent, each once the last was
    // answered, until one is caught.
    bool hold()
    {
        const QString program = m_holder.program();
        if (m_uid == 0
            || (!QFile::exists(program)
                && (!QFile::copy(Program::built("kvt-hold-helper").program(), program)
                    || !QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner
                                                           | QFile::ReadOther | QFile::ExeOther))))
            return false;
        // Through runuser, which reaps it at once when the account's
        // processes are ended: a zombie of the account's, left for this
        // program to reap, would keep the agent waiting for it to go.
        m_holder.wrappedIn({"runuser", "-u", m_host.user(), "--"});
        if (!m_holder.start({"kovo-agent"}, Ready::when([] { return true; })))
            return false;
        QElapsedTimer t;
        t.start();
        while (!holding() && t.elapsed() < kSettleMs) {
            m_running = sendListing(m_host.agentSocket(), m_host.user());
            m_sent.start();
            if (!m_running)
                return false;
            while (!holding() && t.elapsed() < kSettleMs && !m_running->canReadLine()
                   && m_running->state() == QLocalSocket::ConnectedState)
                m_running->waitForReadyRead(10);
        }
        return holding();
    }
    // Whether a helper of the account is held by the holder (a tracer's stop).
    bool holding() const
    {
        const QByteArray uid = QByteArray::number(m_uid);
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            const QByteArray pid = entry.toLatin1();
            if (pid.toInt() > 0 && statusField(pid, "Name") == "kovo-agent"
                && statusField(pid, "Uid").split('\t').value(0) == uid
                && statusField(pid, "State").startsWith('t'))
                return true;
        }
        return false;
    }
    // The connection of the held listing.
    QLocalSocket* running() const { return m_running.get(); }
    // Since the held listing was sent, before its helper started.
    qint64 sinceSent() const { return m_sent.elapsed(); }
    // Ends the holder, whose end lets the helper go on; true once none is held.
    bool release()
    {
        m_holder.stop();
        QElapsedTimer t;
        t.start();
        while (holding()) {
            if (t.elapsed() > kSettleMs)
                return false;
            QThread::msleep(10);
        }
        return true;
    }

private:
    const FilesHost& m_host;
    Program m_holder;
    uid_t m_uid = 0;
    std::unique_ptr<QLocalSocket> m_running;
    QElapsedTimer m_sent;
};

// Keeps `count` copies of one request open against the panel from a thread
// of its own, each sent again as soon as its answer has come (the panel
// closes every connection after its answer). Remembers the last answer of
// each kind of status.
class Flood {
public:
    Flood(quint16 port, QByteArray request, int count) : m_port(port), m_request(std::move(request))
    {
        m_thread = std::thread([this, count] { run(count); });
    }
    ~Flood() { stop(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        m_thread.join();
    }
    // How many answers with that status have come, and the last one's body.
    int answers(int status) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers.value(status);
    }
    QByteArray lastBody(int status) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bodies.value(status);
    }

private:
    struct Slot {
        int fd = -1;
        QByteArray received;
    };

    // A connection with the request sent; -1 when it could not be made.
    int open() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0
            || ::send(fd, m_request.constData(), size_t(m_request.size()), MSG_NOSIGNAL)
                   != ssize_t(m_request.size())) {
            ::close(fd);
            return -1;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }

    void answered(const QByteArray& raw)
    {
        const HttpAnswer a = parseAnswer(raw, true);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_answers[a.status];
        m_bodies[a.status] = a.body;
    }

    void run(int count)
    {
        std::vector<Slot> clients(static_cast<size_t>(count));
        std::vector<pollfd> fds(clients.size());
        while (!m_stop) {
            for (size_t i = 0; i < clients.size(); ++i) {
                if (clients[i].fd < 0)
                    clients[i].fd = open();
                fds[i] = pollfd{clients[i].fd, POLLIN, 0};
            }
            if (::poll(fds.data(), nfds_t(fds.size()), kFloodPollMs) <= 0)
                continue;
            for (size_t i = 0; i < clients.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                char buffer[4096];
                ssize_t got = 0;
                while ((got = ::recv(fds[i].fd, buffer, sizeof buffer, 0)) > 0)
                    clients[i].received.append(buffer, qsizetype(got));
                if (got < 0 && errno == EAGAIN)
                    continue;
                answered(clients[i].received);
                ::close(clients[i].fd);
                clients[i] = Slot();
            }
        }
        for (const Slot& slot : clients) {
            if (slot.fd >= 0)
                ::close(slot.fd);
        }
    }

    const quint16 m_port;
    const QByteArray m_request;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QHash<int, int> m_answers;
    QHash<int, QByteArray> m_bodies;
    std::thread m_thread;
};

// The reply on the connection within ms; empty when none came.
QJsonObject replyWithin(QLocalSocket& s, int ms)
{
    return QJsonDocument::fromJson(nextLine(s, ms)).object();
}

QByteArray accountBody(const QString& user, bool confirm = false)
{
    QJsonObject body{{"username", user}};
    if (confirm)
        body.insert("confirm", user);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace

class TestFilesWebWaiting : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void othersServedWhileOneAccountStopsItsHelpers_data();
    void othersServedWhileOneAccountStopsItsHelpers();
    void suspensionGoesAheadOfTheLane();
    void maintainerActsOnAFloodingAccount_data();
    void maintainerActsOnAFloodingAccount();

private:
    std::unique_ptr<FilesHost> m_host;
    std::unique_ptr<Panel> m_panel;
    QString m_client; // the first account's customer
    QString m_boss;   // a maintainer
};

void TestFilesWebWaiting::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    m_host = std::make_unique<FilesHost>();
    QCOMPARE(m_host->start(), QString());
    m_panel = std::make_unique<Panel>(
        "fileswait", QString("max_connections=%1\n[agent]\nsocket=%2\n")
                         .arg(kConnectionCap)
                         .arg(m_host->agentSocket()));
    QVERIFY(m_panel->ok());
    const int client = m_panel->addLogin("client", kPassword, "customer");
    m_panel->linkAccount(client, m_host->user(), m_host->domain());
    const int other = m_panel->addLogin("other", kPassword, "customer");
    m_panel->linkAccount(other, m_host->neighbour(), m_host->neighbourDomain());
    m_panel->addLogin("boss", kPassword);
    QVERIFY(m_panel->start());
    m_client = m_panel->signIn("client", kPassword);
    m_boss = m_panel->signIn("boss", kPassword);
    QVERIFY(!m_client.isEmpty() && !m_boss.isEmpty());
}

void TestFilesWebWaiting::cleanupTestCase()
{
    if (m_panel)
        m_panel->stop();
    m_panel.reset();
    m_host.reset();
}

void TestFilesWebWaiting::othersServedWhileOneAccountStopsItsHelpers_data()
{
    QTest::addColumn<int>("listings");
    // More than the threads a pool would have for them.
    QTest::newRow("twenty listings") << 20;
    // More than the panel's open connections.
    QTest::newRow("more listings than connections") << 1500;
}

void TestFilesWebWaiting::othersServedWhileOneAccountStopsItsHelpers()
{
    QFETCH(int, listings);
    const QString mine = "/api/files?user=" + m_host->user() + "&path=";
    const QString theirs = "/api/files?user=" + m_host->neighbour() + "&path=";
    QCOMPARE(m_panel->get(mine, m_client).status, 200);
    QCOMPARE(m_panel->get(theirs, m_boss).status, 200);
    // "Served meanwhile" is within a bound over their worst times alone on
    // this machine, measured before the hold and after it.
    qint64 meAloneMs = m_panel->worstGetMs("/api/me", m_boss);
    qint64 otherAloneMs = m_panel->worstGetMs(theirs, m_boss);
    QVERIFY(meAloneMs >= 0 && otherAloneMs >= 0);

    HeldLane held(*m_host);
    QVERIFY(held.hold());
    const QByteArray request = "GET " + mine.toLatin1()
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kovo_session=" + m_client.toLatin1()
        + "\r\n\r\n";
    std::vector<std::unique_ptr<RawHttp>> open;
    for (int i = 0; i < listings; ++i) {
        open.push_back(std::make_unique<RawHttp>(m_panel->port()));
        open.back()->send(request);
    }
    // Until the panel has come to the last one (answered or shut it out).
    open.back()->receivedAfter(kSettleMs);

    // Timed while the listing is held; a pair over its margin is timed
    // again, still held: a panel kept waiting by the account is slow every
    // time, a machine that stalled once is not.
    QElapsedTimer timer;
    HttpAnswer me;
    HttpAnswer other;
    qint64 meMs = 0;
    qint64 otherMs = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        timer.start();
        me = m_panel->request("GET", "/api/me", QByteArray(), m_boss, {}, kMeasureMs);
        meMs = timer.restart();
        other = m_panel->request("GET", theirs, QByteArray(), m_boss, {}, kMeasureMs);
        otherMs = timer.elapsed();
        if (me.status != 200 || other.status != 200
            || (meMs < meAloneMs + kAnsweredMarginMs && otherMs < otherAloneMs + kListedMarginMs))
            break;
        qInfo("/api/me in %lld ms, the other account's listing in %lld ms: timed again",
              static_cast<long long>(meMs), static_cast<long long>(otherMs));
    }

    int refused = 0;
    int listed = 0;
    int shutOut = 0;
    // The panel need not answer them in the order they were sent: each gets
    // until the shared deadline (the held ones use it up once). All arrive
    // at once through the listen queue, so those over the connection cap are
    // closed unanswered.
    timer.restart();
    for (const auto& c : open) {
        const HttpAnswer a = parseAnswer(
            c->receivedAfter(int(qMax<qint64>(0, kSettleMs - timer.elapsed()))), false);
        if (a.status == 429 && a.json().value("error").toString() == kTooMany)
            ++refused;
        else if (a.status == 200)
            ++listed;
        else if (a.status == 0 && !c->stillOpenAfter(0))
            ++shutOut;
    }

    // Still held: no listing of the account's could have run meanwhile.
    const bool stillHeld = held.holding();
    QVERIFY(held.release());
    timer.restart();
    HttpAnswer again;
    while (timer.elapsed() < kRecoverMs) {
        again = m_panel->request("GET", mine, QByteArray(), m_client, {},
                                 int(qMax<qint64>(1, kRecoverMs - timer.elapsed())));
        if (again.status == 200)
            break;
        QTest::qWait(kPollMs);
    }
    const qint64 recoverMs = timer.elapsed();
    meAloneMs = qMax(meAloneMs, m_panel->worstGetMs("/api/me", m_boss));
    otherAloneMs = qMax(otherAloneMs, m_panel->worstGetMs(theirs, m_boss));
    // Once let go, the held listing ends, those waiting in the account's
    // places run one after the other, then this one: each as long as a
    // listing alone, and a poll's pause while they took every place.
    const qint64 mineAloneMs = m_panel->worstGetMs(mine, m_client);
    const qint64 recoverBoundMs = (kovo::kMaxAgentCallsWaiting + 2) * (mineAloneMs + kPollMs) + 1000;

    qInfo("/api/me: %d in %lld ms (%lld alone); the other account's listing: %d in %lld ms "
          "(%lld alone); of %d open listings %d refused, %d listed, %d shut out; the account's "
          "own listing again after %lld ms (%d; %lld alone)",
          me.status, static_cast<long long>(meMs), static_cast<long long>(meAloneMs),
          other.status, static_cast<long long>(otherMs), static_cast<long long>(otherAloneMs),
          listings, refused, listed, shutOut, static_cast<long long>(recoverMs), again.status,
          static_cast<long long>(mineAloneMs));
    QCOMPARE(me.status, 200);
    QVERIFY2(meMs < meAloneMs + kAnsweredMarginMs, qPrintable(QString::number(meMs)));
    QCOMPARE(other.status, 200);
    QVERIFY2(otherMs < otherAloneMs + kListedMarginMs, qPrintable(QString::number(otherMs)));
    QVERIFY(stillHeld);
    // The account's places in the panel wait behind the held listing; every
    // other listing is refused or, over the connection cap, shut out.
    QCOMPARE(listed, 0);
    QCOMPARE(refused + shutOut, listings - kovo::kMaxAgentCallsWaiting);
    QVERIFY(shutOut <= qMax(0, listings - kConnectionCap));
    QCOMPARE(again.status, 200);
    QVERIFY(mineAloneMs >= 0);
    QVERIFY2(recoverMs < recoverBoundMs,
             qPrintable(QStringLiteral("%1 ms, bound %2 ms").arg(recoverMs).arg(recoverBoundMs)));
}

// In the agent: a suspension of an account whose lane is held by a held
// helper is answered without waiting for the lane (before the helper's time
// limit would have let it go on); the requests waiting in the lane are refused
// with the suspension's text, and the held one ends with the account's
// processes.
void TestFilesWebWaiting::suspensionGoesAheadOfTheLane()
{
    const QString user = m_host->user();
    const QString socket = m_host->agentSocket();
    // Resumed also when a step fails, after the hold has ended.
    const auto resume = qScopeGuard(
        [&] { callAgent(socket, "hosting.resume", {{"username", user}}, kMeasureMs); });
    auto held = std::make_unique<HeldLane>(*m_host);
    QVERIFY(held->hold());
    std::vector<std::unique_ptr<QLocalSocket>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(sendListing(socket, user));
        QVERIFY(waiting.back());
    }
    // The agent has read them once it answers a ping sent after them; the
    // suspension's refusal below shows they were waiting.
    QVERIFY(callAgent(socket, "ping", {}, kSettleMs).value("ok").toBool());
    QVERIFY(held->holding());

    QElapsedTimer timer;
    timer.start();
    const QJsonObject suspended = callAgent(socket, "hosting.suspend", {{"username", user}}, kMeasureMs);
    const qint64 suspendMs = timer.elapsed();
    const qint64 sinceHeld = held->sinceSent();
    QVERIFY2(suspended.value("ok").toBool(), qPrintable(suspended.value("error").toString()));
    const QJsonObject refusal{{"ok", false}, {"error", kSuspended}};
    for (const auto& w : waiting)
        QCOMPARE(replyWithin(*w, 2000), refusal);
    QVERIFY(!replyWithin(*held->running(), kRecoverMs).isEmpty());
    qInfo("hosting.suspend with the lane held: %lld ms; the held listing ended %lld ms later",
          static_cast<long long>(suspendMs), static_cast<long long>(timer.elapsed() - suspendMs));
    QVERIFY2(sinceHeld < kHelperLimitMs, qPrintable(QString::number(sinceHeld)));

    held.reset();
    const QJsonObject resumed = callAgent(socket, "hosting.resume", {{"username", user}}, kMeasureMs);
    QVERIFY2(resumed.value("ok").toBool(), qPrintable(resumed.value("error").toString()));
    QVERIFY(m_host->files("list", ".").value("ok").toBool());
}

// The account holds its helper while its customer keeps hundreds of
// listings open, each sent again as soon as it is refused. The maintainer's
// suspension is not kept waiting behind them: it goes through at once, the
// account's waiting requests are refused, and its customer acts on it no
// more until it is resumed. Deletion, last, goes through as well.
void TestFilesWebWaiting::maintainerActsOnAFloodingAccount_data()
{
    QTest::addColumn<bool>("deletion");
    QTest::newRow("suspend, then resume") << false;
    QTest::newRow("delete") << true;
}

void TestFilesWebWaiting::maintainerActsOnAFloodingAccount()
{
    QFETCH(bool, deletion);
    const QString user = m_host->user();
    const QString mine = "/api/files?user=" + user + "&path=";
    QCOMPARE(m_panel->get(mine, m_client).status, 200);
    const auto archives = qScopeGuard([user] { ArchivedAccount::removeArchives(user); });

    auto held = std::make_unique<HeldLane>(*m_host);
    QVERIFY(held->hold());
    const QByteArray floodRequest = "GET " + mine.toLatin1()
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kovo_session=" + m_client.toLatin1() + "\r\n\r\n";
    Flood flood(m_panel->port(), floodRequest, kFlooding);
    // Every place of the account's is taken once the panel refuses some.
    QTRY_VERIFY_WITH_TIMEOUT(flood.answers(429) > 0, kSettleMs);

    // The maintainer asks again while told that too many are waiting.
    QElapsedTimer timer;
    timer.start();
    HttpAnswer act;
    int tries = 0;
    for (;;) {
        ++tries;
        act = deletion ? m_panel->post("/api/hosting/delete", accountBody(user, true), m_boss,
                                       int(kDeleteBoundMs))
                       : m_panel->post("/api/hosting/suspend", accountBody(user), m_boss,
                                       kMeasureMs);
        if (act.status != 429 || timer.elapsed() >= kMeasureMs)
            break;
        QTest::qWait(kPollMs);
    }
    const qint64 actMs = timer.elapsed();
    const qint64 sinceHeld = held->sinceSent();
    qInfo("the maintainer's %s while the account floods: %d after %lld ms and %d tries (%s); "
          "answers so far: %d refused as too many, %d listed",
          deletion ? "deletion" : "suspension", act.status, static_cast<long long>(actMs), tries,
          act.body.left(200).constData(), flood.answers(429), flood.answers(200));
    QCOMPARE(act.status, 200);
    QCOMPARE(act.json().value("ok").toBool(), true);
    if (deletion)
        QVERIFY2(actMs < kDeleteBoundMs, qPrintable(QString::number(actMs)));
    else
        QVERIFY2(sinceHeld < kHelperLimitMs, qPrintable(QString::number(sinceHeld)));
    if (deletion) {
        QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.accounts WHERE username = '" + user + "'"),
                 QString("0"));
        return;
    }
    QCOMPARE(m_panel->sql("SELECT status FROM kovo.accounts WHERE username = '" + user + "'"),
             QString("suspended"));

    // The customer is refused at once, the flood included.
    const auto timeRefused = [&](qint64* ms) {
        timer.restart();
        const HttpAnswer refused = m_panel->request("GET", mine, QByteArray(), m_client, {}, kMeasureMs);
        *ms = timer.elapsed();
        return refused;
    };
    qint64 refusedMs = 0;
    const HttpAnswer refused = timeRefused(&refusedMs);
    QCOMPARE(refused.status, 403);
    QCOMPARE(refused.json().value("error").toString(), QString(kSuspended));
    QTRY_VERIFY_WITH_TIMEOUT(flood.answers(403) > 0, kSettleMs);
    QCOMPARE(QJsonDocument::fromJson(flood.lastBody(403)).object().value("error").toString(),
             QString(kSuspended));
    // Keys and other agent calls of the customer's too.
    const HttpAnswer keys = m_panel->post("/api/hosting/keys", accountBody(user), m_client);
    QCOMPARE(keys.status, 403);
    QCOMPARE(keys.json().value("error").toString(), QString(kSuspended));

    // The account's hold ended with its processes.
    flood.stop();
    held.reset();
    // Nothing runs as a suspended account's user, the maintainer's listing neither.
    const HttpAnswer boss = m_panel->request("POST", "/api/files/list?user=" + user + "&path=",
                                             QByteArray(), m_boss, {"X-KOVO: 1"}, kMeasureMs);
    QCOMPARE(boss.json().value("error").toString(), QString(kSuspended));
    // "At once" is within a bound over the refusal's worst time alone, now
    // that the flood has stopped. One over it is timed again beside a new
    // flood: a panel kept waiting by the account is slow every time, a
    // machine that stalled once is not.
    qint64 refusedAloneMs = m_panel->worstGetMs(mine, m_client, 403);
    for (int attempt = 1; attempt < kAttempts && refusedAloneMs >= 0
         && refusedMs >= refusedAloneMs + kAnsweredMarginMs; ++attempt) {
        qInfo("the customer refused in %lld ms during the flood (%lld alone): timed again",
              static_cast<long long>(refusedMs), static_cast<long long>(refusedAloneMs));
        Flood again(m_panel->port(), floodRequest, kFlooding);
        QTRY_VERIFY_WITH_TIMEOUT(again.answers(403) > 0, kSettleMs);
        QCOMPARE(timeRefused(&refusedMs).status, 403);
        again.stop();
        refusedAloneMs = qMax(refusedAloneMs, m_panel->worstGetMs(mine, m_client, 403));
    }
    qInfo("the customer refused in %lld ms during the flood (%lld alone)",
          static_cast<long long>(refusedMs), static_cast<long long>(refusedAloneMs));
    QVERIFY(refusedAloneMs >= 0);
    QVERIFY2(refusedMs < refusedAloneMs + kAnsweredMarginMs, qPrintable(QString::number(refusedMs)));
    timer.restart();
    const HttpAnswer resumed =
        m_panel->post("/api/hosting/resume", accountBody(user), m_boss, kMeasureMs);
    qInfo("resumed: %d in %lld ms", resumed.status, static_cast<long long>(timer.elapsed()));
    QCOMPARE(resumed.status, 200);
    QCOMPARE(resumed.json().value("ok").toBool(), true);
    QCOMPARE(m_panel->sql("SELECT status FROM kovo.accounts WHERE username = '" + user + "'"),
             QString("active"));
    HttpAnswer again;
    timer.restart();
    while (timer.elapsed() < kRecoverMs) {
        again = m_panel->get(mine, m_client);
        if (again.status == 200)
            break;
        QTest::qWait(kPollMs);
    }
    qInfo("the customer's listing again after %lld ms", static_cast<long long>(timer.elapsed()));
    QCOMPARE(again.status, 200);
}

int main(int argc, char** argv)
{
    // Room for the open listings, in the test and in the programs it starts.
    const rlimit files{kOpenFiles, kOpenFiles};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
        std::perror("tst_files_web_waiting: raising the limit of open files");
        return 1;
    }
    privateTransferFolder("tst_files_web_waiting");
    QCoreApplication app(argc, argv);
    TestFilesWebWaiting test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_files_web_waiting.moc"
