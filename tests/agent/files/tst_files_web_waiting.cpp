// One account keeps the panel busy: it stops its own file helpers as soon
// as they start (the account's user may signal its own processes) while its
// login leaves many listings open. The maintainer and the other account are
// served meanwhile, over the real kovo-web and the real agent, and the
// account's own listings come back once it lets its helpers go on.
#include "files/FilesTest.h"

#include "PanelTest.h"

#include "web/WebApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace kovo::test;

extern char** environ;

namespace {

const char kPassword[] = "correct horse battery";
// The panel's cap on open connections, below the most listings left open.
constexpr int kConnectionCap = 1000;
// Room for the listings' sockets on both sides, and the rest.
constexpr rlim_t kOpenFiles = 8192;
constexpr auto kStopEvery = std::chrono::milliseconds(5);
constexpr int kResumeRounds = 3;
// Bounds of the waits, far above what a sound panel needs.
constexpr int kSettleMs = 10000;
constexpr int kMeasureMs = 60000;
constexpr int kRecoverMs = 30000;
constexpr int kPollMs = 200;
const char kTooMany[] = "too many requests for this account are waiting";

// `pkill -STOP -u USER -x kovo-agent`, as the account's user may run it:
// its file helpers, and nothing of anybody else.
void stopHelpers(const QString& user)
{
    const QByteArray name = user.toLatin1();
    const char* argv[] = {"pkill", "-STOP", "-u", name.constData(), "-x", "kovo-agent", nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "pkill", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return;
    int status = 0;
    ::waitpid(pid, &status, 0);
}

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

// Lets the account's helpers go on, and the runuser above each, which
// stops itself when its child stops (and which the account cannot resume).
void resumeHelpers(const QString& user)
{
    const passwd* pw = ::getpwnam(user.toLatin1().constData());
    if (!pw)
        return;
    const QByteArray uid = QByteArray::number(pw->pw_uid);
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        const QByteArray pid = entry.toLatin1();
        if (pid.toInt() <= 0 || statusField(pid, "Name") != "kovo-agent"
            || statusField(pid, "Uid").split('\t').value(0) != uid)
            continue;
        ::kill(pid.toInt(), SIGCONT);
        const QByteArray parent = statusField(pid, "PPid");
        if (statusField(parent, "Name") == "runuser")
            ::kill(parent.toInt(), SIGCONT);
    }
}

// Stops the account's helpers in a loop until stop() or its end. stop()
// leaves them as the account's loop left them, stopped; the end lets them
// all go on, so a failing test leaves nothing stopped.
class HelperStopper {
public:
    explicit HelperStopper(QString user) : m_user(std::move(user))
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                stopHelpers(m_user);
                std::this_thread::sleep_for(kStopEvery);
            }
        });
    }
    ~HelperStopper()
    {
        stop();
        // Again after a moment: a runuser may stop itself just after its
        // child was resumed.
        for (int i = 0; i < kResumeRounds; ++i) {
            resumeHelpers(m_user);
            std::this_thread::sleep_for(kStopEvery * 10);
        }
    }
    HelperStopper(const HelperStopper&) = delete;
    HelperStopper& operator=(const HelperStopper&) = delete;

    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        m_thread.join();
    }

private:
    const QString m_user;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class TestFilesWebWaiting : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void othersServedWhileOneAccountStopsItsHelpers_data();
    void othersServedWhileOneAccountStopsItsHelpers();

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

    HelperStopper stopper(m_host->user());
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

    QElapsedTimer timer;
    timer.start();
    const HttpAnswer me = m_panel->request("GET", "/api/me", QByteArray(), m_boss, {}, kMeasureMs);
    const qint64 meMs = timer.restart();
    const HttpAnswer other =
        m_panel->request("GET", theirs, QByteArray(), m_boss, {}, kMeasureMs);
    const qint64 otherMs = timer.elapsed();

    int refused = 0;
    int listed = 0;
    QTest::qWait(kPollMs);
    for (const auto& c : open) {
        const HttpAnswer a = parseAnswer(c->receivedAfter(0), false);
        if (a.status == 429 && a.json().value("error").toString() == kTooMany)
            ++refused;
        else if (a.status == 200)
            ++listed;
    }

    stopper.stop();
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

    qInfo("/api/me: %d in %lld ms; the other account's listing: %d in %lld ms; of %d open "
          "listings %d refused, %d listed; the account's own listing again after %lld ms (%d)",
          me.status, static_cast<long long>(meMs), other.status,
          static_cast<long long>(otherMs), listings, refused, listed,
          static_cast<long long>(recoverMs), again.status);
    QCOMPARE(me.status, 200);
    QVERIFY(meMs < 1000);
    QCOMPARE(other.status, 200);
    QVERIFY(otherMs < 2000);
    // A helper may finish between two stops.
    QVERIFY(refused + listed >= listings - kovo::kMaxAgentCallsWaiting);
    QCOMPARE(again.status, 200);
    QVERIFY(recoverMs < 10000);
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
