// Suspend and resume with the real agent, Apache, PHP-FPM and PostgreSQL.
#include "hosting/HostTest.h"
#include "hosting/RawLogin.h"
#include "support/Files.h"
#include "support/TestDb.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <memory>
#include <thread>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kovo::test;

namespace {

QStringList poolFiles(const TestAccount& a)
{
    return {QFileInfo::exists(a.pool()) ? "pool" : "no pool",
            QFileInfo::exists(a.pool() + ".suspended") ? "parked" : "not parked"};
}

QByteArray canLogin(const QString& user)
{
    return superSql(QStringLiteral("SELECT rolcanlogin FROM pg_roles WHERE rolname = '%1'").arg(user));
}

// Shells that keep reconnecting to the account's database, each taking a
// lock on the account's role and keeping it, first through calls that each
// outlast the shut-out's wait for a session's end (2 s) and for the lock
// (1 s), and end well within its tries.
constexpr int kLockingLoops = 6;
constexpr int kLockedMs = 6000;
// A session that keeps the lock through one call that outlasts every try of
// the shut-out (five of 3 s at most).
constexpr int kOutlastMs = 40000;
// Connections beyond the server's limit of processes.
constexpr int kMoreThanSlots = 100;

} // namespace

class TestHostingSuspend : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void suspendThenResume();
    void failedReloadLeavesLoadableSite_data();
    void failedReloadLeavesLoadableSite();
    void poolsOfEveryVersion();
    void roleLockedAgainAndAgain_data();
    void roleLockedAgainAndAgain();
    void connectionsOpenedBeforeLogInNoMore_data();
    void connectionsOpenedBeforeLogInNoMore();
    void slotsTakenByConnectionsThatNeverLogIn_data();
    void slotsTakenByConnectionsThatNeverLogIn();
    void doorsLeftShutOpenAtStart();
    void maintainersRuleAboveTheSuperusers();

private:
    std::unique_ptr<HostAgent> m_agent;
};

void TestHostingSuspend::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    OlderPhp::sweep();
    m_agent = std::make_unique<HostAgent>();
    QVERIFY(m_agent->running());
}

void TestHostingSuspend::cleanupTestCase()
{
    m_agent.reset();
}

void TestHostingSuspend::suspendThenResume()
{
    TestAccount a;
    const QJsonObject created = createAccount(*m_agent, a);
    KOVO_VERIFY_OK(created);
    const QString password = created.value("dbPassword").toString();
    const QString page = a.home() + "/public_html/who.php";
    QVERIFY(putFile(page, "<?php echo 'php as ', posix_getpwuid(posix_geteuid())['name'];"));
    QVERIFY(must("chown", {a.user + ":www-data", page}));
    const QByteArray phpAnswer = "php as " + a.user.toUtf8();
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain, "/who.php").body, phpAnswer, 10000);
    const QByteArray normalSite = fileText(a.site());

    // Running processes of the user, which suspend must end, one of them
    // deaf to SIGTERM; and an open session of its database role.
    Program sleeper("runuser");
    QVERIFY(sleeper.start({"-u", a.user, "--", "sleep", "300"},
                          Ready::when([&] { return must("pgrep", {"-u", a.user}); })));
    Program stubborn("runuser");
    QVERIFY(stubborn.start({"-u", a.user, "--", "sh", "-c", "trap '' TERM; exec sleep 301"},
                           Ready::when([&] { return must("pgrep", {"-u", a.user, "-f", "sleep 301"}); })));
    Program session(psqlProgram());
    QVERIFY(openSession(&session, a.user, password));

    const QJsonObject args{{"username", a.user}};
    QJsonObject reply = m_agent->request("hosting.suspend", args);
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.keys(), QStringList{"ok"});

    QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain).status, 503, 10000);
    const HttpReply php = httpGet(a.domain, "/who.php");
    QCOMPARE(php.status, 503);
    QVERIFY2(php.body.contains("This site is temporarily unavailable."), php.body.constData());
    QVERIFY(!fileText(a.site()).contains("SetHandler"));
    QCOMPARE(poolFiles(a), (QStringList{"no pool", "parked"}));
    QVERIFY(shadowField(a.user, 1).startsWith('!'));
    QCOMPARE(shadowField(a.user, 7), QStringLiteral("1"));
    QCOMPARE(canLogin(a.user), QByteArray("f"));
    QByteArray err;
    QVERIFY(loginAs(a.user, password, "SELECT 1", nullptr, &err) != 0);
    QVERIFY2(err.contains("pg_hba.conf rejects connection"), err.constData());
    QVERIFY(!sleeper.wait(10000).timedOut);
    QVERIFY(!stubborn.wait(10000).timedOut);
    const Finished ended = session.wait(10000);
    QVERIFY(!ended.timedOut);
    QVERIFY2(ended.err.contains("terminat"), ended.err.constData());
    QCOMPARE(runProgram("pgrep", {"-u", a.user}), 1);

    // Suspending again is harmless.
    reply = m_agent->request("hosting.suspend", args);
    KOVO_VERIFY_OK(reply);
    QCOMPARE(poolFiles(a), (QStringList{"no pool", "parked"}));

    reply = m_agent->request("hosting.resume", args);
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.keys(), QStringList{"ok"});
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain, "/who.php").body, phpAnswer, 10000);
    QCOMPARE(fileText(a.site()), normalSite);
    QCOMPARE(poolFiles(a), (QStringList{"pool", "not parked"}));
    QCOMPARE(shadowField(a.user, 7), QString());
    QCOMPARE(canLogin(a.user), QByteArray("t"));
    QByteArray out;
    QCOMPARE(loginAs(a.user, password, "SELECT current_user", &out, &err), 0);
    QCOMPARE(out.trimmed(), a.user.toUtf8());
}

void TestHostingSuspend::failedReloadLeavesLoadableSite_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("status");
    QTest::newRow("suspend") << "hosting.suspend" << 200;
    QTest::newRow("resume") << "hosting.resume" << 503;
}

// A configuration test that fails puts the site and the pool back as they
// were, so the files on disk stay ones that Apache loads, and the request
// stops there: the account is left as it was, never half suspended.
void TestHostingSuspend::failedReloadLeavesLoadableSite()
{
    QFETCH(QString, request);
    QFETCH(int, status);
    TestAccount a;
    const QJsonObject created = createAccount(*m_agent, a);
    KOVO_VERIFY_OK(created);
    const QJsonObject args{{"username", a.user}};
    if (request == "hosting.resume")
        KOVO_VERIFY_OK(m_agent->request("hosting.suspend", args));
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain).status, status, 10000);
    const QByteArray site = fileText(a.site());
    const QStringList pool = poolFiles(a);
    const QStringList login{shadowField(a.user, 1), shadowField(a.user, 7)};
    const QByteArray role = canLogin(a.user);
    Program sleeper("runuser");
    Program session(psqlProgram());
    if (request == "hosting.suspend") {
        QVERIFY(sleeper.start({"-u", a.user, "--", "sleep", "300"},
                              Ready::when([&] { return must("pgrep", {"-u", a.user}); })));
        QVERIFY(openSession(&session, a.user, created.value("dbPassword").toString()));
    }
    {
        BrokenSite broken;
        const QJsonObject reply = m_agent->request(request, args);
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        const QString said =
            request == "hosting.suspend" ? "could not park the site, so the account was not suspended: " : "";
        QVERIFY2(reply.value("error").toString().startsWith(said + "apache2ctl failed: ")
                     && !reply.value("error").toString().contains("; "),
                 qPrintable(reply.value("error").toString()));
        QCOMPARE(fileText(a.site()), site);
        QCOMPARE(poolFiles(a), pool);
    }
    QCOMPARE((QStringList{shadowField(a.user, 1), shadowField(a.user, 7)}), login);
    QCOMPARE(canLogin(a.user), role);
    if (request == "hosting.suspend") {
        QVERIFY(sleeper.running());
        QVERIFY(session.running());
    }
    QVERIFY(apacheConfigLoads());
    QCOMPARE(httpGet(a.domain).status, status);
}

// An older PHP version's pool of the account is parked and brought back
// with the newest one's, and that version's PHP-FPM reloaded each time.
void TestHostingSuspend::poolsOfEveryVersion()
{
    OlderPhp older;
    QTemporaryDir logDir;
    const QString log = logDir.filePath("calls");
    HostAgent agent(StandIns().log(log));
    QVERIFY(agent.running());
    TestAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    const QString olderPool = older.poolFolder() + "/kovo-" + a.user + ".conf";
    QVERIFY(putFile(olderPool, fileText(a.pool())));
    const auto pools = [&] {
        return QStringList{poolFiles(a).join(' '), QFileInfo::exists(olderPool) ? "pool" : "no pool",
                           QFileInfo::exists(olderPool + ".suspended") ? "parked" : "not parked"};
    };
    const QString reload = "systemctl reload php" + older.version() + "-fpm";

    QFile::remove(log);
    KOVO_VERIFY_OK(agent.request("hosting.suspend", {{"username", a.user}}));
    QCOMPARE(pools(), (QStringList{"no pool parked", "no pool", "parked"}));
    QCOMPARE(fileLines(log).filter(reload), QStringList{reload});

    QFile::remove(log);
    KOVO_VERIFY_OK(agent.request("hosting.resume", {{"username", a.user}}));
    QCOMPARE(pools(), (QStringList{"pool not parked", "pool", "not parked"}));
    QCOMPARE(fileLines(log).filter(reload), QStringList{reload});
}

void TestHostingSuspend::roleLockedAgainAndAgain_data()
{
    QTest::addColumn<bool>("own");
    QTest::newRow("the account's own shells") << true;
    QTest::newRow("another user's session with its password") << false;
}

// Shells of the account that reconnect to its database and lock its role,
// over and over, end with its processes, before its role is shut out: the
// suspension holds whole. A session that another user holds with the role's
// password, in a statement that ignores its end, keeps the role's row
// locked throughout: the role is shut out all the same, and its resumption
// right after lets it in again.
void TestHostingSuspend::roleLockedAgainAndAgain()
{
    QFETCH(bool, own);
    TestAccount a;
    const QJsonObject created = createAccount(*m_agent, a);
    KOVO_VERIFY_OK(created);
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain).status, 200, 10000);
    const QStringList state = hostState(a.user);
    const QStringList login{shadowField(a.user, 1), shadowField(a.user, 7)};
    const uid_t uid = ::getpwnam(qPrintable(a.user))->pw_uid;

    // While one holds the lock through calls that look for no interrupt,
    // the others reconnect and wait for the lock, before the shut-out does.
    const QString password = created.value("dbPassword").toString();
    const QString busy = uninterruptedSql(own ? kLockedMs : kOutlastMs);
    const QString psql = psqlCommand(a.user, password,
                                     QString("BEGIN; ALTER ROLE %1 PASSWORD '%2'; %3; %4 SELECT pg_sleep(600)")
                                         .arg(a.user, password, busy, own ? busy + "; " + busy + ";" : ""));
    const int sessions = own ? kLockingLoops : 1;
    std::vector<std::unique_ptr<Program>> loops;
    for (int i = 0; i < sessions; ++i) {
        loops.push_back(std::make_unique<Program>(own ? "runuser" : "sh"));
        QStringList args{"-c", "while :; do " + psql + "; done"};
        if (own)
            args = QStringList{"-u", a.user, "--", "sh"} + args;
        QVERIFY(loops.back()->start(args, Ready::when([] { return true; })));
    }
    // One holds the lock in its long call, the others wait for it.
    const QString locking = QString("SELECT count(*) FILTER (WHERE wait_event IS NULL) || ' ' || "
                                    "count(*) FILTER (WHERE wait_event_type = 'Lock') FROM pg_stat_activity "
                                    "WHERE usename = '%1' AND state = 'active' AND query LIKE 'BEGIN; ALTER ROLE%'")
                                .arg(a.user);
    QVERIFY(QTest::qWaitFor([&] { return superSql(locking) == "1 " + QByteArray::number(sessions - 1); }, 60000));

    QElapsedTimer clock;
    clock.start();
    const QJsonObject reply = m_agent->request("hosting.suspend", {{"username", a.user}});
    qInfo("answered after %lld ms: %s", clock.elapsed(), qPrintable(reply.value("error").toString()));
    for (const std::unique_ptr<Program>& loop : loops)
        loop->stop();
    superSql(QString("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '%1'").arg(a.user));
    if (own) {
        KOVO_VERIFY_OK(reply);
        QCOMPARE(processesOf(uid), QStringList());
        // LOGIN stays where a session still kept the row; no login passes.
        QByteArray err;
        QVERIFY(loginAs(a.user, password, "SELECT 1", nullptr, &err) != 0);
        QVERIFY2(err.contains("pg_hba.conf rejects connection"), err.constData());
        QCOMPARE(httpGet(a.domain).status, 503);
        QCOMPARE(poolFiles(a), (QStringList{"no pool", "parked"}));
        QVERIFY(shadowField(a.user, 1).startsWith('!'));
        QCOMPARE(shadowField(a.user, 7), QStringLiteral("1"));
        return;
    }
    KOVO_VERIFY_OK(reply);
    QByteArray err;
    QVERIFY(loginAs(a.user, password, "SELECT 1", nullptr, &err) != 0);
    QVERIFY2(err.contains("pg_hba.conf rejects connection"), err.constData());
    QCOMPARE(httpGet(a.domain).status, 503);
    KOVO_VERIFY_OK(m_agent->request("hosting.resume", {{"username", a.user}}));
    QCOMPARE(loginAs(a.user, password, "SELECT 1"), 0);
    QCOMPARE(hostState(a.user), state);
    QCOMPARE((QStringList{shadowField(a.user, 1), shadowField(a.user, 7)}), login);
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain).status, 200, 10000);
}

void TestHostingSuspend::connectionsOpenedBeforeLogInNoMore_data()
{
    QTest::addColumn<bool>("startedBefore");
    QTest::newRow("silent until after the suspension") << false;
    QTest::newRow("asked for its password before it") << true;
}

// Connections opened before the suspension, by anyone, whose server process
// was forked with the rules of before: after the suspension's answer none
// of them gets on with a log-in as the role or into its database.
void TestHostingSuspend::connectionsOpenedBeforeLogInNoMore()
{
    QFETCH(bool, startedBefore);
    TestAccount a;
    KOVO_VERIFY_OK(createAccount(*m_agent, a));
    // Two, so that the second is known to have waited past the first.
    RawLogin first;
    RawLogin second;
    QVERIFY(first.connected() && second.connected());
    // The premise: the server asks the role for its password.
    if (startedBefore)
        QCOMPARE(first.start(a.user, a.user), QStringLiteral("password asked"));

    KOVO_VERIFY_OK(m_agent->request("hosting.suspend", {{"username", a.user}}));
    for (RawLogin* raw : {&first, &second}) {
        const QString answer =
            startedBefore && raw == &first ? raw->scramFirst() : raw->start(a.user, a.user);
        QVERIFY2(answer == "closed" || answer.startsWith("refused: "), qPrintable(answer));
    }
    // Connections opened after it are refused by the rules.
    RawLogin after;
    QVERIFY(after.start(a.user, a.user).contains("pg_hba.conf rejects connection"));
}

namespace {

// Connections that never log in, held by processes of another user: each
// keeps its share open and opens again at once every one the server closes
// or turns away. One the kernel refuses (a door shut) is tried again 10 ms
// later: still far sooner than the agent's own connection comes, without
// taking the processor from everyone while the doors are shut. Only system
// calls after the fork; the processes end with the test, however it ends.
class Flood {
public:
    Flood(const sockaddr_storage& address, socklen_t length, uid_t uid, gid_t gid, int connections)
    {
        const pid_t test = ::getpid();
        void* shared = ::mmap(nullptr, 2 * sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                              -1, 0);
        if (shared == MAP_FAILED)
            return;
        m_reopened = static_cast<std::atomic<long>*>(shared);
        new (&m_reopened[0]) std::atomic<long>(0);
        new (&m_reopened[1]) std::atomic<long>(0);
        for (int p = 0; p < kProcesses; ++p) {
            const int share = connections / kProcesses + (p < connections % kProcesses ? 1 : 0);
            const pid_t pid = ::fork();
            if (pid == 0)
                flood(address, length, uid, gid, share, test, m_reopened);
            if (pid > 0)
                m_pids.push_back(pid);
        }
    }
    ~Flood()
    {
        for (pid_t pid : m_pids)
            ::kill(pid, SIGKILL);
        for (pid_t pid : m_pids)
            ::waitpid(pid, nullptr, 0);
        if (m_reopened)
            ::munmap(m_reopened, 2 * sizeof(std::atomic<long>));
    }
    bool ok() const { return m_reopened && m_pids.size() == size_t(kProcesses); }
    long reopened() const { return m_reopened ? m_reopened[0].load() : 0; }
    // Connections the kernel refused: no access to the socket file, or a
    // reset for the port.
    long refusedAtTheDoor() const { return m_reopened ? m_reopened[1].load() : 0; }

private:
    static constexpr int kProcesses = 8;
    static constexpr int kMaxShare = 1024;
    static constexpr int kRetryMs = 1;
    static constexpr int kRetryShutMs = 10;

    [[noreturn]] static void flood(const sockaddr_storage& address, socklen_t length, uid_t uid, gid_t gid, int share,
                                   pid_t test, std::atomic<long>* reopened)
    {
        // The parent-death signal goes with a change of user, so it is set after.
        if (share > kMaxShare || ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0
            || ::setresuid(uid, uid, uid) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test)
            ::_exit(1);
        bool shut = false;
        const auto open = [&] {
            const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
                if (errno == EACCES || errno == ECONNREFUSED) {
                    ++reopened[1];
                    shut = true;
                }
                ::close(fd);
                return -1;
            }
            return fd;
        };
        pollfd fds[kMaxShare];
        for (int i = 0; i < share; ++i)
            fds[i] = {open(), POLLIN, 0};
        for (;;) {
            bool missing = false;
            for (int i = 0; i < share; ++i)
                missing = missing || fds[i].fd < 0;
            ::poll(fds, share, !missing ? 100 : shut ? kRetryShutMs : kRetryMs);
            shut = false;
            for (int i = 0; i < share; ++i) {
                if (fds[i].fd >= 0 && fds[i].revents == 0)
                    continue;
                if (fds[i].fd >= 0)
                    ::close(fds[i].fd);
                fds[i].fd = open();
                fds[i].revents = 0;
                if (fds[i].fd >= 0)
                    ++reopened[0];
            }
        }
    }

    std::atomic<long>* m_reopened = nullptr;
    std::vector<pid_t> m_pids;
};

// The access bits of a file.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The lines of iptables and ip6tables that name the port.
QByteArray firewallLinesFor(int port)
{
    QByteArray lines;
    for (const char* program : {"iptables", "ip6tables"}) {
        QByteArray out;
        runProgram(program, {"-w", "5", "-S"}, &out);
        for (const QByteArray& line : out.split('\n'))
            if (line.contains("--dport " + QByteArray::number(port)))
                lines += line + '\n';
    }
    return lines;
}

} // namespace

void TestHostingSuspend::slotsTakenByConnectionsThatNeverLogIn_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("through the socket") << false;
    QTest::newRow("over TCP") << true;
}

// Another user's connections that never log in take every connection slot
// of the server, the superuser's included, and each one that ends is opened
// again at once by eight processes: the account is suspended and deleted
// all the same, and everyone may connect again afterwards.
void TestHostingSuspend::slotsTakenByConnectionsThatNeverLogIn()
{
    QFETCH(bool, tcp);
    OwnCluster own(tcp);
    QVERIFY(own.ok());
    HostAgent agent(StandIns(), false, QByteArray(),
                    {"PGHOST=" + own.agentDir(), "PGPORT=" + QString::number(own.port())});
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    rlimit files{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &files) == 0);
    files.rlim_cur = files.rlim_max;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &files) == 0);
    // The server takes twice its backends and workers before it turns
    // anyone away; a few more.
    QByteArray out;
    QVERIFY(own.sql("SELECT 2 * (current_setting('max_connections')::int + "
                    "current_setting('autovacuum_max_workers')::int + 1 + "
                    "current_setting('max_wal_senders')::int + current_setting('max_worker_processes')::int)",
                    &out));
    const int limit = out.trimmed().toInt();
    QVERIFY(limit > 0);
    const mode_t mode = modeOf(own.publicSocket());
    QVERIFY(mode != 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (tcp) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(own.port()));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    } else {
        auto* un = reinterpret_cast<sockaddr_un*>(&address);
        un->sun_family = AF_UNIX;
        const QByteArray path = own.publicSocket().toUtf8();
        QVERIFY(path.size() < static_cast<qsizetype>(sizeof un->sun_path));
        std::memcpy(un->sun_path, path.constData(), path.size());
        length = sizeof(sockaddr_un);
    }
    const passwd* nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    {
        Flood flood(address, length, nobody->pw_uid, nobody->pw_gid, limit + kMoreThanSlots);
        QVERIFY(flood.ok());
        // The premise: the superuser is turned away.
        QTRY_VERIFY_WITH_TIMEOUT(!own.sql("SELECT 1"), 30000);
        const long before = flood.reopened();
        const QJsonObject reply = agent.request("hosting.suspend", {{"username", a.user}});
        // The premise: the flood went on while the agent worked.
        qInfo("%ld connections opened again, %ld refused at the door", flood.reopened() - before,
              flood.refusedAtTheDoor());
        QVERIFY(flood.reopened() > before);
        KOVO_VERIFY_OK(reply);
        // The agent's slots were kept from the flood, not won from it.
        QVERIFY(flood.refusedAtTheDoor() > 0);
        // And the account's deletion, its dump and the scripts that connect
        // to its database included (once: the doors are the same).
        if (!tcp) {
            const QJsonObject gone = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
            QVERIFY2(gone.value("gone") == QJsonValue(true), QJsonDocument(gone).toJson().constData());
            QVERIFY(QFileInfo(gone.value("dump").toString()).size() > 0);
        }
    }
    // Every door is open again.
    QCOMPARE(modeOf(own.publicSocket()), mode);
    QCOMPARE(firewallLinesFor(own.port()), QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(own.sql("SELECT 1"), 30000);
}

// What an agent that ended while the doors were shut left shut, the next
// one opens at its start: the socket gets the server's permissions, and
// the marked firewall lines go.
void TestHostingSuspend::doorsLeftShutOpenAtStart()
{
    OwnCluster own(true);
    QVERIFY(own.ok());
    const mode_t mode = modeOf(own.publicSocket());
    QVERIFY(mode != 0);
    QVERIFY(::chmod(QFile::encodeName(own.publicSocket()).constData(), 0) == 0);
    const QString port = QString::number(own.port());
    QCOMPARE(runProgram("iptables", {"-w", "5", "-I", "INPUT", "1", "-p", "tcp", "--dport", port, "--syn", "!", "-i",
                                     "lo", "-m", "comment", "--comment", "kovo-agent: server doors", "-j", "REJECT",
                                     "--reject-with", "tcp-reset"}),
             0);
    HostAgent agent(StandIns(), false, QByteArray(), {"PGHOST=" + own.agentDir(), "PGPORT=" + port});
    QVERIFY(agent.running());
    QCOMPARE(modeOf(own.publicSocket()), mode);
    QCOMPARE(firewallLinesFor(own.port()), QByteArray());
}

namespace {

// A rule of the maintainer's put first in the cluster's pg_hba.conf (for a
// database no one has), taken out again at the end.
class MaintainersRule {
public:
    MaintainersRule()
    {
        m_path = QString::fromUtf8(superSql("SHOW hba_file"));
        m_line = QStringLiteral("local kvtmaint%1 all reject").arg(::getpid()).toUtf8();
        m_ok = !m_path.isEmpty() && putFile(m_path, m_line + '\n' + fileText(m_path))
               && superSql("SELECT pg_reload_conf()") == "t";
    }
    ~MaintainersRule()
    {
        QByteArray text = fileText(m_path);
        text.replace(m_line + '\n', QByteArray());
        putFile(m_path, text);
        superSql("SELECT pg_reload_conf()");
    }
    bool ok() const { return m_ok; }

private:
    QString m_path;
    QByteArray m_line;
    bool m_ok = false;
};

} // namespace

// A maintainer's rule above the superuser's: the agent's block still lets
// the superuser into the suspended account's database.
void TestHostingSuspend::maintainersRuleAboveTheSuperusers()
{
    TestAccount a;
    KOVO_VERIFY_OK(createAccount(*m_agent, a));
    MaintainersRule rule;
    QVERIFY(rule.ok());
    KOVO_VERIFY_OK(m_agent->request("hosting.suspend", {{"username", a.user}}));
    bool ok = false;
    const QByteArray in = superSql("SELECT current_database()", &ok, a.user);
    QVERIFY(ok);
    QCOMPARE(in, a.user.toUtf8());
    QByteArray err;
    QVERIFY(loginAs(a.user, "x", "SELECT 1", nullptr, &err) != 0);
    QVERIFY2(err.contains("pg_hba.conf rejects connection"), err.constData());
    KOVO_VERIFY_OK(m_agent->request("hosting.resume", {{"username", a.user}}));
}

QTEST_GUILESS_MAIN(TestHostingSuspend)
#include "tst_hosting_suspend.moc"
