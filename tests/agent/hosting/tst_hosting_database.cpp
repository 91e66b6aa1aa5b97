// What an account can hold in PostgreSQL against the real agent and the
// private cluster: locks on its role, database and tables, sessions and
// objects where every role may connect, and connections.
#include "hosting/HostTest.h"
#include "support/Files.h"
#include "support/TestDb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

using namespace kovo::test;

namespace {

// What a request that gives up on a lock may take, and what the account's
// holding sessions would keep it waiting otherwise.
constexpr qint64 kGivesUpMs = 10000;
constexpr int kHeldSeconds = 60;

QString sleeping(int seconds = kHeldSeconds)
{
    return QStringLiteral("SELECT pg_sleep(%1)").arg(seconds);
}

QByteArray count(const QString& sql, const QString& database = QStringLiteral("postgres"))
{
    return superSql(QStringLiteral("SELECT count(*) FROM (%1) AS rows").arg(sql), nullptr, database);
}

QString sessionsOf(const QString& role, const QString& where = QString())
{
    return QStringLiteral("SELECT pid FROM pg_stat_activity WHERE usename = '%1'").arg(role) + where;
}

// psql as the account's Unix user on a database: its own with its password,
// another by the user's name (peer). Each -c is its own transaction; the
// last sleeps. Ready once PostgreSQL shows the session in that sleep, so
// every statement before it has run.
bool holdSession(Program* session, const QString& user, const QString& password, const QString& database,
                 const QStringList& statements)
{
    const Cluster c = cluster();
    session->env({QStringLiteral("PGPASSWORD=") + password});
    QStringList args{"-u", user, "--", psqlProgram(), "-X", "-w", "-h", c.host, "-p", QString::number(c.port),
                     "-U", user, "-d", database, "-v", "ON_ERROR_STOP=1"};
    for (const QString& s : statements)
        args << "-c" << s;
    const QString shown =
        sessionsOf(user, QStringLiteral(" AND datname = '%1' AND wait_event = 'PgSleep'").arg(database));
    return session->start(args, Ready::when([&] { return count(shown) == "1"; }));
}

// psql as the account's Unix user (peer) on a database it may enter; the
// exit code, with errors.
int asUnixUser(const QString& user, const QString& database, const QString& sql, QByteArray* out = nullptr,
               QByteArray* err = nullptr)
{
    const Cluster c = cluster();
    return runProgram("runuser",
                      {"-u", user, "--", psqlProgram(), "-X", "-w", "-qtA", "-h", c.host, "-p", QString::number(c.port),
                       "-U", user, "-d", database, "-v", "ON_ERROR_STOP=1", "-c", sql},
                      out, err);
}

// An account enters its own databases only; an administrator may let it into
// template1 and postgres, as every cluster did before.
void letIntoSharedDatabases(const QString& role)
{
    superSql(QStringLiteral("GRANT CONNECT, TEMPORARY ON DATABASE template1, postgres TO \"%1\"").arg(role));
}

// Ends the role's sessions as an administrator would: a killed client's
// backend keeps its locks until its statement ends.
void endSessions(const QString& role)
{
    superSql(QStringLiteral("SELECT pg_terminate_backend(pid, 5000) FROM (%1) AS s").arg(sessionsOf(role)));
}

} // namespace

class TestHostingDatabase : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void lockHeldByTheAccount_data();
    void lockHeldByTheAccount();
    void sharedDatabasesAreNoTemplate();
    void connectionsPerAccount();
    void deletionTakesEverythingOfTheRole();
    void superuserOnlyForRootAndPostgres();
    void accountObjectsAndSettingsNeverRun_data();
    void accountObjectsAndSettingsNeverRun();
    void databasesNeverHoldADeletion_data();
    void databasesNeverHoldADeletion();
    void othersPoliciesOnManyTables();
    void suspendedFunctionsRunForNoOne();

private:
    std::unique_ptr<HostAgent> m_agent;
    QTemporaryDir m_backups;
};

void TestHostingDatabase::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    QVERIFY(m_backups.isValid());
    m_agent = std::make_unique<HostAgent>(StandIns(), false,
                                         "[backup]\ndestination=" + m_backups.path().toUtf8() + "\n");
    QVERIFY(m_agent->running());
}

void TestHostingDatabase::cleanupTestCase()
{
    m_agent.reset();
}

void TestHostingDatabase::lockHeldByTheAccount_data()
{
    QTest::addColumn<QString>("lock");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<bool>("goesAhead");
    QTest::addColumn<QString>("messages");
    // A role may change its own password, and the owner its database's settings.
    const QString rolePassword = "BEGIN; ALTER ROLE %1 PASSWORD 'the account''s own'; ";
    const QString databaseSetting = "BEGIN; ALTER DATABASE %1 SET work_mem = '8MB'; ";
    // The server's messages in another language, for the agent's sessions only.
    for (const QString& messages : {QString(), kOtherLanguage}) {
        const QString in = messages.isEmpty() ? QString() : ", " + messages;
        QTest::addRow("password reset%s", qPrintable(in))
            << rolePassword << "hosting.resetDbPassword" << QJsonObject() << false << messages;
        QTest::addRow("read-only switch%s", qPrintable(in))
            << databaseSetting << "hosting.dbReadOnly" << QJsonObject{{"readOnly", true}} << false << messages;
        QTest::addRow("suspension%s", qPrintable(in))
            << rolePassword << "hosting.suspend" << QJsonObject() << true << messages;
    }
}

// A request about the account ends the account's sessions and goes ahead,
// or gives up within seconds and works once the lock is gone.
void TestHostingDatabase::lockHeldByTheAccount()
{
    QFETCH(QString, lock);
    QFETCH(QString, request);
    QFETCH(QJsonObject, args);
    QFETCH(bool, goesAhead);
    QFETCH(QString, messages);
    std::unique_ptr<HostAgent> speaking;
    if (!messages.isEmpty()) {
        QVERIFY(serverSpeaks(messages));
        speaking = std::make_unique<HostAgent>(StandIns(), false, QByteArray(),
                                               QStringList{"PGOPTIONS=-c lc_messages=" + messages});
        QVERIFY(speaking->running());
    }
    const HostAgent& agent = speaking ? *speaking : *m_agent;
    TestAccount a;
    const QJsonObject created = createAccount(agent, a);
    KOVO_VERIFY_OK(created);
    const QString password = created.value("dbPassword").toString();
    Program holder("runuser");
    QVERIFY(holdSession(&holder, a.user, password, a.user, {lock.arg(a.user) + sleeping()}));

    args.insert("username", a.user);
    QElapsedTimer clock;
    clock.start();
    QJsonObject reply = agent.request(request, args);
    const qint64 took = clock.elapsed();
    qInfo("%s with the lock held: %lld ms", qPrintable(request), took);
    QVERIFY2(took < kGivesUpMs, qPrintable(QString::number(took)));
    if (goesAhead) {
        KOVO_VERIFY_OK(reply);
        QCOMPARE(count(sessionsOf(a.user)), QByteArray("0"));
        QVERIFY(loginAs(a.user, password, "SELECT 1") != 0);
        return;
    }
    QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", "the account's database is busy; try again"}}));

    endSessions(a.user);
    reply = agent.request(request, args);
    KOVO_VERIFY_OK(reply);
    if (reply.contains("dbPassword"))
        QCOMPARE(loginAs(a.user, reply.value("dbPassword").toString(), "SELECT 1"), 0);
    else
        QCOMPARE(count("SELECT FROM pg_db_role_setting s JOIN pg_database d ON d.oid = s.setdatabase "
                       "WHERE d.datname = '" + a.user + "' AND 'default_transaction_read_only=on' = ANY (s.setconfig)"),
                 QByteArray("1"));
}

// With an account's sessions on template1 and postgres (where an
// administrator let it in), and a large object of it in each, accounts are
// still made, without the object, and databases restored.
void TestHostingDatabase::sharedDatabasesAreNoTemplate()
{
    TestAccount restored;
    const QJsonObject made = createAccount(*m_agent, restored);
    KOVO_VERIFY_OK(made);
    QCOMPARE(loginAs(restored.user, made.value("dbPassword").toString(),
                     "CREATE TABLE kept AS SELECT 'restored' AS what"),
             0);
    const QString stamp = "2001-02-03_040506";
    const QString accounts = m_backups.filePath(stamp + "/accounts");
    QVERIFY(QDir().mkpath(accounts));
    const Cluster c = cluster();
    QCOMPARE(runProgram("pg_dump", {"-h", c.host, "-p", QString::number(c.port), "-U", c.user, "-Fc", "-f",
                                    accounts + "/" + restored.user + "-db.dump", restored.user}),
             0);

    TestAccount a;
    KOVO_VERIFY_OK(createAccount(*m_agent, a));
    letIntoSharedDatabases(a.user);
    const QString object = "SELECT lo_from_bytea(0, 'left by " + a.user + "')";
    Program onTemplate("runuser");
    QVERIFY(holdSession(&onTemplate, a.user, QString(), "template1", {object, sleeping()}));
    Program onPostgres("runuser");
    QVERIFY(holdSession(&onPostgres, a.user, QString(), "postgres", {object, sleeping()}));

    KOVO_VERIFY_OK(m_agent->request("backup.restore",
                                    {{"username", restored.user}, {"backup", stamp}, {"what", "database"}}));
    QCOMPARE(superSql("SELECT what FROM kept", nullptr, restored.user), QByteArray("restored"));
    QCOMPARE(count("SELECT FROM pg_largeobject_metadata", restored.user), QByteArray("0"));

    TestAccount b;
    KOVO_VERIFY_OK(createAccount(*m_agent, b));
    QCOMPARE(count("SELECT FROM pg_largeobject_metadata", b.user), QByteArray("0"));
    QCOMPARE(count(sessionsOf(a.user)), QByteArray("2"));
}

// An account opens connections until it is refused; another account and
// the panel still connect. A role made before the limit was set gets it at
// the agent's next start.
void TestHostingDatabase::connectionsPerAccount()
{
    TestAccount earlier;
    KOVO_VERIFY_OK(createAccount(*m_agent, earlier));
    superSql("ALTER ROLE " + earlier.user + " CONNECTION LIMIT -1");
    const int limit = 3;
    HostAgent limited(StandIns(), false, "account_connections=" + QByteArray::number(limit) + "\n");
    QVERIFY(limited.running());

    TestAccount a;
    const QJsonObject created = createAccount(limited, a);
    KOVO_VERIFY_OK(created);
    TestAccount b;
    const QJsonObject other = createAccount(limited, b);
    KOVO_VERIFY_OK(other);

    const Cluster c = cluster();
    std::vector<std::unique_ptr<Program>> sessions;
    // Far more than the limit: all of them open when there is none.
    const int attempts = 20;
    for (int i = 0; i < attempts; ++i) {
        auto session = std::make_unique<Program>(psqlProgram());
        session->env({"PGPASSWORD=" + created.value("dbPassword").toString()});
        const QString open = QString::number(i + 1);
        if (!session->start({"-X", "-w", "-h", c.host, "-p", QString::number(c.port), "-U", a.user, "-d",
                             a.user, "-c", sleeping(120)},
                            Ready::when([&] { return count(sessionsOf(a.user)) == open.toUtf8(); })))
            break;
        sessions.push_back(std::move(session));
    }
    qInfo("connections the account opened: %zu", sessions.size());
    QCOMPARE(int(sessions.size()), limit);
    QByteArray err;
    QVERIFY(loginAs(a.user, created.value("dbPassword").toString(), "SELECT 1", nullptr, &err) != 0);
    QVERIFY2(err.contains("too many connections for role"), err.constData());

    QCOMPARE(loginAs(b.user, other.value("dbPassword").toString(), "SELECT 1"), 0);
    QCOMPARE(superSql("SELECT 1"), QByteArray("1"));
    QCOMPARE(superSql("SELECT rolconnlimit FROM pg_roles WHERE rolname = '" + earlier.user + "'"),
             QByteArray::number(limit));
}

// Deletion with a table lock held, a large object in template1 and default
// privileges in postgres (where an administrator let it in): the dump is
// made, and no role or session of the account is left.
void TestHostingDatabase::deletionTakesEverythingOfTheRole()
{
    ArchivedAccount a;
    const QJsonObject created = createAccount(*m_agent, a);
    KOVO_VERIFY_OK(created);
    const QString password = created.value("dbPassword").toString();
    QCOMPARE(loginAs(a.user, password, "CREATE TABLE t AS SELECT 'dumped' AS what"), 0);
    Program locker("runuser");
    QVERIFY(holdSession(&locker, a.user, password, a.user,
                        {"BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE; " + sleeping()}));
    letIntoSharedDatabases(a.user);
    Program onTemplate("runuser");
    QVERIFY(holdSession(&onTemplate, a.user, QString(), "template1",
                        {"SELECT lo_from_bytea(0, 'left by " + a.user + "')", sleeping()}));
    Program onPostgres("runuser");
    QVERIFY(holdSession(&onPostgres, a.user, QString(), "postgres",
                        {"ALTER DEFAULT PRIVILEGES GRANT SELECT ON TABLES TO PUBLIC", sleeping()}));

    QElapsedTimer clock;
    clock.start();
    const QJsonObject reply = m_agent->request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    qInfo("deletion with the lock held: %lld ms", clock.elapsed());
    KOVO_VERIFY_OK(reply);
    QByteArray listing;
    QCOMPARE(runProgram("pg_restore", {"-l", reply.value("dump").toString()}, &listing), 0);
    QVERIFY2(listing.contains("TABLE DATA public t"), listing.constData());
    QCOMPARE(count("SELECT FROM pg_roles WHERE rolname = '" + a.user + "'"), QByteArray("0"));
    QCOMPARE(count(sessionsOf(a.user)), QByteArray("0"));
    QCOMPARE(count("SELECT FROM pg_largeobject WHERE data = convert_to('left by " + a.user + "', 'UTF8')",
                   "template1"),
             QByteArray("0"));
}

// Only root and postgres connect as the superuser; an account's user, or
// nobody, is refused; the account's role keeps its password login, to its
// own database only.
void TestHostingDatabase::superuserOnlyForRootAndPostgres()
{
    TestAccount a;
    const QJsonObject created = createAccount(*m_agent, a);
    KOVO_VERIFY_OK(created);
    const Cluster c = cluster();
    const QStringList asSuperuser{psqlProgram(), "-X", "-w", "-h", c.host, "-p", QString::number(c.port),
                                  "-U", c.user, "-d", "postgres", "-tAc", "SELECT current_user"};
    const struct {
        QString who;
        int code;
    } cases[] = {{a.user, 2}, {"nobody", 2}, {"postgres", 0}, {"root", 0}};
    for (const auto& w : cases) {
        QByteArray out;
        QByteArray err;
        const int code = runProgram("runuser", QStringList{"-u", w.who, "--"} + asSuperuser, &out, &err);
        QVERIFY2(code == w.code, qPrintable(w.who + ": " + out + err));
    }
    QByteArray out;
    const int code = runProgram("runuser",
                                {"-u", a.user, "--", psqlProgram(), "-X", "-w", "-h", c.host, "-p",
                                 QString::number(c.port), "-U", a.user, "-d", a.user, "-tAc", "SELECT current_user"},
                                &out, nullptr, QByteArray(), {"PGPASSWORD=" + created.value("dbPassword").toString()});
    QCOMPARE(code, 0);
    QCOMPARE(out.trimmed(), a.user.toUtf8());
    // It enters no database but its own, postgres and template1 included.
    for (const QString database : {"postgres", "template1"}) {
        QByteArray err;
        QVERIFY(asUnixUser(a.user, database, "SELECT 1", nullptr, &err) != 0);
        QVERIFY2(err.contains("permission denied for database"), err.constData());
    }
}

void TestHostingDatabase::accountObjectsAndSettingsNeverRun_data()
{
    QTest::addColumn<bool>("searchPathOnly");
    QTest::newRow("objects found first") << true;
    QTest::newRow("objects and every setting") << false;
}

// An account's database full of traps for the superuser (objects named like
// the catalog's, its own settings and its role's): every request that enters
// it or acts on the account works, and nothing of the account's runs. The
// account's own deletion dumps the traps and their empty table.
void TestHostingDatabase::accountObjectsAndSettingsNeverRun()
{
    QFETCH(bool, searchPathOnly);
    ArchivedAccount t;
    const QJsonObject created = createAccount(*m_agent, t);
    KOVO_VERIFY_OK(created);
    QVERIFY(setTraps(t, created.value("dbPassword").toString(), searchPathOnly));
    QCOMPARE(trapsSprung(t.user), QStringList());

    ArchivedAccount other;
    KOVO_VERIFY_OK(createAccount(*m_agent, other));
    const struct {
        QString request;
        QJsonObject args;
    } steps[] = {
        {"hosting.delete", {{"username", other.user}, {"confirm", other.user}}},
        {"hosting.dbReadOnly", {{"username", t.user}, {"readOnly", true}}},
        {"hosting.dbReadOnly", {{"username", t.user}, {"readOnly", false}}},
        {"hosting.resetDbPassword", {{"username", t.user}}},
        {"hosting.suspend", {{"username", t.user}}},
        {"hosting.resume", {{"username", t.user}}},
    };
    QStringList failed;
    for (const auto& step : steps) {
        const QJsonObject reply = m_agent->request(step.request, step.args);
        const QStringList sprung = trapsSprung(t.user);
        qInfo("%s %s: %s; traps sprung: %lld %s", qPrintable(step.request),
              qPrintable(QJsonDocument(step.args).toJson(QJsonDocument::Compact)),
              reply.value("ok").toBool() ? "ok" : qPrintable(reply.value("error").toString()),
              qlonglong(sprung.size()), qPrintable(sprung.join(", ")));
        if (!reply.value("ok").toBool() || !sprung.isEmpty())
            failed << step.request;
    }
    QCOMPARE(failed, QStringList());
    QCOMPARE(count("SELECT FROM pg_roles WHERE rolname = '" + other.user + "'"), QByteArray("0"));

    const QJsonObject deleted = m_agent->request("hosting.delete", {{"username", t.user}, {"confirm", t.user}});
    KOVO_VERIFY_OK(deleted);
    QVERIFY(deleted.value("gone").toBool());
    QByteArray script;
    QCOMPARE(runProgram("pg_restore", {"-f", "-", "-a", "-t", "ran", "-t", "kept", deleted.value("dump").toString()},
                        &script),
             0);
    QVERIFY2(script.contains("COPY public.kept (what) FROM stdin;\nkept\n\\.\n"), script.constData());
    QVERIFY2(script.contains("COPY public.ran (who, super, db, what) FROM stdin;\n\\.\n"), script.constData());
}

void TestHostingDatabase::databasesNeverHoldADeletion_data()
{
    QTest::addColumn<bool>("own");
    QTest::addColumn<QString>("attack");
    QTest::addColumn<QString>("held"); // what b's session in its database holds
    QTest::addColumn<bool>("afterTheClose"); // taken once its database refuses connections
    QTest::addColumn<bool>("shutsOutTheSuperuser");
    QTest::addColumn<QString>("built"); // what b builds in its database once a's table is there
    // %1 is the database of the account that sets it, run as that account in
    // the other's database (a database cannot refuse connections while in
    // use, and no account enters postgres).
    const QString preload = "ALTER DATABASE %1 SET local_preload_libraries = 'kvt_none'";
    const QString refuse = "ALTER DATABASE %1 ALLOW_CONNECTIONS false";
    const QString none;
    const QString rowHeld = "ALTER DATABASE %1 CONNECTION LIMIT 3";
    QTest::newRow("another's, a library no session loads") << false << preload << none << false << true << none;
    QTest::newRow("another's, refusing connections") << false << refuse << none << false << true << none;
    QTest::newRow("another's, refusing connections, its row held") << false << refuse << rowHeld << true << true << none;
    QTest::newRow("another's, refusing connections, its row held in a savepoint")
        << false << refuse << "SAVEPOINT s; " + rowHeld << true << true << none;
    QTest::newRow("another's, its row held") << false << none << rowHeld << false << false << none;
    QTest::newRow("another's, the row of its table given to the account held")
        << false << none << "GRANT SELECT ON given TO PUBLIC" << false << false << none;
    QTest::newRow("another's, a lock on the account's table")
        << false << none << "LOCK TABLE mine IN ACCESS SHARE MODE" << false << false << none;
    QTest::newRow("another's, a lock on its table with a policy for the account")
        << false << none << "LOCK TABLE given IN ACCESS SHARE MODE" << false << false << none;
    QTest::newRow("another's, its view on the account's table")
        << false << none << none << false << false << "CREATE VIEW over_mine AS SELECT x FROM mine";
    QTest::newRow("its own, a library no session loads") << true << preload << none << false << true << none;
    QTest::newRow("its own, a template refusing connections")
        << true << "ALTER DATABASE %1 IS_TEMPLATE true; " + refuse << none << false << true << none;
}

// Account b gave account a rights in its database (a policy among them),
// and a made a table there; then a database's owner sets what no session
// passes, or b holds a lock that a's deletion needs: a's deletion finishes,
// then b's, and b's database stays as b left it meanwhile.
void TestHostingDatabase::databasesNeverHoldADeletion()
{
    QFETCH(bool, own);
    QFETCH(QString, attack);
    QFETCH(QString, held);
    QFETCH(bool, afterTheClose);
    QFETCH(bool, shutsOutTheSuperuser);
    QFETCH(QString, built);
    ArchivedAccount a;
    const QJsonObject madeA = createAccount(*m_agent, a);
    KOVO_VERIFY_OK(madeA);
    ArchivedAccount b;
    const QJsonObject made = createAccount(*m_agent, b);
    KOVO_VERIFY_OK(made);
    const QString password = made.value("dbPassword").toString();
    QCOMPARE(loginAs(b.user, password,
                     QString("CREATE TABLE given AS SELECT 1 AS x; GRANT SELECT ON given TO %1; "
                             "ALTER TABLE given ENABLE ROW LEVEL SECURITY; CREATE POLICY only_a ON given TO %1 "
                             "USING (true); "
                             "GRANT CONNECT ON DATABASE %2 TO %1; GRANT CREATE ON SCHEMA public TO %1")
                         .arg(a.user, b.user)),
             0);
    QByteArray err;
    QCOMPARE(loginAs(a.user, madeA.value("dbPassword").toString(), "GRANT CONNECT ON DATABASE " + a.user + " TO " + b.user),
             0);
    QVERIFY2(asUnixUser(a.user, b.user, "CREATE TABLE mine AS SELECT 1 AS x; GRANT SELECT ON mine TO " + b.user,
                        nullptr, &err)
                 == 0,
             err.constData());
    if (!built.isEmpty())
        QCOMPARE(loginAs(b.user, password, built), 0);
    Program locker("runuser");
    const QString waitForTheClose = "DO $$ BEGIN WHILE (SELECT datallowconn FROM pg_database WHERE datname = "
                                    "current_database()) LOOP PERFORM pg_sleep(0.05); END LOOP; END $$";
    QStringList holding;
    if (afterTheClose)
        holding << waitForTheClose;
    holding << "BEGIN; " + held.arg(b.user) + "; " + sleeping();
    if (!held.isEmpty())
        QVERIFY(holdSession(&locker, b.user, password, b.user, holding));
    // Each enters the other's database, where the owner changes its own.
    const QString attacker = own ? a.user : b.user;
    if (!attack.isEmpty())
        QVERIFY2(asUnixUser(attacker, own ? b.user : a.user, attack.arg(attacker), nullptr, &err) == 0,
                 err.constData());
    // A session that was in before the close stays.
    if (afterTheClose)
        QVERIFY(QTest::qWaitFor([&] { return count(sessionsOf(b.user, " AND backend_xid IS NOT NULL")) == "1"; },
                                20000));
    bool entered = false;
    superSql("SELECT 1", &entered, attacker);
    QCOMPARE(entered, !shutsOutTheSuperuser);

    const QJsonObject deleted = m_agent->request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    KOVO_VERIFY_OK(deleted);
    QVERIFY(deleted.value("gone").toBool());
    QCOMPARE(count("SELECT FROM pg_roles WHERE rolname = '" + a.user + "'"), QByteArray("0"));
    if (!own) {
        QCOMPARE(superSql("SELECT datallowconn::text || ' ' || coalesce(array_to_string(s.setconfig, ','), '') "
                          "FROM pg_database d LEFT JOIN pg_db_role_setting s ON s.setdatabase = d.oid "
                          "AND s.setrole = 0 WHERE d.datname = '" + b.user + "'"),
                 (attack.contains("ALLOW_CONNECTIONS") ? QByteArray("false")
                  : attack.isEmpty()                   ? QByteArray("true")
                                                       : QByteArray("true local_preload_libraries=kvt_none")));
        // What a made there is b's now, and b's view on it still reads it.
        if (!built.isEmpty()) {
            QByteArray out;
            QCOMPARE(loginAs(b.user, password, "SELECT x::text || ' ' || pg_get_userbyid(c.relowner) "
                                               "FROM over_mine, pg_class c WHERE c.oid = 'mine'::regclass",
                             &out),
                     0);
            QCOMPARE(out.trimmed(), ("1 " + b.user).toUtf8());
        }
        locker.stop();
        const QJsonObject other = m_agent->request("hosting.delete", {{"username", b.user}, {"confirm", b.user}});
        KOVO_VERIFY_OK(other);
        QVERIFY(other.value("gone").toBool());
    }
}

// Account b names account a in a policy on each of more tables than the
// server's lock table holds, and grants it each: a's deletion finishes, the
// policy b shares with a stays b's, and b's tables stay.
void TestHostingDatabase::othersPoliciesOnManyTables()
{
    // A cluster of its own whose lock table is small: a few thousand tables
    // are more than it holds.
    OwnCluster own(false, kSmallLockTable);
    QVERIFY(own.ok());
    const ClusterInUse inUse(own);
    HostAgent agent;
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    ArchivedAccount b;
    const QJsonObject made = createAccount(agent, b);
    KOVO_VERIFY_OK(made);
    const qint64 lockSlots = lockTableSlots();
    QVERIFY(lockSlots > 0);
    const qint64 tables = 3 * lockSlots;
    QElapsedTimer timer;
    timer.start();
    QByteArray err;
    QVERIFY2(loginAs(b.user, made.value("dbPassword").toString(),
                     QString("DO $$ BEGIN FOR i IN 1..%1 LOOP "
                             "EXECUTE format('CREATE TABLE t%s (x int); CREATE POLICY p ON t%s TO %I USING (true); "
                             "GRANT SELECT ON t%s TO %I', i, i, '%2', i, '%2'); "
                             "IF i % 100 = 0 THEN COMMIT; END IF; END LOOP; END $$")
                         .arg(tables)
                         .arg(a.user),
                     nullptr, &err)
                 == 0,
             err.constData());
    QCOMPARE(loginAs(b.user, made.value("dbPassword").toString(),
                     QString("CREATE POLICY shared ON t1 TO %1, %2 USING (true)").arg(a.user, b.user)),
             0);
    // The premise: one transaction cannot lock them all.
    QVERIFY(lockTableOverflows(b.user));
    qInfo("%lld tables with a policy each made in %lld ms", tables, qlonglong(timer.restart()));

    const QJsonObject deleted = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
    qInfo("deleted in %lld ms", qlonglong(timer.elapsed()));
    KOVO_VERIFY_OK(deleted);
    QVERIFY(deleted.value("gone").toBool());
    QCOMPARE(count("SELECT FROM pg_roles WHERE rolname = '" + a.user + "'"), QByteArray("0"));
    QCOMPARE(superSql("SELECT string_agg(polname || ' ' || polroles::regrole[]::text, ',') FROM pg_policy", nullptr,
                      b.user),
             ("shared {" + b.user + "}").toUtf8());
    QCOMPARE(count("SELECT FROM pg_class WHERE relkind = 'r' AND relnamespace = 'public'::regnamespace", b.user),
             QByteArray::number(tables));
}

// A function of the account that runs with its rights, in its database,
// which it let another account enter: the other account's session ends
// with the suspension, and no call runs it until the account is resumed.
void TestHostingDatabase::suspendedFunctionsRunForNoOne()
{
    TestAccount a;
    const QJsonObject made = createAccount(*m_agent, a);
    KOVO_VERIFY_OK(made);
    ArchivedAccount b;
    KOVO_VERIFY_OK(createAccount(*m_agent, b));
    QCOMPARE(loginAs(a.user, made.value("dbPassword").toString(),
                     QString("CREATE TABLE wrote (who text); "
                             "CREATE FUNCTION writes() RETURNS text LANGUAGE sql SECURITY DEFINER "
                             "AS $$ INSERT INTO public.wrote VALUES (session_user); SELECT current_user::text $$; "
                             "GRANT CONNECT ON DATABASE %1 TO %2")
                         .arg(a.user, b.user)),
             0);
    const QString call = "SELECT public.writes()";
    QByteArray out;
    QByteArray err;
    QVERIFY2(asUnixUser(b.user, a.user, call, &out, &err) == 0, err.constData());
    QCOMPARE(out.trimmed(), a.user.toUtf8());
    Program held("runuser");
    QVERIFY(holdSession(&held, b.user, QString(), a.user, {sleeping()}));

    KOVO_VERIFY_OK(m_agent->request("hosting.suspend", {{"username", a.user}}));
    QCOMPARE(count(sessionsOf(b.user)), QByteArray("0"));
    QVERIFY(asUnixUser(b.user, a.user, call, nullptr, &err) != 0);
    qInfo("called while suspended: %s", err.trimmed().constData());
    QCOMPARE(superSql("SELECT count(*) FROM public.wrote", nullptr, a.user), QByteArray("1"));

    KOVO_VERIFY_OK(m_agent->request("hosting.resume", {{"username", a.user}}));
    QVERIFY2(asUnixUser(b.user, a.user, call, nullptr, &err) == 0, err.constData());
    QCOMPARE(loginAs(a.user, made.value("dbPassword").toString(), "SELECT 1"), 0);

    // b has nothing in any database, only the right to enter a's.
    const QJsonObject deleted = m_agent->request("hosting.delete", {{"username", b.user}, {"confirm", b.user}});
    KOVO_VERIFY_OK(deleted);
    QVERIFY(deleted.value("gone").toBool());
}

QTEST_GUILESS_MAIN(TestHostingDatabase)
#include "tst_hosting_database.moc"
