/*
 * Tests a database-side daily rollup. It loads a fixed day of hits into a migrated temporary
 * database, runs kovo.rollup_day for one site and day through psql, and compares the kovo.rollup
 * rows, flattened to "scope|dim|key|n1|n2|n3|x" and sorted, with hand-computed lists. initTestCase
 * must run first: it creates two sites and inserts every fixture hit for site 1. All later slots
 * share that one database, so rows one slot adds, such as a stale rollup row or a site 2 hit, stay
 * for the rest. Other checks cover repeated calls, an empty day, day limits in a session time zone
 * and the cutting of keys by kovo.rollup_key.
 */
#include "AdminRun.h"

#include <QTest>

#include <memory>

using kovo::test::TempDatabase;

namespace {

// One hit of the fixture day. Visitors are numbered; the client is
// "device/browser/os"; an engaged time of 0 means none.
struct Hit {
    // Text in "YYYY-MM-DD hh:mm:ss" form; insertSql appends "+00", so the stored instant does not
    // depend on the session's time zone.
    const char* at; // UTC
    const char* method;
    const char* path;
    int status;
    // Written as is_page. The HEAD hit of visitor 3 carries true, yet its comment counts it as no
    // page view, so this flag alone does not make a view.
    bool page;
    // Stored as a one-byte bytea of two hex digits, so 1 becomes '\x01' and 20 becomes '\x14'.
    int visitor;
    // Visitor 1 has sessions 101 and 112 within the day, which is why the expected visits exceed
    // visitors by one.
    int session;
    const char* kind;
    const char* source;
    const char* terms;
    const char* country;
    // Split on '/' into device, browser and os; the crawler's empty part after the last slash
    // becomes a NULL os.
    const char* client;
    const char* bot;
    // Only a value above 0 is stored; 0 becomes NULL.
    double engaged;
};

// Client text shared by the many desktop Firefox on Linux hits.
const char* const kFirefox = "desktop/Firefox/Linux";

// 2024-03-10, one visitor per case.
const Hit kFixture[] = {
    // 1: a person by its style sheet; a visit of 270 s, and a second visit later.
    {"2024-03-10 10:00:00", "GET", "/", 200, true, 1, 101, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    {"2024-03-10 10:00:01", "GET", "/style.css", 200, false, 1, 101, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    {"2024-03-10 10:04:30", "GET", "/about", 200, true, 1, 101, "internal", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    // 2: its style sheet was missing: unverified.
    {"2024-03-10 11:00:00", "GET", "/", 200, true, 2, 102, "direct", nullptr, nullptr, nullptr, "mobile/Chrome/Android", nullptr, 0},
    {"2024-03-10 11:00:01", "GET", "/style.css", 404, false, 2, 102, "direct", nullptr, nullptr, nullptr, "mobile/Chrome/Android", nullptr, 0},
    // 3: from a search engine; its HEAD request is no page view.
    {"2024-03-10 12:00:00", "GET", "/blog", 200, true, 3, 103, "search", "Google", "kovo panel", "US", "desktop/Chrome/Windows", nullptr, 0},
    {"2024-03-10 12:00:05", "HEAD", "/blog", 200, true, 3, 103, "direct", nullptr, nullptr, "US", "desktop/Chrome/Windows", nullptr, 0},
    // 4: a person by its beacons; two beacons of one view, one of an earlier view.
    {"2024-03-10 13:00:00", "GET", "/about", 200, true, 4, 104, "direct", nullptr, nullptr, "DE", "mobile/Safari/iOS", nullptr, 0},
    {"2024-03-10 13:00:20", "BEACON", "/about", 204, false, 4, 104, "direct", nullptr, nullptr, "DE", "mobile/Safari/iOS", nullptr, 12.5},
    {"2024-03-10 13:00:40", "BEACON", "/about", 204, false, 4, 104, "direct", nullptr, nullptr, "DE", "mobile/Safari/iOS", nullptr, 7.5},
    {"2024-03-10 13:01:00", "BEACON", "/old", 204, false, 4, 104, "direct", nullptr, nullptr, "DE", "mobile/Safari/iOS", nullptr, 30},
    // 5: scanner by a hidden file, though it came from a referral.
    {"2024-03-10 14:00:00", "GET", "/.env", 404, false, 5, 105, "direct", nullptr, nullptr, "CN", kFirefox, nullptr, 0},
    {"2024-03-10 14:00:01", "GET", "/", 200, true, 5, 105, "referral", "evil.example", nullptr, "CN", kFirefox, nullptr, 0},
    {"2024-03-10 14:00:02", "GET", "/wp-login.php", 404, true, 5, 105, "direct", nullptr, nullptr, "CN", kFirefox, nullptr, 0},
    // 6: /.well-known/ alone makes no scanner: unverified.
    {"2024-03-10 14:10:00", "GET", "/.well-known/security.txt", 200, false, 6, 106, "direct", nullptr, nullptr, "NL", "desktop/Edge/Windows", nullptr, 0},
    {"2024-03-10 14:10:01", "GET", "/", 200, true, 6, 106, "direct", nullptr, nullptr, "NL", "desktop/Edge/Windows", nullptr, 0},
    // 7: four distinct missing pages: a person from social media, no scanner.
    {"2024-03-10 15:00:00", "GET", "/", 200, true, 7, 107, "social", "Facebook", nullptr, "FR", "tablet/Safari/iPadOS", nullptr, 0},
    {"2024-03-10 15:00:01", "GET", "/a", 404, true, 7, 107, "direct", nullptr, nullptr, "FR", "tablet/Safari/iPadOS", nullptr, 0},
    {"2024-03-10 15:00:02", "GET", "/b", 404, true, 7, 107, "direct", nullptr, nullptr, "FR", "tablet/Safari/iPadOS", nullptr, 0},
    {"2024-03-10 15:00:03", "GET", "/c", 404, true, 7, 107, "direct", nullptr, nullptr, "FR", "tablet/Safari/iPadOS", nullptr, 0},
    {"2024-03-10 15:00:04", "GET", "/d", 404, true, 7, 107, "direct", nullptr, nullptr, "FR", "tablet/Safari/iPadOS", nullptr, 0},
    // 8: five distinct missing paths (any method, pages or not): scanner.
    {"2024-03-10 15:30:00", "GET", "/blog", 200, true, 8, 108, "search", "Bing", "x", "RU", kFirefox, nullptr, 0},
    {"2024-03-10 15:30:01", "HEAD", "/p1", 404, true, 8, 108, "direct", nullptr, nullptr, "RU", kFirefox, nullptr, 0},
    {"2024-03-10 15:30:02", "GET", "/p2", 404, true, 8, 108, "direct", nullptr, nullptr, "RU", kFirefox, nullptr, 0},
    {"2024-03-10 15:30:03", "GET", "/p3", 404, true, 8, 108, "direct", nullptr, nullptr, "RU", kFirefox, nullptr, 0},
    {"2024-03-10 15:30:04", "GET", "/p4", 404, true, 8, 108, "direct", nullptr, nullptr, "RU", kFirefox, nullptr, 0},
    {"2024-03-10 15:30:05", "GET", "/p5.png", 404, false, 8, 108, "direct", nullptr, nullptr, "RU", kFirefox, nullptr, 0},
    // 9: a person by a script answered 304; the same missing page five times.
    {"2024-03-10 16:00:00", "GET", "/news", 200, true, 9, 109, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    {"2024-03-10 16:00:01", "GET", "/app.js", 304, false, 9, 109, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    {"2024-03-10 16:00:02", "GET", "/missing", 404, true, 9, 109, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    {"2024-03-10 16:00:03", "GET", "/missing", 404, true, 9, 109, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    {"2024-03-10 16:00:04", "GET", "/missing", 404, true, 9, 109, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    {"2024-03-10 16:00:05", "GET", "/missing", 404, true, 9, 109, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    {"2024-03-10 16:00:06", "GET", "/missing", 404, true, 9, 109, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    // 10: a probe word: scanner.
    {"2024-03-10 16:30:00", "GET", "/phpinfo.php", 404, true, 10, 110, "direct", nullptr, nullptr, nullptr, kFirefox, nullptr, 0},
    // 20: a crawler.
    {"2024-03-10 17:00:00", "GET", "/", 200, true, 20, 120, "direct", nullptr, nullptr, "US", "desktop/Googlebot/", "Googlebot", 0},
    {"2024-03-10 17:00:01", "GET", "/robots.txt", 200, false, 20, 120, "direct", nullptr, nullptr, "US", "desktop/Googlebot/", "Googlebot", 0},
    {"2024-03-10 17:00:02", "GET", "/gone", 404, true, 20, 120, "direct", nullptr, nullptr, "US", "desktop/Googlebot/", "Googlebot", 0},
    {"2024-03-10 17:00:03", "HEAD", "/", 200, true, 20, 120, "direct", nullptr, nullptr, "US", "desktop/Googlebot/", "Googlebot", 0},
    // 11: two views in the same second; the first stored decides the source.
    {"2024-03-10 18:00:00", "GET", "/promo", 200, true, 11, 111, "email", "Newsletter", nullptr, "DE", kFirefox, nullptr, 0},
    {"2024-03-10 18:00:00", "GET", "/promo-2", 200, true, 11, 111, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    // 1 again: a second visit of one view.
    {"2024-03-10 20:00:00", "GET", "/contact", 200, true, 1, 112, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    // Just outside the day.
    {"2024-03-09 23:59:59", "GET", "/", 200, true, 1, 100, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
    {"2024-03-11 00:00:00", "GET", "/", 200, true, 1, 113, "direct", nullptr, nullptr, "DE", kFirefox, nullptr, 0},
};

// Quotes a nullable C string as an SQL literal: a null pointer gives bare NULL, and embedded
// single quotes are doubled, so "it's" becomes 'it''s'.
QString literal(const char* text)
{
    if (!text)
        return "NULL";
    return "'" + QString::fromUtf8(text).replace("'", "''") + "'";
}

// Each multi-argument arg() call fills the lowest remaining markers in order: site is %1, time,
// method and path are %2 to %4, and the last call fills %9 to %17. The result is one INSERT line
// ending in a newline, ready to be concatenated into a script.
QString insertSql(int site, const Hit& h)
{
    // client.at(2) needs two slashes in the text; every fixture client has them.
    const QStringList client = QString::fromUtf8(h.client).split('/');
    return QString("INSERT INTO kovo.hits (site_id, at, method, path, status, is_page, visitor, session_id, "
                   "source_kind, source, search_terms, country, device, browser, os, bot, engaged_secs) "
                   "VALUES (%1, '%2+00', '%3', %4, %5, %6, '\\x%7', %8, '%9', %10, %11, %12, '%13', '%14', "
                   "%15, %16, %17);\n")
        .arg(site)
        .arg(h.at, h.method, literal(h.path))
        .arg(h.status)
        .arg(h.page ? "true" : "false")
        .arg(h.visitor, 2, 16, QChar('0'))
        .arg(h.session)
        .arg(h.kind, literal(h.source), literal(h.terms), literal(h.country), client.at(0), client.at(1),
             client.at(2).isEmpty() ? QString("NULL") : "'" + client.at(2) + "'", literal(h.bot),
             h.engaged > 0 ? QString::number(h.engaged) : QString("NULL"));
}

// The four totals and the rows that are the same in both scopes.
QStringList shared(const QString& scope)
{
    // requests is 39 because the day's 42 hits include three BEACON hits. The /about row's x of 20
    // is visitor 4's beacons, 12.5 + 7.5, belonging to one view. /old has only a 30 s beacon and
    // no view.
    return {
        scope + "|totals|requests|39|0|0|0",
        scope + "|totals|bot_requests|4|0|0|0",
        scope + "|totals|unverified|2|0|0|0",
        scope + "|totals|scanners|3|0|0|0",
        scope + "|notfound|/a|1|0|0|0",
        scope + "|notfound|/b|1|0|0|0",
        scope + "|notfound|/c|1|0|0|0",
        scope + "|notfound|/d|1|0|0|0",
        scope + "|notfound|/missing|5|0|0|0",
        scope + "|notfound|/gone|1|0|0|0",
        scope + "|bot|Googlebot|4|3|0|0",
        scope + "|page|/about|2|2|1|20",
        scope + "|page|/old|0|0|1|30",
        scope + "|page|/blog|1|1|0|0",
        scope + "|page|/contact|1|1|0|0",
        scope + "|page|/news|1|1|0|0",
        scope + "|page|/promo|1|1|0|0",
        scope + "|page|/promo-2|1|1|0|0",
        scope + "|source|search\tGoogle|1|0|0|0",
        scope + "|source|social\tFacebook|1|0|0|0",
        scope + "|source|email\tNewsletter|1|0|0|0",
        scope + "|terms|kovo panel|1|0|0|0",
        scope + "|hour|10|1|2|0|0",
        scope + "|hour|12|1|1|0|0",
        scope + "|hour|13|1|1|0|0",
        scope + "|hour|15|1|1|0|0",
        scope + "|hour|16|1|1|0|0",
        scope + "|hour|18|1|2|0|0",
        scope + "|hour|20|1|1|0|0",
        scope + "|country|US|1|0|0|0",
        scope + "|country|FR|1|0|0|0",
        scope + "|device|tablet|1|0|0|0",
        scope + "|browser|Firefox|3|0|0|0",
        scope + "|browser|Safari|2|0|0|0",
        scope + "|os|Linux|3|0|0|0",
        scope + "|os|iOS|1|0|0|0",
        scope + "|os|iPadOS|1|0|0|0",
    };
}

// visits is 7 because visitor 1 came twice. Its first visit, from 10:00:00 to 10:04:30, is the
// only one with a duration, so x is 270 s.
QStringList expectedFixtureRows()
{
    // People: visitors 1, 3, 4, 7, 9 and 11.
    QStringList rows = shared("people") + QStringList{
        "people|totals|visitors|6|0|0|0",
        "people|totals|visits|7|0|0|270",
        "people|totals|pageviews|9|0|0|0",
        "people|totals|bounces|5|0|0|0",
        "people|page|/|2|2|0|0",
        "people|source|direct\t|4|0|0|0",
        "people|country|DE|4|0|0|0",
        "people|device|desktop|4|0|0|0",
        "people|device|mobile|1|0|0|0",
        "people|browser|Chrome|1|0|0|0",
        "people|os|Windows|1|0|0|0",
    };
    // All: the unverified visitors 2 and 6 as well.
    rows += shared("all") + QStringList{
        "all|totals|visitors|8|0|0|0",
        "all|totals|visits|9|0|0|270",
        "all|totals|pageviews|11|0|0|0",
        "all|totals|bounces|7|0|0|0",
        "all|page|/|4|4|0|0",
        "all|source|direct\t|6|0|0|0",
        "all|hour|11|1|1|0|0",
        "all|hour|14|1|1|0|0",
        "all|country|DE|4|0|0|0",
        "all|country||1|0|0|0",
        "all|country|NL|1|0|0|0",
        "all|device|desktop|5|0|0|0",
        "all|device|mobile|2|0|0|0",
        "all|browser|Chrome|2|0|0|0",
        "all|browser|Edge|1|0|0|0",
        "all|os|Windows|2|0|0|0",
        "all|os|Android|1|0|0|0",
    };
    // Sorted because rollup() sorts its output, so table order never matters to QCOMPARE.
    rows.sort();
    return rows;
}

// A day without hits still has the eight totals in each scope, all zero, and no other rows.
QStringList emptyDayRows()
{
    QStringList rows;
    // Two scopes times eight keys gives 16 rows.
    for (const char* scope : {"people", "all"})
        for (const char* key : {"visitors", "visits", "pageviews", "bounces", "requests", "bot_requests",
                                "unverified", "scanners"})
            rows << QString("%1|totals|%2|0|0|0|0").arg(scope, key);
    rows.sort();
    return rows;
}

} // namespace

// Qt Test runs these slots in declaration order. initTestCase fills the database before the rest,
// and rollupKey_data supplies one row of data per run of rollupKey.
class TestRollup : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void fixtureDay();
    void repeatedCallsReplaceTheDay();
    void emptyDay();
    void dayLimitsFollowSessionZone();
    void rollupKey_data();
    void rollupKey();

private:
    // Rolls up in the given session zone and returns the day's rows, sorted.
    QStringList rollup(int site, const QString& day, const QString& zone = "UTC", int times = 1);
    // The one temporary database for the whole run, created in initTestCase and shared by every
    // slot.
    std::unique_ptr<TempDatabase> m_db;
};

void TestRollup::initTestCase()
{
    // A null result fails the case here, and nothing is inserted.
    m_db = kovo::test::migratedDatabase("rollup");
    QVERIFY(m_db);
    // Later slots address these two sites as ids 1 and 2: the fixture goes to 1 and the zone test
    // to 2.
    QString sql = "INSERT INTO kovo.sites (host, name) VALUES ('one.example', 'One'), ('two.example', 'Two');\n";
    for (const Hit& h : kFixture)
        sql += insertSql(1, h);
    bool ok = false;
    // The whole fixture goes in one psql call; ok stays false if it fails.
    m_db->psql(sql, &ok);
    QVERIFY(ok);
}

QStringList TestRollup::rollup(int site, const QString& day, const QString& zone, int times)
{
    // SET TimeZone comes first in the same script, so each rollup_day call below runs in that
    // session zone; dayLimitsFollowSessionZone relies on this.
    QString sql = QString("SET TimeZone = '%1';\n").arg(zone);
    for (int i = 0; i < times; ++i)
        sql += QString("SELECT kovo.rollup_day(%1, '%2');\n").arg(site).arg(day);
    // concat_ws drops NULL arguments, so a NULL column would shift the later fields; every
    // expected row has seven fields.
    sql += QString("SELECT concat_ws('|', scope, dim, key, n1, n2, n3, x) FROM kovo.rollup "
                   "WHERE site_id = %1 AND day = '%2';")
               .arg(site)
               .arg(day);
    bool ok = false;
    const QString out = QString::fromUtf8(m_db->psql(sql, &ok));
    // A sentinel row makes a failed psql call show up as a mismatch rather than passing for an
    // empty result.
    if (!ok)
        return {"<psql failed>"};
    // One output line per row; SkipEmptyParts drops the trailing newline.
    QStringList rows = out.split('\n', Qt::SkipEmptyParts);
    rows.sort();
    return rows;
}

void TestRollup::fixtureDay()
{
    QCOMPARE(rollup(1, "2024-03-10"), expectedFixtureRows());
}

// Twice on one connection gives what once gives, and rows of an earlier
// computation that no longer apply are gone.
void TestRollup::repeatedCallsReplaceTheDay()
{
    bool ok = false;
    // ON CONFLICT DO NOTHING keeps this insert from failing if such a row exists. The /stale row
    // must be gone after the rollup, since it is absent from the expected rows.
    m_db->psql("INSERT INTO kovo.rollup (site_id, day, scope, dim, key, n1) "
               "VALUES (1, '2024-03-10', 'all', 'page', '/stale', 7) ON CONFLICT DO NOTHING",
               &ok);
    QVERIFY(ok);
    // Two calls in one script must give exactly the single-call rows, without /stale.
    QCOMPARE(rollup(1, "2024-03-10", "UTC", 2), expectedFixtureRows());
}

void TestRollup::emptyDay()
{
    // No fixture hit falls on this day, so only the zeroed totals are expected.
    QCOMPARE(rollup(1, "2024-03-05"), emptyDayRows());
}

// Two hours east of UTC, 23:30 UTC is 01:30 of the next day.
void TestRollup::dayLimitsFollowSessionZone()
{
    bool ok = false;
    // The only hit of site 2, so any row for that site comes from it; the visitor is the single
    // byte '\x31'.
    m_db->psql("INSERT INTO kovo.hits (site_id, at, method, path, status, is_page, visitor, session_id, "
               "source_kind, source, device, browser, os) VALUES "
               "(2, '2024-03-10 23:30:00+00', 'GET', '/late', 200, true, '\\x31', 301, 'search', 'Google', "
               "'desktop', 'Firefox', 'Linux')",
               &ok);
    QVERIFY(ok);
    // The POSIX sign is inverted here: Etc/GMT-2 is two hours east of UTC, so 23:30 UTC on the
    // 10th is 01:30 on the 11th.
    const QString east = "Etc/GMT-2";
    // Seen from that zone, the 10th holds nothing for site 2.
    QCOMPARE(rollup(2, "2024-03-10", east), emptyDayRows());
    // The 11th holds the late hit, as one visitor in hour 01.
    const QStringList next = rollup(2, "2024-03-11", east);
    QVERIFY2(next.contains("people|totals|visitors|1|0|0|0"), qPrintable(next.join('\n')));
    QVERIFY2(next.contains("people|hour|01|1|1|0|0"), qPrintable(next.join('\n')));
    // The same hit falls on the 10th at hour 23 when the rollup runs in UTC.
    QVERIFY(rollup(2, "2024-03-10", "UTC").contains("people|hour|23|1|1|0|0"));
}

// Keys are cut to the longest beginning, in whole characters, of at most
// 2600 bytes.
void TestRollup::rollupKey_data()
{
    // Spliced unquoted into the query, so each row gives a complete SQL expression.
    QTest::addColumn<QString>("text"); // an SQL expression
    QTest::addColumn<int>("characters");
    QTest::addColumn<int>("bytes");
    QTest::newRow("short") << "'/about'" << 6 << 6;
    QTest::newRow("empty") << "''" << 0 << 0;
    QTest::newRow("2600 ASCII") << "repeat('a', 2600)" << 2600 << 2600;
    QTest::newRow("2601 ASCII") << "repeat('a', 2601)" << 2600 << 2600;
    QTest::newRow("4000 ASCII") << "repeat('q', 4000)" << 2600 << 2600;
    // 2600 / 3 leaves 866 whole characters, which is 2598 bytes; a 867th would make 2601.
    QTest::newRow("1000 three-byte") << "repeat(chr(20013), 1000)" << 866 << 2598;
    // 2600 / 4 gives exactly 650 characters.
    QTest::newRow("800 four-byte") << "repeat(chr(131072), 800)" << 650 << 2600;
    // The slash plus 649 four-byte characters is 1 + 2596 = 2597 bytes; one more would reach 2601.
    QTest::newRow("slash and 800 four-byte") << "'/' || repeat(chr(131072), 800)" << 650 << 2597;
    // 1299 two-byte characters make 2598 bytes, and two 'a' fill it to 2600, giving 1301
    // characters.
    QTest::newRow("two-byte, then ASCII")
        << "repeat(chr(233), 1299) || repeat('a', 100)" << 1301 << 2600;
    // The next four-byte character would make 2602 bytes, so the cut stops after the 2598 'a'.
    QTest::newRow("ASCII, then four-byte")
        << "repeat('a', 2598) || repeat(chr(131072), 10)" << 2598 << 2598;
}

void TestRollup::rollupKey()
{
    QFETCH(QString, text);
    QFETCH(int, characters);
    QFETCH(int, bytes);
    bool ok = false;
    // Returns the key's character and byte length and whether it is the text's own beginning; psql
    // prints that boolean as "t".
    const QString out = QString::fromUtf8(m_db->psql(
        "SELECT concat_ws('|', length(k), octet_length(k), k = left(t, length(k))) "
        "FROM (SELECT kovo.rollup_key(t) AS k, t FROM (SELECT " + text + " AS t) a) b", &ok)).trimmed();
    QVERIFY(ok);
    QCOMPARE(out, QString("%1|%2|t").arg(characters).arg(bytes));
}

// No GUI is needed, so QTEST_GUILESS_MAIN starts the tests.
QTEST_GUILESS_MAIN(TestRollup)
#include "tst_rollup_day.moc"
