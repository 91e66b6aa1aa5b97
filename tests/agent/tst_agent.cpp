// The real kovo-agent program on a temporary socket: start-up, framing, peer
// check with real users, the request table and the system requests.
#include "AgentTest.h"
#include "common/AgentClient.h"
#include "common/AgentProtocol.h"
#include "common/System.h"
#include "support/Files.h"
#include "support/AgentRun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kovo;
using kovo::test::nextLine;
using kovo::test::sendLines;

namespace {

const QStringList kAllNames{
    "ping",           "system.info",     "system.disks",           "services.status",
    "services.restart", "hosting.create", "hosting.suspend",       "hosting.resume",
    "hosting.delete", "hosting.usage",   "hosting.getKeys",        "quota.status",
    "quota.enable",   "quota.set",       "firewall.status",        "firewall.enable",
    "firewall.disable", "firewall.allow", "firewall.delete",       "fail2ban.status",
    "fail2ban.enable", "fail2ban.unban", "updates.status",         "updates.refresh",
    "updates.install", "updates.automatic", "system.reboot",       "security.status",
    "backup.status",  "backup.start",    "backup.restore",         "files",
    "hosting.setKeys", "hosting.resetDbPassword", "hosting.dbReadOnly"};

// How many requests of one account may wait in its lane.
constexpr int kWaitingPerAccount = 8;

QString agentProgram()
{
    return test::Program::built("kovo-agent").program();
}

QString clientProgram()
{
    return test::Program::built("kvt-agent-client").program();
}

QByteArray line(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + "\n";
}

QJsonObject reply(const QByteArray& l)
{
    return QJsonDocument::fromJson(l).object();
}

// Starts the agent (its program at `program`) with the systemd and apache
// stand-ins first on PATH, dry, logging calls (extra variables after them).
bool startAgent(test::AgentRun& agent, const QString& program, const QStringList& env = QStringList(),
                uid_t uid = 0, gid_t gid = 0)
{
    test::Program& p = agent.program(program);
    p.standIns(test::StandIns().use("systemd").use("apache").log(agent.callLog()).fail(agent.failFile()).dry())
        .env(env);
    if (uid != 0)
        p.runAs(uid, gid);
    return agent.start();
}

// Writes the chunks one after the other, each one sent before the next, and
// reads reply lines until `count` arrived, the connection closed or 20 s passed.
QList<QByteArray> talk(const QString& socket, const QList<QByteArray>& chunks, int count)
{
    QLocalSocket s;
    s.connectToServer(socket);
    if (!s.waitForConnected(5000))
        return {};
    for (const QByteArray& c : chunks) {
        s.write(c);
        while (s.bytesToWrite() > 0 && s.waitForBytesWritten(5000)) {
        }
        QThread::msleep(100);
    }
    QList<QByteArray> lines;
    QElapsedTimer t;
    t.start();
    while (lines.size() < count && t.elapsed() < 20000) {
        while (lines.size() < count && s.canReadLine())
            lines.append(s.readLine());
        if (lines.size() < count && !s.waitForReadyRead(200) &&
            s.state() != QLocalSocket::ConnectedState)
            break;
    }
    return lines;
}

bool waitFor(const std::function<bool()>& condition, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// Starts the agent from a copy in its folder, which every user can reach: the
// file and keys helpers are the agent program itself, run as the account.
bool startReachable(test::AgentRun& agent)
{
    const QString program = agent.path("kovo-agent");
    agent.configure(QString());
    return QFile::copy(agentProgram(), program) && startAgent(agent, program);
}

QString holderProgram()
{
    return test::Program::built("kvt-hold-helper").program();
}

// A process of an account's user named kovo-agent (a helper), from /proc.
struct Helper {
    pid_t pid = 0;
    pid_t parent = 0; // runuser, run as root
    QByteArray state; // T: stopped by a signal, t: held by a tracer
};

QList<Helper> helpersOf(uid_t uid)
{
    QList<Helper> helpers;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        struct stat st {};
        if (::stat(QFile::encodeName("/proc/" + pid).constData(), &st) != 0 || st.st_uid != uid)
            continue;
        const QByteArray fields = test::fileText("/proc/" + pid + "/stat");
        const qsizetype end = fields.lastIndexOf(')');
        if (!fields.contains("(kovo-agent)") || end < 0)
            continue;
        const QList<QByteArray> rest = fields.mid(end + 2).split(' '); // state, parent, ...
        helpers.append({pid_t(pid.toInt()), pid_t(rest.value(1).toInt()), rest.value(0)});
    }
    return helpers;
}

int helpersIn(uid_t uid, const QByteArray& state)
{
    const QList<Helper> helpers = helpersOf(uid);
    return int(std::count_if(helpers.begin(), helpers.end(),
                             [&](const Helper& h) { return h.state == state; }));
}

int stoppedHelpers(uid_t uid)
{
    return helpersIn(uid, "T");
}

// runuser stops itself when its child stops, and stays stopped when only
// the child goes on: both are continued.
void continueHelpers(uid_t uid)
{
    for (const Helper& h : helpersOf(uid)) {
        ::kill(h.pid, SIGCONT);
        if (h.parent > 1)
            ::kill(h.parent, SIGCONT);
    }
}

// A Unix user that the agent takes for a hosting account (its comment field
// carries the mark), with a home folder of its own. On destruction, before
// HostAccounts removes the user, its processes are killed and its home goes.
class AccountUser {
public:
    explicit AccountUser(test::HostAccounts& host)
        : m_name(host.addUser({"-c", "Kovodesk account,kvt.test"}))
    {
        const passwd* pw = m_name.isEmpty() ? nullptr : ::getpwnam(m_name.toLatin1().constData());
        if (!pw)
            return;
        m_uid = pw->pw_uid;
        m_gid = pw->pw_gid;
        m_made = QDir().mkpath(home())
                 && ::chown(QFile::encodeName(home()).constData(), m_uid, m_gid) == 0;
    }
    ~AccountUser()
    {
        if (m_name.isEmpty())
            return;
        continueHelpers(m_uid);
        waitFor([this] {
            test::runProgram("pkill", {"-KILL", "-u", m_name});
            return test::runProgram("pgrep", {"-u", m_name}) == 1;
        }, 10000);
        if (m_made)
            QDir(home()).removeRecursively();
    }
    AccountUser(const AccountUser&) = delete;
    AccountUser& operator=(const AccountUser&) = delete;

    bool made() const { return m_made; }
    QString name() const { return m_name; }
    QString home() const { return "/home/" + m_name; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }

private:
    QString m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_made = false;
};

QByteArray filesLine(const QString& user, const QString& op, const QString& path)
{
    return line({{"cmd", "files"}, {"args", QJsonObject{{"username", user}, {"op", op}, {"path", path}}}});
}

// A folder of the account's own, with a file in it.
bool makeOwn(const AccountUser& a)
{
    const QString own = a.home() + "/own";
    return QDir().mkpath(own) && test::putFile(own + "/file", "own\n")
           && test::runProgram("chown", {"-R", a.name() + ":", own}) == 0;
}

// How long a test may take to catch a helper of its account.
constexpr int kCatchMs = 60000;

// Sends listings of the home, each once the last was answered, until
// caught() holds or kCatchMs passed; the connection of the last one goes to
// *running. A listing caught anywhere has little left to do once let go.
bool sendListingsUntil(const test::AgentRun& agent, const AccountUser& a,
                       const std::function<bool()>& caught, std::unique_ptr<QLocalSocket>* running)
{
    QElapsedTimer t;
    t.start();
    while (!caught() && t.elapsed() < kCatchMs) {
        *running = sendLines(agent.socket(), filesLine(a.name(), "list", "."));
        if (!*running)
            return false;
        waitFor([&] { return caught() || !nextLine(**running, 10).isEmpty(); }, kCatchMs);
    }
    return caught();
}

// The account holds one of its helpers in a ptrace stop (kvt-hold-helper,
// run as its user), which the agent's wakes do not end: the listing caught
// there holds the account's lane until release(), or until the helper's
// time limit.
class HeldLane {
public:
    HeldLane(const test::AgentRun& agent, const AccountUser& a)
        : m_agent(agent), m_account(a), m_holder(agent.path("kvt-hold-helper"))
    {
    }
    ~HeldLane() { release(); }
    HeldLane(const HeldLane&) = delete;
    HeldLane& operator=(const HeldLane&) = delete;

    // Starts the holder (from the agent's folder, which the account reaches)
    // and sends listings until one is caught.
    bool hold()
    {
        if (!QFile::exists(m_holder.program()) && !QFile::copy(holderProgram(), m_holder.program()))
            return false;
        m_holder.runAs(m_account.uid(), m_account.gid());
        if (!m_holder.start({"kovo-agent"}, test::Ready::when([] { return true; })))
            return false;
        return sendListingsUntil(m_agent, m_account, [&] { return holding(); }, &m_running);
    }
    // Whether the listing's helper is still held, so its lane too.
    bool holding() const { return helpersIn(m_account.uid(), "t") > 0; }
    // The connection of the held listing.
    QLocalSocket* running() const { return m_running.get(); }
    // Ends the holder, whose end lets the helper go on; true once none is held.
    bool release()
    {
        m_holder.stop();
        return waitFor([&] { return !holding(); }, 5000);
    }

private:
    const test::AgentRun& m_agent;
    const AccountUser& m_account;
    test::Program m_holder;
    std::unique_ptr<QLocalSocket> m_running;
};

// Whether a helper of the account has a SIGSTOP waiting for it.
bool stopPending(uid_t uid)
{
    for (const Helper& h : helpersOf(uid)) {
        for (const QByteArray& l : test::fileText(QString("/proc/%1/status").arg(h.pid)).split('\n')) {
            if (l.startsWith("ShdPnd:") && (l.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGSTOP - 1)) & 1)
                return true;
        }
    }
    return false;
}

// The account's own loop of SIGSTOPs at its helpers, which the agent's wakes
// undo every second.
class StoppingAccount {
public:
    StoppingAccount(const test::AgentRun& agent, const AccountUser& a)
        : m_account(a), m_flag(agent.path("stopping")), m_stopper("/bin/sh"), m_held(agent, a)
    {
    }
    ~StoppingAccount()
    {
        if (endStops())
            waitFor([&] {
                continueHelpers(m_account.uid());
                return stoppedHelpers(m_account.uid()) == 0;
            }, 5000);
    }
    StoppingAccount(const StoppingAccount&) = delete;
    StoppingAccount& operator=(const StoppingAccount&) = delete;

    // Starts the loop (it ends, with no pkill of its own left running, once
    // the flag file goes) and has a listing stopped by it: each listing is
    // held until one of the loop's stops waits for it, then let go, so it
    // stops at once (and runuser above it); again until one was seen stopped.
    bool stopListing()
    {
        if (!test::putFile(m_flag, QByteArray()))
            return false;
        m_stopper.runAs(m_account.uid(), m_account.gid());
        const QString loop =
            "while [ -e \"$0\" ]; do pkill -STOP -u " + m_account.name() + " -x kovo-agent; done";
        if (!m_stopper.start({"-c", loop, m_flag}, test::Ready::when([] { return true; })))
            return false;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kCatchMs) {
            if (!m_held.hold())
                return false;
            const bool pending = waitFor([&] { return stopPending(m_account.uid()); }, kCatchMs);
            if (m_held.release() && pending
                && waitFor([&] { return stoppedHelpers(m_account.uid()) > 0; }, 5000))
                return true;
        }
        return false;
    }
    // The connection of the listing stopped.
    QLocalSocket* running() const { return m_held.running(); }
    // Ends the loop and nothing more, as the account itself would: its
    // helpers stay stopped.
    bool endStops()
    {
        QFile::remove(m_flag);
        return !m_stopper.wait(5000).timedOut;
    }

private:
    const AccountUser& m_account;
    QString m_flag;
    test::Program m_stopper;
    HeldLane m_held;
};

// Two account users and an agent that serves them, "own" in a's home.
struct ServedAccounts {
    test::HostAccounts host;
    AccountUser a{host};
    AccountUser b{host};
    test::AgentRun agent;

    QString failure; // what failed when setUp() did

    bool setUp()
    {
        if (!a.made() || !b.made() || !makeOwn(a))
            failure = "cannot make the account users";
        else if (!startReachable(agent))
            failure = agent.log();
        return failure.isEmpty();
    }
};

// The same, with a's lane held by its helper.
struct HeldAccount : ServedAccounts {
    HeldLane held{agent, a};

    bool setUp()
    {
        if (ServedAccounts::setUp() && !held.hold())
            failure = "the helper was never caught";
        return failure.isEmpty();
    }
};

} // namespace

class TestAgent : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void startupFailures_data();
    void startupFailures();
    void helpAndFilesMode();
    void listening();
    void pingExactly();
    void ordering_data();
    void ordering();
    void argsOfAnotherType_data();
    void argsOfAnotherType();
    void unknownCommands_data();
    void unknownCommands();
    void lineLimit();
    void peerGoneBeforeReplies();
    void peersAndEveryName();
    void accountStopsItsHelper();
    void waitingPerAccountBounded();
    void goneClientsSkipped();
    void stopsEndedByTheAccount();
    void deletionWhileLaneHeld();
    void repliesLongerThanARequest();
    void restart_data();
    void restart();
    void serviceStatus();
    void systemInfoAndDisks();

private:
    test::AgentRun m_agent; // shared: stand-ins, dry restarts, a watched list
};

void TestAgent::initTestCase()
{
    QVERIFY(QFileInfo(agentProgram()).isExecutable());
    m_agent.configure("[health]\nservices=\"apache2, postgresql,kovo-web,httpd\"\n");
    QVERIFY2(startAgent(m_agent, agentProgram()), qPrintable(m_agent.log()));
}

// Columns: configuration lines (null: no file), extra arguments, the expected
// critical line. Tokens DIR and NAME stand for the folder and a free name.
void TestAgent::startupFailures_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("no configuration file")
        << QString() << QStringList() << "config file not found: DIR/agent.ini";
    QTest::newRow("allowed user missing")
        << "[agent]\nsocket=DIR/a.sock\nallowed_user=NAME\n" << QStringList()
        << "agent: no such user: NAME";
    QTest::newRow("allowed user missing stops a backup too")
        << "[agent]\nsocket=DIR/a.sock\nallowed_user=NAME\n" << QStringList{"--backup"}
        << "agent: no such user: NAME";
    QTest::newRow("socket folder missing")
        << "[agent]\nsocket=DIR/missing/a.sock\nwritable_places=\nwritable_search=\n" << QStringList()
        << "agent: cannot listen on DIR/missing/a.sock: ";
    QTest::newRow("socket group missing")
        << "[agent]\nsocket=DIR/a.sock\nsocket_group=NAME\nwritable_places=\nwritable_search=\n" << QStringList()
        << "agent: cannot give DIR/a.sock to group NAME";
    QTest::newRow("--files after the configuration option")
        << "[agent]\nsocket=DIR/a.sock\n" << QStringList{"--files", "list"}
        << "Unknown option 'files'.";
}

void TestAgent::startupFailures()
{
    QFETCH(QString, ini);
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = test::uniqueName();
    auto fill = [&](QString s) { return s.replace("DIR", dir.path()).replace("NAME", name); };
    if (!ini.isNull())
        QVERIFY(test::putFile(dir.filePath("agent.ini"), fill(ini).toUtf8()));

    QByteArray err;
    const int rc = test::runProgram(agentProgram(),
                                    QStringList{"-c", dir.filePath("agent.ini")} + args, nullptr,
                                    &err, QByteArray(), {"KOVO_CONFIG"}, 20000);
    QCOMPARE(rc, 1);
    QVERIFY2(err.contains(fill(message).toUtf8()), err.constData());
    QVERIFY(!err.contains("agent: listening"));
    QVERIFY(!QFileInfo::exists(dir.filePath("a.sock")));
}

void TestAgent::helpAndFilesMode()
{
    QByteArray out;
    QCOMPARE(test::runProgram(agentProgram(), {"--help"}, &out), 0);
    QVERIFY(out.simplified().contains("Make one backup (accounts, panel database, settings) and exit."));
    QVERIFY(out.contains("--config"));
    QVERIFY(!out.contains("--version"));

    // The helper mode reads no configuration, even when none can be found.
    QByteArray err;
    test::runProgram(agentProgram(), {"--files", "list", "/nonexistent", "."}, &out, &err,
                     QByteArray(), {"KOVO_CONFIG=/nonexistent/kovodesk.ini"});
    QVERIFY2(!err.contains("config file not found"), err.constData());
}

void TestAgent::listening()
{
    if (!test::isRoot())
        QSKIP("needs root to make a group");
    test::HostAccounts host;
    const QString group = host.addGroup();
    QVERIFY(!group.isEmpty());
    test::AgentRun agent;
    agent.configure("socket_group=" + group + "\n");
    QVERIFY(test::putFile(agent.socket(), "a stale file from an earlier run"));
    QVERIFY2(startAgent(agent, agentProgram()), qPrintable(agent.log()));
    QVERIFY(agent.log().contains("agent: listening on " + agent.socket()));

    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(agent.socket()).constData(), &st), 0);
    QVERIFY(S_ISSOCK(st.st_mode));
    QCOMPARE(st.st_mode & 0660, mode_t(0660)); // owner and group may read and write
    QCOMPARE(st.st_mode & 0007, mode_t(0));    // nobody else
    QCOMPARE(st.st_uid, uid_t(0));
    QCOMPARE(st.st_gid, ::getgrnam(group.toLatin1().constData())->gr_gid);
    QCOMPARE(agent.request("ping").value("ok").toBool(), true);
}

void TestAgent::pingExactly()
{
    const QList<QByteArray> l = talk(m_agent.socket(), {"{\"cmd\":\"ping\"}\n"}, 1);
    QCOMPARE(l, QList<QByteArray>{"{\"ok\":true,\"version\":\"0.1\"}\n"});
    QVERIFY(m_agent.log().contains("agent: uid 0 ran ping -> ok"));
}

// Replies come back in order, whatever the writes look like.
void TestAgent::ordering_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QStringList>("expected");
    const QByteArray ping = "{\"cmd\":\"ping\"}\n";
    const QByteArray unknown = "{\"cmd\":\"nope\"}\n";
    QTest::newRow("two requests in one write")
        << QList<QByteArray>{unknown + ping} << QStringList{"unknown command", "0.1"};
    QTest::newRow("one request over three writes")
        << QList<QByteArray>{"{\"cm", "d\":\"pi", "ng\"}\n"} << QStringList{"0.1"};
    QTest::newRow("a request and a half, then the rest")
        << QList<QByteArray>{ping + "{\"cmd\":", "\"ping\"}\n" + unknown}
        << QStringList{"0.1", "0.1", "unknown command"};
    QTest::newRow("carriage return and blanks") << QList<QByteArray>{"  {\"cmd\":\"ping\"}\r\n"}
                                                << QStringList{"0.1"};
}

void TestAgent::ordering()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QStringList, expected);
    const QList<QByteArray> l = talk(m_agent.socket(), writes, expected.size());
    QCOMPARE(l.size(), expected.size());
    for (int i = 0; i < l.size(); ++i) {
        const QJsonObject r = reply(l.at(i));
        QCOMPARE(r.contains("version") ? r.value("version").toString() : r.value("error").toString(),
                 expected.at(i));
    }
}

// A handler sees an empty object when args is not one: services.restart then
// reads no name, so it refuses instead of "unknown command".
void TestAgent::argsOfAnotherType_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("string") << QByteArray(R"({"cmd":"services.restart","args":"apache2"})");
    QTest::newRow("array") << QByteArray(R"({"cmd":"services.restart","args":["apache2"]})");
    QTest::newRow("number") << QByteArray(R"({"cmd":"services.restart","args":7})");
    QTest::newRow("null") << QByteArray(R"({"cmd":"services.restart","args":null})");
    QTest::newRow("missing") << QByteArray(R"({"cmd":"services.restart"})");
    QTest::newRow("name of another type")
        << QByteArray(R"({"cmd":"services.restart","args":{"name":["apache2"]}})");
}

void TestAgent::argsOfAnotherType()
{
    QFETCH(QByteArray, request);
    const QList<QByteArray> l = talk(m_agent.socket(), {request + "\n"}, 1);
    QCOMPARE(l.size(), 1);
    QCOMPARE(reply(l.first()), (QJsonObject{{"ok", false},
                                            {"error", "that service is not on the [health] services list"}}));
}

// Columns: the line sent (without its newline) and the name the warning shows.
void TestAgent::unknownCommands_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("logged");
    QTest::newRow("empty line") << QByteArray() << "";
    QTest::newRow("unknown name") << QByteArray(R"({"cmd":"hosting.nope"})") << "hosting.nope";
    QTest::newRow("case matters") << QByteArray(R"({"cmd":"PING"})") << "PING";
    QTest::newRow("cmd not a string") << QByteArray(R"({"cmd":1})") << "";
    QTest::newRow("not JSON") << QByteArray("ping") << "";
    QTest::newRow("array") << QByteArray(R"(["ping"])") << "";
    const QString hundred = "x" + QString(99, 'y');
    QTest::newRow("long name cut to 64")
        << QByteArray("{\"cmd\":\"" + hundred.toLatin1() + "\"}") << hundred.left(64);
    QTest::newRow("64 characters whole")
        << QByteArray("{\"cmd\":\"" + hundred.left(64).toLatin1() + "\"}") << hundred.left(64);
}

void TestAgent::unknownCommands()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, logged);
    const int before = m_agent.logLines().size();
    const QList<QByteArray> l = talk(m_agent.socket(), {request + "\n" + line({{"cmd", "ping"}})}, 2);
    QCOMPARE(l.size(), 2);
    QCOMPARE(l.first(), QByteArray("{\"error\":\"unknown command\",\"ok\":false}\n"));
    QCOMPARE(reply(l.last()).value("version").toString(), QString("0.1")); // still open
    QVERIFY(waitFor([&] { return m_agent.logLines().size() >= before + 2; }, 5000));
    QCOMPARE(m_agent.logLines().at(before),
             QString("agent: uid 0 sent unknown command '%1'").arg(logged));
}

void TestAgent::lineLimit()
{
    const qint64 kMax = 4194304;
    {
        // At the limit the agent keeps waiting; the newline then ends two pieces.
        QLocalSocket s;
        s.connectToServer(m_agent.socket());
        QVERIFY(s.waitForConnected(5000));
        s.write(QByteArray(kMax, 'x'));
        while (s.bytesToWrite() > 0)
            QVERIFY(s.waitForBytesWritten(5000));
        QVERIFY(!s.waitForReadyRead(1500));
        QCOMPARE(s.state(), QLocalSocket::ConnectedState);
        s.write("\n" + line({{"cmd", "ping"}}));
        QList<QByteArray> l;
        while (l.size() < 3 && (s.canReadLine() || s.waitForReadyRead(5000)))
            while (s.canReadLine())
                l.append(s.readLine());
        QCOMPARE(l.size(), 3);
        QCOMPARE(reply(l.at(0)).value("error").toString(), QString("unknown command"));
        QCOMPARE(reply(l.at(1)).value("error").toString(), QString("unknown command"));
        QCOMPARE(reply(l.at(2)).value("version").toString(), QString("0.1"));
    }
    {
        // One byte more without a newline ends the connection, silently.
        const int before = m_agent.logLines().size();
        QLocalSocket s;
        s.connectToServer(m_agent.socket());
        QVERIFY(s.waitForConnected(5000));
        s.write(QByteArray(kMax + 1, 'x'));
        while (s.bytesToWrite() > 0 && s.waitForBytesWritten(5000)) {
        }
        QVERIFY(waitFor([&] {
            s.waitForReadyRead(100);
            return s.state() != QLocalSocket::ConnectedState;
        }, 10000));
        QCOMPARE(s.readAll(), QByteArray());
        QCOMPARE(m_agent.request("ping").value("ok").toBool(), true);
        QCOMPARE(m_agent.logLines().size(), before + 1); // only the ping's line
    }
}

// Replies to a client that has gone must not harm the agent.
void TestAgent::peerGoneBeforeReplies()
{
    QByteArray many;
    for (int i = 0; i < 2000; ++i)
        many += line({{"cmd", "system.info"}});
    {
        QLocalSocket s;
        s.connectToServer(m_agent.socket());
        QVERIFY(s.waitForConnected(5000));
        s.write(many);
        s.waitForBytesWritten(5000);
        s.abort();
    }
    QThread::msleep(500);
    QVERIFY(m_agent.running());
    QCOMPARE(m_agent.request("ping").value("ok").toBool(), true);
}

// The agent runs as an unprivileged user (A) with nothing on its PATH, so no
// request can change this machine. Root, A and the allowed user (B) are
// served; nobody, who can reach the socket through its group, is refused.
void TestAgent::peersAndEveryName()
{
    if (!test::isRoot())
        QSKIP("needs root to make users and switch to them");
    test::HostAccounts host;
    const QString group = host.addGroup();
    QVERIFY(!group.isEmpty());
    const QString own = host.addUser({"-g", group});
    const QString allowed = host.addUser({"-g", group});
    QVERIFY(!own.isEmpty() && !allowed.isEmpty());
    const passwd* ownPw = ::getpwnam(own.toLatin1().constData());
    QVERIFY(ownPw);
    const uid_t ownUid = ownPw->pw_uid;
    const gid_t groupId = ownPw->pw_gid;
    const uid_t allowedUid = ::getpwnam(allowed.toLatin1().constData())->pw_uid;

    test::AgentRun agent;
    // Programs must be reachable by the other users: copy them into the folder.
    const QString program = agent.path("kovo-agent");
    const QString client = agent.path("kvt-agent-client");
    QVERIFY(QFile::copy(agentProgram(), program));
    QVERIFY(QFile::copy(clientProgram(), client));
    QVERIFY(QDir().mkdir(agent.path("run")) && QDir().mkdir(agent.path("empty")));
    QCOMPARE(::chown(QFile::encodeName(agent.path("run")).constData(), ownUid, groupId), 0);
    agent.configure("allowed_user=" + allowed + "\nsocket_group=" + group + "\n",
                    agent.path("run/agent.sock"));
    QVERIFY2(startAgent(agent, program, {"PATH=" + agent.path("empty")}, ownUid, groupId),
             qPrintable(agent.log()));

    const QString runuser = QStandardPaths::findExecutable("runuser");
    auto asUser = [&](const QStringList& who, QByteArray* out) {
        return test::runProgram(runuser, who + QStringList{"--", client, agent.socket()}, out,
                                nullptr, line({{"cmd", "ping"}}), {}, 30000);
    };
    QByteArray out;
    QCOMPARE(asUser({"-u", own}, &out), 0);
    QCOMPARE(reply(out).value("version").toString(), QString("0.1"));
    QCOMPARE(asUser({"-u", allowed}, &out), 0);
    QCOMPARE(reply(out).value("version").toString(), QString("0.1"));
    QCOMPARE(asUser({"-u", "nobody", "-g", group}, &out), 3); // closed without a reply
    QCOMPARE(out, QByteArray());
    QCOMPARE(agent.request("ping").value("ok").toBool(), true);

    const QString log = agent.log();
    QVERIFY2(log.contains(QString("agent: uid %1 ran ping -> ok").arg(ownUid)), qPrintable(log));
    QVERIFY2(log.contains(QString("agent: uid %1 ran ping -> ok").arg(allowedUid)), qPrintable(log));
    QVERIFY2(log.contains("agent: refused connection from uid 65534"), qPrintable(log));
    QVERIFY2(log.contains("agent: uid 0 ran ping -> ok"), qPrintable(log));

    // Every name of the table has a handler that answers; the connection and
    // the agent survive all of them.
    QList<QByteArray> requests;
    QByteArray all;
    for (const QString& name : kAllNames)
        all += line({{"cmd", name}});
    all += line({{"cmd", "ping"}});
    const QList<QByteArray> replies = talk(agent.socket(), {all}, kAllNames.size() + 1);
    QCOMPARE(replies.size(), kAllNames.size() + 1);
    const QStringList lines = agent.logLines();
    for (int i = 0; i < kAllNames.size(); ++i) {
        const QJsonObject r = reply(replies.at(i));
        QVERIFY2(r.value("ok").isBool(), replies.at(i).constData());
        QVERIFY2(r.value("error").toString() != "unknown command", qPrintable(kAllNames.at(i)));
        const QString logged = QString("agent: uid 0 ran %1 -> %2")
                                   .arg(kAllNames.at(i), r.value("ok").toBool() ? "ok" : "failed");
        QVERIFY2(lines.contains(logged), qPrintable(logged));
    }
    QCOMPARE(reply(replies.last()).value("version").toString(), QString("0.1"));
    QVERIFY(agent.running());
}

// An account that holds its own helper stopped (from a process of its own)
// holds only its own requests: ping and another account's requests are
// answered meanwhile, its own wait in order, and a connection that goes while
// its request waits or runs harms nobody.
void TestAgent::accountStopsItsHelper()
{
    if (!test::isRoot())
        QSKIP("needs root to make users and run helpers as them");
    HeldAccount set;
    QVERIFY2(set.setUp(), qPrintable(set.failure));

    // Queued behind the stopped helper: one that goes at once, one that waits.
    const std::unique_ptr<QLocalSocket> gone =
        sendLines(set.agent.socket(), filesLine(set.a.name(), "list", "."));
    QVERIFY(gone);
    gone->abort();
    const std::unique_ptr<QLocalSocket> queued =
        sendLines(set.agent.socket(),
                  line({{"cmd", "hosting.getKeys"}, {"args", QJsonObject{{"username", set.a.name()}}}}) +
                      line({{"cmd", "ping"}}));
    QVERIFY(queued);

    const struct {
        const char* cmd;
        QJsonObject args;
    } others[] = {
        {"ping", {}},
        {"files", {{"username", set.b.name()}, {"op", "list"}, {"path", "."}}},
        {"hosting.getKeys", {{"username", set.b.name()}}},
        {"hosting.usage", {}},
    };
    // Asked at once, each answered while the lane is still held: none
    // waited for it.
    QElapsedTimer t;
    t.start();
    std::vector<std::unique_ptr<QLocalSocket>> asked;
    for (const auto& other : others) {
        asked.push_back(sendLines(set.agent.socket(), line({{"cmd", other.cmd}, {"args", other.args}})));
        QVERIFY(asked.back());
    }
    for (size_t i = 0; i < asked.size(); ++i) {
        const QJsonObject r = reply(nextLine(*asked[i], 60000));
        qInfo("%s answered within %lld ms", others[i].cmd, t.elapsed());
        QVERIFY2(r.value("ok").toBool(), QJsonDocument(r).toJson().constData());
        QVERIFY2(set.held.holding(), others[i].cmd);
    }
    QCOMPARE(nextLine(*queued, 500), QByteArray());
    QVERIFY(set.held.holding());

    // The first connection goes while its request runs; then the helper goes on.
    set.held.running()->abort();
    QVERIFY(set.held.release());
    const QJsonObject keys = reply(nextLine(*queued, 30000));
    QCOMPARE(keys, (QJsonObject{{"ok", true}, {"keys", ""}}));
    QCOMPARE(reply(nextLine(*queued, 5000)).value("version").toString(), QString("0.1"));
    QVERIFY(set.agent.running());
    QCOMPARE(set.agent.request("ping").value("ok").toBool(), true);
    // The listing whose client went while it ran still ran; the one whose
    // client went before its turn did not.
    QVERIFY2(waitFor([&] { return set.agent.log().count("ran files -> ok") >= 2; }, 10000),
             qPrintable(set.agent.log()));
    QCOMPARE(set.agent.log().count("agent: uid 0 went before files ran"), 1);
}

// An account's lane holds at most kWaitingPerAccount waiting requests: one
// more is refused at once, and everybody else goes on being served.
void TestAgent::waitingPerAccountBounded()
{
    if (!test::isRoot())
        QSKIP("needs root to make users and run helpers as them");
    HeldAccount set;
    QVERIFY2(set.setUp(), qPrintable(set.failure));

    std::vector<std::unique_ptr<QLocalSocket>> waiting;
    for (int i = 0; i < kWaitingPerAccount; ++i) {
        waiting.push_back(
            sendLines(set.agent.socket(), filesLine(set.a.name(), "mkdir", QString("kept%1").arg(i))));
        QVERIFY(waiting.back());
    }
    QCOMPARE(set.agent.request("ping").value("ok").toBool(), true); // the agent has read them all

    QElapsedTimer t;
    t.start();
    const std::unique_ptr<QLocalSocket> over =
        sendLines(set.agent.socket(), filesLine(set.a.name(), "mkdir", "over"));
    QVERIFY(over);
    const QByteArray refused = nextLine(*over, 20000);
    qInfo("request over the bound answered after %lld ms", t.elapsed());
    QCOMPARE(reply(refused),
             (QJsonObject{{"ok", false}, {"error", "too many requests for this account are waiting"}}));
    QVERIFY(set.held.holding()); // refused without waiting for the lane
    for (const auto& other : {std::pair<QString, QJsonObject>{"ping", {}},
                              {"files", {{"username", set.b.name()}, {"op", "list"}, {"path", "."}}}}) {
        QVERIFY(set.agent.request(other.first, other.second).value("ok").toBool());
        QVERIFY2(set.held.holding(), qPrintable(other.first));
    }
    for (const auto& w : waiting)
        QCOMPARE(nextLine(*w, 10), QByteArray());

    // Once the stop ends, the waiting ones run in order; the refused one never does.
    QVERIFY(set.held.release());
    for (const auto& w : waiting)
        QCOMPARE(reply(nextLine(*w, 30000)).value("ok").toBool(), true);
    for (int i = 0; i < kWaitingPerAccount; ++i)
        QVERIFY(QFileInfo(set.a.home() + QString("/kept%1").arg(i)).isDir());
    QVERIFY(!QFileInfo::exists(set.a.home() + "/over"));
}

// A request whose client went before its turn is not run: neither the
// folders asked for by clients that left are made nor the listings of a
// flood that left run, and once the stop ends the account's next request is
// answered at once.
void TestAgent::goneClientsSkipped()
{
    if (!test::isRoot())
        QSKIP("needs root to make users and run helpers as them");
    HeldAccount set;
    QVERIFY2(set.setUp(), qPrintable(set.failure));

    const int before = set.agent.logLines().size();
    for (int i = 0; i < kWaitingPerAccount; ++i) {
        const std::unique_ptr<QLocalSocket> gone =
            sendLines(set.agent.socket(), filesLine(set.a.name(), "mkdir", QString("gone%1").arg(i)));
        QVERIFY(gone);
        gone->abort();
    }
    for (int i = 0; i < 100; ++i) {
        const std::unique_ptr<QLocalSocket> gone =
            sendLines(set.agent.socket(), filesLine(set.a.name(), "list", "."));
        QVERIFY(gone);
        gone->abort();
    }
    QCOMPARE(set.agent.request("ping").value("ok").toBool(), true);

    set.held.running()->abort();
    QVERIFY(set.held.release());
    QElapsedTimer t;
    t.start();
    const QJsonObject next = callAgent(
        set.agent.socket(), "files", {{"username", set.a.name()}, {"op", "mkdir"}, {"path", "next"}}, 120000);
    qInfo("the account's next request answered %lld ms after the stop ended", t.elapsed());
    QVERIFY2(next.value("ok").toBool(), qPrintable(next.value("error").toString()));
    QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(QFileInfo(set.a.home() + "/next").isDir());
    for (int i = 0; i < kWaitingPerAccount; ++i)
        QVERIFY(!QFileInfo::exists(set.a.home() + QString("/gone%1").arg(i)));
    QVERIFY2(set.agent.log().count("agent: uid 0 went before files ran") >= kWaitingPerAccount,
             qPrintable(set.agent.log()));
    // Only the held listing and the next request ran; the others were
    // skipped or refused.
    const QStringList since = set.agent.logLines().mid(before);
    QVERIFY2(since.count("agent: uid 0 ran files -> ok") <= 2, qPrintable(since.join('\n')));
}

// When the account ends its stops and continues nothing (runuser, stopped
// with its helper, is root's and the account's alone cannot continue it),
// the held request and the account's next one are answered within seconds,
// not at the helper's time limit.
void TestAgent::stopsEndedByTheAccount()
{
    if (!test::isRoot())
        QSKIP("needs root to make users and run helpers as them");
    ServedAccounts set;
    QVERIFY2(set.setUp(), qPrintable(set.failure));
    StoppingAccount stops(set.agent, set.a);
    QVERIFY2(stops.stopListing(), "the helper was never caught stopped");
    QVERIFY(stops.endStops());
    QElapsedTimer t;
    t.start();
    QCOMPARE(reply(nextLine(*stops.running(), 30000)).value("ok").toBool(), true);
    const QJsonObject next = callAgent(
        set.agent.socket(), "files", {{"username", set.a.name()}, {"op", "mkdir"}, {"path", "next"}}, 30000);
    qInfo("the account's next request answered %lld ms after the stops ended", t.elapsed());
    QVERIFY2(next.value("ok").toBool(), qPrintable(next.value("error").toString()));
    QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
}

// A deletion that begins while the account's lane is held refuses the
// requests waiting there at once and goes next; the account's later requests
// are refused until it ends, nobody else's. The agent's psql is given an
// empty socket folder (AgentRun's), so the role's shut-out fails whatever
// cluster the machine runs: nothing is deleted and the lock is given back.
void TestAgent::deletionWhileLaneHeld()
{
    if (!test::isRoot())
        QSKIP("needs root to make users and run helpers as them");
    HeldAccount set;
    QVERIFY2(set.setUp(), qPrintable(set.failure));
    const QString archives = "/var/backups/kovodesk";
    const bool archivesExisted = QFileInfo::exists(archives);
    const auto removeArchives = qScopeGuard([&] {
        for (const QString& f : QDir(archives).entryList({set.a.name() + "-*"}, QDir::Files))
            QFile::remove(archives + "/" + f);
        if (!archivesExisted)
            QDir().rmdir(archives);
    });
    auto shadowLine = [&] {
        return test::fileLines("/etc/shadow").filter(QRegularExpression("^" + set.a.name() + ":"));
    };
    const QStringList shadow = shadowLine();

    std::vector<std::unique_ptr<QLocalSocket>> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(
            sendLines(set.agent.socket(), filesLine(set.a.name(), "mkdir", QString("waited%1").arg(i))));
        QVERIFY(waiting.back());
    }
    QCOMPARE(set.agent.request("ping").value("ok").toBool(), true);
    const std::unique_ptr<QLocalSocket> deletion =
        sendLines(set.agent.socket(),
                  line({{"cmd", "hosting.delete"},
                        {"args", QJsonObject{{"username", set.a.name()}, {"confirm", set.a.name()}}}}));
    QVERIFY(deletion);

    // All answered while the lane is still held: none waited for it.
    const QJsonObject deleting{{"ok", false}, {"error", "the account is being deleted"}};
    for (const auto& w : waiting)
        QCOMPARE(reply(nextLine(*w, 20000)), deleting);
    QCOMPARE(set.agent.request("hosting.getKeys", {{"username", set.a.name()}}), deleting);
    QVERIFY(set.agent.request("files", {{"username", set.b.name()}, {"op", "list"}, {"path", "."}})
                .value("ok")
                .toBool());
    QVERIFY(set.held.holding());

    // Without a cluster to reach the deletion is refused at its role's shut-out,
    // before anything of the account is ended: the lane is still held.
    QVERIFY(set.held.release());
    const QJsonObject r = reply(nextLine(*deletion, 60000));
    QCOMPARE(r.value("ok"), QJsonValue(false));
    QVERIFY2(r.value("error").toString().startsWith(
                 "could not shut the database role out, so nothing was deleted: "),
             qPrintable(r.value("error").toString()));
    QCOMPARE(shadowLine(), shadow);
    QCOMPARE(test::fileText(set.a.home() + "/own/file"), QByteArray("own\n"));
    QVERIFY(!QFileInfo::exists(set.a.home() + "/waited0") && !QFileInfo::exists(set.a.home() + "/waited1"));
    QCOMPARE(set.agent.request("hosting.getKeys", {{"username", set.a.name()}}),
             (QJsonObject{{"ok", true}, {"keys", ""}}));
}

// A file read may give a reply line three to six times the file's size, far
// above the request limit; the client takes every reply the agent can give.
void TestAgent::repliesLongerThanARequest()
{
    if (!test::isRoot())
        QSKIP("needs root to make a user");
    test::HostAccounts host;
    AccountUser a(host);
    QVERIFY(a.made());
    test::AgentRun agent;
    QVERIFY2(startReachable(agent), qPrintable(agent.log()));
    // Each file at the editor's limit, read on its own by the same agent.
    const struct {
        const char* name;
        char byte;
    } kFiles[] = {{"quotes", '"'}, {"control characters", '\x01'}};
    for (const auto& file : kFiles) {
        const QByteArray content(2097152, file.byte);
        const QString path = QString("big-%1.txt").arg(int(file.byte));
        QVERIFY(test::putFile(a.home() + "/" + path, content));
        // Waits past the helper's own time limit: the agent's answer decides.
        const QJsonObject r = callAgent(agent.socket(), "files",
                                        {{"username", a.name()}, {"op", "read"}, {"path", path}}, 120000);
        QVERIFY2(r.value("ok").toBool(), qPrintable(file.name + QString(": ") + r.value("error").toString()));
        QVERIFY2(QJsonDocument(r).toJson(QJsonDocument::Compact).size() > kMaxLine, file.name);
        QVERIFY2(r.value("content").toString().toLatin1() == content, file.name);
    }
}

// Columns: the name to restart (null: no name), the call made to fail and its
// error text, the expected reply, and the calls seen (the delayed restart
// included, which the systemd-run stand-in makes a second later).
void TestAgent::restart_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("failText");
    QTest::addColumn<QJsonObject>("expected");
    QTest::addColumn<QStringList>("calls");

    const QString test = "apache2ctl configtest";
    const QString later = "systemd-run --no-ask-password --quiet --collect --on-active=1 "
                          "--timer-property=AccuracySec=100ms systemctl restart ";
    const QJsonObject refused{{"ok", false},
                              {"error", "that service is not on the [health] services list"}};
    const QJsonObject queued{{"ok", true}, {"queued", true}};
    const QJsonObject direct{{"ok", true}, {"queued", false}};

    QTest::newRow("not watched") << "sshd" << "" << "" << refused << QStringList();
    QTest::newRow("names are exact") << "Apache2" << "" << "" << refused << QStringList();
    QTest::newRow("no name") << QString() << "" << "" << refused << QStringList();
    QTest::newRow("apache: test, then a delayed restart")
        << "apache2" << "" << "" << queued
        << QStringList{test, later + "apache2", "systemctl restart apache2"};
    QTest::newRow("httpd counts as apache")
        << "httpd" << "" << "" << queued
        << QStringList{test, later + "httpd", "systemctl restart httpd"};
    QTest::newRow("own service: delayed, untested")
        << "kovo-web" << "" << "" << queued
        << QStringList{later + "kovo-web", "systemctl restart kovo-web"};
    QTest::newRow("other service: restarted before the reply")
        << "postgresql" << "" << "" << direct
        << QStringList{"systemctl --no-ask-password restart postgresql"};
    QTest::newRow("bad apache configuration: last 300 characters")
        << "apache2" << test << QString(200, 'a') + QString(300, 'z')
        << QJsonObject{{"ok", false},
                       {"error", "Apache's configuration has an error, so it was not restarted: " +
                                     QString(300, 'z')}}
        << QStringList{test};
    QTest::newRow("failed restart: first 300 characters")
        << "postgresql" << "systemctl --no-ask-password restart postgresql"
        << QString(300, 'x') + QString(200, 'y')
        << QJsonObject{{"ok", false}, {"error", QString(300, 'x')}}
        << QStringList{"systemctl --no-ask-password restart postgresql"};
    QTest::newRow("failed restart without a text")
        << "postgresql" << "systemctl --no-ask-password restart postgresql" << ""
        << QJsonObject{{"ok", false}, {"error", "systemctl failed"}}
        << QStringList{"systemctl --no-ask-password restart postgresql"};
    QTest::newRow("delayed restart not set up")
        << "kovo-web" << later + "kovo-web" << "Failed to start transient timer unit"
        << QJsonObject{{"ok", false}, {"error", "Failed to start transient timer unit"}}
        << QStringList{later + "kovo-web"};
}

void TestAgent::restart()
{
    QFETCH(QString, name);
    QFETCH(QString, failing);
    QFETCH(QString, failText);
    QFETCH(QJsonObject, expected);
    QFETCH(QStringList, calls);

    QFile::remove(m_agent.callLog());
    QFile::remove(m_agent.failFile());
    if (!failing.isEmpty())
        QVERIFY(test::putFile(m_agent.failFile(), (failing + "\n" + failText + "\n").toUtf8()));
    const QJsonObject args = name.isNull() ? QJsonObject() : QJsonObject{{"name", name}};
    const QJsonObject r = m_agent.request("services.restart", args);
    const QStringList atReply = m_agent.calls();
    QFile::remove(m_agent.failFile());

    QCOMPARE(r, expected);
    // A queued restart happens after the reply.
    if (expected.value("queued").toBool())
        QCOMPARE(atReply, calls.mid(0, calls.size() - 1));
    QVERIFY(waitFor([&] { return m_agent.calls().size() >= calls.size(); }, 5000));
    QThread::msleep(expected.value("queued").toBool() ? 0 : 200);
    QCOMPARE(m_agent.calls(), calls);
}

void TestAgent::serviceStatus()
{
    const QJsonObject r = m_agent.request("services.status");
    QCOMPARE(r.value("ok").toBool(), true);
    const QJsonArray services = r.value("services").toArray();
    QStringList names;
    for (const QJsonValue& s : services) {
        names.append(s.toObject().value("name").toString());
        QVERIFY(s.toObject().value("loaded").isBool());
        QVERIFY(s.toObject().value("active").isBool());
    }
    QCOMPARE(names, (QStringList{"apache2", "postgresql", "kovo-web", "httpd"}));
    QCOMPARE(services.at(2).toObject().value("loaded").toBool(), false);
}

void TestAgent::systemInfoAndDisks()
{
    const QJsonObject info = m_agent.request("system.info");
    QFile uptimeFile("/proc/uptime");
    QVERIFY(uptimeFile.open(QIODevice::ReadOnly));
    const double uptime = uptimeFile.readAll().split(' ').first().toDouble();
    QCOMPARE(info.value("ok").toBool(), true);
    QCOMPARE(info.value("hostname").toString(), QSysInfo::machineHostName());
    QCOMPARE(info.value("os").toString(), QSysInfo::prettyProductName());
    QCOMPARE(info.value("kernel").toString(), QSysInfo::kernelVersion());
    QCOMPARE(info.value("cpus").toInt(), QThread::idealThreadCount());
    QVERIFY(info.value("uptimeSeconds").isDouble());
    QVERIFY(qAbs(info.value("uptimeSeconds").toDouble() - uptime) < 5);
    QCOMPARE(info.value("uptimeSeconds").toDouble(), double(qint64(info.value("uptimeSeconds").toDouble())));

    const QJsonObject disks = m_agent.request("system.disks");
    QCOMPARE(disks.value("ok").toBool(), true);
    QStringList agentMounts;
    for (const QJsonValue& d : disks.value("disks").toArray())
        agentMounts.append(d.toObject().value("mount").toString() + " " +
                           QString::number(d.toObject().value("total").toDouble()));
    QStringList ownMounts;
    for (const QJsonValue& d : system::disks())
        ownMounts.append(d.toObject().value("mount").toString() + " " +
                         QString::number(d.toObject().value("total").toDouble()));
    QCOMPARE(agentMounts, ownMounts);
}

QTEST_GUILESS_MAIN(TestAgent)
#include "tst_agent.moc"
