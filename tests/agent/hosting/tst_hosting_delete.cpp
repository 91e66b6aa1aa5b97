// Account deletion with the real agent, Apache, PHP-FPM and PostgreSQL: the
// archive of the home and the database, then everything of the account gone.
#include "agent/AgentTest.h"
#include "hosting/HostTest.h"
#include "support/Files.h"
#include "support/Mounts.h"
#include "support/TestDb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kovo::test;

namespace {

const QString kArchive = kArchiveDir;

// A runuser whose pg_dump cannot reach the server; every other call is
// the real one.
const QByteArray kFailingDump =
    "case \"$*\" in *pg_dump*) echo 'pg_dump: error: connection to server failed: kvt' >&2; exit 1;; esac\n"
    "exec /usr/sbin/runuser \"$@\"\n";

// A runuser whose pg_dump cannot reach the server and whose psql cannot
// keep a database aside either; every other call is the real one.
const QByteArray kFailingKeep =
    "case \"$*\" in *pg_dump*) echo 'pg_dump: error: connection to server failed: kvt' >&2; exit 1;; esac\n"
    "case \"$*\" in *psql*) script=$(cat)\n"
    "  case \"$script\" in *__kept_*) echo 'psql: error: kvt keeps nothing' >&2; exit 2;; esac\n"
    "  printf '%s\\n' \"$script\" | exec /usr/sbin/runuser \"$@\";; esac\n"
    "exec /usr/sbin/runuser \"$@\"\n";

// Root's folder of what deletions kept aside.
const QString kKeptHomes = "/home/.kovo-kept";

// What a deletion of the account kept aside (its home, database and role
// under "<user>__kept_..."), removed when the test ends.
struct KeptAside {
    QString user;
    ~KeptAside()
    {
        const QString like = user + "\\_\\_kept\\_%";
        for (const QByteArray& db :
             superSql(QString("SELECT datname FROM pg_database WHERE datname LIKE '%1'").arg(like)).split('\n'))
            if (!db.isEmpty())
                superSql(QString("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(QString::fromUtf8(db)));
        for (const QByteArray& role :
             superSql(QString("SELECT rolname FROM pg_roles WHERE rolname LIKE '%1'").arg(like)).split('\n'))
            if (!role.isEmpty())
                superSql(QString("DROP ROLE IF EXISTS \"%1\"").arg(QString::fromUtf8(role)));
        for (const QString& home : QDir(kKeptHomes).entryList({user + "__kept_*"}, QDir::Dirs | QDir::Hidden))
            QDir(kKeptHomes + "/" + home).removeRecursively();
    }
};

// Archives left by killed test programs (names with a dead pid).
void sweepArchives()
{
    static const QRegularExpression name("^(kvt(\\d+)n\\d+)-");
    for (const QString& f : QDir(kArchive).entryList(QDir::Files)) {
        const QRegularExpressionMatch m = name.match(f);
        const pid_t pid = pid_t(m.captured(2).toLongLong());
        if (m.hasMatch() && ::kill(pid, 0) != 0 && errno == ESRCH)
            ArchivedAccount::removeArchives(m.captured(1));
    }
}

// The quota tools' stand-ins as the agent will find them.
class QuotaTools {
public:
    explicit QuotaTools(bool on)
    {
        putFile(m_dir.filePath("findmnt"), "/home ext4\n");
        if (on)
            putFile(m_dir.filePath("on"), "");
    }
    QuotaTools(const QuotaTools&) = delete;
    QuotaTools& operator=(const QuotaTools&) = delete;

    StandIns standIns() const
    {
        return StandIns().use("quota").quotaState(m_dir.path()).log(m_dir.filePath("log"));
    }
    QStringList calls(const QString& program) const
    {
        return fileLines(m_dir.filePath("log")).filter(QRegularExpression("^" + program + " "));
    }

private:
    QTemporaryDir m_dir;
};

// One member of a tar.gz archive.
QByteArray member(const QString& archive, const QString& name)
{
    QByteArray out;
    runProgram("tar", {"-xzOf", archive, name}, &out);
    return out;
}

// psql as the cluster's superuser on one database.
QByteArray sqlOn(const QString& database, const QString& sql)
{
    const Cluster c = cluster();
    QByteArray out;
    runProgram(psqlProgram(), {"-h", c.host, "-p", QString::number(c.port), "-U", c.user, "-d", database,
                        "-qtAX", "-c", sql},
               &out);
    return out.trimmed();
}

// A database made for one test and dropped again.
struct ScratchDatabase {
    explicit ScratchDatabase(const QString& n) : name(n)
    {
        superSql(QString("DROP DATABASE IF EXISTS \"%1\"").arg(name));
        superSql(QString("CREATE DATABASE \"%1\"").arg(name));
    }
    ~ScratchDatabase() { superSql(QString("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(name)); }
    QString name;
};

// A process's peak resident memory (VmHWM) in bytes, from /proc; -1 when unknown.
qint64 peakMemory(qint64 pid)
{
    for (const QString& line : fileLines(QString("/proc/%1/status").arg(pid)))
        if (line.startsWith("VmHWM:"))
            return line.simplified().section(' ', 1, 1).toLongLong() * 1024;
    return -1;
}

// A tar that, archiving a home, first warns as the real one does of each of
// 80,000 sockets with long names below deep folders (a line of about 3.9 KB
// that names its whole path), some 300 MB in all; then the real one.
const QByteArray kWarningTar =
    "case \"$*\" in *-czf*) yes \"tar: $(printf '%3900s' | tr ' ' a): socket ignored\" | head -c 314572800 >&2;; "
    "esac\nexec /usr/bin/tar \"$@\"\n";

// The least bound of a home's removal in homeTooLargeFinishedLater.
constexpr int kHomeBoundMs = 15000;

// The pid of the agent's find removing the home; 0 when none runs.
pid_t homeRemoval(const QString& home)
{
    const QByteArray args = '\0' + QFile::encodeName(home) + '\0' + "-xdev" + '\0' + "-ignore_readdir_race" + '\0'
                            + "-delete" + '\0';
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (fileText("/proc/" + pid + "/comm") == "find\n" && fileText("/proc/" + pid + "/cmdline").contains(args))
            return pid_t(pid.toInt());
    return 0;
}

// standins/paced where postgres may run it, wherever the source tree lies.
class PacedStandIn {
public:
    PacedStandIn()
    {
        const QString from = StandIns::dir("paced");
        m_ready = QFile::setPermissions(m_dir.path(), QFileInfo(from).permissions())
                  && QDir(m_dir.path()).mkdir("paced")
                  && QFile::copy(from + "/pg_dump", folder() + "/pg_dump")
                  && QFile::copy(from + "/../standin.sh", m_dir.filePath("standin.sh"));
    }
    bool ready() const { return m_ready; }
    QString folder() const { return m_dir.filePath("paced"); }

private:
    QTemporaryDir m_dir;
    bool m_ready = false;
};

} // namespace

class TestHostingDelete : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void refusals();
    void deletesEverything_data();
    void deletesEverything();
    void refusedBeforeRemoval_data();
    void refusedBeforeRemoval();
    void nothingToSave_data();
    void nothingToSave();
    void givingBackFails_data();
    void givingBackFails();
    void finalStepsRunWhateverFails();
    void homeTooLargeFinishedLater();
    void siteWritingMeanwhile();
    void attackersCannotHoldIt_data();
    void attackersCannotHoldIt();
    void poolsOfEveryVersionGo();
    void sparseFileIsQuick();
    void manyWarningsCostLittle();
    void othersAnsweredMeanwhile();
    void halfWayFinishedLater();
    void databasesOfAStoppedRestore_data();
    void databasesOfAStoppedRestore();
    void dumpPastItsLimit_data();
    void dumpPastItsLimit();
    void leasePassedOnIsWaitedOut_data();
    void leasePassedOnIsWaitedOut();
    void unarchivableIsKeptAside_data();
    void unarchivableIsKeptAside();
    void othersSwappingFilesAreNotItsFailure();

private:
    bool m_archiveExisted = false;
};

void TestHostingDelete::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    sweepArchives();
    OlderPhp::sweep();
    m_archiveExisted = QFileInfo::exists(kArchive);
}

void TestHostingDelete::cleanupTestCase()
{
    if (!m_archiveExisted)
        QDir().rmdir(kArchive);
}

void TestHostingDelete::refusals()
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    const QStringList before = hostState(a.user);
    const QString archiveFolder = ownerMode(kArchive);

    const QString confirm = "type the account name to confirm";
    const struct {
        const char* what;
        QJsonObject args;
        QString error;
    } cases[] = {
        {"not an account, before the confirmation", {{"username", "root"}, {"confirm", "root"}},
         "no Kovodesk account named 'root'"},
        {"unknown name, confirmation missing", {{"username", a.user + "x"}},
         QString("no Kovodesk account named '%1x'").arg(a.user)},
        {"confirmation missing", {{"username", a.user}}, confirm},
        {"confirmation in upper case", {{"username", a.user}, {"confirm", a.user.toUpper()}}, confirm},
        {"confirmation with a blank", {{"username", a.user}, {"confirm", a.user + " "}}, confirm},
        {"confirmation not a string", {{"username", a.user}, {"confirm", 1}}, confirm},
    };
    for (const auto& c : cases) {
        const QJsonObject reply = agent.request("hosting.delete", c.args);
        QVERIFY2(reply == (QJsonObject{{"ok", false}, {"error", c.error}}), c.what);
    }
    QCOMPARE(hostState(a.user), before);
    QCOMPARE(ownerMode(kArchive), archiveFolder);
    QCOMPARE(a.archives(), QStringList());
}

void TestHostingDelete::deletesEverything_data()
{
    QTest::addColumn<bool>("suspended");
    QTest::addColumn<bool>("quotasOn");
    QTest::newRow("busy account, quotas off") << false << false;
    QTest::newRow("suspended account, quotas on") << true << true;
}

void TestHostingDelete::deletesEverything()
{
    QFETCH(bool, suspended);
    QFETCH(bool, quotasOn);

    QuotaTools quota(quotasOn);
    HostAgent agent(quota.standIns());
    QVERIFY(agent.running());
    ArchivedAccount a;
    const QJsonObject created = createAccount(agent, a);
    KOVO_VERIFY_OK(created);
    const uid_t uid = ::getpwnam(a.user.toLocal8Bit().constData())->pw_uid;

    // Files, some of them odd, and a table of data.
    const QByteArray page = "<?php echo 'alive as ', posix_getpwuid(posix_geteuid())['name'];";
    QVERIFY(putFile(a.home() + "/public_html/alive.php", page));
    QVERIFY(QDir().mkpath(a.home() + "/public_html/notes dir"));
    QVERIFY(putFile(a.home() + "/public_html/notes dir/a file.txt", "kept\n"));
    QVERIFY(must("chown", {"-R", a.user + ":www-data", a.home() + "/public_html"}));
    QCOMPARE(loginAs(a.user, created.value("dbPassword").toString(),
                     "CREATE TABLE t (v text); INSERT INTO t VALUES ('kept row');"),
             0);

    // Running processes: a PHP worker, and one that ignores SIGTERM as a
    // process started during the archive would.
    Program stubborn("runuser");
    if (suspended) {
        KOVO_VERIFY_OK(agent.request("hosting.suspend", {{"username", a.user}}));
        QVERIFY(QFileInfo::exists(a.pool() + ".suspended"));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain, "/alive.php").body, "alive as " + a.user.toUtf8(), 10000);
        QVERIFY(stubborn.start({"-u", a.user, "--", "sh", "-c", "trap '' TERM; exec sleep 600"},
                               Ready::when([&] { return must("pgrep", {"-u", a.user, "-x", "sleep"}); })));
    }

    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.keys(), (QStringList{"archive", "dump", "gone", "ok"}));
    // The reply names the two files as they are.
    const QString archive = reply.value("archive").toString();
    QVERIFY2(QRegularExpression("^/var/backups/kovodesk/" + a.user + "-\\d{8}-\\d{6}-home\\.tar\\.gz$")
                 .match(archive).hasMatch(),
             qPrintable(archive));
    const QString base = archive.chopped(int(qstrlen("-home.tar.gz")));
    QCOMPARE(reply.value("dump").toString(), base + "-db.dump");
    QCOMPARE(a.archives(), (QStringList{QFileInfo(base).fileName() + "-db.dump",
                                        QFileInfo(base).fileName() + "-home.tar.gz"}));
    QCOMPARE(ownerMode(kArchive), QString("root:root 700"));
    QCOMPARE(ownerMode(base + "-home.tar.gz"), QString("root:root 600"));
    QCOMPARE(ownerMode(base + "-db.dump"), QString("root:root 600"));

    // The home archive, made from /home.
    QByteArray listing;
    QCOMPARE(runProgram("tar", {"-tzf", base + "-home.tar.gz"}, &listing), 0);
    const QStringList members = QString::fromUtf8(listing.trimmed()).split('\n');
    for (const QString& m : members)
        QVERIFY2(m.startsWith(a.user + "/"), qPrintable(m));
    QVERIFY(members.contains(a.user + "/public_html/index.html"));
    QCOMPARE(member(base + "-home.tar.gz", a.user + "/public_html/notes dir/a file.txt"), QByteArray("kept\n"));
    QCOMPARE(member(base + "-home.tar.gz", a.user + "/public_html/alive.php"), page);

    // The dump restores.
    {
        const Cluster c = cluster();
        ScratchDatabase restored(a.user + "_restored");
        QCOMPARE(runProgram("pg_restore", {"-h", c.host, "-p", QString::number(c.port), "-U", c.user,
                                           "--no-owner", "--no-acl", "-d", restored.name, base + "-db.dump"}),
                 0);
        QCOMPARE(sqlOn(restored.name, "SELECT v FROM t"), QByteArray("kept row"));
    }

    // Nothing of the account is left: the same state as a name never used.
    TestAccount never;
    QCOMPARE(hostState(a.user), hostState(never.user));
    QCOMPARE(runProgram("pgrep", {"-u", QString::number(uid)}), 1);
    if (!suspended)
        QVERIFY(!stubborn.wait(5000).timedOut);
    QCOMPARE(quota.calls("setquota"),
             quotasOn ? QStringList{QString("setquota -u %1 0 0 0 0 /home").arg(a.user)} : QStringList());

    // Apache still loads and reloads, and no longer serves the site.
    QVERIFY(apacheConfigLoads());
    QVERIFY(must("service", {"apache2", "reload"}));
    QVERIFY(httpGet(a.domain, "/alive.php").body != "alive as " + a.user.toUtf8());
}

void TestHostingDelete::refusedBeforeRemoval_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("detail");
    QTest::newRow("the dump kept aside") << "keep"
                                         << "could not keep aside what could not be archived, so nothing was "
                                            "deleted: runuser failed: "
                                         << "kvt keeps nothing";
    QTest::newRow("the lock") << "lock"
                              << "could not lock the user, so nothing was deleted: usermod failed: "
                              << "cannot lock /etc/passwd";
}

// A refusal leaves the account as it was and no file of its own: three
// attempts refused at the dump leave no home archive.
void TestHostingDelete::refusedBeforeRemoval()
{
    QFETCH(QString, failing);
    QFETCH(QString, error);
    QFETCH(QString, detail);

    QTemporaryDir bin;
    if (failing == "lock")
        QVERIFY(putScript(bin.filePath("usermod"),
                          "echo 'usermod: cannot lock /etc/passwd; try again later.' >&2\nexit 16\n"));
    else
        QVERIFY(putScript(bin.filePath("runuser"), kFailingKeep));
    HostAgent agent(StandIns().folder(bin.path()));
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    // The lock taken first is given back: a password that was not locked is
    // unlocked again, and the expiry goes.
    QVERIFY(must("usermod", {"--password", "$6$kvt$notarealhash", a.user}));
    const QStringList before = hostState(a.user) << shadowField(a.user, 1) << shadowField(a.user, 7);
    const int site = httpGet(a.domain).status;

    for (int attempt = 0; attempt < 3; ++attempt) {
        const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        QVERIFY(!reply.contains("archive") && !reply.contains("dump"));
        const QString text = reply.value("error").toString();
        QVERIFY2(text.startsWith(error) && text.contains(detail) && !text.contains("not given back"),
                 qPrintable(text));
        QCOMPARE(hostState(a.user) << shadowField(a.user, 1) << shadowField(a.user, 7), before);
        QCOMPARE(httpGet(a.domain).status, site);
        QCOMPARE(a.archives(), QStringList());
    }
}

// A home or database that is not there is nothing to save: a home removed
// by hand, or a deletion that stopped once both were gone and whose record
// went, is deleted all the same, without an archive of what is missing.
void TestHostingDelete::nothingToSave_data()
{
    QTest::addColumn<bool>("databaseGone");
    QTest::newRow("home removed by hand") << false;
    QTest::newRow("half deleted, its record lost") << true;
}

void TestHostingDelete::nothingToSave()
{
    QFETCH(bool, databaseGone);
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    QVERIFY(must("rm", {"-rf", a.home()}));
    if (databaseGone) {
        superSql(QString("DROP DATABASE \"%1\" WITH (FORCE)").arg(a.user));
        superSql(QString("DROP ROLE \"%1\"").arg(a.user));
        QCOMPARE(superSql(QString("SELECT count(*) FROM pg_roles WHERE rolname = '%1'").arg(a.user)),
                 QByteArray("0"));
    }

    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.value("gone"), QJsonValue(true));
    QCOMPARE(reply.value("archive"), QJsonValue(QString()));
    QVERIFY(!::getpwnam(a.user.toLocal8Bit().constData()));
    if (databaseGone) {
        QCOMPARE(reply.value("dump"), QJsonValue(QString()));
        QCOMPARE(a.archives(), QStringList());
    } else {
        QVERIFY(QFileInfo(reply.value("dump").toString()).size() > 0);
        QCOMPARE(a.archives(), QStringList{QFileInfo(reply.value("dump").toString()).fileName()});
    }
}

void TestHostingDelete::givingBackFails_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("error");
    QTest::newRow("suspension") << "hosting.suspend"
                                << "could not park the site, and not all of the suspension was given back (its "
                                   "login stayed locked (usermod failed: usermod: cannot lock /etc/shadow; try "
                                   "again later.)): apache2ctl failed: ";
    QTest::newRow("deletion") << "hosting.delete"
                              << "could not keep aside what could not be archived, so nothing was deleted: "
                                 "runuser failed: ";
}

// A refused suspension or deletion whose lock of the login cannot be given
// back says so, never that the account was left as it was.
void TestHostingDelete::givingBackFails()
{
    QFETCH(QString, request);
    QFETCH(QString, error);
    ArchivedAccount a;
    {
        HostAgent agent;
        QVERIFY(agent.running());
        KOVO_VERIFY_OK(createAccount(agent, a));
    }
    // usermod locks, and fails to unlock.
    QTemporaryDir bin;
    QVERIFY(putScript(bin.filePath("usermod"),
                      "[ \"$1\" = --lock ] && exec /usr/sbin/usermod \"$@\"\n"
                      "echo 'usermod: cannot lock /etc/shadow; try again later.' >&2\nexit 16\n"));
    QVERIFY(putScript(bin.filePath("runuser"), kFailingKeep));
    HostAgent agent(StandIns().folder(bin.path()));
    QVERIFY(agent.running());
    std::unique_ptr<BrokenSite> broken;
    if (request == "hosting.suspend")
        broken = std::make_unique<BrokenSite>();

    const QJsonObject args = request == "hosting.delete" ? QJsonObject{{"username", a.user}, {"confirm", a.user}}
                                                         : QJsonObject{{"username", a.user}};
    const QJsonObject reply = agent.request(request, args);
    broken.reset();
    QCOMPARE(reply.value("ok"), QJsonValue(false));
    const QString text = reply.value("error").toString();
    QVERIFY2(text.startsWith(error), qPrintable(text));
    if (request == "hosting.delete")
        QVERIFY2(text.endsWith("; not given back: its login stayed locked (usermod failed: usermod: cannot lock "
                               "/etc/shadow; try again later.)"),
                 qPrintable(text));
    QVERIFY(shadowField(a.user, 1).startsWith('!'));
}

// Neither a site that writes in the home, nor logins started over and over,
// keep an account from being deleted: it is shut out and its site and
// processes ended before the archive, so nothing changes while it is made,
// and what root starts past the lock is ended again until userdel goes
// through.
void TestHostingDelete::attackersCannotHoldIt_data()
{
    QTest::addColumn<QString>("attack");
    QTest::newRow("a file written while it is archived") << "writer";
    QTest::newRow("a loop of su logins") << "su";
    QTest::newRow("a loop of runuser commands") << "runuser";
}

void TestHostingDelete::attackersCannotHoldIt()
{
    QFETCH(QString, attack);
    HostAgent agent(StandIns(), true);
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    const uid_t uid = ::getpwnam(a.user.toLocal8Bit().constData())->pw_uid;

    // Each round of the attack adds a line to the count.
    QTemporaryDir dir;
    const QString count = dir.filePath("count");
    const QString written = a.home() + "/logs/busy.bin";
    QString loop;
    if (attack == "writer") {
        // The account's PHP, started by web requests while the site is still
        // up, writes into a file big enough that tar reads it for a while.
        QVERIFY(must("sh", {"-c", "head -c 33554432 /dev/urandom >" + written}));
        const QString page = a.home() + "/public_html/touch.php";
        QVERIFY(putFile(page, "<?php $f = fopen('" + written.toUtf8() + "', 'r+'); fwrite($f, 'x'); "
                              "fclose($f); echo 'written';"));
        QVERIFY(must("chown", {a.user + ":" + a.user, written}));
        QVERIFY(must("chown", {a.user + ":www-data", page}));
        QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain, "/touch.php").body, QByteArray("written"), 10000);
        loop = "curl -s -o /dev/null -H 'Host: " + a.domain + "' http://127.0.0.1/touch.php";
    } else if (attack == "su") {
        loop = "su -s /bin/sh " + a.user + " -c 'sleep 0.2'";
    } else {
        loop = "runuser -u " + a.user + " -- sleep 0.01";
    }
    Program attacker("sh");
    QVERIFY(attacker.start({"-c", "while :; do " + loop + "; echo >>" + count + "; done"},
                           Ready::when([&] { return fileLines(count).size() > 2; })));
    const qsizetype roundsBefore = fileText(count).size();

    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    const qsizetype roundsAfter = fileText(count).size();
    attacker.stop();
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.keys(), (QStringList{"archive", "dump", "gone", "ok"}));
    QVERIFY2(roundsAfter > roundsBefore, "the attack went on through the deletion");

    TestAccount never;
    QCOMPARE(hostState(a.user), hostState(never.user));
    QCOMPARE(runProgram("pgrep", {"-u", QString::number(uid)}), 1);
    QByteArray listing;
    QCOMPARE(runProgram("tar", {"-tzf", reply.value("archive").toString()}, &listing), 0);
    QVERIFY(listing.contains(a.user.toUtf8() + "/public_html/index.html"));
    if (attack == "writer") {
        QVERIFY(listing.contains(a.user.toUtf8() + "/logs/busy.bin"));
        QVERIFY2(!agent.log().contains("agent: files of " + a.user.toUtf8() + " changed while they were archived"),
                 qPrintable(agent.log()));
    }
}

// Apache's reloads fail all through a deletion: every other step runs all
// the same, the failures are said, and the user stays (not `gone`) for a
// later deletion, which reloads and finishes it.
void TestHostingDelete::finalStepsRunWhateverFails()
{
    QTemporaryDir bin;
    const QString userdel = bin.filePath("userdel");
    QVERIFY(putScript(userdel, "echo userdel >>" + bin.filePath("ran").toUtf8() + "\nexec /usr/sbin/userdel \"$@\"\n"));
    HostAgent agent(StandIns().folder(bin.path()));
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));

    QJsonObject reply;
    {
        BrokenSite broken;
        reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    }
    QCOMPARE(reply.value("ok"), QJsonValue(false));
    const QString text = reply.value("error").toString();
    QVERIFY2(text.startsWith("the site stayed in service until its removal: apache2ctl failed: ")
                 && text.count("KovoTestNoSuchDirective") == 2,
             qPrintable(text));
    QVERIFY(reply.value("archive").toString().startsWith(kArchive + "/" + a.user + "-"));
    QCOMPARE(a.archives().size(), 2);
    QVERIFY(!reply.contains("gone"));

    // The database, role and home went all the same; only the user is left,
    // and userdel never ran.
    QCOMPARE(superSql(QString("SELECT count(*) FROM pg_roles WHERE rolname = '%1'").arg(a.user)), QByteArray("0"));
    QCOMPARE(superSql(QString("SELECT count(*) FROM pg_database WHERE datname = '%1'").arg(a.user)), QByteArray("0"));
    QVERIFY(!QFileInfo::exists(a.site()));
    QVERIFY(!QFileInfo::exists(a.pool()));
    QVERIFY(!QFileInfo::exists(a.home()));
    QVERIFY(::getpwnam(a.user.toLocal8Bit().constData()));
    QVERIFY(!QFileInfo::exists(bin.filePath("ran")));
    // Apache and PHP-FPM still load what is left.
    QVERIFY(apacheConfigLoads());
    QVERIFY(must("service", {"apache2", "reload"}));
    QVERIFY(must("service", {"php" + qEnvironmentVariable("KOVO_TEST_PHP") + "-fpm", "reload"}));

    const QJsonObject second = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    KOVO_VERIFY_OK(second);
    QCOMPARE(second.value("gone"), QJsonValue(true));
    QCOMPARE(second.value("archive"), reply.value("archive"));
    QVERIFY(!::getpwnam(a.user.toLocal8Bit().constData()));
}

// A home that its bound does not let go stays with its user; another
// account's suspension while the removal runs succeeds and locks its login
// (the user database is not held meanwhile). A later deletion removes what
// is left without archiving again and names the first archive and dump.
void TestHostingDelete::homeTooLargeFinishedLater()
{
    ArchivedAccount a;
    TestAccount other;
    // The bound holds the removal past the other's suspension: a few times
    // what that suspension takes alone.
    qint64 aloneMs = 0;
    {
        HostAgent agent;
        QVERIFY(agent.running());
        KOVO_VERIFY_OK(createAccount(agent, other));
        QElapsedTimer clock;
        clock.start();
        KOVO_VERIFY_OK(agent.request("hosting.suspend", {{"username", other.user}}));
        aloneMs = clock.elapsed();
        KOVO_VERIFY_OK(agent.request("hosting.resume", {{"username", other.user}}));
    }
    const qint64 boundMs = std::max<qint64>(kHomeBoundMs, 4 * aloneMs);
    // A find that stops itself as it starts on the home, so that the test
    // cannot miss it, however few files the home holds.
    QTemporaryDir bin;
    QVERIFY(putScript(bin.filePath("find"), "case \"$*\" in *' -xdev -ignore_readdir_race -delete') kill -STOP $$;; "
                                            "esac\nexec /usr/bin/find \"$@\"\n"));
    QJsonObject first;
    {
        qputenv("KOVO_AGENT_HOME_MS", QByteArray::number(boundMs));
        HostAgent agent(StandIns().folder(bin.path()));
        qunsetenv("KOVO_AGENT_HOME_MS");
        QVERIFY(agent.running());
        KOVO_VERIFY_OK(createAccount(agent, a));
        const std::unique_ptr<QLocalSocket> deletion =
            sendLines(agent.socket(), requestLine("hosting.delete", {{"username", a.user}, {"confirm", a.user}}));
        QVERIFY(deletion);
        // The removal, stopped once seen, stands for a home too large to
        // unlink within the bound: it is under way all through the suspension.
        pid_t removal = 0;
        QTRY_VERIFY_WITH_TIMEOUT((removal = homeRemoval(a.home())) > 0, 60000);
        QCOMPARE(::kill(removal, SIGSTOP), 0);
        QVERIFY(homeRemoval(a.home()) == removal);
        KOVO_VERIFY_OK(agent.request("hosting.suspend", {{"username", other.user}}));
        QVERIFY2(homeRemoval(a.home()) == removal, "the removal ended before the suspension was answered");
        QVERIFY(shadowField(other.user, 1).startsWith('!'));
        first = nextReply(*deletion, int(boundMs) + 60000);
    }
    QCOMPARE(first.value("ok"), QJsonValue(false));
    QVERIFY2(first.value("error").toString().startsWith("the home was not wholly removed"),
             qPrintable(first.value("error").toString()));
    QVERIFY(!first.contains("gone"));
    QVERIFY(::getpwnam(a.user.toLocal8Bit().constData()));
    QVERIFY(QFileInfo::exists(a.home()));
    QCOMPARE(superSql(QString("SELECT count(*) FROM pg_database WHERE datname = '%1'").arg(a.user)), QByteArray("0"));
    const QStringList archives = a.archives();
    QCOMPARE(archives.size(), 2);

    HostAgent agent;
    QVERIFY(agent.running());
    const QJsonObject second = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    KOVO_VERIFY_OK(second);
    QCOMPARE(second.value("gone"), QJsonValue(true));
    QCOMPARE(second.value("archive"), first.value("archive"));
    QCOMPARE(second.value("dump"), first.value("dump"));
    QCOMPARE(a.archives(), archives);
    QVERIFY(!::getpwnam(a.user.toLocal8Bit().constData()));
    QVERIFY(!QFileInfo::exists(a.home()));
}

// Requests to the account's site that write files, sent all through the
// deletion: the site is out of service before the archive, so every file
// a request said it wrote is in the archive.
void TestHostingDelete::siteWritingMeanwhile()
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    QVERIFY(putFile(a.home() + "/public_html/w.php",
                    "<?php $n = (int)$_GET['n']; file_put_contents(__DIR__ . \"/w/$n\", 'x'); echo \"wrote $n\\n\";"));
    QVERIFY(QDir().mkpath(a.home() + "/public_html/w"));
    QVERIFY(must("chown", {"-R", a.user + ":www-data", a.home() + "/public_html"}));
    // Served once the reload after the creation is through.
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain, "/w.php?n=0").body, QByteArray("wrote 0\n"), 10000);
    QTemporaryDir dir;
    const QString log = dir.filePath("log");
    const QString stop = dir.filePath("stop");
    Program writer("sh");
    const QString loop = QString("i=1; while [ ! -e '%1' ]; do curl -s -m 5 -H 'Host: %2' "
                                 "\"http://127.0.0.1/w.php?n=$i\" >> '%3'; i=$((i+1)); done")
                             .arg(stop, a.domain, log);
    const Ready firstWritten = Ready::when([&] { return fileText(log).contains("wrote "); });
    QVERIFY(writer.start({"-c", loop}, firstWritten, 20000));
    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    // Requests go on after the answer; the writer ends once it has seen it.
    QVERIFY(putFile(stop, ""));
    QVERIFY(!writer.wait(20000).timedOut);
    KOVO_VERIFY_OK(reply);
    QVERIFY(reply.contains("dump"));
    QByteArray listing;
    QCOMPARE(runProgram("tar", {"-tzf", reply.value("archive").toString()}, &listing), 0);
    const QList<QByteArray> members = listing.split('\n');
    const QList<QByteArray> answers = fileText(log).split('\n') << "wrote 0";
    for (const QByteArray& line : answers) {
        if (!line.startsWith("wrote "))
            continue;
        const QByteArray member = a.user.toUtf8() + "/public_html/w/" + line.mid(6);
        QVERIFY2(members.contains(member), member.constData());
    }
}

// The account's pool goes from every installed PHP version, live or parked,
// not only from the newest, and that version's PHP-FPM lets it go.
void TestHostingDelete::poolsOfEveryVersionGo()
{
    OlderPhp older;
    QTemporaryDir logDir;
    const QString log = logDir.filePath("calls");
    HostAgent agent(StandIns().log(log));
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    const QString live = older.poolFolder() + "/kovo-" + a.user + ".conf";
    const QString other = older.poolFolder() + "/kovo-" + a.user + "x.conf";
    for (const QString& path : {live, live + ".suspended", other})
        QVERIFY(putFile(path, fileText(a.pool())));
    QFile::remove(log);

    KOVO_VERIFY_OK(agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}}));
    QVERIFY(!QFileInfo::exists(a.pool()));
    QCOMPARE(QDir(older.poolFolder()).entryList(QDir::Files), QStringList{QFileInfo(other).fileName()});
    const QStringList reloads = fileLines(log).filter(QRegularExpression("^systemctl reload php"));
    // The parking lets go of both live pools; the removal reloads the newest
    // again, whatever the parking gave.
    const QString newest = "systemctl reload php" + qEnvironmentVariable("KOVO_TEST_PHP") + "-fpm";
    QCOMPARE(reloads, (QStringList{newest, "systemctl reload php" + older.version() + "-fpm", newest}));
}

// A file of 100 GiB that takes no disk costs what it takes: tar keeps its
// hole, so the deletion takes seconds and holds the agent no longer, the
// archive stays small, and the file comes out of it as it was.
void TestHostingDelete::sparseFileIsQuick()
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    const qint64 size = qint64(100) << 30;
    QVERIFY(must("runuser", {"-u", a.user, "--", "truncate", "-s", "100G", a.home() + "/public_html/video.bin"}));

    QElapsedTimer clock;
    clock.start();
    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    const qint64 ms = clock.elapsed();
    qInfo("hosting.delete with a sparse file of 100 GiB: %lld ms", ms);
    KOVO_VERIFY_OK(reply);
    QVERIFY2(ms < 60000, qPrintable(QString::number(ms)));
    const QString archive = reply.value("archive").toString();
    QCOMPARE(a.archives(), (QStringList{QFileInfo(reply.value("dump").toString()).fileName(),
                                        QFileInfo(archive).fileName()}));
    QVERIFY2(QFileInfo(archive).size() < (1 << 20), qPrintable(QString::number(QFileInfo(archive).size())));

    QTemporaryDir out;
    const QString member = a.user + "/public_html/video.bin";
    QCOMPARE(runProgram("tar", {"-xzf", archive, "-C", out.path(), member}), 0);
    QCOMPARE(QFileInfo(out.filePath(member)).size(), size);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(out.filePath(member)).constData(), &st), 0);
    QVERIFY2(st.st_blocks * 512 < (1 << 20), qPrintable(QString::number(st.st_blocks)));
}

// A home whose tar warns of some 300 MB: the deletion goes through, and the
// agent keeps no more of the warnings than an error message needs.
void TestHostingDelete::manyWarningsCostLittle()
{
    QTemporaryDir bin;
    QVERIFY(putScript(bin.filePath("tar"), kWarningTar));
    HostAgent agent(StandIns().folder(bin.path()));
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    // The premise: the home's tar as the agent runs it warns of that much.
    QByteArray warned;
    QCOMPARE(runProgram("sh", {"-c", bin.filePath("tar") + " -czf /dev/null -C /home " + a.user + " 2>&1 | wc -c"},
                        &warned),
             0);
    QVERIFY2(warned.trimmed().toLongLong() > (qint64(256) << 20), warned.constData());

    const qint64 before = peakMemory(agent.pid());
    QVERIFY(before > 0);
    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    const qint64 grown = peakMemory(agent.pid()) - before;
    qInfo("the agent's peak memory grew by %lld MB over %lld MB of tar's warnings", grown >> 20,
          warned.trimmed().toLongLong() >> 20);
    KOVO_VERIFY_OK(reply);
    QVERIFY2(grown < (64 << 20), qPrintable(QString::number(grown)));
    TestAccount never;
    QCOMPARE(hostState(a.user), hostState(never.user));
}

// The long part of a deletion, the archive and the dump, holds no other
// account: meanwhile ping and another account's requests are answered at
// once, the account's own are refused with a clear text, and the deletion
// still ends whole.
void TestHostingDelete::othersAnsweredMeanwhile()
{
    // The home's tar, once it has written the archive, holds on until the
    // test lets it go (two minutes at most): the deletion is under way for
    // as long as the requests below take, on any machine.
    QTemporaryDir bin;
    const QString release = bin.filePath("release");
    QVERIFY(putScript(bin.filePath("tar"), "/usr/bin/tar \"$@\"; rc=$?\ncase \"$*\" in *-czf*) i=0\n"
                                           "  until [ -e '" + release.toUtf8() + "' ] || [ $i -ge 2400 ]; do "
                                           "sleep 0.05; i=$((i+1)); done;; esac\nexit $rc\n"));
    HostAgent agent(StandIns().folder(bin.path()), true);
    QVERIFY(agent.running());
    ArchivedAccount a;
    ArchivedAccount b;
    // Let go before anything of the test is cleaned up, however it ends.
    const auto released = qScopeGuard([&] { putFile(release, ""); });
    KOVO_VERIFY_OK(createAccount(agent, a));
    KOVO_VERIFY_OK(createAccount(agent, b));
    for (int i = 0; i < 8; ++i)
        QVERIFY(must("sh", {"-c", QString("head -c 4096 /dev/urandom >%1/public_html/data%2.bin")
                                      .arg(a.home())
                                      .arg(i)}));
    QVERIFY(must("chown", {"-R", a.user + ":www-data", a.home() + "/public_html"}));

    QElapsedTimer whole;
    whole.start();
    QLocalSocket deletion;
    deletion.connectToServer(agent.socket());
    QVERIFY(deletion.waitForConnected(5000));
    const QJsonObject request{{"cmd", "hosting.delete"},
                              {"args", QJsonObject{{"username", a.user}, {"confirm", a.user}}}};
    deletion.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
    QVERIFY(deletion.waitForBytesWritten(5000));
    // The archive is under way once its partial file is there.
    const QStringList partial{a.user + "-*-home.tar.gz.partial"};
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(kArchive).entryList(partial, QDir::Files).isEmpty(), 30000);

    const QString deleting = "the account is being deleted";
    const struct {
        const char* what;
        QString cmd;
        QJsonObject args;
        QString error; // empty: ok
    } cases[] = {
        {"ping", "ping", {}, ""},
        {"another account's keys", "hosting.getKeys", {{"username", b.user}}, ""},
        {"another account's database password", "hosting.resetDbPassword", {{"username", b.user}}, ""},
        {"its own suspension", "hosting.suspend", {{"username", a.user}}, deleting},
        {"its own resumption", "hosting.resume", {{"username", a.user}}, deleting},
        {"its own keys", "hosting.setKeys", {{"username", a.user}, {"keys", ""}}, deleting},
        {"its own files", "files", {{"username", a.user}, {"op", "list"}, {"path", "."}}, deleting},
        {"its deletion again", "hosting.delete", {{"username", a.user}, {"confirm", a.user}}, deleting},
    };
    // One over the bound is asked again while the deletion is still under
    // way: one kept waiting behind the deletion is slow until it ends, a
    // machine that stalled once is not.
    constexpr qint64 kAtOnceMs = 2000;
    constexpr int kAttempts = 3;
    const auto underWay = [&] { return !deletion.waitForReadyRead(0) && !deletion.canReadLine(); };
    for (const auto& c : cases) {
        QJsonObject r;
        qint64 ms = 0;
        for (int attempt = 0; attempt < kAttempts && (attempt == 0 || (ms >= kAtOnceMs && underWay()));
             ++attempt) {
            QElapsedTimer t;
            t.start();
            r = agent.request(c.cmd, c.args);
            ms = t.elapsed();
            qInfo("%s during the deletion: %lld ms", c.what, ms);
        }
        QVERIFY2(ms < kAtOnceMs, c.what);
        if (c.error.isEmpty())
            QVERIFY2(r.value("ok").toBool(), qPrintable(QJsonDocument(r).toJson()));
        else
            QVERIFY2(r == (QJsonObject{{"ok", false}, {"error", c.error}}),
                     qPrintable(QJsonDocument(r).toJson()));
    }
    // All of them were answered while the deletion was still under way.
    QVERIFY(underWay());

    QVERIFY(putFile(release, ""));
    while (!deletion.canReadLine() && whole.elapsed() < 240000)
        deletion.waitForReadyRead(1000);
    qInfo("hosting.delete: %lld ms", whole.elapsed());
    const QJsonObject reply = QJsonDocument::fromJson(deletion.readLine()).object();
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.keys(), (QStringList{"archive", "dump", "gone", "ok"}));
    const QString archive = reply.value("archive").toString();
    QCOMPARE(a.archives(), (QStringList{QFileInfo(reply.value("dump").toString()).fileName(),
                                        QFileInfo(archive).fileName()}));
    QByteArray listing;
    QCOMPARE(runProgram("tar", {"-tzf", archive}, &listing), 0);
    QVERIFY(listing.contains(a.user.toUtf8() + "/public_html/data7.bin"));
    TestAccount never;
    QCOMPARE(hostState(a.user), hostState(never.user));
    QCOMPARE(ownerMode(archive), QString("root:root 600"));

    // Once it is gone, the name is free again for the next request.
    QCOMPARE(agent.request("hosting.suspend", {{"username", a.user}}),
             (QJsonObject{{"ok", false}, {"error", QString("no Kovodesk account named '%1'").arg(a.user)}}));
    KOVO_VERIFY_OK(agent.request("hosting.getKeys", {{"username", b.user}}));
}


// A deletion that stops half-way (its role owns a table in another
// account's database, on which a session of the superuser, as a backup's
// would, holds a lock; a folder of its
// in /tmp holds another account's file; a database a restore left) keeps
// the user, so its name is not given again, and a second deletion finishes
// it: nothing of the uid is left over the other's file, whose folder goes
// to root. A new account of the name then archives its own files.
void TestHostingDelete::halfWayFinishedLater()
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount d;
    TestAccount c;
    const QJsonObject made = createAccount(agent, d);
    KOVO_VERIFY_OK(made);
    const QJsonObject other = createAccount(agent, c);
    KOVO_VERIFY_OK(other);
    const uid_t uid = ::getpwnam(d.user.toLocal8Bit().constData())->pw_uid;

    const QString shared = "/tmp/kvt-" + d.user;
    struct RemoveShared {
        QString path;
        ~RemoveShared() { runProgram("rm", {"-rf", path}); }
    } removeShared{shared};
    QVERIFY(must("runuser", {"-u", d.user, "--", "sh", "-c", "mkdir -m 0777 " + shared}));
    QVERIFY(must("runuser", {"-u", c.user, "--", "sh", "-c", "echo mine >" + shared + "/c.txt"}));
    // Gone before the account's own clean-up, which cannot drop a role
    // that owns a database.
    const ScratchDatabase restored(d.user + "__restore");
    bool ok = false;
    superSql(QString("ALTER DATABASE \"%1__restore\" OWNER TO \"%1\"").arg(d.user), &ok);
    QVERIFY(ok);
    superSql(QString("GRANT CONNECT ON DATABASE \"%1\" TO \"%2\"; ").arg(c.user, d.user), &ok);
    QVERIFY(ok);
    superSql(QString("GRANT CREATE ON SCHEMA public TO \"%2\"; SET ROLE \"%2\"; CREATE TABLE dtab (v int); "
                     "GRANT ALL ON dtab TO \"%1\"")
                 .arg(c.user, d.user),
             &ok, c.user);
    QVERIFY(ok);
    // Another account's session there would be ended for the deletion.
    const Cluster cl = cluster();
    const QString holder = "kvt-lock-" + d.user;
    Program lock(psqlProgram());
    lock.env({"PGAPPNAME=" + holder});
    QVERIFY(lock.start({"-X", "-h", cl.host, "-p", QString::number(cl.port), "-U", cl.user, "-d", c.user, "-c",
                        "BEGIN; LOCK TABLE dtab IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120)"},
                       Ready::when([&] {
                           return superSql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + holder
                                           + "' AND wait_event = 'PgSleep'")
                                  == "1";
                       })));

    const QJsonObject first = agent.request("hosting.delete", {{"username", d.user}, {"confirm", d.user}});
    QCOMPARE(first.value("ok"), QJsonValue(false));
    QVERIFY(!first.contains("gone"));
    QVERIFY2(first.value("error").toString().contains("could not remove the database role"),
             qPrintable(first.value("error").toString()));
    // The user stays, with its uid: the name is not given to a new account.
    const passwd* kept = ::getpwnam(d.user.toLocal8Bit().constData());
    QVERIFY2(kept, "the user went with the deletion half done");
    QCOMPARE(kept->pw_uid, uid);
    const QJsonObject taken = createAccount(agent, d);
    QCOMPARE(taken.value("error").toString(),
             QString("a user or group named '%1' already exists on this server").arg(d.user));
    // Its backend sleeps on with the lock until it is ended.
    lock.stop();
    superSql("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = '" + holder + "'");

    const QJsonObject second = agent.request("hosting.delete", {{"username", d.user}, {"confirm", d.user}});
    KOVO_VERIFY_OK(second);
    QCOMPARE(second.value("gone"), QJsonValue(true));
    QCOMPARE(second.value("archive"), first.value("archive"));
    QVERIFY(!::getpwnam(d.user.toLocal8Bit().constData()));
    QCOMPARE(fileText(shared + "/c.txt"), QByteArray("mine\n"));
    QCOMPARE(ownerMode(shared), QString("root:root 777"));
    QByteArray owned;
    runProgram("find", {"/", "/tmp", "/dev/shm", "-xdev", "-uid", QString::number(uid)}, &owned);
    QCOMPARE(owned, QByteArray());
    QCOMPARE(superSql(QString("SELECT count(*) FROM pg_database WHERE datname LIKE '%1%%'").arg(d.user)),
             QByteArray("0"));

    // Once the name is free, a new account of it archives its own files.
    KOVO_VERIFY_OK(createAccount(agent, d));
    QVERIFY(putFile(d.home() + "/public_html/important.txt", "new\n"));
    const QJsonObject again = agent.request("hosting.delete", {{"username", d.user}, {"confirm", d.user}});
    KOVO_VERIFY_OK(again);
    QCOMPARE(again.value("gone"), QJsonValue(true));
    QVERIFY(again.value("archive") != first.value("archive"));
    QCOMPARE(member(again.value("archive").toString(), d.user + "/public_html/important.txt"), QByteArray("new\n"));
}

// What a restore that stopped part way may leave: the current database
// under the old name beside the restored one, or either alone, or the
// restored one beside the current. The deletion keeps the first of the
// account's name, the old one and the restored one in its dump, and drops
// them all with the role. With none of them there is no database to save,
// and the deletion goes on without a dump.
void TestHostingDelete::databasesOfAStoppedRestore_data()
{
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<QString>("dumped");
    QTest::newRow("old and restored") << QStringList{"__old", "__restore"} << "__old";
    QTest::newRow("old only") << QStringList{"__old"} << "__old";
    QTest::newRow("restored only") << QStringList{"__restore"} << "__restore";
    QTest::newRow("current and restored") << QStringList{"", "__restore"} << "";
    QTest::newRow("none") << QStringList() << "(none)";
}

void TestHostingDelete::databasesOfAStoppedRestore()
{
    QFETCH(QStringList, left);
    QFETCH(QString, dumped);
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    const QJsonObject created = createAccount(agent, a);
    KOVO_VERIFY_OK(created);
    // Each database holds its own name, as its owner wrote it.
    superSql(QString("ALTER DATABASE \"%1\" RENAME TO \"%1__old\"").arg(a.user));
    for (const QString& suffix : {QString("__old"), QString("__restore"), QString()}) {
        const QString name = a.user + suffix;
        if (suffix != "__old")
            superSql(QString("CREATE DATABASE \"%1\" OWNER \"%2\"").arg(name, a.user));
        bool ok = false;
        superSql(QString("SET ROLE \"%1\"; CREATE TABLE which (name text); INSERT INTO which VALUES ('%2')")
                     .arg(a.user, name),
                 &ok, name);
        QVERIFY(ok);
        if (!left.contains(suffix))
            superSql(QString("DROP DATABASE \"%1\"").arg(name));
    }

    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    KOVO_VERIFY_OK(reply);
    QVERIFY(reply.value("gone").toBool());
    QCOMPARE(superSql(QString("SELECT count(*) FROM pg_database WHERE datname LIKE '%1%'").arg(a.user)),
             QByteArray("0"));
    QCOMPARE(superSql(QString("SELECT count(*) FROM pg_roles WHERE rolname = '%1'").arg(a.user)), QByteArray("0"));
    if (dumped == "(none)") {
        QCOMPARE(reply.value("dump"), QJsonValue(QString()));
        return;
    }
    QByteArray script;
    QCOMPARE(runProgram("pg_restore", {"-f", "-", "-a", "-t", "which", reply.value("dump").toString()}, &script), 0);
    QVERIFY2(script.contains("COPY public.which (name) FROM stdin;\n" + a.user.toUtf8() + dumped.toUtf8() + "\n\\.\n"),
             script.constData());
}

// The dump's limit follows what it writes. With a limit of 1 ms and a
// stall bound of 2 s, a dump that keeps writing for twice the bound (the
// real pg_dump, its output paced by standins/paced) goes on to its end and
// the deletion finishes; one held still (pg_dump stopped) is ended once it
// wrote nothing for the stall bound, the database is kept aside, and the
// deletion finishes.
void TestHostingDelete::dumpPastItsLimit_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::newRow("keeps writing") << false;
    QTest::newRow("held still") << true;
}

void TestHostingDelete::dumpPastItsLimit()
{
    QFETCH(bool, stopped);
    constexpr int kStallMs = 2000;
    const PacedStandIn paced;
    QVERIFY(paced.ready());
    untilWithinMargin([&](bool last, bool* missed) {
        HostAgent agent(stopped ? StandIns() : StandIns().folder(paced.folder()), false, QByteArray(),
                        {"KOVO_AGENT_DUMP_MS=1", "KOVO_AGENT_DUMP_STALL_MS=" + QString::number(kStallMs),
                         "KOVO_STANDIN_PACED_MS=" + QString::number(2 * kStallMs)});
        QVERIFY(agent.running());
        ArchivedAccount a;
        const KeptAside kept{a.user};
        const QJsonObject created = createAccount(agent, a);
        KOVO_VERIFY_OK(created);
        // Rows enough that the dump runs a while to be caught and stopped;
        // the paced one writes past the bound whatever it holds.
        const int rows = stopped ? 1000000 : 10000;
        QCOMPARE(loginAs(a.user, created.value("dbPassword").toString(),
                         QString("CREATE TABLE t AS SELECT g, md5(g::text) AS h FROM generate_series(1, %1) g")
                             .arg(rows)),
                 0);
        // Stops the dump of the account's database as soon as it runs (the
        // program itself or Debian's wrapper before it, never runuser).
        Program stopper("sh");
        if (stopped)
            QVERIFY(stopper.start({"-c", "until pkill -STOP -f 'bin/pg_dump .* " + a.user + "$'; do :; done; echo stopped"},
                                  Ready::when([] { return true; })));
        const auto cleanup = qScopeGuard([&] { stopper.stop(); });
        QElapsedTimer clock;
        clock.start();
        const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
        qInfo("hosting.delete: %lld ms", clock.elapsed());
        if (!stopped) {
            // A machine that stalled the dump itself for the whole bound.
            if (reply.value("error").toString().endsWith("runuser: took too long") && !last) {
                *missed = true;
                return;
            }
            KOVO_VERIFY_OK(reply);
            QVERIFY(reply.value("gone").toBool());
            QByteArray restored;
            QCOMPARE(runProgram("sh", {"-c", "pg_restore -f - -a -t t '" + reply.value("dump").toString()
                                                 + "' | grep -c '^[0-9]'"},
                                &restored),
                     0);
            QCOMPARE(restored.trimmed(), QByteArray::number(rows));
            // From its file's making to its last write: past the stall bound
            // from the start, so its limit was moved on.
            const QFileInfo dump(reply.value("dump").toString());
            const qint64 dumpMs = dump.birthTime().msecsTo(dump.lastModified());
            qInfo("the dump took %lld ms", dumpMs);
            QVERIFY(dump.birthTime().isValid());
            QVERIFY2(dumpMs > kStallMs, qPrintable(QString::number(dumpMs)));
            return;
        }
        const Finished caught = stopper.wait(1000);
        if (caught.out != "stopped\n" && !last) {
            // The dump was over before it could be stopped.
            *missed = true;
            return;
        }
        QCOMPARE(caught.out, QByteArray("stopped\n"));
        KOVO_VERIFY_OK(reply);
        QVERIFY(reply.value("gone").toBool());
        QCOMPARE(reply.value("dump"), QJsonValue(QString()));
        QVERIFY(clock.elapsed() >= kStallMs);
        QCOMPARE(superSql(QString("SELECT count(*) FROM pg_database WHERE datname = '%1'").arg(a.user)),
                 QByteArray("0"));
        // The database the dump could not read is kept aside whole.
        const QString database = reply.value("keptDatabase").toString();
        superSql(QString("ALTER DATABASE \"%1\" ALLOW_CONNECTIONS true").arg(database));
        QCOMPARE(sqlOn(database, "SELECT count(*) FROM t"), QByteArray::number(rows));
    });
}

void TestHostingDelete::leasePassedOnIsWaitedOut_data()
{
    QTest::addColumn<bool>("bound");
    QTest::newRow("/home as this machine mounts it") << false;
    // As on a server where the agent made it nosuid: the home lies below a
    // mount point of its own.
    QTest::newRow("/home a nosuid bind mount of itself") << true;
}

// The account takes a write lease on a file of its home and passes its
// descriptor to a process of another user, which keeps the lease past the
// end of the account's processes. The deletion's archive waits out its
// break, holds the file, archives it, says so in the log, and the deletion
// finishes.
void TestHostingDelete::leasePassedOnIsWaitedOut()
{
    QFETCH(bool, bound);
    const auto unbound = qScopeGuard([bound] {
        if (bound)
            unmount("/home");
    });
    if (bound)
        QVERIFY(bindItselfNosuid("/home"));
    const ShortLeaseBreak shortBreak;
    QVERIFY(shortBreak.ok());
    HostAgent agent(StandIns(), true);
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    // Each look-up overwrites the one before: copied at once.
    const passwd* found = ::getpwnam(a.user.toLocal8Bit().constData());
    QVERIFY(found);
    const passwd account = *found;
    const passwd* pw = &account;
    found = ::getpwnam("nobody");
    QVERIFY(found);
    const passwd other = *found;
    const passwd* nobody = &other;
    const QString leased = a.home() + "/public_html/leased.txt";
    QVERIFY(putFile(leased, "under a lease"));
    QVERIFY(must("chown", {a.user + ":" + a.user, leased}));
    struct stat leasedStatus {};
    QCOMPARE(::stat(QFile::encodeName(leased).constData(), &leasedStatus), 0);
    const QByteArray inode = ":" + QByteArray::number(qulonglong(leasedStatus.st_ino)) + " ";
    const QString script =
        "import fcntl, os, signal, socket, sys, time\n"
        "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
        "path, uid, gid, other, group = sys.argv[1], *map(int, sys.argv[2:6])\n"
        "mine, theirs = socket.socketpair()\n"
        "if os.fork() == 0:\n"
        "    os.setgroups([]); os.setgid(gid); os.setuid(uid)\n"
        "    fd = os.open(path, os.O_RDONLY)\n"
        "    fcntl.fcntl(fd, 1024, fcntl.F_WRLCK)\n"
        "    socket.send_fds(mine, [b'x'], [fd])\n"
        "    os._exit(0)\n"
        "os.setgroups([]); os.setgid(group); os.setuid(other)\n"
        "socket.recv_fds(theirs, 1, 1)\n"
        "os.wait()\n"
        "while True:\n"
        "    time.sleep(1)\n";
    Program holder("/usr/bin/python3");
    QVERIFY(holder.start({"-c", script, leased, QString::number(pw->pw_uid), QString::number(pw->pw_gid),
                          QString::number(nobody->pw_uid), QString::number(nobody->pw_gid)},
                         Ready::when([inode] { return fileText("/proc/locks").contains(inode); })));
    const auto ended = qScopeGuard([&] { holder.stop(); });
    // Nothing of the account holds it any more.
    QTRY_COMPARE_WITH_TIMEOUT(runProgram("pgrep", {"-u", a.user}), 1, 10000);

    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    KOVO_VERIFY_OK(reply);
    QVERIFY(reply.value("gone").toBool());
    QVERIFY(holder.running());
    QCOMPARE(member(reply.value("archive").toString(), a.user + "/public_html/leased.txt"),
             QByteArray("under a lease"));
    QVERIFY2(agent.log().contains("agent: files of " + a.user.toUtf8() + " under a lease were archived once it broke: "
                                  + a.user.toUtf8() + "/public_html/leased.txt"),
             qPrintable(agent.log()));
}

// What cannot be archived or dumped, whatever the reason, is kept aside as
// it was, out of every account's reach, and the deletion finishes: a home
// tar fails on, a dump that fails, a database of more tables than the
// server's lock table holds (pg_dump locks each in one transaction).
void TestHostingDelete::unarchivableIsKeptAside_data()
{
    QTest::addColumn<QString>("failing");
    QTest::newRow("a home tar fails on") << "tar";
    QTest::newRow("a dump that fails") << "dump";
    QTest::newRow("more tables than the lock table holds") << "tables";
}

void TestHostingDelete::unarchivableIsKeptAside()
{
    QFETCH(QString, failing);
    QTemporaryDir bin;
    if (failing == "tar")
        QVERIFY(putScript(bin.filePath("tar"), "case \"$*\" in *-czf*) echo 'tar: kvt: Cannot read: Input/output "
                                               "error' >&2; exit 2;; esac\nexec /usr/bin/tar \"$@\"\n"));
    if (failing == "dump")
        QVERIFY(putScript(bin.filePath("runuser"), kFailingDump));
    // Tables past the lock table in a cluster of its own whose lock table is
    // small: a few thousand, not tens of thousands.
    std::optional<OwnCluster> own;
    std::optional<ClusterInUse> inUse;
    if (failing == "tables") {
        own.emplace(false, kSmallLockTable);
        QVERIFY(own->ok());
        inUse.emplace(*own);
    }
    HostAgent agent(StandIns().folder(bin.path()));
    QVERIFY(agent.running());
    ArchivedAccount a;
    const KeptAside kept{a.user};
    const QJsonObject created = createAccount(agent, a);
    KOVO_VERIFY_OK(created);
    const QString password = created.value("dbPassword").toString();
    QVERIFY(putFile(a.home() + "/public_html/own.txt", "own\n"));
    QVERIFY(must("chown", {a.user + ":" + a.user, a.home() + "/public_html/own.txt"}));
    const uid_t uid = ::getpwnam(a.user.toLocal8Bit().constData())->pw_uid;
    QCOMPARE(loginAs(a.user, password, "CREATE TABLE notes AS SELECT 'kept note'::text AS body"), 0);
    qint64 tables = 0;
    if (failing == "tables") {
        // Thrice what the whole server's lock table holds.
        tables = 3 * lockTableSlots();
        QVERIFY(tables > 0);
        QElapsedTimer made;
        made.start();
        QCOMPARE(loginAs(a.user, password,
                         QString("DO $$ BEGIN FOR i IN 1..%1 LOOP EXECUTE format('CREATE TABLE t%s ()', i); "
                                 "IF i % 100 = 0 THEN COMMIT; END IF; END LOOP; END $$")
                             .arg(tables)),
                 0);
        qInfo("%lld tables made in %lld ms", tables, made.elapsed());
        // The premise: one transaction cannot lock them all, as the dump's would.
        QVERIFY(lockTableOverflows(a.user));
    }

    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.value("gone"), QJsonValue(true));
    QVERIFY(!::getpwnam(a.user.toLocal8Bit().constData()));
    QVERIFY(!QFileInfo::exists(a.home()));
    QCOMPARE(superSql(QString("SELECT count(*) FROM pg_roles WHERE rolname = '%1'").arg(a.user)), QByteArray("0"));
    const QRegularExpression keptName("^" + a.user + "__kept_\\d{8}_\\d{6}$");
    if (failing == "tar") {
        QCOMPARE(reply.value("archive"), QJsonValue(QString()));
        const QString home = reply.value("keptHome").toString();
        QVERIFY2(home.startsWith(kKeptHomes + "/") && keptName.match(QFileInfo(home).fileName()).hasMatch(),
                 qPrintable(home));
        QCOMPARE(ownerMode(kKeptHomes), QString("root:root 700"));
        QCOMPARE(ownerMode(home), QString("root:root 700"));
        // Its files as they were, owner and all.
        QCOMPARE(fileText(home + "/public_html/own.txt"), QByteArray("own\n"));
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(home + "/public_html/own.txt").constData(), &st), 0);
        QCOMPARE(st.st_uid, uid);
        QVERIFY(!reply.contains("keptDatabase"));
        QVERIFY(QFileInfo(reply.value("dump").toString()).size() > 0);
        return;
    }
    QVERIFY(QFileInfo(reply.value("archive").toString()).size() > 0);
    QCOMPARE(reply.value("dump"), QJsonValue(QString()));
    QVERIFY(!reply.contains("keptHome"));
    const QString database = reply.value("keptDatabase").toString();
    QVERIFY2(keptName.match(database).hasMatch(), qPrintable(database));
    QCOMPARE(a.archives(), QStringList{QFileInfo(reply.value("archive").toString()).fileName()});
    // The superuser's, closed, everything in it the superuser's too, so no
    // role of the account is left; its data as it was.
    const QByteArray superuser = superSql("SELECT current_user");
    QCOMPARE(superSql(QString("SELECT pg_get_userbyid(datdba) || ' ' || datallowconn FROM pg_database "
                              "WHERE datname = '%1'").arg(database)),
             superuser + " false");
    QCOMPARE(superSql(QString("SELECT count(*) FROM pg_roles WHERE rolname = '%1' OR rolname LIKE '%1\\_\\_kept\\_%%'").arg(a.user)),
             QByteArray("0"));
    superSql(QString("ALTER DATABASE \"%1\" ALLOW_CONNECTIONS true").arg(database));
    QCOMPARE(sqlOn(database, "SELECT body || ' ' || pg_get_userbyid(relowner) FROM notes, pg_class "
                             "WHERE relname = 'notes'"),
             "kept note " + superuser);
    QCOMPARE(sqlOn(database, "SELECT count(*) FROM pg_class WHERE relowner <> (SELECT datdba FROM pg_database "
                             "WHERE datname = current_database()) AND relnamespace = 'public'::regnamespace"),
             QByteArray("0"));
    QCOMPARE(sqlOn(database, "SELECT count(*) FROM pg_class WHERE relname ~ '^t[0-9]+$'"),
             QByteArray::number(tables));
}

// Another account swaps 400 pairs of its own files and links, over and
// over, in a folder of the account's home that everyone may write: what it
// does there fails neither the archive, which holds the account's files, nor
// the deletion: what it keeps renaming in goes aside with what is left.
void TestHostingDelete::othersSwappingFilesAreNotItsFailure()
{
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    const KeptAside kept{a.user};
    KOVO_VERIFY_OK(createAccount(agent, a));
    TestAccount other;
    KOVO_VERIFY_OK(createAccount(agent, other));
    const QString shared = a.home() + "/public_html/shared";
    QVERIFY(putFile(a.home() + "/public_html/own.txt", "own\n"));
    QVERIFY(must("install", {"-d", "-m", "1777", "-o", a.user, "-g", a.user, shared}));
    // The account lets others through its home to the shared folder.
    QVERIFY(must("chmod", {"o+x", a.home(), a.home() + "/public_html"}));
    QVERIFY(must("chown", {a.user + ":" + a.user, a.home() + "/public_html/own.txt"}));
    Program swapper("runuser");
    QVERIFY(swapper.start(
        {"-u", other.user, "--", "perl", "-e",
         "chdir $ARGV[0] or die; for (1..400) { open(my $f, '>', \"f$_\") or die; print $f 'x' x 100; close $f; "
         "symlink(\"f$_\", \"l$_\") or die } open(my $r, '>', 'ready') or die; close $r; "
         "while (1) { for (1..400) { rename(\"f$_\", \"t$_\"); rename(\"l$_\", \"f$_\"); rename(\"t$_\", \"l$_\") } }",
         shared},
        Ready::when([&] { return QFileInfo::exists(shared + "/ready"); })));
    const auto stop = qScopeGuard([&] { swapper.stop(); });

    const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    QVERIFY(swapper.running());
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.value("gone"), QJsonValue(true));
    QCOMPARE(member(reply.value("archive").toString(), a.user + "/public_html/own.txt"), QByteArray("own\n"));
    // What the other still renamed in may be left of the home: kept aside
    // where no account reaches it.
    if (reply.contains("keptHome"))
        QCOMPARE(ownerMode(reply.value("keptHome").toString()), QString("root:root 700"));
    else
        QVERIFY(!QFileInfo::exists(a.home()));
}

int main(int argc, char** argv)
{
    // /home as a mount of its own stays here.
    enterPrivateMounts("tst_hosting_delete");
    QCoreApplication app(argc, argv);
    TestHostingDelete test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_hosting_delete.moc"
