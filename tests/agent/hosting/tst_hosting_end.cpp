// What an account leaves when it is suspended or deleted, with the real
// agent: none of its processes runs on (set-uid ones and fork chains
// included), nothing its uid owns stays where every account may write or in
// the spools, and its uid and gid are never given to a later account. In a
// mount namespace of its own.
#include "agent/AgentTest.h"
#include "hosting/HostTest.h"
#include "support/Files.h"
#include "support/Mounts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QRegularExpression>
#include <QSet>

#include <grp.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

using namespace kovo::test;

namespace {

// A suspension or deletion ends the account's processes within this.
constexpr int kEndingMs = 120000;
// Ping's round trip meanwhile stays within this over its worst alone.
constexpr qint64 kPingMs = 500;
// Suspensions (each resumed) before the deletion in stopperEndedEachTime:
// each an end that an ender the account could stop would lose now and then.
constexpr int kStoppedSuspensions = 3;

// Runs a command under a process of root's that adopts and reaps every
// orphan below it at once, as a system's init does: the account's fork
// chains leave no zombies behind (this machine's init reaps them slowly).
class Reaper {
public:
    explicit Reaper(const QStringList& command)
    {
        QList<QByteArray> args;
        for (const QString& a : command)
            args << a.toLocal8Bit();
        std::vector<char*> argv;
        for (QByteArray& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid != 0)
            return;
        // Only async-signal-safe calls in the child of a threaded program.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (::fork() == 0) {
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        ::_exit(0);
    }
    ~Reaper()
    {
        if (m_pid <= 0)
            return;
        QElapsedTimer clock;
        clock.start();
        while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (clock.elapsed() > 5000) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                break;
            }
            QThread::msleep(10);
        }
    }
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

private:
    pid_t m_pid = -1;
};

// A set-uid root copy of sleep in a folder every user may reach: run by the
// account, its real uid is the account's and its effective uid root.
// A set-uid copy of sleep, owned by root, on a tmpfs of its own in this
// program's mount namespace: its bit takes effect there even where the
// writable places are nosuid.
class SetUidSleep {
public:
    SetUidSleep()
    {
        m_mounted = mountTmpfs(m_dir.path(), "mode=0755");
        m_ready = m_mounted && QFile::copy("/bin/sleep", path())
                  && ::chmod(QFile::encodeName(path()).constData(), 04755) == 0;
    }
    ~SetUidSleep()
    {
        if (m_mounted)
            unmount(m_dir.path());
    }
    SetUidSleep(const SetUidSleep&) = delete;
    SetUidSleep& operator=(const SetUidSleep&) = delete;
    bool ready() const { return m_ready; }
    QString path() const { return m_dir.filePath("sleep"); }

private:
    QTemporaryDir m_dir{"/tmp/kvt-setuid-XXXXXX"};
    bool m_mounted = false;
    bool m_ready = false;
};

// One folder of the host, made for the test when the tools that own it
// are not installed, and removed again then.
class SpoolFolder {
public:
    explicit SpoolFolder(const QString& path) : m_path(path), m_made(!QFileInfo::exists(path))
    {
        QDir().mkpath(path);
    }
    ~SpoolFolder()
    {
        if (m_made)
            QDir().rmdir(m_path);
    }
    SpoolFolder(const SpoolFolder&) = delete;
    SpoolFolder& operator=(const SpoolFolder&) = delete;
    QString filePath(const QString& name) const { return m_path + "/" + name; }

private:
    QString m_path;
    bool m_made;
};

// The uid's System V IPC objects: "kind key" each.
QStringList ipcOf(uid_t uid)
{
    QStringList found;
    for (const QString kind : {"shm", "msg", "sem"}) {
        const QList<QByteArray> lines = fileText("/proc/sysvipc/" + kind).split('\n');
        if (lines.isEmpty())
            continue;
        const QStringList head = QString::fromUtf8(lines.first()).simplified().split(' ');
        const qsizetype column = head.indexOf("uid");
        for (const QByteArray& line : lines.mid(1)) {
            const QStringList fields = QString::fromUtf8(line).simplified().split(' ');
            if (column >= 0 && fields.size() > column && fields.at(column) == QString::number(uid))
                found << kind + " " + fields.first();
        }
    }
    return found;
}


// Runs fn in a child that has taken the ids (as the account's own process
// would), its exit code 0 when fn gave true.
template <typename Fn>
bool asIds(const Ids& ids, Fn fn)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls in the child of a threaded program.
        const bool taken = ::setgroups(0, nullptr) == 0 && ::setresgid(ids.gid, ids.gid, ids.gid) == 0
                           && ::setresuid(ids.uid, ids.uid, ids.uid) == 0;
        ::_exit(taken && fn() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The message queues of the uid, seen through a mount of their own.
QStringList queuesOf(uid_t uid)
{
    QByteArray out;
    runProgram("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                           "mount -t mqueue none /mnt && find /mnt -mindepth 1 -uid " + QString::number(uid)},
               &out);
    return QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
}

// Whatever the host still holds of the uid or the role, one line each:
// files on every local file system, processes, keys, POSIX and System V
// IPC, and the role with what it owns in the cluster.
QStringList hostTraces(const Ids& ids, const QString& role)
{
    QStringList found;
    QByteArray mounts;
    runProgram("df", {"--local", "--output=target"}, &mounts);
    const QStringList points = QString::fromUtf8(mounts).split('\n', Qt::SkipEmptyParts).mid(1);
    QByteArray files;
    runProgram("find", points + QStringList{"-xdev", "-ignore_readdir_race", "-uid", QString::number(ids.uid)}, &files);
    found << QString::fromUtf8(files).split('\n', Qt::SkipEmptyParts);
    for (const QString& p : processesOf(ids.uid))
        found << "process " + p;
    for (const QString& line : fileLines("/proc/key-users"))
        if (line.trimmed().startsWith(QString::number(ids.uid) + ":"))
            found << "keys " + line.trimmed();
    for (const QString& q : queuesOf(ids.uid))
        found << "queue " + q;
    for (const QString& o : ipcOf(ids.uid))
        found << "ipc " + o;
    const QByteArray roles = superSql("SELECT rolname FROM pg_roles WHERE rolname = '" + role + "'");
    if (!roles.trimmed().isEmpty())
        found << "role " + QString::fromUtf8(roles.trimmed());
    const QByteArray databases = superSql("SELECT string_agg(datname, ' ') FROM pg_database WHERE datname = '" + role
                                          + "' OR datname LIKE '" + role + "\\_\\_%'");
    if (!databases.trimmed().isEmpty())
        found << "databases " + QString::fromUtf8(databases.trimmed());
    return found;
}

// Files the test put outside the account's reach, removed whatever happens.
struct RemovedAfter {
    QStringList paths;
    ~RemovedAfter()
    {
        for (const QString& p : paths)
            QFile::remove(p);
    }
};

// A note and a set-uid copy of id that the account leaves in each folder
// (outside its home, where it may create files): the copies, none when one
// could not be made.
QStringList leaveSetUid(const QString& user, const QStringList& folders, RemovedAfter* left)
{
    QStringList copies;
    for (const QString& folder : folders) {
        const QString copy = folder + "/kvt-" + user + "-id";
        const QString note = folder + "/kvt-" + user + "-note";
        left->paths << copy << note;
        if (!must("runuser", {"-u", user, "--", "sh", "-c",
                              "echo note >" + note + " && cp /usr/bin/id " + copy + " && chmod 4755 " + copy}))
            return QStringList();
        copies << copy;
    }
    return copies;
}

// The folders outside a home where any account may create files, whatever
// the test machine has of them.
QStringList sharedFolders()
{
    QStringList folders;
    for (const QString f : {"/var/lib/php/sessions", "/run/lock"})
        if (QFileInfo(f).isDir())
            folders << f;
    return folders;
}

// A process of the ids that swaps each folder of the folder with its file
// (renameat2 with RENAME_EXCHANGE), pair after pair, over and over, until
// it is killed, as another account may do to whatever walks its files.
class Swapper {
public:
    Swapper(const Ids& ids, const QString& folder, int pairs)
    {
        for (int i = 0; i < pairs; ++i)
            m_paths << QFile::encodeName(folder + "/d" + QString::number(i))
                    << QFile::encodeName(folder + "/f" + QString::number(i));
        std::vector<const char*> paths;
        for (const QByteArray& p : std::as_const(m_paths))
            paths.push_back(p.constData());
        m_pid = ::fork();
        if (m_pid != 0)
            return;
        // Only system calls in the child of a threaded program.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(ids.gid, ids.gid, ids.gid) != 0
            || ::setresuid(ids.uid, ids.uid, ids.uid) != 0)
            ::_exit(1);
        for (;;)
            for (size_t i = 0; i + 1 < paths.size(); i += 2)
                ::syscall(SYS_renameat2, AT_FDCWD, paths[i], AT_FDCWD, paths[i + 1], RENAME_EXCHANGE);
    }
    ~Swapper()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

private:
    QList<QByteArray> m_paths;
    pid_t m_pid = -1;
};

} // namespace

class TestHostingEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void nothingRunsOn_data();
    void nothingRunsOn();
    void stopperEndedEachTime();
    void nothingIsLeft();
    void mountInTheHome();
    void scanFindsNothing();
    void othersRenamesDecideNothing();
    void othersFileBelowLongChain();
    void suspensionWithEveryCoreBusy();
    void keyHeldByAnotherAccount();
    void noSubordinateIds();

private:
    // One attempt of nothingRunsOn; *missed tells, when not the last
    // attempt, that only the time margin failed.
    void endedOnce(const QString& request, bool last, bool* missed);
};

void TestHostingEnd::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
}

void TestHostingEnd::nothingRunsOn_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("suspension") << "hosting.suspend";
    QTest::newRow("deletion") << "hosting.delete";
}

// Two chains that fork and exit at once, deaf to SIGTERM; a process that
// ignores SIGTERM; a stopped one; and a set-uid one left running with the
// account's real uid.
void TestHostingEnd::nothingRunsOn()
{
    QFETCH(QString, request);
    untilWithinMargin([&](bool last, bool* missed) { endedOnce(request, last, missed); });
}

void TestHostingEnd::endedOnce(const QString& request, bool last, bool* missed)
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    const Ids ids = idsOf(a.user);
    QVERIFY(ids.uid >= 1000);
    SetUidSleep setUid;
    QVERIFY(setUid.ready());
    const QString chain = a.home() + "/chain.sh";
    QVERIFY(putFile(chain, "trap '' TERM\nsh \"$0\" &\n"));
    QVERIFY(must("chown", {a.user + ":" + a.user, chain}));
    const Reaper reaper({"runuser", "-u", a.user, "--", "sh", "-c",
                         "sh " + chain + "; sh " + chain + "; (trap '' TERM; exec sleep 600) & sleep 601 & "
                             + setUid.path() + " 602 & wait"});
    const EndsAll guard{ids.uid};
    // A scan may miss a chain's newest link (its pid below where the scan
    // stands, after the pids wrapped): a link seen in any scan counts.
    bool chainSeen = false;
    const auto started = [&] {
        const QStringList p = processesOf(ids.uid);
        chainSeen = chainSeen || p.filter(" sh ").size() >= 2;
        return p.filter(" sleep " + QString::number(ids.uid)).size() == 2
               && p.filter(QRegularExpression(" sleep 0 S$")).size() == 1 && chainSeen;
    };
    // Waits for a state: a loaded machine may take long to start them.
    QTRY_VERIFY2_WITH_TIMEOUT(started(), qPrintable(processesOf(ids.uid).join(", ")), 120000);
    // One stopped.
    QVERIFY(must("pkill", {"-STOP", "-u", QString::number(ids.uid), "-f", "^sleep 601$"}));
    QTRY_COMPARE_WITH_TIMEOUT(processesOf(ids.uid).filter(QRegularExpression(" sleep \\d+ T$")).size(), 1, 120000);

    // Ping keeps being answered while the processes are ended. Alone is
    // measured beside the account's processes (the chains keep forking) and
    // after they are gone.
    Probe ping(agent.socket(), requestLine("ping"));
    QList<qint64> aloneMs = worstAlone({&ping});
    QElapsedTimer clock;
    clock.start();
    const QJsonObject args = request == "hosting.delete"
                                 ? QJsonObject{{"username", a.user}, {"confirm", a.user}}
                                 : QJsonObject{{"username", a.user}};
    const std::unique_ptr<QLocalSocket> held = sendLines(agent.socket(), requestLine(request, args));
    QVERIFY(held);
    int rounds = 0;
    while (!held->canReadLine() && clock.elapsed() < kEndingMs) {
        ping.send();
        QVERIFY(ping.answered());
        ++rounds;
        held->waitForReadyRead(50);
    }
    const QJsonObject reply = nextReply(*held, kEndingMs);
    const qint64 endingMs = clock.elapsed();
    aloneMs = worstAlone({&ping}, aloneMs);
    qInfo("%s: %lld ms; ping at worst %lld ms in %d rounds (%lld alone)", qPrintable(request), endingMs,
          ping.worstMs, rounds, aloneMs.at(0));
    KOVO_VERIFY_OK(reply);
    QVERIFY(rounds >= 1);
    const QStringList left = processesOf(ids.uid);
    QVERIFY2(left.isEmpty(), qPrintable(QString("%1 left: %2").arg(left.size()).arg(left.mid(0, 8).join(", "))));
    // Nothing comes back: no chain link was between two kills.
    QThread::msleep(200);
    QCOMPARE(processesOf(ids.uid), QStringList());

    if (request == "hosting.delete") {
        ArchivedAccount next;
        KOVO_VERIFY_OK(createAccount(agent, next));
        const Ids given = idsOf(next.user);
        QVERIFY2(given.uid != ids.uid && given.gid != ids.gid && given.gid != ids.uid,
                 qPrintable(QString("%1:%2 after %3:%4").arg(given.uid).arg(given.gid).arg(ids.uid).arg(ids.gid)));
        QVERIFY(given.uid > ids.uid);
    }
    *missed = !last && ping.worstMs >= aloneMs.at(0) + kPingMs;
    if (*missed)
        return;
    QVERIFY2(ping.worstMs < aloneMs.at(0) + kPingMs, qPrintable(QString::number(ping.worstMs)));
}

// A process of the account that stops every other process of its user and
// moves to a new pid at once (kill(-1, SIGSTOP), fork, its parent exits),
// leaving the parents it stopped before they exited: each of a few
// suspensions ends all of it, and then the deletion ends it again, started
// anew while the account was suspended. None says ok with anything of the
// uid left, or refuses.
void TestHostingEnd::stopperEndedEachTime()
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    const Ids ids = idsOf(a.user);
    QVERIFY(ids.uid >= 1000);
    const EndsAll guard{ids.uid};
    // Where the account may run it.
    const QString stopper = agent.path("kvt-stop-helper");
    QVERIFY(QFile::copy(Program::built("kvt-stop-helper").program(), stopper));
    QStringList ends;
    for (int i = 0; i < kStoppedSuspensions; ++i)
        ends << "hosting.suspend";
    ends << "hosting.delete";
    for (const QString& request : std::as_const(ends)) {
        // The account suspended before is resumed first, but before the
        // deletion.
        if (request == "hosting.suspend" && shadowField(a.user, 1).startsWith('!'))
            KOVO_VERIFY_OK(agent.request("hosting.resume", {{"username", a.user}}));
        // Started as the account's own processes would be, also while it is
        // suspended; the first process of each exits at once.
        Program chain(stopper);
        chain.runAs(ids.uid, ids.gid);
        chain.start({"fork"}, Ready::when([] { return true; }));
        // Running, and stopping the others (its own parents that had not
        // exited yet).
        const auto stopping = [&] {
            const QStringList p = processesOf(ids.uid);
            return !p.filter(" kvt-stop-help").isEmpty() && !p.filter(QRegularExpression(" T$")).isEmpty();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(stopping(), qPrintable(processesOf(ids.uid).join(", ")), 60000);
        QElapsedTimer clock;
        clock.start();
        const QJsonObject args = request == "hosting.delete"
                                     ? QJsonObject{{"username", a.user}, {"confirm", a.user}}
                                     : QJsonObject{{"username", a.user}};
        const QJsonObject reply = agent.request(request, args);
        const QStringList left = processesOf(ids.uid);
        qInfo("%s: %lld ms, %lld left", qPrintable(request), clock.elapsed(), qlonglong(left.size()));
        KOVO_VERIFY_OK(reply);
        QVERIFY2(left.isEmpty(),
                 qPrintable(QString("%1 left: %2").arg(left.size()).arg(left.mid(0, 8).join(", "))));
        QThread::msleep(200);
        QCOMPARE(processesOf(ids.uid), QStringList());
    }
}

// Files in /tmp, /var/tmp and /dev/shm (a 0600 file, a folder tree, a FIFO,
// a shared-memory file), a System V segment, its crontab, an at job and its
// mail: none outlives the deletion. A link it left in /tmp goes; the root
// file it names stays.
void TestHostingEnd::nothingIsLeft()
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    const Ids ids = idsOf(a.user);
    QVERIFY(ids.uid >= 1000);
    const EndsAll guard{ids.uid};

    QTemporaryDir decoys("/tmp/kvt-decoy-XXXXXX");
    const QString decoy = decoys.filePath("root-file");
    QVERIFY(putFile(decoy, "root's\n"));
    QFile::setPermissions(decoys.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                             | QFileDevice::ExeOther);

    const QString tag = "/kvt-" + a.user;
    const QStringList made{"/tmp" + tag + "-secret", "/tmp" + tag + "-fifo", "/tmp" + tag + "-link",
                           "/var/tmp" + tag, "/dev/shm" + tag + "-shm"};
    QVERIFY(must("runuser", {"-u", a.user, "--", "sh", "-c",
                             "umask 077; echo secret >/tmp" + tag + "-secret && mkfifo /tmp" + tag + "-fifo"
                                 + " && ln -s " + decoy + " /tmp" + tag + "-link && mkdir -p /var/tmp" + tag
                                 + "/a/b && echo x >/var/tmp" + tag + "/a/b/f && echo x >/dev/shm" + tag
                                 + "-shm && ipcmk -M 4096 >/dev/null"}));
    for (const QString& path : made)
        QVERIFY2(QFileInfo(path).exists() || QFileInfo(path).isSymLink(), qPrintable(path));
    QCOMPARE(ipcOf(ids.uid).size(), 1);

    // The spools: the tools' own where they are installed, else the files
    // as cron, at and the mail system keep them.
    SpoolFolder crontabs("/var/spool/cron/crontabs");
    SpoolFolder atJobs("/var/spool/cron/atjobs");
    const QString crontab = crontabs.filePath(a.user);
    if (QFileInfo::exists("/usr/bin/crontab"))
        QVERIFY(must("runuser", {"-u", a.user, "--", "crontab", "-"}, "* * * * * true\n"));
    else
        QVERIFY(putFile(crontab, "* * * * * true\n") && must("chown", {a.user, crontab}));
    const QString atJob = atJobs.filePath("a00001kvt" + a.user);
    QVERIFY(putFile(atJob, "#!/bin/sh\ntrue\n") && must("chown", {a.user, atJob}));
    const QString mail = "/var/mail/" + a.user;
    QVERIFY(putFile(mail, "From nobody\n\nhello\n") && must("chown", {a.user + ":mail", mail}));
    QVERIFY(QFileInfo::exists(crontab));

    KOVO_VERIFY_OK(agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}}));

    QStringList left;
    for (const QString& path : made + QStringList{crontab, atJob, mail})
        if (QFileInfo(path).exists() || QFileInfo(path).isSymLink())
            left << path;
    QCOMPARE(left, QStringList());
    QCOMPARE(ipcOf(ids.uid), QStringList());
    QByteArray owned;
    runProgram("find", {"/tmp", "/var/tmp", "/dev/shm", "/var/spool/cron", "/var/mail", "-xdev", "-uid",
                        QString::number(ids.uid)},
               &owned);
    QCOMPARE(owned, QByteArray());
    QCOMPARE(fileText(decoy), QByteArray("root's\n"));
    QCOMPARE(ownerMode(decoy), QString("root:root 644"));
}

// A bind mount the account has in its home (as a FUSE mount would be) is
// detached first: the deletion succeeds, its archive holds nothing of the
// mounted folder, and nothing in that folder is removed.
void TestHostingEnd::mountInTheHome()
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    QTemporaryDir elsewhere("/tmp/kvt-mounted-XXXXXX");
    QVERIFY(putFile(elsewhere.filePath("other.txt"), "not the account's\n"));
    const QString point = a.home() + "/public_html/mnt";
    QVERIFY(QDir().mkpath(point));
    QVERIFY(must("mount", {"--bind", elsewhere.path(), point}));
    struct Unmount {
        QString point;
        ~Unmount() { runProgram("umount", {"-l", point}); }
    } unmount{point};

    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    KOVO_VERIFY_OK(reply);
    QByteArray listing;
    QCOMPARE(runProgram("tar", {"-tzf", reply.value("archive").toString()}, &listing), 0);
    QVERIFY(listing.contains(a.user.toUtf8() + "/public_html/index.html"));
    QVERIFY2(!listing.contains("other.txt"), listing.constData());
    QCOMPARE(fileText(elsewhere.filePath("other.txt")), QByteArray("not the account's\n"));
    QVERIFY(!QFileInfo::exists(a.home()));
}


// After a deletion a scan of the host finds nothing of the uid or the role:
// not the note and set-uid program it left where every account may write
// besides /tmp, not a key in its keyring, nor a POSIX message queue.
void TestHostingEnd::scanFindsNothing()
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    const Ids ids = idsOf(a.user);
    QVERIFY(ids.uid >= 1000);
    const EndsAll guard{ids.uid};
    RemovedAfter left;
    QVERIFY(!sharedFolders().isEmpty());
    QCOMPARE(leaveSetUid(a.user, sharedFolders(), &left).size(), sharedFolders().size());
    const QByteArray queue = "/kvt-" + a.user.toLatin1();
    QVERIFY(asIds(ids, [&] {
        return ::syscall(SYS_add_key, "user", "kvt", "v", 1, KEY_SPEC_USER_KEYRING) > 0
               && ::mq_open(queue.constData(), O_CREAT | O_RDWR, 0600, nullptr) >= 0;
    }));
    const QStringList before = hostTraces(ids, a.user);
    QVERIFY2(before.filter("keys ").size() == 1 && before.filter("queue ").size() == 1,
             qPrintable(before.join(", ")));

    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.value("gone"), QJsonValue(true));
    const QStringList after = hostTraces(ids, a.user);
    QVERIFY2(after.isEmpty(), qPrintable(QString("%1 left: %2").arg(after.size()).arg(after.join(", "))));
}

// Another account swapping 600 of its folders and files over and over in
// /tmp decides nothing: three suspensions and the deletion of a quiet
// account go through, and the deletion still removes its file there.
void TestHostingEnd::othersRenamesDecideNothing()
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount quiet;
    KOVO_VERIFY_OK(createAccount(agent, quiet));
    TestAccount other;
    KOVO_VERIFY_OK(createAccount(agent, other));
    const Ids otherIds = idsOf(other.user);
    QVERIFY(otherIds.uid >= 1000);
    const EndsAll guard{otherIds.uid};
    const QString note = "/tmp/kvt-" + quiet.user + "-note";
    RemovedAfter left{{note}};
    QVERIFY(must("runuser", {"-u", quiet.user, "--", "sh", "-c", "echo note >" + note}));

    QTemporaryDir swapped("/tmp/kvt-swap-XXXXXX");
    QVERIFY(must("chown", {other.user + ":" + other.user, swapped.path()}));
    constexpr int kPairs = 600;
    QVERIFY(must("runuser", {"-u", other.user, "--", "sh", "-c",
                             QString("cd %1 && for i in $(seq 0 %2); do mkdir d$i && touch d$i/x f$i || exit 1; done")
                                 .arg(swapped.path())
                                 .arg(kPairs - 1)}));
    // Several at once, so that names change between any two looks.
    std::vector<std::unique_ptr<Swapper>> swappers;
    for (int i = 0; i < 4; ++i)
        swappers.push_back(std::make_unique<Swapper>(otherIds, swapped.path(), kPairs));
    // The premise: the names keep changing kind.
    QSet<bool> kinds;
    QTRY_VERIFY_WITH_TIMEOUT((kinds << QFileInfo(swapped.filePath("d7")).isDir(), kinds.size() == 2), 10000);

    const QJsonObject args{{"username", quiet.user}};
    for (int round = 0; round < 3; ++round) {
        KOVO_VERIFY_OK(agent.request("hosting.suspend", args));
        KOVO_VERIFY_OK(agent.request("hosting.resume", args));
    }
    const QJsonObject deleted = agent.request("hosting.delete", {{"username", quiet.user}, {"confirm", quiet.user}});
    KOVO_VERIFY_OK(deleted);
    QCOMPARE(deleted.value("gone"), QJsonValue(true));
    QVERIFY(!QFileInfo::exists(note));
}

// Another account's file at the bottom of a chain of the account's folders
// in /tmp, longer than PATH_MAX: the deletion finishes, the file stays, and
// the folders over it are root's.
void TestHostingEnd::othersFileBelowLongChain()
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    TestAccount other;
    KOVO_VERIFY_OK(createAccount(agent, other));
    const QString top = "/tmp/kvt-chain-" + a.user;
    struct Chain {
        QString top;
        ~Chain() { runProgram("rm", {"-rf", top}); }
    } chain{top};
    QVERIFY(must("runuser", {"-u", a.user, "--", "sh", "-c",
                             "mkdir -m 777 " + top + " && cd " + top + " && " + longChain("777")}));
    QVERIFY(must("runuser", {"-u", other.user, "--", "sh", "-c",
                             "cd " + top + " && " + longChain() + " && echo others >kvt-file"}));

    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.value("gone"), QJsonValue(true));
    QByteArray out;
    QCOMPARE(runProgram("sh", {"-c", "cd " + top + " && " + longChain()
                                         + " && cat kvt-file && stat -c '%U %a' . && ls -A | wc -l"},
                        &out),
             0);
    QCOMPARE(out, QByteArray("others\nroot 777\n1\n"));
    QCOMPARE(ownerMode(top), QString("root:root 777"));
}

// With every core busy (twice over, as another user), a suspension goes
// through: it searches nothing, so neither load nor files can outlast it.
void TestHostingEnd::suspensionWithEveryCoreBusy()
{
    // find, noted with its arguments.
    QTemporaryDir bin;
    const QString searched = bin.filePath("searched");
    QVERIFY(putScript(bin.filePath("find"), "echo \"$*\" >>" + searched.toUtf8() + "\nexec /usr/bin/find \"$@\"\n"));
    HostAgent agent(StandIns().folder(bin.path()));
    QVERIFY(agent.running());
    TestAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    std::vector<std::unique_ptr<Program>> busy;
    for (int i = 0; i < 2 * QThread::idealThreadCount(); ++i) {
        busy.push_back(std::make_unique<Program>("setpriv"));
        QVERIFY(busy.back()->start({"--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", "while :; do :; done"},
                                   Ready::when([] { return true; })));
    }
    QElapsedTimer clock;
    clock.start();
    const QJsonObject reply = agent.request("hosting.suspend", {{"username", a.user}});
    qInfo("suspended in %lld ms beside %zu busy loops", clock.elapsed(), busy.size());
    busy.clear();
    KOVO_VERIFY_OK(reply);
    // Apache's own scripts look in their folders; nothing searches the host
    // from its root.
    QCOMPARE(fileLines(searched).filter(QRegularExpression("(^| )/( |$)")), QStringList());
}

// A key of the account that another account linked into its own keyring
// outlives the deletion, of no use to anyone (the uid is never given
// again): the agent's log names that holder, not a session root started.
void TestHostingEnd::keyHeldByAnotherAccount()
{
    HostAgent agent(StandIns(), true);
    QVERIFY(agent.running());
    ArchivedAccount a;
    ArchivedAccount b;
    KOVO_VERIFY_OK(createAccount(agent, a));
    KOVO_VERIFY_OK(createAccount(agent, b));
    const Ids ids = idsOf(a.user);
    const Ids other = idsOf(b.user);
    QVERIFY(ids.uid >= 1000 && other.uid >= 1000);
    const EndsAll guard{ids.uid};
    // The account's key, which every user may link, and its serial.
    int serialPipe[2];
    QCOMPARE(::pipe(serialPipe), 0);
    const bool added = asIds(ids, [&] {
        const long key = ::syscall(SYS_add_key, "user", "kvt-held", "v", 1, KEY_SPEC_USER_KEYRING);
        return key > 0 && ::syscall(SYS_keyctl, KEYCTL_SETPERM, key, 0x3f3f3f3f) == 0
               && ::write(serialPipe[1], &key, sizeof key) == ssize_t(sizeof key);
    });
    long key = 0;
    const bool read = added && ::read(serialPipe[0], &key, sizeof key) == ssize_t(sizeof key);
    ::close(serialPipe[0]);
    ::close(serialPipe[1]);
    QVERIFY(read);
    QVERIFY(asIds(other, [&] { return ::syscall(SYS_keyctl, KEYCTL_LINK, key, KEY_SPEC_USER_KEYRING) == 0; }));

    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.value("gone"), QJsonValue(true));
    const QStringList said = agent.logLines().filter(QString("keys of uid %1 ").arg(ids.uid));
    QCOMPARE(said, QStringList{QString("agent: keys of uid %1 are still held: 1 linked into other users' keyrings")
                                   .arg(ids.uid)});
}

// New accounts get no subordinate ids, and the agent takes away at its
// start those an account was given before.
void TestHostingEnd::noSubordinateIds()
{
    const auto rangesOf = [](const QString& user) {
        QStringList found;
        for (const QString file : {"/etc/subuid", "/etc/subgid"})
            found << fileLines(file).filter(QRegularExpression("^" + user + ":"));
        return found;
    };
    ArchivedAccount a;
    {
        HostAgent agent;
        QVERIFY(agent.running());
        KOVO_VERIFY_OK(createAccount(agent, a));
    }
    QCOMPARE(rangesOf(a.user), QStringList());
    QVERIFY(must("usermod", {"--add-subuids", "3000000-3065535", "--add-subgids", "3000000-3065535", a.user}));
    QCOMPARE(rangesOf(a.user).size(), 2);
    HostAgent agent;
    QVERIFY(agent.running());
    QCOMPARE(rangesOf(a.user), QStringList());
}

int main(int argc, char** argv)
{
    // The set-uid program's tmpfs and the mounts in a home stay here.
    enterPrivateMounts("tst_hosting_end");
    QCoreApplication app(argc, argv);
    TestHostingEnd test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_hosting_end.moc"
