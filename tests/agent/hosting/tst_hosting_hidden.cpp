// What an end of an account reaches that no listing of its processes by
// uid sees, or that no kill ends, with the real agent: a process whose
// first thread exited, one waiting in the account's own FUSE file system,
// another account's process with its group; and what one account's fork
// storm leaves to the others.
#include "agent/AgentTest.h"
#include "hosting/HostTest.h"
#include "support/Files.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTest>
#include <QThread>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kovo::test;

namespace {

// Aborts every FUSE connection of the uid on destruction (through a fuse
// control file system mounted in a namespace of its own): a process left
// waiting in one would otherwise wait for ever.
struct AbortsFuse {
    uid_t uid;
    ~AbortsFuse()
    {
        runProgram("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                               "mount -t fusectl none /sys/fs/fuse/connections && for c in "
                               "/sys/fs/fuse/connections/*; do [ \"$(stat -c %u \"$c\")\" = "
                                   + QString::number(uid) + " ] && echo 1 >\"$c/abort\"; done; true"});
    }
};

} // namespace

class TestHostingHidden : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void leaderExited_data();
    void leaderExited();
    void fuseWaitEnded();
    void othersWithItsGroupEnded();
    void forkStormLeavesOthers();
};

void TestHostingHidden::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
}

void TestHostingHidden::leaderExited_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("suspension") << "hosting.suspend";
    QTest::newRow("deletion") << "hosting.delete";
}

// A process whose first thread exited (it shows as a zombie) while another
// goes on stopping every process of the user each millisecond and writing
// a file: ended by the suspension and by the deletion alike, and nothing
// of the end waits on it.
void TestHostingHidden::leaderExited()
{
    QFETCH(QString, request);
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    const Ids ids = idsOf(a.user);
    QVERIFY(ids.uid >= 1000);
    const EndsAll guard{ids.uid};
    const QString stopper = agent.path("kvt-stop-helper");
    QVERIFY(QFile::copy(Program::built("kvt-stop-helper").program(), stopper));
    const QString log = a.home() + "/thread.log";
    Program thread(stopper);
    thread.runAs(ids.uid, ids.gid);
    thread.start({"leaderless", log}, Ready::when([] { return true; }));
    const auto running = [&] {
        const QStringList p = processesOf(ids.uid);
        return !p.filter(" kvt-stop-help").isEmpty() && QFileInfo(log).size() > 0;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(running(), qPrintable(processesOf(ids.uid).join(", ")), 60000);
    QElapsedTimer clock;
    clock.start();
    const QJsonObject args = request == "hosting.delete"
                                 ? QJsonObject{{"username", a.user}, {"confirm", a.user}}
                                 : QJsonObject{{"username", a.user}};
    const QJsonObject reply = agent.request(request, args);
    const QStringList left = processesOf(ids.uid);
    qInfo("%s: %lld ms, %lld left", qPrintable(request), clock.elapsed(), qlonglong(left.size()));
    KOVO_VERIFY_OK(reply);
    QVERIFY2(left.isEmpty(), qPrintable(QString("%1 left: %2").arg(left.size()).arg(left.join(", "))));
    const qint64 size = QFileInfo(log).size();
    QThread::msleep(200);
    QCOMPARE(QFileInfo(log).size(), size);
    if (request == "hosting.delete") {
        QVERIFY(reply.value("gone").toBool());
        QVERIFY(!QFileInfo::exists(log));
    }
}

// A process of the account in a request of the account's own FUSE file
// system (mounted in a user namespace of its own, as Debian lets any user),
// that the daemon has read and never answers, while the process holds its
// own copy of /dev/fuse: no kill ends it, and the suspension still does.
void TestHostingHidden::fuseWaitEnded()
{
    if (!QFileInfo::exists("/dev/fuse") || !QFileInfo::exists("/sys/fs/fuse"))
        QSKIP("FUSE is not in this machine's kernel (no /dev/fuse or /sys/fs/fuse)");
    if (runProgram("runuser", {"-u", "nobody", "--", "unshare", "--user", "--map-root-user", "--mount", "true"}) != 0)
        QSKIP("users may not make user namespaces on this machine, so no account can mount FUSE");
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    const Ids ids = idsOf(a.user);
    QVERIFY(ids.uid >= 1000);
    const EndsAll guard{ids.uid};
    const AbortsFuse aborts{ids.uid};
    const QString stall = agent.path("kvt-fuse-stall");
    QVERIFY(QFile::copy(Program::built("kvt-fuse-stall").program(), stall));
    const QString mount = a.home() + "/mnt";
    QVERIFY(must("runuser", {"-u", a.user, "--", "mkdir", mount}));
    // /dev/fuse as Debian has it (mode 0666), in the test's mount namespace
    // alone, where a host keeps it for root.
    Program account("unshare");
    account.start({"--mount", "--propagation", "private", "sh", "-c",
                   "mount -t tmpfs -o mode=0755 kvt-dev /mnt && mknod -m 0666 /mnt/fuse c 10 229 && "
                   "mount --bind /mnt/fuse /dev/fuse && exec setpriv --reuid=" + QString::number(ids.uid)
                       + " --regid=" + QString::number(ids.gid)
                       + " --clear-groups unshare --user --map-root-user --mount \"$0\" \"$1\" wait",
                   stall, mount},
                  Ready::when([] { return true; }));
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(mount + ".asked"), qPrintable(processesOf(ids.uid).join(", ")),
                              60000);
    QCOMPARE(processesOf(ids.uid).filter(" kvt-fuse-stall").size(), 2);
    QElapsedTimer clock;
    clock.start();
    const QJsonObject reply = agent.request("hosting.suspend", {{"username", a.user}});
    const QStringList left = processesOf(ids.uid);
    qInfo("suspension: %lld ms, %lld left", clock.elapsed(), qlonglong(left.size()));
    KOVO_VERIFY_OK(reply);
    QVERIFY2(left.isEmpty(), qPrintable(QString("%1 left: %2").arg(left.size()).arg(left.join(", "))));
}

// One account forks as fast as it can, started as its logins, cron jobs and
// the agent's helpers are (a PAM session, whose pam_limits applies the
// agent's lines for the accounts, here to this account alone): it stops at
// its bound, and the agent still suspends another account and then it.
void TestHostingHidden::forkStormLeavesOthers()
{
    constexpr int kProcesses = 200;
    HostAgent agent(StandIns(), false, "account_processes=" + QByteArray::number(kProcesses) + "\n");
    QVERIFY(agent.running());
    ArchivedAccount a;
    ArchivedAccount b;
    KOVO_VERIFY_OK(createAccount(agent, a));
    KOVO_VERIFY_OK(createAccount(agent, b));
    const Ids ids = idsOf(a.user);
    QVERIFY(ids.uid >= 1000);
    const EndsAll guard{ids.uid};
    QByteArray limits;
    QCOMPARE(runProgram(Program::built("kovo-agent").program(), {"-c", agent.ini(), "--account-limits"}, &limits), 0);
    // The accounts' range of uids, for this account alone.
    const QStringList fields = QString::fromUtf8(limits).trimmed().split('\t');
    QVERIFY2(fields.size() == 4 && fields.first().contains(':'), limits.constData());
    struct Removed {
        QString path;
        ~Removed() { QFile::remove(path); }
    } removed{"/etc/security/limits.d/kvt-" + a.user + ".conf"};
    QVERIFY(putFile(removed.path, (QStringList{a.user} + fields.mid(1)).join('\t').toUtf8() + "\n"));
    const QString stopper = agent.path("kvt-stop-helper");
    QVERIFY(QFile::copy(Program::built("kvt-stop-helper").program(), stopper));
    Program storm("runuser");
    storm.start({"-u", a.user, "--", stopper, "storm"}, Ready::when([] { return true; }));
    // At its bound, and going on trying.
    QTRY_VERIFY2_WITH_TIMEOUT(processesOf(ids.uid).size() >= kProcesses, qPrintable(QString::number(processesOf(ids.uid).size())),
                              120000);
    QCOMPARE(processesOf(ids.uid).size(), kProcesses);
    for (const QString& user : {b.user, a.user}) {
        QElapsedTimer clock;
        clock.start();
        const QJsonObject reply = agent.request("hosting.suspend", {{"username", user}});
        qInfo("suspension of %s: %lld ms", qPrintable(user), clock.elapsed());
        KOVO_VERIFY_OK(reply);
    }
    QCOMPARE(processesOf(ids.uid), QStringList());
}

// Another account's process with the account's group as its effective and
// saved group (as a set-gid program of the account gives it) is ended with
// the account; that other account's own process goes on.
void TestHostingHidden::othersWithItsGroupEnded()
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    ArchivedAccount b;
    KOVO_VERIFY_OK(createAccount(agent, a));
    KOVO_VERIFY_OK(createAccount(agent, b));
    const Ids ids = idsOf(a.user);
    const Ids other = idsOf(b.user);
    QVERIFY(ids.uid >= 1000 && other.uid >= 1000);
    const EndsAll guard{other.uid};
    const auto sleeper = [&](gid_t effective) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Only system calls in the child of a threaded program.
            if (::setgroups(0, nullptr) == 0 && ::setresgid(other.gid, effective, effective) == 0
                && ::setresuid(other.uid, other.uid, other.uid) == 0)
                ::execl("/bin/sleep", "sleep", "600", nullptr);
            ::_exit(127);
        }
        return child;
    };
    const pid_t withGroup = sleeper(ids.gid);
    const pid_t own = sleeper(other.gid);
    QVERIFY(withGroup > 0 && own > 0);
    QTRY_COMPARE_WITH_TIMEOUT(processesOf(other.uid).filter(" sleep ").size(), 2, 60000);
    for (const QString request : {"hosting.suspend", "hosting.delete"}) {
        if (request == "hosting.delete")
            KOVO_VERIFY_OK(agent.request("hosting.resume", {{"username", a.user}}));
        const QJsonObject args = request == "hosting.delete"
                                     ? QJsonObject{{"username", a.user}, {"confirm", a.user}}
                                     : QJsonObject{{"username", a.user}};
        KOVO_VERIFY_OK(agent.request(request, args));
        if (request == "hosting.suspend") {
            int status = 0;
            QCOMPARE(::waitpid(withGroup, &status, WNOHANG), withGroup);
            QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            // Started again while the account is suspended, for the deletion.
            const pid_t again = sleeper(ids.gid);
            QVERIFY(again > 0);
            QTRY_COMPARE_WITH_TIMEOUT(processesOf(other.uid).filter(" sleep ").size(), 2, 60000);
            continue;
        }
        // The deletion ended it too: only the other account's own is left.
        QCOMPARE(processesOf(other.uid).filter(" sleep ").size(), 1);
    }
    QCOMPARE(::waitpid(own, nullptr, WNOHANG), 0);
    ::kill(own, SIGKILL);
    ::waitpid(own, nullptr, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

QTEST_GUILESS_MAIN(TestHostingHidden)
#include "tst_hosting_hidden.moc"
