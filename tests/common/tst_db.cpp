/*
 * Exercises the kovo::db layer against a real PostgreSQL database that TempDatabase creates once
 * per run. Each case opens the default connection through openWith() from a written config file,
 * and cleanup() closes and removes it so the next case gets a fresh server session. The cases
 * cover session options set at open, failure logging with the "sql: " prefix, parameters sent in
 * text and binary form, Pipeline groups sent ahead of their results, the Transaction guard, stored
 * settings, a second thread's own connection, reconnecting through ensure(), and ident() quoting.
 * Many cases turn any warning into a failure and declare each expected one with
 * QTest::ignoreMessage before the call that logs it.
 */
#include "common/Db.h"
#include "common/StoredSettings.h"
#include "support/TestDb.h"

#include <QSettings>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTest>
#include <QThread>
#include <QTimeZone>
#include <QtEndian>

#include <functional>
#include <memory>

using kovo::test::TempDatabase;

class TestDb : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void openSetsSessionOptions();
    void defaultTimeZoneIsTheSystemZone();
    void openFailureIsCritical();
    void schemaVersion();
    void execLogsFailures();
    void statementsThroughLibpq();
    void binaryValues();
    void groupsSentAhead();
    void prepareOncePerSession();
    void pipelineRefusesPlainStatements();
    void transactionGuard();
    void storedSettings();
    void helpersOnAThreadsOwnConnection();
    void ensureOnHealthyConnectionIsSilent();
    void ensureReconnectsAfterServerRestart();
    void ident_data();
    void ident();

private:
    static QString show(const QString& name);
    void openWith(const QString& extraIni);
    std::unique_ptr<TempDatabase> m_db;
};

void TestDb::initTestCase()
{
    m_db = std::make_unique<TempDatabase>("db");
}

void TestDb::cleanup()
{
    {
        // Fetched without opening; the inner scope drops this handle before removeDatabase(),
        // which would otherwise warn that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::database(QSqlDatabase::defaultConnection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(QSqlDatabase::defaultConnection);
}

QString TestDb::show(const QString& name)
{
    QSqlQuery q;
    // A failed SHOW yields a marker that differs from every expected value, so the comparison
    // fails instead of reading an invalid row.
    if (!q.exec("SHOW " + name) || !q.next())
        return "<failed>";
    return q.value(0).toString();
}

void TestDb::openWith(const QString& extraIni)
{
    // A failing QVERIFY here returns only from this helper; the case is already marked failed.
    QSettings settings(m_db->writeConfig(extraIni), QSettings::IniFormat);
    QVERIFY(kovo::db::open(settings, "kovo-test"));
}

void TestDb::openSetsSessionOptions()
{
    openWith("timezone=Asia/Tokyo\n");
    QCOMPARE(show("application_name"), QStringLiteral("kovo-test"));
    QCOMPARE(show("client_min_messages"), QStringLiteral("warning"));
    QCOMPARE(show("TimeZone"), QStringLiteral("Asia/Tokyo"));
    QSqlQuery q;
    QVERIFY(q.exec("SELECT current_database()") && q.next());
    QCOMPARE(q.value(0).toString(), m_db->name());
}

void TestDb::defaultTimeZoneIsTheSystemZone()
{
    openWith(QString());
    // With no timezone key in the config, the session zone follows the system zone id.
    QCOMPARE(show("TimeZone"), QString::fromUtf8(QTimeZone::systemTimeZoneId()));
}

void TestDb::openFailureIsCritical()
{
    QSettings settings(m_db->writeConfig("[database]\nname=kovo_no_such_database_xyz\n"),
                       QSettings::IniFormat);
    // The second [database] section's name wins in QSettings; make sure of it.
    settings.setValue("database/name", "kovo_no_such_database_xyz");
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^database: .*kovo_no_such_database_xyz"));
    QVERIFY(!kovo::db::open(settings, "kovo-test"));
}

void TestDb::schemaVersion()
{
    openWith(QString());
    // No schema yet gives 0 without a warning, and so does an empty table. With versions 1 and 7
    // stored the result is 7: the highest version, not the count of rows.
    QCOMPARE(kovo::db::schemaVersion(), 0);
    QSqlQuery q;
    QVERIFY(q.exec("CREATE SCHEMA kovo"));
    QVERIFY(q.exec("CREATE TABLE kovo.schema_migrations (version integer PRIMARY KEY, name text "
                   "NOT NULL, applied_at timestamptz NOT NULL DEFAULT now())"));
    QCOMPARE(kovo::db::schemaVersion(), 0);
    QVERIFY(q.exec("INSERT INTO kovo.schema_migrations (version, name) VALUES (1, 'a'), (7, 'b')"));
    QCOMPARE(kovo::db::schemaVersion(), 7);
    // Dropped so later cases start without the schema.
    QVERIFY(q.exec("DROP SCHEMA kovo CASCADE"));
}

void TestDb::execLogsFailures()
{
    openWith(QString());
    QSqlQuery q;
    q.prepare("SELECT ?::integer");
    q.addBindValue("not a number");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: .*integer"));
    QVERIFY(!kovo::db::exec(q));
    q.prepare("SELECT ?::integer + 1");
    q.addBindValue(41);
    // The same query object prepares and runs again after its failure.
    QVERIFY(kovo::db::exec(q));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 42);
}

void TestDb::statementsThroughLibpq()
{
    openWith(QString());
    QSqlQuery q;
    QVERIFY(q.exec("CREATE TEMP TABLE t (a integer, b text, c bytea)"));
    kovo::db::Params p;
    p.add("7");
    // The $2 inside the value stays plain text: parameters travel apart from the statement and are
    // never spliced into it.
    p.add("caf\xc3\xa9 'quoted' \\ $2");
    p.add("\\x00ff");
    QVERIFY(kovo::db::prepare("ins", "INSERT INTO t VALUES ($1, $2, $3)"));
    QVERIFY(kovo::db::execPrepared("ins", p));
    p.clear();
    p.add("8");
    // Both NULLs leave the row as "8|-": coalesce turns b into "-", and concat_ws skips the NULL
    // that encode() returns for c.
    p.addNull();
    p.addNull();
    kovo::db::Pipeline pipe;
    QVERIFY(pipe.sendParams("INSERT INTO t VALUES ($1, $2, $3)", p));
    QVERIFY(pipe.finish());
    QVERIFY(q.exec("SELECT string_agg(concat_ws('|', a, coalesce(b, '-'), encode(c, 'hex')), ',' "
                   "ORDER BY a) FROM t")
            && q.next());
    QCOMPARE(q.value(0).toString(), QString::fromUtf8("7|caf\xc3\xa9 'quoted' \\ $2|00ff,8|-"));

    // Failures are logged like exec()'s and leave the session usable.
    p.clear();
    p.add("not a number");
    p.addNull();
    p.addNull();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: ERROR: .*integer"));
    // The failure is logged with the server's "ERROR:" text; sendPrepared() still succeeds because
    // the error only shows when finish() reads the result.
    QVERIFY(!kovo::db::execPrepared("ins", p));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: ERROR: .*integer"));
    QVERIFY(pipe.sendPrepared("ins", p));
    QVERIFY(!pipe.finish());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: ERROR: .*nosuch"));
    QVERIFY(!kovo::db::execPrepared("nosuch", p));
    QVERIFY(q.exec("SELECT count(*) FROM t") && q.next());
    // Two rows: the failed statements inserted nothing and the session still serves queries.
    QCOMPARE(q.value(0).toInt(), 2);
}

void TestDb::binaryValues()
{
    openWith(QString());
    QSqlQuery q;
    QVERIFY(q.exec("CREATE TEMP TABLE b (s smallint, i integer, l bigint, f boolean, "
                   "t timestamptz, h bytea, x text)"));
    // PostgreSQL's binary form of integers is big-endian, so each number is converted before its
    // bytes are copied.
    const auto big = [](auto n) {
        n = qToBigEndian(n);
        return QByteArray(reinterpret_cast<const char*>(&n), sizeof n);
    };
    kovo::db::Params p;
    p.addBinary(big(qint16(-2)));
    p.addBinary(big(qint32(70000)));
    // 1 shifted left by 40 is 1099511627776, which must come back whole as a bigint.
    p.addBinary(big(qint64(1) << 40));
    // A single zero byte is the binary form of boolean false, shown as "f".
    p.addBinary(QByteArray(1, '\0'));
    // Microseconds since 2000-01-01 UTC.
    p.addBinary(big(qint64(86400) * 1000000 + 250000));
    p.addBinary(QByteArray("\0\xff\0", 3));
    p.add("text beside them");
    QVERIFY(kovo::db::execParams("INSERT INTO b VALUES ($1, $2, $3, $4, $5, $6, $7)", p));
    QVERIFY(q.exec("SELECT concat_ws('|', s, i, l, f, to_char(t AT TIME ZONE 'UTC', "
                   "'YYYY-MM-DD HH24:MI:SS.MS'), encode(h, 'hex'), x) FROM b")
            && q.next());
    QCOMPARE(q.value(0).toString(),
             "-2|70000|1099511627776|f|2000-01-02 00:00:00.250|00ff00|text beside them");

    // Values taken from another list keep their form: text, binary, NULL.
    kovo::db::Params row;
    row.add("unused");
    // addFrom(p, 5, 2) takes p's values at positions 5 and 6, the binary bytea and the text one,
    // so row holds "unused", those two and a NULL; part then takes row's positions 1 to 3.
    row.addFrom(p, 5, 2);
    row.addNull();
    kovo::db::Params part;
    part.addFrom(row, 1, 3);
    QVERIFY(kovo::db::execParams("INSERT INTO b (h, x, i) VALUES ($1, $2, $3)", part));
    QVERIFY(q.exec("SELECT count(*) FROM b WHERE h = '\\x00ff00' AND x = 'text beside them' "
                   "AND i IS NULL")
            && q.next());
    QCOMPARE(q.value(0).toInt(), 1);

    // A value of the wrong size is refused, not misread.
    p.clear();
    p.addBinary(big(qint32(1)));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: ERROR: .*binary"));
    // Four bytes are sent where s = $1 makes the parameter a smallint of two bytes, so the server
    // rejects the binary value.
    QVERIFY(!kovo::db::execParams("SELECT CAST($1 AS smallint) FROM b WHERE s = $1", p));
}

void TestDb::groupsSentAhead()
{
    openWith(QString());
    QSqlQuery q;
    QVERIFY(q.exec("CREATE TEMP TABLE g (n integer)"));
    kovo::db::Pipeline pipe;
    const auto insert = [&pipe](const char* n) {
        kovo::db::Params p;
        p.add(n);
        return pipe.sendParams("INSERT INTO g VALUES (CAST($1 AS integer))", p);
    };
    // Three groups in flight before the first is finished; the middle one
    // fails at its first statement, so its second never runs.
    QVERIFY(insert("1"));
    QVERIFY(insert("2"));
    // The first group is 1 and 2, the second x and 3, and the third, still open, is 4 and the
    // SELECT.
    QVERIFY(pipe.endGroup());
    QVERIFY(insert("x"));
    QVERIFY(insert("3"));
    QVERIFY(pipe.endGroup());
    QVERIFY(insert("4"));
    QVERIFY(pipe.sendParams("SELECT n FROM generate_series(7, 9) n", kovo::db::Params()));

    // From here any warning fails the case unless it is declared as expected.
    QTest::failOnWarning(QRegularExpression("."));
    QList<bool> outcomes;
    // Each finish() takes the oldest group and gives one outcome per statement in it.
    QVERIFY(pipe.finish(&outcomes));
    QCOMPARE(outcomes, QList<bool>({true, true}));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: ERROR: .*integer.*\"x\""));
    // x fails its cast and 3 never runs; only the cause is logged, so both outcomes are false and
    // there is one warning.
    QVERIFY(!pipe.finish(&outcomes));
    QCOMPARE(outcomes, QList<bool>({false, false}));
    // The group still being sent is closed and finished, with the rows.
    QList<QByteArrayList> columns;
    QVERIFY(pipe.finish(&outcomes, &columns));
    QCOMPARE(outcomes, QList<bool>({true, true}));
    // columns holds the first column of each statement's rows: none for the INSERT, the three
    // numbers for the SELECT.
    QCOMPARE(columns, QList<QByteArrayList>({{}, {"7", "8", "9"}}));
    // With nothing left in flight finish() succeeds and leaves the outcomes empty.
    QVERIFY(pipe.finish(&outcomes));
    QVERIFY(outcomes.isEmpty());

    // The connection serves ordinary queries again.
    QVERIFY(q.exec("SELECT string_agg(n::text, ',' ORDER BY n) FROM g") && q.next());
    QCOMPARE(q.value(0).toString(), "1,2,4");

    // Inside a transaction a failure spoils what follows it until a
    // rollback to a savepoint; those refusals are not logged again.
    {
        kovo::db::Transaction transaction;
        QVERIFY(transaction.begin());
        QVERIFY(q.exec("SAVEPOINT s"));
        QVERIFY(insert("y"));
        QVERIFY(pipe.endGroup());
        QVERIFY(insert("5"));
        QVERIFY(pipe.endGroup());
        QVERIFY(pipe.sendParams("ROLLBACK TO SAVEPOINT s", kovo::db::Params()));
        QVERIFY(insert("6"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: ERROR: .*\"y\""));
        // The first finish() reports the failing y group; the second reports the 5 group, refused
        // because the transaction is aborted, with one false outcome and no second warning; the
        // third covers the rollback and the 6 insert.
        QVERIFY(!pipe.finish(&outcomes));
        QVERIFY(!pipe.finish(&outcomes));
        QCOMPARE(outcomes, QList<bool>({false}));
        QVERIFY(pipe.finish(&outcomes));
        QCOMPARE(outcomes, QList<bool>({true, true}));
        QVERIFY(transaction.commit());
    }
    QVERIFY(q.exec("SELECT string_agg(n::text, ',' ORDER BY n) FROM g") && q.next());
    QCOMPARE(q.value(0).toString(), "1,2,4,6");

    // A caller that takes the errors gets them instead of the log: the
    // cause, and nothing for what only followed it.
    {
        kovo::db::Transaction transaction;
        QVERIFY(transaction.begin());
        QVERIFY(insert("z"));
        QVERIFY(pipe.endGroup());
        QVERIFY(insert("7"));
        QByteArrayList errors;
        // Taking the errors keeps them out of the log, so the warning that failOnWarning would
        // catch is never written.
        QVERIFY(!pipe.finish(&outcomes, nullptr, &errors));
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.at(0).startsWith("ERROR:") && errors.at(0).contains("\"z\""),
                 errors.at(0).constData());
        QVERIFY(!pipe.finish(&outcomes, nullptr, &errors));
        // The second group only followed the failure, so its entry is an empty error.
        QCOMPARE(errors, QByteArrayList({QByteArray()}));
    }
    // The guard rolled back: the connection serves statements again.
    QVERIFY(q.exec("SELECT string_agg(n::text, ',' ORDER BY n) FROM g") && q.next());
    QCOMPARE(q.value(0).toString(), "1,2,4,6");
}

void TestDb::prepareOncePerSession()
{
    openWith(QString());
    QSqlQuery q;
    QVERIFY(q.exec("CREATE TABLE once (n integer)"));
    QTest::failOnWarning(QRegularExpression("."));
    kovo::db::Pipeline pipe;
    // A second prepare of the name in one session would be refused.
    QVERIFY(pipe.prepareOnce("once_ins", "INSERT INTO once VALUES (1)"));
    // The second call must not prepare again, or the server's refusal would raise a warning and
    // fail the case.
    QVERIFY(pipe.prepareOnce("once_ins", "INSERT INTO once VALUES (1)"));
    QVERIFY(kovo::db::execPrepared("once_ins", kovo::db::Params()));
    // A new session has not got it yet.
    QVERIFY(kovo::db::ensure(true));
    QVERIFY(pipe.prepareOnce("once_ins", "INSERT INTO once VALUES (1)"));
    QVERIFY(kovo::db::execPrepared("once_ins", kovo::db::Params()));
    // Gone from the session behind its back: the failure makes the next
    // prepareOnce() prepare again.
    QVERIFY(q.exec("DEALLOCATE once_ins"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: ERROR: .*once_ins"));
    QVERIFY(pipe.sendPrepared("once_ins", kovo::db::Params()));
    QVERIFY(!pipe.finish());
    QVERIFY(pipe.prepareOnce("once_ins", "INSERT INTO once VALUES (1)"));
    QVERIFY(kovo::db::execPrepared("once_ins", kovo::db::Params()));
    QVERIFY(q.exec("SELECT count(*) FROM once") && q.next());
    // Three rows, one for each successful execPrepared().
    QCOMPARE(q.value(0).toInt(), 3);
    // The table is not temporary, so it is dropped by hand.
    QVERIFY(q.exec("DROP TABLE once"));
}

// While statements sent ahead are unfinished, every statement that would
// wait for its own result is refused instead of mixing results.
void TestDb::pipelineRefusesPlainStatements()
{
    openWith(QString());
    QSqlQuery q;
    QVERIFY(q.exec("CREATE TEMP TABLE r (n integer)"));
    QSqlQuery prepared;
    QVERIFY(prepared.prepare("SELECT 1"));
    QTest::failOnWarning(QRegularExpression("."));
    kovo::db::Pipeline pipe;
    kovo::db::Params one;
    one.add("1");
    const QByteArray insert = "INSERT INTO r VALUES (CAST($1 AS integer))";
    // Begun before anything is in flight; its refused commit leaves the
    // server's transaction open until the connection closes.
    kovo::db::Transaction begun;
    QVERIFY(begun.begin());
    // Each of these would wait for its own result; every one must be refused with the same warning
    // while the insert below is in flight.
    const QList<QPair<const char*, std::function<bool()>>> plain{
        {"exec", [&] { return kovo::db::exec(prepared); }},
        {"execText", [] { return kovo::db::execText("SELECT 1"); }},
        {"execScript", [] { return kovo::db::execScript("SELECT 1; SELECT 2"); }},
        {"begin", [] { return kovo::db::Transaction().begin(); }},
        {"commit", [&] { return begun.commit(); }},
        {"prepare", [] { return kovo::db::prepare("refused", "SELECT 1"); }},
        {"execParams", [&] { return kovo::db::execParams(insert, one); }},
        {"prepareOnce", [&] { return pipe.prepareOnce("refused", "SELECT 1"); }},
        {"storedSetting", [] { return kovo::db::storedSetting("k").has_value(); }},
        {"second pipeline", [&] { return kovo::db::Pipeline().sendParams(insert, one); }},
    };
    QVERIFY(pipe.sendParams(insert, one));
    for (const auto& [name, run] : plain) {
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^sql: refused while statements sent ahead"));
        QVERIFY2(!run(), name);
    }
    // What was in flight is untouched; once finished, the connection serves
    // plain statements again.
    QVERIFY(pipe.finish());
    // One row: only the insert in flight ran; the refused execParams inserted nothing.
    QVERIFY(kovo::db::execText("SELECT count(*) FROM r", &q) && q.next());
    QCOMPARE(q.value(0).toInt(), 1);
    // A pipeline that ends finishes what it still had in flight.
    {
        kovo::db::Pipeline scoped;
        QVERIFY(scoped.sendParams(insert, one));
        QVERIFY(scoped.endGroup());
        // This pipeline has one finished group and one still open when its scope ends; the count
        // of 3 shows both ran.
        QVERIFY(scoped.sendParams(insert, one));
    }
    QVERIFY(kovo::db::execText("SELECT count(*) FROM r", &q) && q.next());
    QCOMPARE(q.value(0).toInt(), 3);
}

void TestDb::transactionGuard()
{
    openWith(QString());
    QSqlQuery q;
    QVERIFY(q.exec("CREATE TEMP TABLE tx (n integer)"));
    // The deferred constraint trigger raises only at commit, and only for a row with n = 3, so the
    // insert itself succeeds and the commit fails.
    QVERIFY(q.exec("CREATE FUNCTION pg_temp.refuse() RETURNS trigger LANGUAGE plpgsql AS $$"
                   "BEGIN RAISE EXCEPTION 'refused at commit'; END $$"));
    QVERIFY(q.exec("CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON tx DEFERRABLE INITIALLY "
                   "DEFERRED FOR EACH ROW WHEN (NEW.n = 3) EXECUTE FUNCTION pg_temp.refuse()"));
    const auto rows = [&q] {
        // string_agg over no rows is NULL, read as a null QString, which is what an empty table
        // compares equal to.
        return q.exec("SELECT string_agg(n::text, ',' ORDER BY n) FROM tx") && q.next()
            ? q.value(0).toString()
            : QString("<failed>");
    };
    QTest::failOnWarning(QRegularExpression("."));

    // Left without a commit: rolled back.
    {
        kovo::db::Transaction t;
        QVERIFY(!t.isActive());
        QVERIFY(t.begin());
        QVERIFY(t.isActive());
        QVERIFY(!t.begin()); // one transaction per guard
        QVERIFY(q.exec("INSERT INTO tx VALUES (1)"));
    }
    QCOMPARE(rows(), QString());

    {
        kovo::db::Transaction t;
        QVERIFY(t.begin());
        QVERIFY(q.exec("INSERT INTO tx VALUES (2)"));
        QVERIFY(t.commit());
        QVERIFY(!t.isActive());
        // A second commit is refused without a warning, since any warning would fail the case.
        QVERIFY(!t.commit());
    }
    QCOMPARE(rows(), QString("2"));

    // A commit the server refuses is reported; the transaction is over, so
    // the guard has nothing to roll back (a ROLLBACK would draw a warning).
    {
        kovo::db::Transaction t;
        QVERIFY(t.begin());
        QVERIFY(q.exec("INSERT INTO tx VALUES (3)"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: .*refused at commit"));
        QVERIFY(!t.commit());
        QVERIFY(!t.isActive());
    }
    QCOMPARE(rows(), QString("2"));

    // A prepared statement that failed inside the transaction is freed after
    // the rollback: nothing is left in the server session.
    {
        kovo::db::Transaction t;
        QVERIFY(t.begin());
        QSqlQuery& bad = t.query();
        QVERIFY(bad.prepare("INSERT INTO tx VALUES (CAST(? AS integer))"));
        bad.addBindValue("x");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: .*integer"));
        QVERIFY(!kovo::db::exec(bad));
    }
    QVERIFY(q.exec("SELECT count(*) FROM pg_prepared_statements") && q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    QCOMPARE(rows(), QString("2"));

    // A begin that fails is reported: the server session is gone.
    bool ok = false;
    // The backend is ended from outside through psql, found by the application name open() gave
    // the session.
    m_db->psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
               "'kovo-test'",
               &ok);
    QVERIFY(ok);
    kovo::db::Transaction t;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: .*terminat"));
    QVERIFY(!t.begin());
    QVERIFY(!t.isActive());
}

void TestDb::storedSettings()
{
    openWith(QString());
    QSqlQuery q;
    // Dropped so the first lookups meet no table at all.
    QVERIFY(q.exec("DROP SCHEMA IF EXISTS kovo CASCADE"));
    QTest::failOnWarning(QRegularExpression("."));
    const auto value = [](const QString& key) {
        // The marker tells a missing key apart from a stored empty string.
        return kovo::db::storedSetting(key).value_or("<missing>");
    };
    // No table yet: missing, without a word.
    QCOMPARE(value("k"), QString("<missing>"));
    QVERIFY(q.exec("CREATE SCHEMA kovo"));
    QVERIFY(q.exec("CREATE TABLE kovo.settings (key text PRIMARY KEY, value text NOT NULL)"));
    QCOMPARE(value("k"), QString("<missing>"));

    QVERIFY(kovo::db::setStoredSetting("k", QString::fromUtf8("caf\xc3\xa9 'one' \\ ?")));
    QCOMPARE(value("k"), QString::fromUtf8("caf\xc3\xa9 'one' \\ ?"));
    QVERIFY(kovo::db::setStoredSetting("k", ""));
    QCOMPARE(value("k"), QString(""));
    // Keys are compared exactly: "K" is not "k".
    QCOMPARE(value("K"), QString("<missing>"));

    // Written inside a transaction, it goes with the transaction.
    {
        kovo::db::Transaction t;
        QVERIFY(t.begin());
        // This overload writes through the transaction's query, so the guard's rollback takes the
        // write away.
        QVERIFY(kovo::db::setStoredSetting(t.query(), "k", "rolled back"));
    }
    QCOMPARE(value("k"), QString(""));

    // A write the table refuses is logged like exec().
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: .*null value"));
    // A null QString reaches the NOT NULL column as NULL, so the insert fails, is logged, and
    // stores nothing.
    QVERIFY(!kovo::db::setStoredSetting("n", QString()));
    QCOMPARE(value("n"), QString("<missing>"));
    QVERIFY(q.exec("DROP SCHEMA kovo CASCADE"));
}

// On another thread, with a connection of its own: every helper works on
// that connection while a UseConnection names it, and openCopy() gives it
// the default connection's time zone, also when it opens it again after a
// loss.
void TestDb::helpersOnAThreadsOwnConnection()
{
    openWith("timezone=Asia/Tokyo\n");
    QSqlQuery q;
    QVERIFY(q.exec("DROP SCHEMA IF EXISTS kovo CASCADE"));
    QVERIFY(q.exec("CREATE SCHEMA kovo"));
    QVERIFY(q.exec("CREATE TABLE kovo.settings (key text PRIMARY KEY, value text NOT NULL)"));
    QVERIFY(q.exec("CREATE TABLE kovo.marks (mark text)"));
    QVERIFY(q.exec("SELECT pg_backend_pid()") && q.next());
    const int mainPid = q.value(0).toInt();
    // Only the termination warnings from the thread's lost session are allowed.
    QTest::failOnWarning(QRegularExpression("^(?!sql: .*terminat)"));

    // What the thread saw, checked here: QTest's checks belong to this thread.
    struct Seen {
        bool opened = false;
        QString zone;
        int pid = 0;
        bool idle = false;
        bool statements = false;
        QString settingInside;
        QString settingAfter;
        bool committed = false;
        bool lost = false;
        bool reopened = false;
        QString zoneAgain;
        int pidAgain = 0;
    } seen;
    const QString name = "kovo-test-thread";
    // seen is written only on the new thread and read here after wait() returns.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        const auto one = [](const QString& statement) {
            // While a UseConnection is alive, database() gives the thread's connection rather than
            // the default one.
            QSqlQuery r(kovo::db::database());
            return kovo::db::execText(statement, &r) && r.next() ? r.value(0).toString()
                                                                 : QString("<failed>");
        };
        seen.opened = kovo::db::openCopy(name);
        {
            const kovo::db::UseConnection use(name);
            seen.zone = one("SHOW TimeZone");
            seen.pid = one("SELECT pg_backend_pid()").toInt();
            seen.idle = kovo::db::connectionIdle();
            kovo::db::Params mark;
            mark.add("rolled back");
            {
                // Left without a commit: none of it stays.
                kovo::db::Transaction t;
                kovo::db::Pipeline pipe;
                // The && chain stops at the first step that fails, leaving statements false.
                seen.statements = t.begin()
                    && kovo::db::execParams("INSERT INTO kovo.marks VALUES ($1)", mark)
                    && kovo::db::execText("INSERT INTO kovo.marks VALUES ('rolled back too')")
                    && pipe.sendParams("INSERT INTO kovo.marks VALUES ($1 || ' as well')", mark)
                    && pipe.finish()
                    && kovo::db::setStoredSetting(t.query(), "k", "in the transaction");
                seen.settingInside = kovo::db::storedSetting("k").value_or("<missing>");
            }
            seen.settingAfter = kovo::db::storedSetting("k").value_or("<missing>");
            kovo::db::Transaction t;
            seen.committed = t.begin()
                && kovo::db::execText("INSERT INTO kovo.marks VALUES ('committed')") && t.commit();

            // The session ends under it; the next openCopy() opens another.
            seen.lost = one("SELECT pg_terminate_backend(pg_backend_pid())") == "<failed>";
            seen.reopened = kovo::db::openCopy(name);
            seen.zoneAgain = one("SHOW TimeZone");
            seen.pidAgain = one("SELECT pg_backend_pid()").toInt();
        }
        // The connection is removed on the thread that used it, after the UseConnection scope has
        // closed.
        QSqlDatabase::removeDatabase(name);
    }));
    thread->start();
    QVERIFY(thread->wait(30000));

    QVERIFY(seen.opened);
    QCOMPARE(seen.zone, QString("Asia/Tokyo"));
    QVERIFY(seen.pid > 0 && seen.pid != mainPid);
    QVERIFY(seen.idle);
    QVERIFY(seen.statements);
    QCOMPARE(seen.settingInside, QString("in the transaction"));
    QCOMPARE(seen.settingAfter, QString("<missing>"));
    QVERIFY(seen.committed);
    QVERIFY(seen.lost);
    QVERIFY(seen.reopened);
    QCOMPARE(seen.zoneAgain, QString("Asia/Tokyo"));
    // The reopened session is a third backend, distinct from the thread's first one and the main
    // one.
    QVERIFY(seen.pidAgain > 0 && seen.pidAgain != seen.pid && seen.pidAgain != mainPid);
    // Only the committed transaction reached the table, and this thread's
    // helpers are still on the default connection.
    QVERIFY(kovo::db::execText("SELECT string_agg(mark, ',') FROM kovo.marks", &q) && q.next());
    QCOMPARE(q.value(0).toString(), QString("committed"));
    QVERIFY(kovo::db::execText("SELECT pg_backend_pid()", &q) && q.next());
    QCOMPARE(q.value(0).toInt(), mainPid);
    QVERIFY(q.exec("DROP SCHEMA kovo CASCADE"));
}

void TestDb::ensureOnHealthyConnectionIsSilent()
{
    openWith(QString());
    QSqlQuery pid;
    QVERIFY(pid.exec("SELECT pg_backend_pid()") && pid.next());
    const int before = pid.value(0).toInt();
    kovo::test::LogCapture log;
    // On a healthy connection ensure(false) only checks: nothing is logged and the backend stays
    // the same.
    QVERIFY(kovo::db::ensure(false));
    QVERIFY(log.lines().isEmpty());
    QVERIFY(pid.exec("SELECT pg_backend_pid()") && pid.next());
    QCOMPARE(pid.value(0).toInt(), before);

    // Forced: a new session with the zone set again.
    QVERIFY(kovo::db::ensure(true));
    QVERIFY(log.contains("database: reconnected"));
    QVERIFY(pid.exec("SELECT pg_backend_pid()") && pid.next());
    QVERIFY(pid.value(0).toInt() != before);
}

void TestDb::ensureReconnectsAfterServerRestart()
{
    const kovo::test::Cluster c = kovo::test::cluster();
    // Fails rather than skips, so a run without these variables cannot pass unnoticed.
    if (c.dataDir.isEmpty() || c.binDir.isEmpty())
        QFAIL("KOVO_TEST_PGDATA and KOVO_TEST_PGBIN are needed to restart the server");
    openWith("timezone=America/Sao_Paulo\n");
    QSqlDatabase db = QSqlDatabase::database();
    // The subscription is made before the restart to check that reconnecting renews it.
    QVERIFY(db.driver()->subscribeToNotification("kovo_test_channel"));
    QSignalSpy spy(db.driver(), &QSqlDriver::notification);

    QByteArray err;
    // pg_ctl runs as the postgres user; -w waits until the server is back.
    const int rc = kovo::test::runProgram(
        "runuser", {"-u", "postgres", "--", c.binDir + "/pg_ctl", "-D", c.dataDir, "-m", "fast",
                    "-w", "restart"},
        nullptr, &err);
    QVERIFY2(rc == 0, err.constData());
    // The driver watches the socket of a listening connection; once the event
    // loop has seen the server hang up, libpq reports the connection broken.
    QTest::qWait(300);

    kovo::test::LogCapture log;
    QVERIFY(kovo::db::ensure(false));
    QVERIFY(log.contains("database: reconnected"));
    QCOMPARE(show("TimeZone"), QStringLiteral("America/Sao_Paulo"));
    QVERIFY(db.driver()->subscribedToNotifications().contains("kovo_test_channel"));

    bool ok = false;
    m_db->psql("NOTIFY kovo_test_channel, 'after-restart'", &ok);
    QVERIFY(ok);
    // A notification arriving on the new session shows the server really holds the LISTEN again,
    // not only the driver's list of channels.
    QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty(), 10000);
    QCOMPARE(spy.last().at(0).toString(), QStringLiteral("kovo_test_channel"));
    // QSqlDriver::notification passes the channel name, the source and the payload, so position 2
    // is the payload.
    QCOMPARE(spy.last().at(2).toString(), QStringLiteral("after-restart"));

    // A reconnect that fails leaves the connection closed; the next one that
    // succeeds still listens on the same channels.
    auto pgctl = [&](const QString& action) {
        // Unlike the restart, these calls pass -l so the started server has a log file.
        return kovo::test::runProgram("runuser", {"-u", "postgres", "--", c.binDir + "/pg_ctl",
                                                  "-D", c.dataDir, "-m", "fast", "-w",
                                                  "-l", c.dataDir + "/../server.log", action});
    };
    QCOMPARE(pgctl("stop"), 0);
    QTest::qWait(300);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^database: reconnect failed: "));
    // The server is down, so the reconnect fails with a warning and ensure() reports false.
    QVERIFY(!kovo::db::ensure(false));
    QCOMPARE(pgctl("start"), 0);
    // Cleared so that contains() below refers to the second reconnect only.
    log.clear();
    QVERIFY(kovo::db::ensure(false));
    QVERIFY(log.contains("database: reconnected"));
    QCOMPARE(show("TimeZone"), QStringLiteral("America/Sao_Paulo"));
    spy.clear();
    m_db->psql("NOTIFY kovo_test_channel, 'after-outage'", &ok);
    QVERIFY(ok);
    QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty(), 10000);
    QCOMPARE(spy.last().at(2).toString(), QStringLiteral("after-outage"));
}

void TestDb::ident_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain") << "hits" << "\"hits\"";
    QTest::newRow("empty") << "" << "\"\"";
    // An embedded double quote is doubled inside the quotes.
    QTest::newRow("quote") << "a\"b" << "\"a\"\"b\"";
    // The NUL character is dropped from the quoted name.
    QTest::newRow("nul") << QString("a") + QChar(0) + "b" << "\"ab\"";
}

void TestDb::ident()
{
    QFETCH(QString, name);
    QFETCH(QString, quoted);
    QCOMPARE(kovo::db::ident(name), quoted);
}

QTEST_GUILESS_MAIN(TestDb)
#include "tst_db.moc"
