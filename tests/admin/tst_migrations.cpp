/*
 * Tests the SQL migrations through kovo-admin migrate. It covers a fresh run, a repeat run, a run
 * stopped by a failing file and then resumed, and carrying old setting data into a new table.
 * Tests that need a fresh or damaged database create their own TempDatabase. Read-only checks
 * share m_db, migrated once in initTestCase, covering seeded rows, column order, constraints,
 * cascading deletes and function inlining. Constraint checks run inside rolled-back transactions,
 * so m_db stays unchanged between tests.
 */
#include "AdminRun.h"

#include <QRegularExpression>
#include <QTest>

#include <memory>

using kovo::test::TempDatabase;
using kovo::test::runAdmin;

namespace {

// Lists the migration files in the order they are applied. Version N is entry N-1.
const QStringList kFiles = {
    "001_initial.sql",  "002_analytics.sql",    "003_search.sql",
    "004_rollups.sql",  "005_google.sql",       "006_health.sql",
    "007_apache.sql",   "008_accounts.sql",     "009_account_disk.sql",
    "010_account_db_limit.sql", "011_account_access.sql", "012_rollup_keys.sql",
    "013_rollup_days.sql", "014_log_files_read.sql", "015_account_deleting.sql",
    "016_disk_used.sql",
};

// Expected migrate output for versions from to to, both included and numbered from 1. For example,
// appliedLines(1, 4) yields four "applied …" lines, from 001_initial.sql to 004_rollups.sql.
QByteArray appliedLines(int from, int to)
{
    QByteArray text;
    for (int i = from; i <= to; ++i)
        text += "applied " + kFiles.at(i - 1).toUtf8() + "\n";
    return text;
}

QString one(const TempDatabase& db, const QString& sql)
{
    // Returns psql's trimmed UTF-8 output. Several rows come back separated by newlines.
    return QString::fromUtf8(db.psql(sql)).trimmed();
}

// Runs the migrations on a fresh database in which a table of that name is
// in the way of the file that creates it.
int migrateBlockedBy(const TempDatabase& db, const QString& config, const QString& table,
                     QByteArray* out, QByteArray* err)
{
    // The schema is created too, so the table can already exist before the first migration runs.
    db.psql("CREATE SCHEMA kovo; CREATE TABLE kovo." + table + " (x integer);");
    return runAdmin(config, {"migrate"}, out, err);
}

} // namespace

class TestMigrate : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void freshDatabaseRunsEveryFileOnce();
    void failedFileRollsBackAndRunResumes();
    void pendingDaysCarriedOver();
    void visitorSecretPerInstallation();
    void storedRows();
    void columnOrder_data();
    void columnOrder();
    void constraints_data();
    void constraints();
    void deletingSiteTakesItsData();
    void visitorRulesInlined();

private:
    std::unique_ptr<TempDatabase> m_db; // migrated once, shared by the data checks
};

void TestMigrate::initTestCase()
{
    m_db = kovo::test::migratedDatabase("migrate");
    QVERIFY(m_db);
}

void TestMigrate::freshDatabaseRunsEveryFileOnce()
{
    // A fresh, unmigrated database, so every file must be applied.
    TempDatabase db("fresh");
    const QString config = db.writeConfig();
    QByteArray out, err;
    QCOMPARE(runAdmin(config, {"migrate"}, &out, &err), 0);
    // One "applied" line per file, then a summary with the count.
    QCOMPARE(out, appliedLines(1, 16) + "schema at version 16 (16 applied)\n");
    QCOMPARE(err, QByteArray());
    QCOMPARE(one(db, "SELECT string_agg(version || ' ' || name, ',' ORDER BY version) "
                     "FROM kovo.schema_migrations"),
             QString("1 001_initial.sql,2 002_analytics.sql,3 003_search.sql,4 004_rollups.sql,"
                     "5 005_google.sql,6 006_health.sql,7 007_apache.sql,8 008_accounts.sql,"
                     "9 009_account_disk.sql,10 010_account_db_limit.sql,11 011_account_access.sql,"
                     "12 012_rollup_keys.sql,13 013_rollup_days.sql,14 014_log_files_read.sql,15 015_account_deleting.sql,"
                     "16 016_disk_used.sql"));

    // A second run applies nothing, so each file runs once.
    QCOMPARE(runAdmin(config, {"migrate"}, &out, &err), 0);
    QCOMPARE(out, QByteArray("schema at version 16 (0 applied)\n"));
}

// A table that file 005 creates exists already: 001-004 commit, 005 fails
// as a whole with its record, and after the obstacle is gone the next run
// applies 005-016 on the database at version 4.
void TestMigrate::failedFileRollsBackAndRunResumes()
{
    TempDatabase db("resume");
    const QString config = db.writeConfig();
    QByteArray out, err;
    // search_properties blocks file 005, so the run stops after 004 and exits with 1.
    QCOMPARE(migrateBlockedBy(db, config, "search_properties", &out, &err), 1);
    QCOMPARE(out, appliedLines(1, 4));
    QVERIFY2(err.contains("005_google.sql: ERROR:  relation \"search_properties\" already exists"),
             err.constData());
    QCOMPARE(one(db, "SELECT string_agg(version::text, ',' ORDER BY version) FROM kovo.schema_migrations"),
             QString("1,2,3,4"));
    // The statement before the failing one was undone too.
    QCOMPARE(one(db, "SELECT to_regclass('kovo.engine_accounts') IS NULL"), QString("t"));
    // This secret and the site inserted below must survive the resumed run unchanged.
    const QString secret = one(db, "SELECT value FROM kovo.settings WHERE key = 'visitor_secret'");
    db.psql("INSERT INTO kovo.sites (host, name) VALUES ('kept.example', 'Kept')");

    db.psql("DROP TABLE kovo.search_properties");
    QCOMPARE(runAdmin(config, {"migrate"}, &out, &err), 0);
    // 12 applied: versions 5 to 16 on a database left at version 4.
    QCOMPARE(out, appliedLines(5, 16) + "schema at version 16 (12 applied)\n");
    QCOMPARE(one(db, "SELECT value FROM kovo.settings WHERE key = 'visitor_secret'"), secret);
    QCOMPARE(one(db, "SELECT name FROM kovo.sites"), QString("Kept"));
}

// The days noted in the setting before file 013 become rows: those of
// existing sites that are dates, each once; the setting goes.
void TestMigrate::pendingDaysCarriedOver()
{
    TempDatabase db("pending");
    const QString config = db.writeConfig();
    QByteArray out, err;
    // rollup_pending blocks file 013, leaving the database at version 12 with the old setting
    // format still in place.
    QCOMPARE(migrateBlockedBy(db, config, "rollup_pending", &out, &err), 1);
    QCOMPARE(out, appliedLines(1, 12));

    bool ok = false;
    // The setting mixes valid pairs, a duplicate (2:2024-02-29), unknown sites (99, 9999999999),
    // an impossible date (2024-02-30) and malformed tokens. The table is dropped so that 013 can
    // create it.
    db.psql("INSERT INTO kovo.sites (host, name) VALUES ('a.example', 'A'), ('b.example', 'B');"
            "INSERT INTO kovo.settings VALUES ('rollup_pending', "
            "'1:2024-03-01  2:2024-02-29 1:2024-03-02 99:2024-03-01 1:2024-02-30 x 2:2024-02-29 "
            "1:20240303 :2024-03-04 1:2024-03-05:1 9999999999:2024-03-01');"
            "DROP TABLE kovo.rollup_pending;",
            &ok);
    QVERIFY(ok);
    QCOMPARE(runAdmin(config, {"migrate"}, &out, &err), 0);
    // 4 applied: versions 13 to 16.
    QCOMPARE(out, appliedLines(13, 16) + "schema at version 16 (4 applied)\n");
    // Only three rows survive: valid dates for sites 1 and 2, each once.
    QCOMPARE(one(db, "SELECT string_agg(site_id || ' ' || day, ',' ORDER BY site_id, day) "
                     "FROM kovo.rollup_pending"),
             QString("1 2024-03-01,1 2024-03-02,2 2024-02-29"));
    QCOMPARE(one(db, "SELECT count(*) FROM kovo.settings WHERE key = 'rollup_pending'"), QString("0"));
}

void TestMigrate::visitorSecretPerInstallation()
{
    // A second, separately migrated database whose secret is compared with m_db's.
    const auto secret = kovo::test::migratedDatabase("secret");
    QVERIFY(secret);
    const TempDatabase& other = *secret;
    const QString sql = "SELECT value FROM kovo.settings WHERE key = 'visitor_secret'";
    const QString a = one(*m_db, sql);
    const QString b = one(other, sql);
    // The secret must be 64 lowercase hex characters, and it must differ between the two
    // installations.
    static const QRegularExpression hex("^[0-9a-f]{64}$");
    QVERIFY2(hex.match(a).hasMatch(), qPrintable(a));
    QVERIFY2(hex.match(b).hasMatch(), qPrintable(b));
    QVERIFY(a != b);
}

void TestMigrate::storedRows()
{
    QCOMPARE(one(*m_db, "SELECT value FROM kovo.settings WHERE key = 'raw_hit_days'"), QString("90"));
    // The two counts must be equal: all 249 rows pass the case and length checks.
    QCOMPARE(one(*m_db, "SELECT count(*) || ' ' || count(*) FILTER (WHERE alpha3 = lower(alpha3) "
                        "AND alpha2 = upper(alpha2) AND alpha3 ~ '^[a-z]{3}$' AND alpha2 ~ '^[A-Z]{2}$') "
                        "FROM kovo.country_codes"),
             QString("249 249"));
    // Three rows come back as one newline-separated string, in alpha3 order.
    QCOMPARE(one(*m_db, "SELECT alpha2 FROM kovo.country_codes WHERE alpha3 IN ('abw', 'deu', 'zwe') "
                        "ORDER BY alpha3"),
             QString("AW\nDE\nZW"));
}

// Rows of these tables are inserted with VALUES and no column list.
void TestMigrate::columnOrder_data()
{
    // Column order matters here because rows are inserted without a column list, as
    // deletingSiteTakesItsData does for search_days and search_rows.
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("columns");
    QTest::newRow("settings") << "settings" << "key,value";
    QTest::newRow("search_days") << "search_days" << "site_id,engine,day,clicks,impressions,position";
    QTest::newRow("search_rows")
        << "search_rows"
        << "site_id,engine,day,query,page,country,device,clicks,impressions,position";
}

void TestMigrate::columnOrder()
{
    QFETCH(QString, table);
    QFETCH(QString, columns);
    QCOMPARE(one(*m_db, QString("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) "
                                "FROM information_schema.columns "
                                "WHERE table_schema = 'kovo' AND table_name = '%1'")
                            .arg(table)),
             columns);
}

// Each row runs in a transaction that is rolled back: setup must succeed,
// the statement must succeed or fail as given.
void TestMigrate::constraints_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("statement");
    QTest::addColumn<bool>("accepted");

    // %1 is the login name and %2 the role.
    const QString user = "INSERT INTO kovo.users (username, password_hash, role) VALUES ('%1', 'h', '%2')";
    // Names that differ only in letter case count as taken.
    QTest::newRow("login name taken in other case")
        << user.arg("Alice", "maintainer") << user.arg("aLICE", "customer") << false;
    QTest::newRow("two different login names")
        << user.arg("alice", "maintainer") << user.arg("bob", "customer") << true;
    QTest::newRow("login name with a space") << "" << user.arg("al ice", "customer") << false;
    // Together with the next row, this pins the name length limit at 64: 64 is accepted and 65
    // refused.
    QTest::newRow("login name of 64") << "" << user.arg(QString(64, 'a'), "customer") << true;
    QTest::newRow("login name of 65") << "" << user.arg(QString(65, 'a'), "customer") << false;
    QTest::newRow("login name punctuation") << "" << user.arg("a.b_c-D9", "customer") << true;
    QTest::newRow("empty login name") << "" << user.arg("", "customer") << false;
    // The SQL escape string E'bob\n' puts a real newline into the name.
    QTest::newRow("login name with newline")
        << "" << "INSERT INTO kovo.users (username, password_hash, role) VALUES (E'bob\\n', 'h', 'customer')"
        << false;
    QTest::newRow("role admin") << "" << user.arg("carol", "admin") << false;

    const QString account = "INSERT INTO kovo.accounts (username, domain) VALUES ('%1', '%1.example')";
    // Account names must be 3 to 16 characters, start with a lowercase letter, and contain no
    // upper case or dash. "a" plus 15 ones is 16 characters.
    QTest::newRow("account name of 3") << "" << account.arg("abc") << true;
    QTest::newRow("account name of 16") << "" << account.arg("a" + QString(15, '1')) << true;
    QTest::newRow("account name of 2") << "" << account.arg("ab") << false;
    QTest::newRow("account name of 17") << "" << account.arg("a" + QString(16, '1')) << false;
    QTest::newRow("account name starts with digit") << "" << account.arg("1abc") << false;
    QTest::newRow("account name upper case") << "" << account.arg("Abcd") << false;
    QTest::newRow("account name with dash") << "" << account.arg("ab-cd") << false;
    QTest::newRow("account status")
        << "" << "INSERT INTO kovo.accounts (username, domain, status) VALUES ('abc', 'a.example', 'gone')"
        << false;
    QTest::newRow("disk limit 0")
        << "" << "INSERT INTO kovo.accounts (username, domain, disk_limit_mb) VALUES ('abc', 'a.example', 0)"
        << false;
    QTest::newRow("database limit 1")
        << "" << "INSERT INTO kovo.accounts (username, domain, db_limit_mb) VALUES ('abc', 'a.example', 1)"
        << true;

    // %1 is the subject and %2 the closed_at value, with NULL meaning open.
    const QString alert = "INSERT INTO kovo.alerts (kind, subject, message, closed_at) VALUES ('disk', '%1', 'm', %2)";
    // Only one open alert is allowed per subject. A closed alert or a different subject does not
    // conflict.
    QTest::newRow("second open alert")
        << alert.arg("/", "NULL") << alert.arg("/", "NULL") << false;
    QTest::newRow("open alert beside a closed one")
        << alert.arg("/", "now()") << alert.arg("/", "NULL") << true;
    QTest::newRow("open alerts of two subjects")
        << alert.arg("/", "NULL") << alert.arg("/home", "NULL") << true;
}

void TestMigrate::constraints()
{
    QFETCH(QString, setup);
    QFETCH(QString, statement);
    QFETCH(bool, accepted);
    // Setup runs alone first, so that a failing setup is reported as such rather than mistaken for
    // a rejected statement.
    const QString prefix = setup.isEmpty() ? "BEGIN; " : "BEGIN; " + setup + "; ";
    bool ok = false;
    m_db->psql(prefix + "ROLLBACK;", &ok);
    QVERIFY2(ok, "setup failed");
    // Setup and statement share one transaction that ends in ROLLBACK, so an accepted row does not
    // stay in m_db.
    m_db->psql(prefix + statement + "; ROLLBACK;", &ok);
    QCOMPARE(ok, accepted);
}

void TestMigrate::deletingSiteTakesItsData()
{
    // Uses its own database, because this test deletes a site.
    const auto cascade = kovo::test::migratedDatabase("cascade");
    QVERIFY(cascade);
    const TempDatabase& db = *cascade;
    bool ok = false;
    // Every dependent table gets one row for each of the two sites, and the account points at site
    // 1. Deleting site 1 must then leave only site 2's rows. rollup_day runs with TimeZone set to
    // UTC, so the hit's day is 2024-03-10.
    db.psql("INSERT INTO kovo.sites (host, name) VALUES ('gone.example', 'Gone'), ('stays.example', 'Stays');"
            "INSERT INTO kovo.log_sources (site_id, path) VALUES (1, '/var/log/gone.log'), (2, '/var/log/stays.log');"
            "INSERT INTO kovo.hits (site_id, at, method, path, status, is_page, visitor, session_id, source_kind) "
            "  SELECT s, '2024-03-10 12:00+00', 'GET', '/', 200, true, '\\x01', 1, 'direct' FROM generate_series(1, 2) s;"
            "SET TimeZone = 'UTC'; SELECT kovo.rollup_day(1, '2024-03-10'); SELECT kovo.rollup_day(2, '2024-03-10');"
            "INSERT INTO kovo.search_days VALUES (1, 'google', '2024-03-10', 1, 2, 3), (2, 'google', '2024-03-10', 1, 2, 3);"
            "INSERT INTO kovo.search_rows VALUES (1, 'google', '2024-03-10', 'q', '/', 'DE', 'mobile', 1, 2, 3),"
            "  (2, 'google', '2024-03-10', 'q', '/', 'DE', 'mobile', 1, 2, 3);"
            "INSERT INTO kovo.search_properties VALUES (1, 'google', 'sc-domain:gone.example'),"
            "  (2, 'google', 'sc-domain:stays.example');"
            "INSERT INTO kovo.accounts (username, domain, site_id) VALUES ('gone', 'gone.example', 1);"
            "INSERT INTO kovo.rollup_pending (site_id, day) VALUES (1, '2024-03-10'), (2, '2024-03-10');"
            "DELETE FROM kovo.sites WHERE id = 1;",
            &ok);
    QVERIFY(ok);
    // Each count is 1, and the remaining log source belongs to site 2.
    QCOMPARE(one(db, "SELECT (SELECT count(*) FROM kovo.log_sources) || ' ' || (SELECT count(*) FROM kovo.hits)"
                     " || ' ' || (SELECT count(DISTINCT site_id) FROM kovo.rollup)"
                     " || ' ' || (SELECT count(*) FROM kovo.search_days)"
                     " || ' ' || (SELECT count(*) FROM kovo.search_rows)"
                     " || ' ' || (SELECT count(*) FROM kovo.search_properties)"
                     " || ' ' || (SELECT min(site_id) FROM kovo.log_sources)"),
             QString("1 1 1 1 1 1 2"));
    // The account is not deleted: its site_id becomes NULL.
    QCOMPARE(one(db, "SELECT username || ' ' || coalesce(site_id::text, 'none') FROM kovo.accounts"),
             QString("gone none"));
    QCOMPARE(one(db, "SELECT string_agg(site_id::text, ',') FROM kovo.rollup_pending"), QString("2"));
}

// The visitor rules run per hit over millions of hits: the planner must put
// their expressions in place of the calls, in the roll-ups and the page
// report alike.
void TestMigrate::visitorRulesInlined()
{
    // EXPLAIN VERBOSE prints the expressions the planner will evaluate, showing whether the
    // function calls were replaced by their bodies.
    const QString plan = one(*m_db,
        "EXPLAIN (VERBOSE, COSTS OFF) "
        "SELECT kovo.scanner(bool_or(kovo.probe_path(path)), count(*), sum(status)),"
        " bool_or(kovo.person_sign(method, is_page, status, kovo.asset_path(path), source_kind)),"
        " bool_or(kovo.page_view(is_page, method, status))"
        " FROM kovo.hits GROUP BY visitor");
    // These literals are expected to appear only when the function bodies have been inlined into
    // the plan.
    QVERIFY2(plan.contains("phpinfo") && plan.contains("woff2") && plan.contains("BEACON"),
             qPrintable(plan));
    // No call to any of the five functions may remain in the plan.
    QVERIFY2(!plan.contains("kovo.probe_path") && !plan.contains("kovo.asset_path")
                 && !plan.contains("kovo.scanner") && !plan.contains("kovo.person_sign")
                 && !plan.contains("kovo.page_view"),
             qPrintable(plan));
}

// QTEST_GUILESS_MAIN creates a QCoreApplication without a GUI. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestMigrate)
#include "tst_migrations.moc"
