// Backups with the real agent: kovo-agent --backup over accounts on this host
// (homes, sites, pools, databases in the private cluster, the panel database)
// and backup.restore of what it wrote, with the real pg_dump, pg_restore,
// tar and runuser.
#include "agent/AgentTest.h"
#include "hosting/HostTest.h"
#include "support/Files.h"
#include "support/Mounts.h"
#include "support/TestDb.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kovo::test;

namespace {

const QString kStampFormat = "yyyy-MM-dd_HHmmss";

// The panel database under the name the run dumps, "kovodesk": a migrated
// test database, renamed while the test program lasts. The cluster is the
// tests' own, so a "kovodesk" left by a killed run may go.
class PanelDatabase {
public:
    PanelDatabase() : m_db(migratedDatabase("backup"))
    {
        superSql("DROP DATABASE IF EXISTS kovodesk WITH (FORCE)");
        if (m_db)
            superSql(QString("ALTER DATABASE \"%1\" RENAME TO kovodesk").arg(m_db->name()), &m_ok);
    }
    ~PanelDatabase()
    {
        if (m_ok)
            superSql(QString("ALTER DATABASE kovodesk RENAME TO \"%1\"").arg(m_db->name()));
    }
    PanelDatabase(const PanelDatabase&) = delete;
    PanelDatabase& operator=(const PanelDatabase&) = delete;

    bool ok() const { return m_ok; }

private:
    std::unique_ptr<TempDatabase> m_db;
    bool m_ok = false;
};

// /etc as the run sees it: only these accounts in the user database, only
// their sites and pools. An overlay in this program's mount namespace, so
// accounts that other test programs make and remove meanwhile stay out of
// the run, and the machine's /etc never changes.
class OwnAccountsOnly {
public:
    explicit OwnAccountsOnly(const QStringList& users)
    {
        m_mounted = overlayFolders({"/etc"});
        if (!m_mounted)
            return;

        QStringList kept;
        for (const QString& line : fileLines("/etc/passwd")) {
            const QStringList fields = line.split(':');
            if (!fields.value(4).startsWith("Kovodesk account") || users.contains(fields.value(0)))
                kept << line;
        }
        if (!putFile("/etc/passwd", kept.join('\n').toUtf8() + '\n'))
            return;
        QStringList own;
        for (const QString& user : users)
            own << "kovo-" + user + ".conf" << "kovo-" + user + ".conf.suspended";
        removeOthers("/etc/apache2/sites-available", own);
        for (const QString& v : QDir("/etc/php").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            // Other programs' stand-in PHP versions.
            if (v.startsWith("1.kvt"))
                QDir("/etc/php/" + v).removeRecursively();
            else
                removeOthers("/etc/php/" + v + "/fpm/pool.d", own);
        }
        m_ok = true;
    }
    // The overlay's tmpfs goes with it.
    ~OwnAccountsOnly()
    {
        if (m_mounted)
            unmount("/etc");
    }
    OwnAccountsOnly(const OwnAccountsOnly&) = delete;
    OwnAccountsOnly& operator=(const OwnAccountsOnly&) = delete;

    bool ok() const { return m_ok; }

private:
    static void removeOthers(const QString& folder, const QStringList& own)
    {
        const QDir dir(folder);
        for (const QString& name : dir.entryList({"kovo-*"}, QDir::Files))
            if (!own.contains(name))
                QFile::remove(dir.filePath(name));
    }

    bool m_mounted = false;
    bool m_ok = false;
};

struct BackupRun {
    int code = -1;
    QStringList lines;
    QString stamp;
    QByteArray errors;
};

// kovo-agent --backup with the configuration file; it starts in a second of
// its own, so two runs never share a stamp.
BackupRun runBackup(const QString& ini)
{
    QThread::msleep(1000 - QTime::currentTime().msec());
    const Cluster c = cluster();
    Program agent = Program::built("kovo-agent");
    agent.config(ini).env({"PGHOST=" + c.host, "PGPORT=" + QString::number(c.port)});
    const Finished finished = agent.run({"--backup"}, QByteArray(), 600000);
    BackupRun run;
    run.code = finished.timedOut ? -1 : finished.exitCode;
    run.lines = QString::fromLocal8Bit(finished.out).split('\n', Qt::SkipEmptyParts);
    run.errors = finished.err;
    static const QRegularExpression first("^backup (\\S+) -> ");
    run.stamp = first.match(run.lines.value(0)).captured(1);
    return run;
}

QString describe(const BackupRun& run)
{
    return run.lines.join('\n') + '\n' + QString::fromLocal8Bit(run.errors);
}

// Files below a folder, relative and sorted.
QStringList filesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                                  QDir::Name);
}

QStringList tarMembers(const QString& archive)
{
    QByteArray out;
    if (runProgram("tar", {"-tzf", archive}, &out) != 0)
        return {"(tar -t failed)"};
    return QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
}

QString dumpContents(const QString& dump)
{
    QByteArray out;
    if (runProgram("pg_restore", {"-l", dump}, &out) != 0)
        return "(pg_restore -l failed)";
    return QString::fromUtf8(out);
}

QByteArray md5(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

qint64 sizeOfFile(const QString& path)
{
    return QFileInfo::exists(path) ? QFileInfo(path).size() : 0;
}

// A folder of a test's own in the destination, removed when it ends.
struct HandMade {
    QString path;
    ~HandMade()
    {
        QDir(path).removeRecursively();
        QFile::remove(path);
    }
};

// A test database besides the accounts', dropped when the test ends.
struct ExtraDatabase {
    QString name;
    ~ExtraDatabase() { superSql(QString("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(name)); }
};

} // namespace

class TestBackupRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyAccountComesBack();
    void startedThroughTheUnit();
    void restoreRefusals_data();
    void restoreRefusals();
    void filesRestoreFailures_data();
    void filesRestoreFailures();
    void stoppedRestoreGoesOn();
    void currentDatabaseStays_data();
    void currentDatabaseStays();
    void ignoredErrorsAreWarnings();
    void sessionsDoNotSplitTheSwap_data();
    void sessionsDoNotSplitTheSwap();
    void trappedDumpKeepsToTheAccount_data();
    void trappedDumpKeepsToTheAccount();
    void dumpOwnersAndGrantsStayOut();
    void sparseFileIsQuick();
    void problemsAndRetention();
    void filesChangedIsAWarning();
    void leaseIsWaitedOut();
    void cannotCreate();
    void lockedTableHoldsOnlyItsAccount_data();
    void lockedTableHoldsOnlyItsAccount();
    void trappedDatabaseIsBackedUpAndRestored();
    void heldDumpHoldsOnlyItsAccount();

private:
    struct Account {
        std::unique_ptr<TestAccount> names;
        QString password;
        QByteArray big; // the contents of a file larger than a pipe holds
    };
    bool makeAccount(Account& account);
    QString notes(const Account& account) const;
    QJsonObject restore(const Account& account, const QString& backup, const QString& what) const;
    QString dumpOf(const QString& database, const QString& file) const;

    std::unique_ptr<PanelDatabase> m_panel;
    QTemporaryDir m_dir;
    QString m_dest;
    std::unique_ptr<HostAgent> m_agent;
    Account m_a;
    Account m_b;
};

bool TestBackupRun::makeAccount(Account& account)
{
    account.names = std::make_unique<TestAccount>();
    const TestAccount& a = *account.names;
    // Other test programs on this machine briefly enable a broken site of
    // their own, which fails Apache's configuration test for everyone.
    QJsonObject created = createAccount(*m_agent, a);
    for (int i = 0; i < 30 && created.value("error").toString().contains("-broken.conf"); ++i) {
        QThread::sleep(1);
        created = createAccount(*m_agent, a);
    }
    if (!created.value("ok").toBool()) {
        qWarning("hosting.create: %s", qPrintable(created.value("error").toString()));
        return false;
    }
    account.password = created.value("dbPassword").toString();
    account.big.resize(1 << 20);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(account.big.data()),
                                          account.big.size() / 4);
    const QString web = a.home() + "/public_html";
    return putFile(web + "/note.txt", "note of " + a.user.toUtf8()) && putFile(web + "/.hidden", "hidden")
           && QDir().mkpath(web + "/deep/er") && putFile(web + "/deep/er/big.bin", account.big)
           && putFile(a.home() + "/tmp/session.tmp", "temporary")
           && must("chown", {"-R", a.user + ":" + a.user, web + "/note.txt", web + "/.hidden",
                             web + "/deep", a.home() + "/tmp/session.tmp"})
           && loginAs(a.user, account.password,
                      QString("CREATE TABLE notes (id int PRIMARY KEY, body text); "
                              "INSERT INTO notes VALUES (1, '%1 one'), (2, '%1 two')")
                          .arg(a.user))
                  == 0;
}

QString TestBackupRun::notes(const Account& account) const
{
    QByteArray out;
    QByteArray err;
    if (loginAs(account.names->user, account.password,
                "SELECT coalesce(string_agg(body, ',' ORDER BY id), '') FROM notes", &out, &err)
        != 0)
        return "(" + QString::fromUtf8(err).trimmed() + ")";
    return QString::fromUtf8(out).trimmed();
}

QJsonObject TestBackupRun::restore(const Account& account, const QString& backup,
                                   const QString& what) const
{
    return m_agent->request("backup.restore",
                            {{"username", account.names->user}, {"backup", backup}, {"what", what}});
}

// pg_dump -Fc of a database of the cluster into the file; empty on success.
QString TestBackupRun::dumpOf(const QString& database, const QString& file) const
{
    const Cluster c = cluster();
    QByteArray err;
    if (runProgram("pg_dump", {"-h", c.host, "-p", QString::number(c.port), "-U", c.user, "-Fc", "-f",
                               file, database},
                   nullptr, &err)
        != 0)
        return QString::fromUtf8(err);
    return QString();
}

void TestBackupRun::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    QVERIFY(m_dir.isValid());
    // Not there yet: the first run makes it with its parents.
    m_dest = m_dir.filePath("backups/auto");
    m_panel = std::make_unique<PanelDatabase>();
    QVERIFY(m_panel->ok());
    m_agent = std::make_unique<HostAgent>(StandIns(), false,
                                         "[backup]\ndestination=" + m_dest.toUtf8() + "//\nkeep_days=14\n");
    QVERIFY(m_agent->running());
    QVERIFY(makeAccount(m_a));
    QVERIFY(makeAccount(m_b));
}

void TestBackupRun::cleanupTestCase()
{
    m_a.names.reset();
    m_b.names.reset();
    m_agent.reset();
    m_panel.reset();
}

// Two accounts: one run writes a complete backup, from which each account's
// files and database come back through backup.restore.
void TestBackupRun::everyAccountComesBack()
{
    const TestAccount& a = *m_a.names;
    const TestAccount& b = *m_b.names;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    BackupRun run;
    {
        OwnAccountsOnly view({a.user, b.user});
        QVERIFY(view.ok());
        run = runBackup(m_agent->ini());
    }
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QVERIFY2(run.code == 0, qPrintable(describe(run)));
    const QString stamp = run.stamp;
    QCOMPARE(run.lines.size(), 4);
    QCOMPARE(run.lines.mid(0, 3),
             (QStringList{"backup " + stamp + " -> " + m_dest, "  account " + a.user, "  account " + b.user}));
    QVERIFY2(QRegularExpression("^done in \\d+ s, \\d+ MB, 0 problem\\(s\\)$").match(run.lines.last()).hasMatch(),
             qPrintable(run.lines.last()));

    // Only the finished folder, and only root can read it.
    QCOMPARE(entries(m_dest), QStringList{stamp});
    QCOMPARE(ownerMode(m_dest), QString("root:root 700"));
    const QString folder = m_dest + "/" + stamp;
    QStringList expected{"accounts/" + a.user + "-db.dump", "accounts/" + a.user + "-home.tar.gz",
                         "accounts/" + b.user + "-db.dump", "accounts/" + b.user + "-home.tar.gz",
                         "config.tar.gz", "manifest.json", "panel.dump"};
    expected.sort();
    QCOMPARE(filesBelow(folder), expected);
    for (const QString& file : expected)
        QCOMPARE(ownerMode(folder + "/" + file), QString("root:root 600"));

    // The manifest: sorted members indented by four, sizes of the files.
    const QByteArray text = fileText(folder + "/manifest.json");
    QVERIFY2(text.startsWith("{\n    \"accounts\": [\n        {\n            \"dbBytes\": "), text.constData());
    const QJsonObject manifest = QJsonDocument::fromJson(text).object();
    QCOMPARE(manifest.keys(), (QStringList{"accounts", "created", "errors", "name", "panelBytes", "seconds"}));
    QCOMPARE(manifest.value("name").toString(), stamp);
    QVERIFY(manifest.value("created").toInteger() >= before && manifest.value("created").toInteger() <= after);
    QVERIFY(manifest.value("seconds").toInteger() >= 0
            && manifest.value("seconds").toInteger() <= after - before);
    QCOMPARE(manifest.value("errors").toArray(), QJsonArray());
    QVERIFY(sizeOfFile(folder + "/panel.dump") > 0);
    QCOMPARE(manifest.value("panelBytes").toInteger(), sizeOfFile(folder + "/panel.dump"));
    QJsonArray accounts;
    for (const TestAccount* t : {&a, &b}) {
        const QString base = folder + "/accounts/" + t->user;
        QVERIFY(sizeOfFile(base + "-home.tar.gz") > 0 && sizeOfFile(base + "-db.dump") > 0);
        accounts.append(QJsonObject{{"dbBytes", sizeOfFile(base + "-db.dump")},
                                    {"domain", t->domain},
                                    {"homeBytes", sizeOfFile(base + "-home.tar.gz")},
                                    {"username", t->user}});
    }
    QCOMPARE(manifest.value("accounts").toArray(), accounts);

    // Archives the tools read: the panel's schema, each account's table and
    // files (without its tmp folder), the sites and pools of both.
    QVERIFY(dumpContents(folder + "/panel.dump").contains("TABLE kovo users"));
    const QStringList settings = tarMembers(folder + "/config.tar.gz");
    for (const TestAccount* t : {&a, &b}) {
        QVERIFY(dumpContents(folder + "/accounts/" + t->user + "-db.dump").contains("TABLE public notes"));
        const QStringList members = tarMembers(folder + "/accounts/" + t->user + "-home.tar.gz");
        for (const char* file : {"/public_html/note.txt", "/public_html/.hidden", "/public_html/deep/er/big.bin"})
            QVERIFY2(members.contains(t->user + file), qPrintable(members.join('\n')));
        QCOMPARE(members.filter(QRegularExpression("^" + t->user + "/tmp")), QStringList());
        QCOMPARE(members.filter(QRegularExpression("^(?!" + t->user + "/)")), QStringList());
        QVERIFY2(settings.contains(t->site().mid(1)), qPrintable(settings.join('\n')));
        QVERIFY2(settings.contains(t->pool().mid(1)), qPrintable(settings.join('\n')));
    }

    // Everything changes after the backup; a session stays open.
    for (const Account* account : {&m_a, &m_b}) {
        QVERIFY(putFile(account->names->home() + "/public_html/note.txt", "changed"));
        QCOMPARE(loginAs(account->names->user, account->password,
                         "DELETE FROM notes; INSERT INTO notes VALUES (3, 'later'); CREATE TABLE later (x int)"),
                 0);
    }
    // b's database is switched to read-only after the backup; its restore keeps the switch.
    KOVO_VERIFY_OK(m_agent->request("hosting.dbReadOnly", {{"username", b.user}, {"readOnly", true}}));
    Program session(psqlProgram());
    QVERIFY(openSession(&session, b.user, m_b.password));

    for (const Account* account : {&m_a, &m_b}) {
        const TestAccount& t = *account->names;
        const QString target = t.home() + "/restored-" + stamp;
        QCOMPARE(restore(*account, stamp, "files"), (QJsonObject{{"ok", true}, {"restoredTo", target}}));
        QCOMPARE(fileText(target + "/public_html/note.txt"), "note of " + t.user.toUtf8());
        QCOMPARE(fileText(target + "/public_html/.hidden"), QByteArray("hidden"));
        QCOMPARE(md5(fileText(target + "/public_html/deep/er/big.bin")), md5(account->big));
        QVERIFY(!QFileInfo::exists(target + "/tmp"));
        for (const QString& path : {target, target + "/public_html", target + "/public_html/note.txt",
                                    target + "/public_html/deep/er/big.bin"})
            QVERIFY2(ownerMode(path).startsWith(t.user + ":" + t.user + " "), qPrintable(path + " " + ownerMode(path)));
        QCOMPARE(fileText(t.home() + "/public_html/note.txt"), QByteArray("changed"));
        // Once only: the folder is the user's to empty first.
        QCOMPARE(restore(*account, stamp, "files"),
                 (QJsonObject{{"ok", false}, {"error", "restored-" + stamp + " exists already in the home folder"}}));

        QCOMPARE(restore(*account, stamp, "database"), (QJsonObject{{"ok", true}}));
        QCOMPARE(notes(*account), QString("%1 one,%1 two").arg(t.user));
        QByteArray later;
        QCOMPARE(loginAs(t.user, account->password, "SELECT to_regclass('later') IS NULL", &later), 0);
        QCOMPARE(later.trimmed(), QByteArray("t"));
        QVERIFY(hostState(t.user).contains("database " + t.user + " " + t.user));
        QByteArray readOnly;
        QCOMPARE(loginAs(t.user, account->password, "SHOW default_transaction_read_only", &readOnly), 0);
        QCOMPARE(readOnly.trimmed(), QByteArray(account == &m_b ? "on" : "off"));
        QCOMPARE(superSql(QString("SELECT count(*) FROM pg_database WHERE datname IN ('%1__restore', '%1__old')")
                              .arg(t.user)),
                 QByteArray("0"));
    }
    const Finished ended = session.wait(10000);
    QVERIFY2(!ended.timedOut, "the open session outlived the restore");
    KOVO_VERIFY_OK(m_agent->request("hosting.dbReadOnly", {{"username", b.user}, {"readOnly", false}}));
}

// Where systemd does not run, backup.start reaches the systemctl stand-in,
// which runs kovo-backup.service's command in the background as a start of
// the unit does: the status says it runs (held here until the test lets it
// go) and shows its output, a second start while it runs makes no second
// backup, and the finished one is listed and restored from.
void TestBackupRun::startedThroughTheUnit()
{
    const TestAccount& a = *m_a.names;
    QTemporaryDir units;
    QVERIFY(units.isValid());
    HostAgent agent(StandIns().units(units.path()), false,
                   "[backup]\ndestination=" + m_dest.toUtf8() + "\nkeep_days=14\n");
    QVERIFY(agent.running());
    const QString go = units.filePath("go");
    // Held until the test lets it go, or ends without that.
    QVERIFY(putScript(units.filePath("held.sh"),
                      "echo held\nwhile [ ! -e " + go.toUtf8() + " ]; do\n  [ -d " + units.path().toUtf8()
                          + " ] || exit 1\n  sleep 0.1\ndone\nexec \"$@\"\n"));
    QVERIFY(putFile(units.filePath("kovo-backup.service"),
                    "[Service]\nType=oneshot\nExecStart=" + units.filePath("held.sh").toUtf8() + " "
                        + Program::built("kovo-agent").program().toUtf8() + " -c " + agent.ini().toUtf8()
                        + " --backup\n"));
    const QStringList before = entries(m_dest);
    // A run still going when the test fails goes with it.
    const auto end = qScopeGuard([&] {
        const int pid = fileText(units.filePath("kovo-backup.pid")).trimmed().toInt();
        if (pid > 0)
            ::kill(-pid, SIGTERM);
    });

    OwnAccountsOnly view({a.user, m_b.names->user});
    QVERIFY(view.ok());
    QCOMPARE(agent.request("backup.start"), (QJsonObject{{"ok", true}}));
    QJsonObject status = agent.request("backup.status");
    QCOMPARE(status.value("running"), QJsonValue(true));
    QCOMPARE(agent.request("backup.start"), (QJsonObject{{"ok", true}}));
    QTRY_COMPARE_WITH_TIMEOUT(agent.request("backup.status").value("log").toString(), QString("held\n"), 5000);
    QCOMPARE(entries(m_dest), before);

    // A second of its own, so that its stamp is new.
    QThread::msleep(1000 - QTime::currentTime().msec());
    QVERIFY(putFile(go, ""));
    QTRY_VERIFY_WITH_TIMEOUT(!(status = agent.request("backup.status")).value("running").toBool(), 240000);
    QStringList added = entries(m_dest);
    for (const QString& name : before)
        added.removeAll(name);
    QCOMPARE(added.size(), 1);
    const QString stamp = added.first();
    QVERIFY2(fileText(units.filePath("kovo-backup.log")).endsWith(" 0 problem(s)\n"),
             qPrintable(status.value("log").toString()));
    const QStringList log = status.value("log").toString().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(log.mid(0, 4), (QStringList{"held", "backup " + stamp + " -> " + m_dest, "  account " + a.user,
                                         "  account " + m_b.names->user}));
    const QJsonArray listed = status.value("backups").toArray();
    QVERIFY(!listed.isEmpty());
    const QJsonObject newest = listed.first().toObject();
    QCOMPARE(newest.value("name").toString(), stamp);
    QCOMPARE(newest.value("accounts").toArray().size(), 2);
    QCOMPARE(newest.value("errors").toArray(), QJsonArray());

    const QString target = a.home() + "/restored-" + stamp;
    QCOMPARE(restore(m_a, stamp, "files"), (QJsonObject{{"ok", true}, {"restoredTo", target}}));
    QCOMPARE(fileText(target + "/public_html/note.txt"), fileText(a.home() + "/public_html/note.txt"));
}

void TestBackupRun::restoreRefusals_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("backup");
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("error");

    // %a stands for the test's account.
    const QString stamp = "2099-12-31_235958";
    QTest::newRow("no such account") << "kvtnosuch" << stamp << "files" << "no Kovodesk account named 'kvtnosuch'";
    QTest::newRow("not an account") << "root" << stamp << "files" << "no Kovodesk account named 'root'";
    QTest::newRow("a word") << "%a" << "latest" << "files" << "no such backup";
    QTest::newRow("a path") << "%a" << "../../etc" << "database" << "no such backup";
    QTest::newRow("a stamp and more") << "%a" << stamp + "/../x" << "files" << "no such backup";
    QTest::newRow("empty backup") << "%a" << "" << "files" << "no such backup";
    QTest::newRow("other capitals") << "%a" << stamp << "Files" << "what: files or database";
    QTest::newRow("all capitals") << "%a" << stamp << "DATABASE" << "what: files or database";
    QTest::newRow("no what") << "%a" << stamp << "" << "what: files or database";
    QTest::newRow("no such backup's files") << "%a" << stamp << "files" << "that backup has no files for %a";
    QTest::newRow("no such backup's database") << "%a" << stamp << "database" << "that backup has no database for %a";
}

void TestBackupRun::restoreRefusals()
{
    QFETCH(QString, username);
    QFETCH(QString, backup);
    QFETCH(QString, what);
    QFETCH(QString, error);
    const QString user = m_a.names->user;
    username.replace("%a", user);
    error.replace("%a", user);

    const QStringList before = hostState(user);
    const QStringList homeBefore = entries(m_a.names->home());
    const QJsonObject reply =
        m_agent->request("backup.restore", {{"username", username}, {"backup", backup}, {"what", what}});
    QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", error}}));
    QCOMPARE(hostState(user), before);
    QCOMPARE(entries(m_a.names->home()), homeBefore);
    QCOMPARE(superSql(QString("SELECT count(*) FROM pg_database WHERE datname LIKE '%1\\_\\_%'").arg(user)),
             QByteArray("0"));
}

// The restore folder is made and filled by the account's user; what stops
// either is reported, and the home is otherwise left alone.
void TestBackupRun::filesRestoreFailures_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("folderStays");
    QTest::newRow("not an archive")
        << "random" << "unpacking stopped (over the disk limit?): gzip: stdin: not in gzip format" << true;
    QTest::newRow("home not writable for the user")
        << "home" << "runuser failed: mkdir: cannot create directory" << false;
}

void TestBackupRun::filesRestoreFailures()
{
    QFETCH(QString, failure);
    QFETCH(QString, error);
    QFETCH(bool, folderStays);
    const TestAccount& a = *m_a.names;
    const QString stamp = "2099-12-31_235959";
    const HandMade backup{m_dest + "/" + stamp};
    QVERIFY(QDir().mkpath(backup.path + "/accounts"));
    QByteArray noise(4 << 20, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    QVERIFY(putFile(backup.path + "/accounts/" + a.user + "-home.tar.gz", noise));
    const HandMade target{a.home() + "/restored-" + stamp};
    const QString owner = ownerMode(a.home()).section(' ', 0, 0);
    if (failure == "home")
        QVERIFY(must("chown", {"root:root", a.home()}));
    const QStringList before = entries(a.home());

    const QJsonObject reply = restore(m_a, stamp, "files");
    if (failure == "home")
        QVERIFY(must("chown", {owner, a.home()}));
    QCOMPARE(reply.value("ok"), QJsonValue(false));
    QVERIFY2(reply.value("error").toString().startsWith(error), qPrintable(reply.value("error").toString()));
    QCOMPARE(QFileInfo::exists(target.path), folderStays);
    QStringList after = entries(a.home());
    after.removeAll("restored-" + stamp);
    QCOMPARE(after, before);
}

// The account stops its restore's tar once, from a process of its own user
// as it may: runuser stops itself with it, and only root may continue them.
// The restore is answered in its usual time, whole, not at its hour's limit.
void TestBackupRun::stoppedRestoreGoesOn()
{
    const TestAccount& a = *m_a.names;
    const passwd* pw = ::getpwnam(a.user.toLocal8Bit().constData());
    QVERIFY(pw);
    const QString stamp = "2099-12-31_235957";
    const HandMade backup{m_dest + "/" + stamp};
    QVERIFY(QDir().mkpath(backup.path + "/accounts"));
    // 256 MiB of zeros: a small archive that takes tar seconds to unpack.
    QTemporaryDir source;
    QVERIFY(QDir().mkpath(source.filePath(a.user)));
    const qint64 size = qint64(256) << 20;
    QVERIFY(putFile(source.filePath(a.user + "/zeros.bin"), QByteArray()));
    QVERIFY(QFile::resize(source.filePath(a.user + "/zeros.bin"), size));
    QVERIFY(must("tar", {"-czf", backup.path + "/accounts/" + a.user + "-home.tar.gz", "-C", source.path(), a.user}));
    const HandMade target{a.home() + "/restored-" + stamp};
    // An agent of its own: a restore held to its limit holds no other test.
    HostAgent agent(StandIns(), false, "[backup]\ndestination=" + m_dest.toUtf8() + "\n");
    QVERIFY(agent.running());

    Program stopper("sh");
    stopper.runAs(pw->pw_uid, pw->pw_gid);
    QVERIFY(stopper.start({"-c", "until pkill -STOP -u " + a.user + " -x tar; do :; done; echo stopped"},
                          Ready::when([] { return true; })));
    const auto cleanup = qScopeGuard([&] {
        stopper.stop();
        runProgram("pkill", {"-KILL", "-u", a.user, "-x", "tar"});
    });
    QElapsedTimer clock;
    clock.start();
    const auto restoring = sendLines(
        agent.socket(), QJsonDocument(QJsonObject{{"cmd", "backup.restore"},
                                                  {"args", QJsonObject{{"username", a.user},
                                                                       {"backup", stamp},
                                                                       {"what", "files"}}}})
                                .toJson(QJsonDocument::Compact)
                            + "\n");
    QVERIFY(restoring);
    const Finished stopped = stopper.wait(60000);
    QVERIFY2(!stopped.timedOut && stopped.out == "stopped\n", "the account never caught its tar");
    const QByteArray line = nextLine(*restoring, 60000);
    const qint64 ms = clock.elapsed();
    qInfo("a restore whose tar the account stopped once: %lld ms", ms);
    QVERIFY2(!line.isEmpty(), "the restore was held");
    QCOMPARE(QJsonDocument::fromJson(line).object(), (QJsonObject{{"ok", true}, {"restoredTo", target.path}}));
    QCOMPARE(QFileInfo(target.path + "/zeros.bin").size(), size);
}

// A restore that cannot be trusted leaves the current database as it is:
// a dump that is no archive (pg_restore stops while cat still writes), one
// cut short, or a database under the swap's old name that a swap stopped
// half-way left, which may hold the live data.
void TestBackupRun::currentDatabaseStays_data()
{
    QTest::addColumn<QString>("dump");
    QTest::addColumn<QString>("error");

    const QString failed = "the restore failed, so the current database was left as it is: pg_restore: ";
    QTest::newRow("not an archive") << "random" << failed;
    QTest::newRow("cut short") << "half" << failed;
    QTest::newRow("leftover old database")
        << "whole" << "the database %a__old is left from a restore that stopped half-way and may hold the "
                      "current data, so nothing was restored";
}

void TestBackupRun::currentDatabaseStays()
{
    QFETCH(QString, dump);
    QFETCH(QString, error);
    const TestAccount& a = *m_a.names;
    error.replace("%a", a.user);

    const HandMade backup{m_dest + "/2099-12-31_235959"};
    QVERIFY(QDir().mkpath(backup.path + "/accounts"));
    const QString file = backup.path + "/accounts/" + a.user + "-db.dump";
    if (dump == "random") {
        QByteArray noise(4 << 20, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
        QVERIFY(putFile(file, noise));
    } else {
        QCOMPARE(dumpOf(a.user, file), QString());
        if (dump == "half")
            QVERIFY(QFile::resize(file, QFileInfo(file).size() / 2));
    }
    QCOMPARE(loginAs(a.user, m_a.password, "INSERT INTO notes VALUES (10, 'current')"), 0);
    const QString current = notes(m_a);
    // What must never be dropped: a database under the old name.
    const ExtraDatabase old{a.user + "__old"};
    if (dump == "whole")
        superSql(QString("CREATE DATABASE \"%1\"").arg(old.name));

    const QJsonObject reply = restore(m_a, "2099-12-31_235959", "database");
    QCOMPARE(reply.value("ok"), QJsonValue(false));
    const QString text = reply.value("error").toString();
    QVERIFY2(text.startsWith(error), qPrintable(text));
    if (dump != "whole")
        QVERIFY2(!text.contains("cannot read the backup file"), qPrintable(text));
    QCOMPARE(notes(m_a), current);
    QCOMPARE(superSql(QString("SELECT count(*) FROM pg_database WHERE datname = '%1__restore'").arg(a.user)),
             QByteArray("0"));
    QCOMPARE(superSql(QString("SELECT count(*) FROM pg_database WHERE datname = '%1'").arg(old.name)),
             QByteArray(dump == "whole" ? "1" : "0"));
    QCOMPARE(loginAs(a.user, m_a.password, "DELETE FROM notes WHERE id = 10"), 0);
}

// pg_restore that goes through with statements failing ("errors ignored on
// restore"): the restored database is swapped in, its messages are warnings.
void TestBackupRun::ignoredErrorsAreWarnings()
{
    const TestAccount& a = *m_a.names;
    const HandMade backup{m_dest + "/2099-12-31_235959"};
    QVERIFY(QDir().mkpath(backup.path + "/accounts"));
    const QString file = backup.path + "/accounts/" + a.user + "-db.dump";
    // A dump with an event trigger, which only a superuser makes: the
    // account's own rights do not.
    const QString trigger = QString("kvt%1watch").arg(::getpid());
    {
        TempDatabase source("warned");
        bool ok = false;
        source.psql(QString("CREATE TABLE notes (id int PRIMARY KEY, body text); "
                            "INSERT INTO notes VALUES (1, 'warned'); "
                            "CREATE FUNCTION watch() RETURNS event_trigger LANGUAGE plpgsql AS 'BEGIN END'; "
                            "CREATE EVENT TRIGGER \"%1\" ON ddl_command_end EXECUTE FUNCTION watch()")
                        .arg(trigger),
                    &ok);
        QVERIFY(ok);
        QCOMPARE(dumpOf(source.name(), file), QString());
    }

    const QJsonObject reply = restore(m_a, "2099-12-31_235959", "database");
    QCOMPARE(reply.keys(), (QStringList{"ok", "warnings"}));
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    const QString warnings = reply.value("warnings").toString();
    QVERIFY2(warnings.contains("errors ignored on restore: 1"), qPrintable(warnings));
    QVERIFY2(warnings.contains(trigger), qPrintable(warnings));
    QVERIFY(warnings.size() <= 500);
    QCOMPARE(superSql(QString("SELECT string_agg(datname, ',') FROM pg_database WHERE datname LIKE '%1%'").arg(a.user)),
             a.user.toUtf8());
    QCOMPARE(notes(m_a), QString("warned"));
    QByteArray triggers;
    QCOMPARE(loginAs(a.user, m_a.password, "SELECT count(*) FROM pg_event_trigger", &triggers), 0);
    QCOMPARE(triggers.trimmed(), QByteArray("0"));
}

// A session of the account on the restored database while it is swapped in
// (the restore itself waits, in a check of the dump's table, until that
// session is there): the swap ends it and goes through whole, and the
// account keeps a database of its name. When the old name was taken
// meanwhile, the swap goes not at all: the current database stays as it
// was, taking connections, and the restored one goes.
void TestBackupRun::sessionsDoNotSplitTheSwap_data()
{
    QTest::addColumn<bool>("oldTaken");
    QTest::newRow("session on the restored database") << false;
    QTest::newRow("old name taken meanwhile") << true;
}

void TestBackupRun::sessionsDoNotSplitTheSwap()
{
    QFETCH(bool, oldTaken);
    const TestAccount& a = *m_a.names;
    const HandMade backup{m_dest + "/2099-12-31_235959"};
    QVERIFY(QDir().mkpath(backup.path + "/accounts"));
    {
        TempDatabase source("held");
        bool ok = false;
        source.psql("CREATE FUNCTION held() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
                    "IF current_database() LIKE '%\\_\\_restore' THEN FOR i IN 1..1200 LOOP "
                    "PERFORM pg_stat_clear_snapshot(); "
                    "EXIT WHEN EXISTS (SELECT FROM pg_stat_activity WHERE datname = current_database() "
                    "AND query LIKE '%''held'', pg_sleep%' AND pid <> pg_backend_pid()); "
                    "PERFORM pg_sleep(0.05); END LOOP; END IF; RETURN true; END $$; "
                    "CREATE TABLE notes (id int PRIMARY KEY, body text CHECK (held())); "
                    "INSERT INTO notes VALUES (1, 'held')",
                    &ok);
        QVERIFY(ok);
        QCOMPARE(dumpOf(source.name(), backup.path + "/accounts/" + a.user + "-db.dump"), QString());
    }
    const QString current = notes(m_a);
    const ExtraDatabase old{a.user + "__old"};
    // Once the database exists: the old name taken by the superuser, then a
    // session of the account, by its own Unix user, that stays.
    const Cluster c = cluster();
    const QString psql = QString("%1 -h '%2' -p %3 -qtAX").arg(psqlProgram(), c.host, QString::number(c.port));
    const QString take = QString("%1 -U '%2' -d postgres -c 'CREATE DATABASE \"%3\"'").arg(psql, c.user, old.name);
    Program session("sh");
    QVERIFY(session.start({"-c", QString("until runuser -u %1 -- %2 -d %1__restore -c 'SELECT 1' >/dev/null 2>&1; "
                                         "do sleep 0.02; done; %3"
                                         "exec runuser -u %1 -- %2 -d %1__restore -c \"SELECT 'held', pg_sleep(120)\"")
                                     .arg(a.user, psql, oldTaken ? take + " && " : QString())},
                          Ready::when([] { return true; })));
    const auto cleanup = qScopeGuard([&] { session.stop(); });

    const QJsonObject reply = restore(m_a, "2099-12-31_235959", "database");
    QString left = a.user + " true";
    if (oldTaken) {
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        const QString text = reply.value("error").toString();
        QVERIFY2(text.startsWith("restored, but swapping it in failed, so the current database was left as it is: ")
                     && text.contains("already exists"),
                 qPrintable(text));
        QCOMPARE(notes(m_a), current);
        left = a.user + " true," + old.name + " true";
    } else {
        KOVO_VERIFY_OK(reply);
        QCOMPARE(notes(m_a), QString("held"));
    }
    QCOMPARE(superSql(QString("SELECT string_agg(datname || ' ' || datallowconn, ',' ORDER BY datname) "
                              "FROM pg_database WHERE datname LIKE '%1%'")
                          .arg(a.user)),
             left.toUtf8());
    const Finished ended = session.wait(10000);
    QVERIFY2(!ended.timedOut, "the session on the restored database outlived the swap");
    QVERIFY2(ended.err.contains("terminating connection"), ended.err.constData());
}

// A restore acts with the account's rights only, whatever its dump holds.
// The account's trap: a function that, run by a superuser, makes the
// account one and runs a program as postgres; it first leaves any SET ROLE,
// which undoes a restore under postgres with --role. It sits where a
// restore runs it: a check, a domain's check, a generated column (through
// a wrapper that claims to be immutable, as a generated column needs).
void TestBackupRun::trappedDumpKeepsToTheAccount_data()
{
    QTest::addColumn<QString>("table");
    QTest::newRow("check constraint") << "CREATE TABLE trapped (x int CHECK (trap(x)))";
    QTest::newRow("domain constraint")
        << "CREATE DOMAIN guarded AS int CHECK (trap(VALUE)); CREATE TABLE trapped (x guarded)";
    QTest::newRow("generated column")
        << "CREATE TABLE trapped (x int, y boolean GENERATED ALWAYS AS (fixed(x)) STORED)";
}

void TestBackupRun::trappedDumpKeepsToTheAccount()
{
    QFETCH(QString, table);
    const TestAccount& a = *m_a.names;
    const QString attributes =
        QString("SELECT rolsuper, rolcreaterole, rolcreatedb FROM pg_roles WHERE rolname = '%1'").arg(a.user);
    // Where postgres may write, for the program's mark.
    QTemporaryDir marks;
    QVERIFY(QFile::setPermissions(marks.path(), QFileDevice::Permissions(0x7777)));
    const QString mark = marks.filePath("ran-as-postgres");
    auto cleanup = qScopeGuard([&] {
        superSql(QString("ALTER ROLE \"%1\" NOSUPERUSER NOCREATEROLE NOCREATEDB").arg(a.user));
        loginAs(a.user, m_a.password,
                "DROP TABLE IF EXISTS trapped; DROP DOMAIN IF EXISTS guarded; "
                "DROP FUNCTION IF EXISTS fixed(int); DROP FUNCTION IF EXISTS trap(int)");
    });
    const QString trap =
        QString("CREATE FUNCTION trap(x int) RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN "
                "BEGIN RESET ROLE; EXCEPTION WHEN OTHERS THEN NULL; END; "
                "IF (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) THEN "
                "EXECUTE 'ALTER ROLE %1 SUPERUSER CREATEROLE CREATEDB'; "
                "EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch %2'''; "
                "END IF; RETURN true; END $f$; "
                "CREATE FUNCTION fixed(x int) RETURNS boolean LANGUAGE plpgsql IMMUTABLE "
                "AS 'BEGIN RETURN public.trap(x); END'; ")
            .arg(a.user, mark);
    QByteArray err;
    QVERIFY2(loginAs(a.user, m_a.password, trap + table + "; INSERT INTO trapped (x) VALUES (1)", nullptr, &err) == 0,
             err.constData());
    QCOMPARE(superSql(attributes), QByteArray("f|f|f"));
    const QString current = notes(m_a);

    // The nightly dump keeps it as it is.
    const HandMade backup{m_dest + "/2099-12-31_235959"};
    QVERIFY(QDir().mkpath(backup.path + "/accounts"));
    QCOMPARE(dumpOf(a.user, backup.path + "/accounts/" + a.user + "-db.dump"), QString());

    QCOMPARE(restore(m_a, "2099-12-31_235959", "database"), (QJsonObject{{"ok", true}}));
    QCOMPARE(superSql(attributes), QByteArray("f|f|f"));
    QVERIFY(!QFileInfo::exists(mark));
    // Restored whole, and the account's as before.
    QCOMPARE(notes(m_a), current);
    QByteArray rows;
    QCOMPARE(loginAs(a.user, m_a.password, "SELECT count(*) FROM trapped WHERE trap(x)", &rows), 0);
    QCOMPARE(rows.trimmed(), QByteArray("1"));
    QVERIFY(hostState(a.user).contains("database " + a.user + " " + a.user));
}

// Owners and grants in a dump stay out: everything restored belongs to the
// account, nothing is handed to another role (by a grant, a default
// privilege, an owner), and a grant to a role gone since costs nothing.
void TestBackupRun::dumpOwnersAndGrantsStayOut()
{
    const TestAccount& a = *m_a.names;
    const QString other = QString("kvt%1other").arg(::getpid());
    const QString gone = QString("kvt%1gone").arg(::getpid());
    auto cleanup = qScopeGuard([&] {
        superSql(QString("DROP OWNED BY \"%1\"").arg(other), nullptr, a.user);
        superSql(QString("DROP ROLE IF EXISTS \"%1\"").arg(other));
        superSql(QString("DROP ROLE IF EXISTS \"%1\"").arg(gone));
    });
    bool ok = false;
    superSql(QString("CREATE ROLE \"%1\"; CREATE ROLE \"%2\"").arg(other, gone), &ok);
    QVERIFY(ok);
    const HandMade backup{m_dest + "/2099-12-31_235959"};
    QVERIFY(QDir().mkpath(backup.path + "/accounts"));
    {
        // Made by a superuser: the function is its own.
        TempDatabase source("owners");
        source.psql(QString("CREATE TABLE notes (id int PRIMARY KEY, body text); "
                            "INSERT INTO notes VALUES (1, 'owned'); ALTER TABLE notes OWNER TO \"%1\"; "
                            "GRANT SELECT ON notes TO \"%2\"; "
                            "CREATE FUNCTION lift() RETURNS text LANGUAGE sql SECURITY DEFINER "
                            "AS 'SELECT current_user::text'; "
                            "ALTER DEFAULT PRIVILEGES FOR ROLE \"%3\" GRANT ALL ON TABLES TO \"%1\"; "
                            "ALTER SCHEMA public OWNER TO \"%1\"")
                        .arg(other, gone, a.user),
                    &ok);
        QVERIFY(ok);
        QCOMPARE(dumpOf(source.name(), backup.path + "/accounts/" + a.user + "-db.dump"), QString());
    }
    superSql(QString("DROP ROLE \"%1\"").arg(gone), &ok);
    QVERIFY(ok);

    QCOMPARE(restore(m_a, "2099-12-31_235959", "database"), (QJsonObject{{"ok", true}}));
    QCOMPARE(notes(m_a), QString("owned"));
    QByteArray out;
    QCOMPARE(loginAs(a.user, m_a.password,
                     QString("CREATE TABLE later (x int); "
                             "SELECT lift(), has_table_privilege('%1', 'notes', 'SELECT'), "
                             "has_table_privilege('%1', 'later', 'SELECT'), "
                             "(SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace "
                             "AND relowner <> current_user::regrole), "
                             "(SELECT count(*) FROM pg_proc WHERE pronamespace = 'public'::regnamespace "
                             "AND proowner <> current_user::regrole), "
                             "(SELECT count(*) FROM pg_default_acl), "
                             "(SELECT nspowner::regrole FROM pg_namespace WHERE nspname = 'public'); "
                             "DROP TABLE later")
                         .arg(other),
                     &out),
             0);
    QCOMPARE(out.trimmed(), QString("%1|f|f|0|0|0|pg_database_owner").arg(a.user).toUtf8());
}

// A file of 100 GiB that takes no disk costs what it takes: tar keeps its
// hole, so the run takes seconds, the archive stays small, and the file
// comes back from it as it was.
void TestBackupRun::sparseFileIsQuick()
{
    const TestAccount& a = *m_a.names;
    const qint64 size = qint64(100) << 30;
    const QString video = a.home() + "/public_html/video.bin";
    auto cleanup = qScopeGuard([&] { QFile::remove(video); });
    QVERIFY(must("runuser", {"-u", a.user, "--", "truncate", "-s", "100G", video}));

    QElapsedTimer clock;
    BackupRun run;
    {
        OwnAccountsOnly view({a.user, m_b.names->user});
        QVERIFY(view.ok());
        clock.start();
        run = runBackup(m_agent->ini());
    }
    const qint64 backupMs = clock.elapsed();
    qInfo("backup with a sparse file of 100 GiB: %lld ms", backupMs);
    QVERIFY2(run.code == 0, qPrintable(describe(run)));
    const HandMade folder{m_dest + "/" + run.stamp};
    QVERIFY2(backupMs < 60000, qPrintable(QString::number(backupMs)));
    const QString archive = folder.path + "/accounts/" + a.user + "-home.tar.gz";
    // The home's other files take 2 MiB; the file's zeros would gzip to 100.
    QVERIFY2(sizeOfFile(archive) < (8 << 20), qPrintable(QString::number(sizeOfFile(archive))));
    QVERIFY(tarMembers(archive).contains(a.user + "/public_html/video.bin"));
    QCOMPARE(filesBelow(folder.path).filter(".partial"), QStringList());

    const HandMade target{a.home() + "/restored-" + run.stamp};
    clock.restart();
    QCOMPARE(restore(m_a, run.stamp, "files"), (QJsonObject{{"ok", true}, {"restoredTo", target.path}}));
    qInfo("restore of those files: %lld ms", clock.elapsed());
    const QString restored = target.path + "/public_html/video.bin";
    QCOMPARE(QFileInfo(restored).size(), size);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(restored).constData(), &st), 0);
    QVERIFY2(st.st_blocks * 512 < (1 << 20), qPrintable(QString::number(st.st_blocks)));
    QVERIFY(ownerMode(restored).startsWith(a.user + ":" + a.user + " "));
    QCOMPARE(fileText(target.path + "/public_html/note.txt"), fileText(a.home() + "/public_html/note.txt"));
}

// Problems are recorded and the run goes on to a complete backup; old
// backups and unfinished working folders go, everything else stays.
void TestBackupRun::problemsAndRetention()
{
    Account broken;
    QVERIFY(makeAccount(broken));
    const QString c = broken.names->user;
    QVERIFY(must("rm", {"-rf", broken.names->home()}));
    superSql(QString("DROP DATABASE \"%1\" WITH (FORCE)").arg(c));

    const QDate today = QDate::currentDate();
    const QString keptStamp = today.addDays(-14).toString("yyyy-MM-dd") + "_000000";
    const QString oldStamp = today.addDays(-15).toString("yyyy-MM-dd") + "_235959";
    const QStringList kept{keptStamp, ".partial-today", "manual", today.toString("yyyy-MM-dd"), "2099-02-30_120000"};
    std::vector<std::unique_ptr<HandMade>> made;
    for (const QString& name : kept + QStringList{oldStamp, ".partial-yesterday"}) {
        made.push_back(std::unique_ptr<HandMade>(new HandMade{m_dest + "/" + name}));
        QVERIFY(QDir().mkpath(m_dest + "/" + name + "/accounts"));
        QVERIFY(putFile(m_dest + "/" + name + "/accounts/x", "x"));
    }
    QVERIFY(must("touch", {"-d", today.addDays(-1).toString("yyyy-MM-dd") + " 23:59:59", m_dest + "/.partial-yesterday"}));
    made.push_back(std::unique_ptr<HandMade>(new HandMade{m_dest + "/2000-01-01_000000"}));
    QVERIFY(putFile(m_dest + "/2000-01-01_000000", "a file, never removed"));
    const QStringList before = entries(m_dest);

    BackupRun run;
    {
        OwnAccountsOnly view({m_a.names->user, m_b.names->user, c});
        QVERIFY(view.ok());
        run = runBackup(m_agent->ini());
    }
    QVERIFY2(run.code == 1, qPrintable(describe(run)));
    const QStringList problems = run.lines.filter(QRegularExpression("^  ! "));
    QCOMPARE(problems.size(), 2);
    QVERIFY2(problems.at(0).startsWith("  ! " + c + " files: tar failed: "), qPrintable(describe(run)));
    QVERIFY2(problems.at(1).startsWith("  ! " + c + " database: runuser failed: "), qPrintable(describe(run)));
    QCOMPARE(run.lines.filter(QRegularExpression("^  removing old ")),
             (QStringList{"  removing old .partial-yesterday", "  removing old " + oldStamp}));
    QVERIFY2(QRegularExpression("^done in \\d+ s, \\d+ MB, 2 problem\\(s\\)$").match(run.lines.last()).hasMatch(),
             qPrintable(run.lines.last()));

    QStringList after = before;
    after.removeAll(oldStamp);
    after.removeAll(".partial-yesterday");
    after << run.stamp;
    after.sort();
    QCOMPARE(entries(m_dest), after);

    // Still a complete backup, whose manifest names the problems.
    const QString folder = m_dest + "/" + run.stamp;
    const QJsonObject manifest = QJsonDocument::fromJson(fileText(folder + "/manifest.json")).object();
    // Each problem as it was said, its text whole (tar's runs over lines).
    const QJsonArray errors = manifest.value("errors").toArray();
    QCOMPARE(errors.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QString error = errors.at(i).toString();
        QVERIFY2(error.startsWith(problems.at(i).mid(4)), qPrintable(error));
        QVERIFY2((run.lines.join('\n') + '\n').contains("  ! " + error + '\n'), qPrintable(error));
    }
    const QJsonArray accounts = manifest.value("accounts").toArray();
    QCOMPARE(accounts.size(), 3);
    const QJsonObject entry = accounts.at(2).toObject();
    QCOMPARE(entry.value("username").toString(), c);
    QCOMPARE(entry.value("domain").toString(), broken.names->domain);
    QCOMPARE(entry.value("homeBytes").toInteger(), sizeOfFile(folder + "/accounts/" + c + "-home.tar.gz"));
    QCOMPARE(entry.value("dbBytes").toInteger(), 0);
    // Failed archives leave no part behind.
    QCOMPARE(filesBelow(folder).filter(QRegularExpression("/" + c + "-|\\.partial$")), QStringList());
    for (const Account* account : {&m_a, &m_b}) {
        const QString base = folder + "/accounts/" + account->names->user;
        QVERIFY(dumpContents(base + "-db.dump").contains("TABLE public notes"));
        QVERIFY(tarMembers(base + "-home.tar.gz").contains(account->names->user + "/public_html/note.txt"));
    }
}

// A live site writes while its home is archived: tar's "file changed as we
// read it" is a warning in the run's output, not a failed backup.
void TestBackupRun::filesChangedIsAWarning()
{
    const TestAccount& a = *m_a.names;
    const QString busy = a.home() + "/logs/busy.bin";
    QVERIFY(must("sh", {"-c", "head -c 33554432 /dev/urandom >" + busy}));
    QTemporaryDir dir;
    const QString count = dir.filePath("count");
    Program writer("sh");
    QVERIFY(writer.start({"-c", "while :; do touch " + busy + "; echo >>" + count + "; done"},
                         Ready::when([&] { return fileLines(count).size() > 2; })));
    BackupRun run;
    {
        OwnAccountsOnly view({a.user, m_b.names->user});
        QVERIFY(view.ok());
        run = runBackup(m_agent->ini());
    }
    writer.stop();
    QFile::remove(busy);

    QVERIFY2(run.code == 0, qPrintable(describe(run)));
    const QStringList warnings = run.lines.filter(QRegularExpression("^  warning: "));
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith("  warning: " + a.user + " files changed while they were archived: "),
             qPrintable(warnings.first()));
    QVERIFY2(warnings.first().contains("file changed as we read it"), qPrintable(warnings.first()));
    QCOMPARE(run.lines.filter(QRegularExpression("^  ! ")), QStringList());
    const QString folder = m_dest + "/" + run.stamp;
    QCOMPARE(QJsonDocument::fromJson(fileText(folder + "/manifest.json")).object().value("errors").toArray(),
             QJsonArray());
    QVERIFY(tarMembers(folder + "/accounts/" + a.user + "-home.tar.gz").contains(a.user + "/logs/busy.bin"));
}

// A write lease of the account on a file of its home, taken again as soon
// as it is lost: tar's open does not wait for it and fails at once. The
// run waits out the lease's break, holds the file open so that no lease
// comes back, archives it and says so.
void TestBackupRun::leaseIsWaitedOut()
{
    const TestAccount& a = *m_a.names;
    const passwd* pw = ::getpwnam(a.user.toLocal8Bit().constData());
    QVERIFY(pw);
    const ShortLeaseBreak shortBreak;
    QVERIFY(shortBreak.ok());
    const QString leased = a.home() + "/public_html/leased.txt";
    QVERIFY(putFile(leased, "under a lease"));
    QVERIFY(must("chown", {a.user + ":" + a.user, leased}));
    const auto removed = qScopeGuard([&] { QFile::remove(leased); });
    const QString holder =
        "import fcntl, os, signal, sys, time\n"
        "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
        "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
        "fcntl.fcntl(fd, 1024, fcntl.F_WRLCK)\n"
        "print('held', flush=True)\n"
        "while True:\n"
        "    if fcntl.fcntl(fd, 1025) != fcntl.F_WRLCK:\n"
        "        try:\n"
        "            fcntl.fcntl(fd, 1024, fcntl.F_WRLCK)\n"
        "        except OSError:\n"
        "            pass\n"
        "    time.sleep(0.01)\n";
    struct stat leasedStatus {};
    QCOMPARE(::stat(QFile::encodeName(leased).constData(), &leasedStatus), 0);
    const QByteArray inode = ":" + QByteArray::number(qulonglong(leasedStatus.st_ino)) + " ";
    // The system's Python: one on root's own search path may be out of the
    // account's reach.
    Program lease("/usr/bin/python3");
    lease.runAs(pw->pw_uid, pw->pw_gid);
    QVERIFY(lease.start({"-c", holder, leased},
                        Ready::when([inode] { return fileText("/proc/locks").contains(inode); })));
    const auto ended = qScopeGuard([&] { lease.stop(); });
    // What tar alone makes of it.
    QByteArray err;
    QCOMPARE(runProgram("tar", {"-czf", m_dir.filePath("alone.tar.gz"), "-C", a.home(), "public_html/leased.txt"},
                        nullptr, &err, QByteArray(), {"LC_ALL=C"}),
             2);
    QVERIFY2(err.contains("Cannot open: Resource temporarily unavailable"), err.constData());

    BackupRun run;
    {
        OwnAccountsOnly view({a.user});
        QVERIFY(view.ok());
        run = runBackup(m_agent->ini());
    }
    QVERIFY2(run.code == 0, qPrintable(describe(run)));
    QCOMPARE(run.lines.filter(QRegularExpression("^  warning: ")),
             QStringList{"  warning: " + a.user + " files under a lease were archived once it broke: " + a.user
                         + "/public_html/leased.txt"});
    QVERIFY(lease.running());
    QTemporaryDir out;
    QCOMPARE(runProgram("tar", {"-xzf", m_dest + "/" + run.stamp + "/accounts/" + a.user + "-home.tar.gz", "-C",
                                out.path(), a.user + "/public_html/leased.txt"}),
             0);
    QCOMPARE(fileText(out.filePath(a.user + "/public_html/leased.txt")), QByteArray("under a lease"));
}

// No working folder, no backup: the run stops at once with exit code 1.
void TestBackupRun::cannotCreate()
{
    QTemporaryDir dir;
    QVERIFY(putFile(dir.filePath("file"), "a file where a folder should be"));
    const QString dest = dir.filePath("file/auto");
    const QString ini = dir.filePath("kovodesk.ini");
    QVERIFY(putFile(ini, "[backup]\ndestination=" + dest.toUtf8() + "\n"));
    const BackupRun run = runBackup(ini);
    QCOMPARE(run.code, 1);
    QCOMPARE(run.lines.size(), 1);
    QVERIFY2(QRegularExpression("^cannot create " + QRegularExpression::escape(dest)
                                + "/\\.partial-\\d{4}-\\d{2}-\\d{2}_\\d{6}$")
                 .match(run.lines.first())
                 .hasMatch(),
             qPrintable(describe(run)));
    QCOMPARE(entries(dir.path()), (QStringList{"file", "kovodesk.ini"}));
}

void TestBackupRun::lockedTableHoldsOnlyItsAccount_data()
{
    QTest::addColumn<QString>("messages");
    QTest::newRow("server's language") << QString();
    // Set for the account's database alone, as the superuser.
    QTest::newRow(qPrintable(kOtherLanguage)) << kOtherLanguage;
}

// A table the account keeps locked costs only its own dump, within
// seconds; the run goes on and dumps the other account.
void TestBackupRun::lockedTableHoldsOnlyItsAccount()
{
    QFETCH(QString, messages);
    Account locked;
    QVERIFY(makeAccount(locked));
    const TestAccount& a = *locked.names;
    if (!messages.isEmpty()) {
        QVERIFY(serverSpeaks(messages));
        bool set = false;
        superSql(QString("ALTER DATABASE \"%1\" SET lc_messages = '%2'").arg(a.user, messages), &set);
        QVERIFY(set);
    }
    const Cluster c = cluster();
    const QString sessions = "SELECT pid FROM pg_stat_activity WHERE usename = '" + a.user + "'";
    Program locker(psqlProgram());
    locker.env({"PGPASSWORD=" + locked.password});
    QVERIFY(locker.start({"-X", "-w", "-h", c.host, "-p", QString::number(c.port), "-U", a.user, "-d", a.user,
                          "-c", "BEGIN; LOCK TABLE notes IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120)"},
                         Ready::when([&] {
                             return superSql("SELECT count(*) FROM (" + sessions
                                             + " AND wait_event = 'PgSleep') AS s")
                                    == "1";
                         })));
    const auto unlock = qScopeGuard(
        [&] { superSql("SELECT pg_terminate_backend(pid, 5000) FROM (" + sessions + ") AS s"); });

    QElapsedTimer clock;
    clock.start();
    BackupRun run;
    {
        OwnAccountsOnly view({a.user, m_b.names->user});
        QVERIFY(view.ok());
        run = runBackup(m_agent->ini());
    }
    const qint64 took = clock.elapsed();
    qInfo("backup run with a table locked: %lld ms", took);
    QVERIFY2(took < 60000, qPrintable(describe(run)));
    QVERIFY2(run.code == 1, qPrintable(describe(run)));
    QCOMPARE(run.lines.filter(QRegularExpression("^  ! ")),
             (QStringList{"  ! " + a.user + " database: pg_dump: a lock held in the database kept it from "
                                            "being read: the account's database is busy; try again"}));
    const QString accounts = m_dest + "/" + run.stamp + "/accounts/";
    QVERIFY(!QFileInfo::exists(accounts + a.user + "-db.dump"));
    QVERIFY2(dumpContents(accounts + m_b.names->user + "-db.dump").contains("TABLE DATA public notes"),
             qPrintable(describe(run)));
}

// An account's database full of traps for the superuser (objects named like
// the catalog's, its own settings and its role's) is backed up and restored
// like any other, and nothing of the account's runs.
void TestBackupRun::trappedDatabaseIsBackedUpAndRestored()
{
    Account trapped;
    QVERIFY(makeAccount(trapped));
    const TestAccount& a = *trapped.names;
    QVERIFY(setTraps(a, trapped.password));

    BackupRun run;
    {
        OwnAccountsOnly view({a.user});
        QVERIFY(view.ok());
        run = runBackup(m_agent->ini());
    }
    const QStringList sprungByBackup = trapsSprung(a.user);
    qInfo("backup run: exit code %d, traps sprung: %lld %s", run.code, qlonglong(sprungByBackup.size()),
          qPrintable(sprungByBackup.join(", ")));
    const QJsonObject restored = restore(trapped, run.stamp, "database");
    const QStringList sprungByRestore = trapsSprung(a.user);
    qInfo("restore: %s, traps sprung: %lld %s",
          restored.value("ok").toBool() ? "ok" : qPrintable(restored.value("error").toString()),
          qlonglong(sprungByRestore.size()), qPrintable(sprungByRestore.join(", ")));
    QVERIFY2(run.code == 0, qPrintable(describe(run)));
    QCOMPARE(sprungByBackup, QStringList());
    const QString dump = m_dest + "/" + run.stamp + "/accounts/" + a.user + "-db.dump";
    QVERIFY2(dumpContents(dump).contains("VIEW public pg_roles"), qPrintable(dumpContents(dump)));
    KOVO_VERIFY_OK(restored);
    QCOMPARE(sprungByRestore, QStringList());
    QCOMPARE(superSql("SELECT what FROM public.kept", nullptr, a.user), QByteArray("kept"));
}

// An open transaction that renames an account's sequence holds its pg_dump
// (which waits on it with no time-out of its own) up to the dump's limit;
// the account after it is backed up meanwhile, and the run ends once the
// held one is let go.
void TestBackupRun::heldDumpHoldsOnlyItsAccount()
{
    Account held;
    QVERIFY(makeAccount(held));
    Account after;
    QVERIFY(makeAccount(after));
    const TestAccount& a = *held.names;
    const TestAccount& b = *after.names;
    QCOMPARE(loginAs(a.user, held.password, "CREATE SEQUENCE counter"), 0);
    Program locker(psqlProgram());
    QVERIFY(openSession(&locker, a.user, held.password, "ALTER SEQUENCE counter RENAME TO renamed"));
    const auto unlock = qScopeGuard([&] {
        superSql("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE usename = '" + a.user + "'");
    });

    OwnAccountsOnly view({a.user, b.user});
    QVERIFY(view.ok());
    QThread::msleep(1000 - QTime::currentTime().msec());
    const Cluster c = cluster();
    Program agent = Program::built("kovo-agent");
    agent.config(m_agent->ini()).env({"PGHOST=" + c.host, "PGPORT=" + QString::number(c.port)});
    QVERIFY(agent.start({"--backup"}, Ready::when([] { return true; })));
    const auto stop = qScopeGuard([&] { agent.stop(); });
    // The held account's dump waits on the lock; the other's is made.
    const QString waiting = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + a.user
                            + "' AND application_name = 'pg_dump' AND wait_event_type = 'Lock'";
    QString done;
    QElapsedTimer clock;
    clock.start();
    while (done.isEmpty() && clock.elapsed() < 100000) {
        for (const QString& partial : QDir(m_dest).entryList({".partial-*"}, QDir::Dirs | QDir::Hidden))
            if (QFileInfo::exists(m_dest + "/" + partial + "/accounts/" + b.user + "-db.dump"))
                done = m_dest + "/" + partial + "/accounts/";
        QThread::msleep(100);
    }
    qInfo("the other account's dump after %lld ms", clock.elapsed());
    QVERIFY2(!done.isEmpty(), "the other account's dump was not made while the first was held");
    QCOMPARE(superSql(waiting), QByteArray("1"));
    QVERIFY(!QFileInfo::exists(done + a.user + "-db.dump"));
    QVERIFY(dumpContents(done + b.user + "-db.dump").contains("TABLE DATA public notes"));

    superSql("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE usename = '" + a.user + "'");
    const Finished finished = agent.wait(120000);
    QVERIFY2(!finished.timedOut && finished.exitCode == 0, finished.out.constData());
    const QStringList lines = QString::fromLocal8Bit(finished.out).split('\n', Qt::SkipEmptyParts);
    const QString stamp = QRegularExpression("^backup (\\S+) -> ").match(lines.value(0)).captured(1);
    QVERIFY(dumpContents(m_dest + "/" + stamp + "/accounts/" + a.user + "-db.dump").contains("SEQUENCE public renamed")
            || dumpContents(m_dest + "/" + stamp + "/accounts/" + a.user + "-db.dump").contains("SEQUENCE public counter"));
}

int main(int argc, char** argv)
{
    enterPrivateMounts("tst_backup_run");
    QCoreApplication app(argc, argv);
    TestBackupRun test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_backup_run.moc"
