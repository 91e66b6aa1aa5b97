/*
 * Qt Test cases for the page report, the site list and the live views of kovo::reports, run
 * against a real database held by one ReportsDb. Slots run in declaration order: initTestCase must
 * create the database first, and siteList relies on no site existing yet. Each later slot adds its
 * own site, fills it with hits through insertHits and the Hit builders or through raw SQL, then
 * compares the JSON the reports return. failedBuild renames a hits column and renames it back, so
 * the slots after it depend on that restore.
 */
#include "ReportsTest.h"

#include "common/Db.h"
#include "web/Reports.h"

#include <QSqlQuery>

using kovo::test::Hit;
using kovo::test::ReportsDb;
using kovo::test::insertHits;
using kovo::test::json;
using kovo::test::rollUp;
namespace reports = kovo::reports;

namespace {

// Default "today" for every range. The rule cases expect "7d" around this date to run from
// 2024-06-06 00:00 up to, but not including, 2024-06-13 00:00.
const QDate kToday(2024, 6, 12);

// The result of rangeFor is dereferenced directly, so callers pass only the names used here, "7d"
// and "today".
reports::Range range(const char* name, const QDate& today = kToday)
{
    return *reports::rangeFor(QLatin1String(name), today);
}

// One visitor's hits around a view of "/" two days ago, and whether that
// view counts with people only and with unverified browsers too.
struct RuleCase {
    // Row tag for the data-driven test.
    const char* name;
    // Captureless lambdas in kRules convert to this pointer, and visitorRules calls it to build
    // the row's hits.
    QList<Hit> (*hits)();
    // Expected views of "/" when the report counts people only (all = false).
    int people;
    // Expected views of "/" when unverified browsers count too (all = true).
    int all;
};

// Prefix of every at() time; the second is appended, so all these hits fall on one day inside the
// period.
const char kDay[] = "2024-06-10 10:00:";
// Builds a hit of visitor 1 at kDay plus second + 10, keeping the seconds two digits: at(0) gives
// "2024-06-10 10:00:10" and at(9) gives "10:00:19".
Hit at(int second, const QString& path)
{
    // The first Hit argument is a time string, the second the visitor and the third the path.
    return Hit(kDay + QString::number(second + 10), 1, path);
}

// Builds a search arrival on "/" followed by distinct × times answers of 404 on /gone0, /gone1 and
// so on. Second 1 + i * times + t keeps every hit in its own second: missing(1, 5) puts /gone0 at
// seconds 11 to 15.
QList<Hit> missing(int distinct, int times)
{
    // The outside arrival alone makes the view count for people ("arrival from search"), so only
    // the missing paths decide the outcome.
    QList<Hit> hits{at(0, "/").from("search", "Google")};
    for (int i = 0; i < distinct; ++i)
        for (int t = 0; t < times; ++t)
            hits << at(1 + i * times + t, "/gone" + QString::number(i)).status(404);
    return hits;
}

// Each row is one visitor on its own site. Per the rows, four distinct missing paths keep a
// person, five drop the visitor from both scopes, and one path missed five times counts as one.
const RuleCase kRules[] = {
    {"direct views only", [] { return QList<Hit>{at(0, "/")}; }, 0, 1},
    {"style sheet loaded", [] { return QList<Hit>{at(0, "/"), at(1, "/site.css").asset()}; }, 1, 1},
    {"script answered 304, upper case", [] { return QList<Hit>{at(0, "/"), at(1, "/theme/site.JS").asset().status(304)}; }, 1, 1},
    {"font missing", [] { return QList<Hit>{at(0, "/"), at(1, "/f.woff2").asset().status(404)}; }, 0, 1},
    {"style sheet as a page", [] { return QList<Hit>{at(0, "/"), at(1, "/site.css")}; }, 0, 1},
    {"beacon", [] { return QList<Hit>{at(0, "/"), at(9, "/").beacon(5)}; }, 1, 1},
    {"arrival from search", [] { return QList<Hit>{at(0, "/").from("search", "Google")}; }, 1, 1},
    {"arrival from a referral", [] { return QList<Hit>{at(0, "/").from("referral", "news.example")}; }, 1, 1},
    {"internal arrival", [] { return QList<Hit>{at(0, "/").from("internal")}; }, 0, 1},
    {"hidden file", [] { return QList<Hit>{at(0, "/").from("referral", "x.example"), at(1, "/.env").asset().status(404)}; }, 0, 0},
    {"hidden file in a folder", [] { return QList<Hit>{at(0, "/").from("search"), at(1, "/app/.git/config").asset().status(404)}; }, 0, 0},
    {"well-known file", [] { return QList<Hit>{at(0, "/"), at(1, "/.well-known/security.txt").asset()}; }, 0, 1},
    {"probe word in any case", [] { return QList<Hit>{at(0, "/").from("search"), at(1, "/PHPInfo.php").status(404)}; }, 0, 0},
    {"four missing paths", [] { return missing(4, 1); }, 1, 1},
    {"five missing paths", [] { return missing(5, 1); }, 0, 0},
    {"one missing path five times", [] { return missing(1, 5); }, 1, 1},
    {"crawler", [] { return QList<Hit>{at(0, "/").bot("Googlebot").from("search")}; }, 0, 0},
    {"HEAD is no view", [] { return QList<Hit>{at(0, "/").head().from("search")}; }, 0, 0},
    {"missing page is no view", [] { return QList<Hit>{at(0, "/").status(404).from("search")}; }, 0, 0},
    {"probe on another day of the period", [] { return QList<Hit>{at(0, "/").from("search"), Hit("2024-06-11 09:00:00", 1, "/.env").asset().status(404)}; }, 0, 0},
    {"probe after the period", [] { return QList<Hit>{at(0, "/").from("search"), Hit("2024-06-13 09:00:00", 1, "/.env").asset().status(404)}; }, 1, 1},
    {"probe just before the period", [] { return QList<Hit>{at(0, "/").from("search"), Hit("2024-06-05 23:59:59", 1, "/.env").asset().status(404)}; }, 1, 1},
    {"style sheet on another day of the period", [] { return QList<Hit>{at(0, "/"), Hit("2024-06-07 09:00:00", 1, "/site.css").asset()}; }, 1, 1},
    {"style sheet before the period", [] { return QList<Hit>{at(0, "/"), Hit("2024-06-05 23:00:00", 1, "/site.css").asset()}; }, 0, 1},
    {"beacon of another page", [] { return QList<Hit>{at(0, "/"), Hit("2024-06-08 09:00:00", 1, "/b").beacon(3)}; }, 1, 1},
    {"five missing paths over three days", [] {
         // Search arrival on 06-10, then 404s on five distinct paths spread over earlier days of
         // the period.
         QList<Hit> hits{at(0, "/").from("search")};
         // 7 + i % 3 gives days 07, 08, 09, 07 and 08 for i = 0 to 4. All fall inside the period,
         // so the five paths add up across days, and the row expects 0 in both scopes.
         for (int i = 0; i < 5; ++i)
             hits << Hit(QString("2024-06-%1 08:00:00").arg(7 + i % 3), 1, "/gone" + QString::number(i)).status(404);
         // Returned from a lambda because the table holds plain function pointers.
         return hits;
     }, 0, 0},
    {"view at the start of the period", [] { return QList<Hit>{Hit("2024-06-06 00:00:00", 1, "/").from("search")}; }, 1, 1},
    {"view at the end of the period", [] { return QList<Hit>{Hit("2024-06-13 00:00:00", 1, "/").from("search")}; }, 0, 0},
};

// 900 visitors on three days, eight hits each, in a mix that meets every
// rule: probes, sweeps of missing paths, style sheets found and missing,
// scripts answered 304, beacons, outside arrivals, HEAD requests, crawlers
// and second visits. Every visitor stays within its day.
const char kParityHits[] = R"(
INSERT INTO kovo.hits (site_id, at, method, path, status, is_page, visitor, session_id,
                       source_kind, source, referrer, search_terms, country, device, browser, bot,
                       engaged_secs, response_us)
SELECT %1, '2024-06-09 00:00 Europe/Berlin'::timestamptz + (n % 3) * interval '1 day'
           + (n * 97 % 80000) * interval '1 second' + k * interval '40 seconds'
           + CASE WHEN n % 13 = 0 AND k > 3 THEN interval '45 minutes' ELSE interval '0' END,
       CASE WHEN k = 7 AND n % 4 = 1 THEN 'BEACON' WHEN k = 5 AND n % 9 = 2 THEN 'HEAD' ELSE 'GET' END,
       CASE WHEN k = 6 AND n % 11 = 0 THEN '/.env'
            WHEN k = 6 AND n % 11 = 1 THEN '/wp/phpunit/x'
            WHEN k = 1 AND n % 5 = 0 THEN '/site.css'
            WHEN k = 1 AND n % 5 = 1 THEN '/app.js'
            WHEN k IN (3, 4) AND n % 7 = 0 THEN '/gone/' || (n + k) % 4
            WHEN k IN (5, 6) AND n % 7 = 0 THEN '/gone/' || k
            ELSE '/p/' || (n * 7 + k * 5) % 11 END,
       CASE WHEN k = 7 AND n % 4 = 1 THEN 204
            WHEN k = 1 AND n % 5 = 0 AND n % 3 = 0 THEN 404
            WHEN k = 1 AND n % 5 = 1 THEN 304
            WHEN k = 6 AND n % 11 IN (0, 1) THEN 404
            WHEN k BETWEEN 3 AND 6 AND n % 7 = 0 THEN 404
            WHEN k = 2 AND n % 10 = 3 THEN 500
            ELSE 200 END,
       NOT (k = 1 AND n % 5 IN (0, 1)) AND NOT (k = 7 AND n % 4 = 1),
       decode(lpad(to_hex(n), 8, '0'), 'hex'),
       n * 10 + CASE WHEN n % 13 = 0 AND k > 3 THEN 1 ELSE 0 END,
       CASE WHEN k = 0 AND n % 6 = 0 THEN 'search' WHEN k = 0 AND n % 6 = 1 THEN 'social'
            WHEN k = 0 THEN 'direct' ELSE 'internal' END,
       CASE WHEN k = 0 AND n % 6 = 0 THEN 'Google' END,
       CASE WHEN k = 0 AND n % 6 = 0 THEN 'https://www.google.com/' END,
       CASE WHEN k = 0 AND n % 6 = 0 THEN 'terms ' || n % 4 END,
       (ARRAY['DE', 'FR', NULL])[1 + n % 3],
       (ARRAY['desktop', 'mobile'])[1 + n % 2],
       'Firefox',
       CASE WHEN n % 17 = 0 THEN 'Googlebot' END,
       CASE WHEN k = 7 AND n % 4 = 1 THEN 3 + n % 50 END,
       1000 + n
FROM generate_series(1, 900) AS v(n), generate_series(0, 7) AS g(k)
)";

// Views at 01:30 and 03:10 and 03:50 local time on 31 March 2024; on 27
// October 02:30 comes twice, first in summer time, then in winter time.
const char kChangeDayHits[] =
    "INSERT INTO kovo.hits (site_id, at, method, path, status, is_page, "
    "visitor, session_id, source_kind) VALUES "
    "(%1, '2024-03-31 00:30Z', 'GET', '/', 200, true, '\\x01', 1, 'search'),"
    "(%1, '2024-03-31 01:10Z', 'GET', '/', 200, true, '\\x01', 1, 'search'),"
    "(%1, '2024-03-31 01:50Z', 'GET', '/', 200, true, '\\x01', 1, 'search'),"
    "(%1, '2024-10-27 00:30Z', 'GET', '/', 200, true, '\\x01', 1, 'search'),"
    "(%1, '2024-10-27 01:30Z', 'GET', '/', 200, true, '\\x01', 1, 'search'),"
    "(%1, '2024-10-27 01:40Z', 'GET', '/', 200, true, '\\x01', 1, 'search')";

// The default range is built anew on each call, so it always means "7d" around kToday unless a
// caller passes another.
QJsonObject pageOf(int site, const QString& path, bool all, const reports::Range& r = range("7d"))
{
    return reports::page(site, r, path, all);
}

} // namespace

// Every slot shares m_db but uses its own site host, so hits of different slots never meet in one
// report.
class TestReportsPage : public QObject {
    Q_OBJECT

    std::unique_ptr<ReportsDb> m_db;

private slots:
    // One database named "reports_page" serves the whole run; if it is not ready, every later slot
    // would fail on its queries.
    void initTestCase()
    {
        m_db = std::make_unique<ReportsDb>("reports_page");
        QVERIFY(m_db->ready());
    }
    // Drops the database handle after the last slot.
    void cleanupTestCase() { m_db.reset(); }

    // First, while the database holds no site yet.
    void siteList()
    {
        // With no site at all the list is an empty JSON array, not null.
        QCOMPARE(json(reports::sites()), QByteArray("[]"));
        // Names sort in a different order from hosts and from insertion, so the expected order
        // shows the list is sorted by name.
        m_db->sql("INSERT INTO kovo.sites (host, name) VALUES ('b.example', 'Beta'), "
                  "('a.example', 'Zeta'), ('c.example', 'Alpha')");
        const QJsonArray list = reports::sites();
        QCOMPARE(list.size(), 3);
        QStringList names;
        for (const QJsonValue v : list)
            names << v.toObject().value("name").toString() + "@" + v.toObject().value("host").toString();
        QCOMPARE(names, QStringList({"Alpha@c.example", "Beta@b.example", "Zeta@a.example"}));
        // Ids come out as JSON numbers.
        QVERIFY(list.at(0).toObject().value("id").isDouble());
    }

    // One data row per kRules entry, tagged with its name and carrying only its index.
    void visitorRules_data()
    {
        QTest::addColumn<int>("index");
        // std::size keeps the rows in step with the table when cases are added.
        for (int i = 0; i < int(std::size(kRules)); ++i)
            QTest::newRow(kRules[i].name) << i;
    }

    // For each rule case, checks the views of "/" in both scopes against the row's people and all
    // counts.
    void visitorRules()
    {
        QFETCH(int, index);
        const RuleCase& c = kRules[index];
        // The host includes the index, so each case gets a fresh site.
        const int site = m_db->addSite(QString("rule%1.example").arg(index));
        // c.hits() builds the case's hits each time the row runs.
        QVERIFY(insertHits(*m_db, site, c.hits()));
        // Same path and range in both calls; only the scope flag changes.
        QCOMPARE(pageOf(site, "/", false).value("views").toInteger(), c.people);
        QCOMPARE(pageOf(site, "/", true).value("views").toInteger(), c.all);
    }

    // The page report's counts over raw hits equal the roll-up's page rows
    // of the same hits, day by day and over the period, in both scopes.
    void parityWithRollup()
    {
        // The report read from raw hits is checked against the roll-up of the same hits.
        const int site = m_db->addSite("parity.example");
        // An empty string from sql means the statement ran without error.
        QCOMPARE(m_db->sql(QString::fromLatin1(kParityHits).arg(site)), QString());
        // The SQL spreads hits over three days (n % 3 from 06-09 Berlin), so each of those days is
        // rolled up.
        for (const char* day : {"2024-06-09", "2024-06-10", "2024-06-11"})
            QVERIFY(rollUp(site, day));

        int compared = 0;
        // Both scopes are compared, people first.
        for (const bool all : {false, true}) {
            const QString scope = all ? "all" : "people";
            // Per day.
            for (const char* day : {"2024-06-09", "2024-06-10", "2024-06-11"}) {
                // Per day, n1 is compared with views, n2 with visitors, and x / n3 with
                // avgSeconds; the CASE yields 0 when n3 is 0, the value the report gives with no
                // beacons.
                const QStringList rows =
                    m_db->sql(QString("SELECT key, n1, n2, CASE WHEN n3 > 0 THEN x / n3 ELSE 0 END "
                                      "FROM kovo.rollup WHERE site_id = %1 AND day = '%2' AND "
                                      "scope = '%3' AND dim = 'page' ORDER BY key")
                                  .arg(site).arg(day, scope)).split('\n');
                // More than five page rows per day keeps the comparison from passing on a nearly
                // empty day.
                QVERIFY(rows.size() > 5);
                // Rows come back joined by '\n' with fields split by '|'.
                for (const QString& row : rows) {
                    const QStringList f = row.split('|');
                    // "today" with that day as today gives a one-day range matching the roll-up's
                    // day.
                    const QJsonObject p = pageOf(site, f.at(0), all,
                                                 range("today", QDate::fromString(day, Qt::ISODate)));
                    // Day and key are folded into both strings so a mismatch names the row it came
                    // from.
                    QCOMPARE(QString("%1 %2 %3 %4").arg(day, f.at(0), p.value("views").toVariant().toString(),
                                                          p.value("visitors").toVariant().toString()),
                             QString("%1 %2 %3 %4").arg(day, f.at(0), f.at(1), f.at(2)));
                    // Compared as doubles, since the SQL division and the report's mean both give
                    // fractions.
                    QCOMPARE(p.value("avgSeconds").toDouble(), f.at(3).toDouble());
                    ++compared;
                }
            }
            // The whole period: visitor identities are daily, so the sums agree.
            const QStringList rows =
                m_db->sql(QString("SELECT key, sum(n1), sum(n2) FROM kovo.rollup WHERE site_id = %1 "
                                  "AND scope = '%2' AND dim = 'page' GROUP BY key ORDER BY key")
                              .arg(site).arg(scope)).split('\n');
            for (const QString& row : rows) {
                const QStringList f = row.split('|');
                const QJsonObject p = pageOf(site, f.at(0), all);
                QCOMPARE(QString("%1 %2 %3").arg(f.at(0), p.value("views").toVariant().toString(),
                                                 p.value("visitors").toVariant().toString()),
                         QString("%1 %2 %3").arg(f.at(0), f.at(1), f.at(2)));
            }
        }
        // Two scopes × three days × at least six rows gives at least 36 comparisons, so this
        // guards against empty roll-ups.
        QVERIFY(compared > 30);
        // The mix really holds people, unverified browsers and scanners.
        QCOMPARE(m_db->sql(QString("SELECT sum(n1) FILTER (WHERE key = 'scanners') > 0, "
                                   "sum(n1) FILTER (WHERE key = 'unverified') > 0, "
                                   "sum(n1) FILTER (WHERE key = 'visitors') > 0 FROM kovo.rollup "
                                   "WHERE site_id = %1 AND dim = 'totals' AND scope = 'people'").arg(site)),
                 QString("t|t|t"));
    }

    // Counts one page for a person with two visits, a scanner, a crawler and a HEAD request.
    void timing()
    {
        // Views of /t: visitor 1's two GETs and visitor 4's search GET give 3, from 2 visitors.
        const int site = m_db->addSite("timing.example");
        QVERIFY(insertHits(*m_db, site, {
            // A person in two visits: 60 s of beacons over two visits.
            Hit("2024-06-10 10:00:00", 1, "/t").responseUs(2000).session(11),
            Hit("2024-06-10 10:00:01", 1, "/site.css").asset(),
            Hit("2024-06-10 10:00:30", 1, "/t").beacon(30).session(11),
            Hit("2024-06-10 12:00:00", 1, "/t").responseUs(4000).session(12),
            Hit("2024-06-10 12:00:20", 1, "/t").beacon(10).session(12),
            Hit("2024-06-10 12:00:40", 1, "/t").beacon(20).session(12),
            Hit("2024-06-10 12:01:00", 1, "/other").beacon(99).session(12),
            // A scanner's beacon does not count; its GET's time does.
            Hit("2024-06-10 13:00:00", 2, "/t").responseUs(6000),
            Hit("2024-06-10 13:00:01", 2, "/.git/HEAD").asset().status(404),
            Hit("2024-06-10 13:00:20", 2, "/t").beacon(500),
            // A crawler's GET counts in the response time, not in the views.
            Hit("2024-06-10 14:00:00", 3, "/t").bot("Googlebot").responseUs(12000),
            // Neither HEAD nor a request without a time.
            Hit("2024-06-10 15:00:00", 4, "/t").head().responseUs(900000),
            Hit("2024-06-10 15:00:01", 4, "/t").from("search"),
        }));
        // Beacons of /t from visitor 1 add up to 30 + 10 + 20 = 60 s over two visits, giving 30.
        // The 99 s beacon of /other and the scanner's 500 s beacon stay out.
        const QJsonObject p = pageOf(site, "/t", false);
        QCOMPARE(p.value("views").toInteger(), 3);
        QCOMPARE(p.value("visitors").toInteger(), 2);
        QCOMPARE(p.value("avgSeconds").toDouble(), 30.0);
        // Timed GETs of /t are 2000, 4000, 6000 (scanner) and 12000 (crawler) µs, so 24000 / 4 =
        // 6000 µs = 6 ms. HEAD's 900000 µs and the untimed GET are left out.
        QCOMPARE(p.value("avgResponseMs").toDouble(), 6.0);
        // Without beacons or response times both are 0, not null.
        const QJsonObject other = pageOf(site, "/none", false);
        // A path with no hits still gives numeric zeros for all four values.
        QCOMPARE(json(QJsonArray{other.value("views"), other.value("visitors"), other.value("avgSeconds"),
                                 other.value("avgResponseMs")}),
                 QByteArray("[0,0,0,0]"));
    }

    // Beacons of the path count for visitors with a counted view on any
    // path, not for those without one; the response time is the exact mean
    // over every GET of the path, whatever its answer.
    void beacons()
    {
        // Checks that a beacon counts only for a visitor with a counted view somewhere.
        const int site = m_db->addSite("beacons.example");
        QVERIFY(insertHits(*m_db, site, {
            // A person viewing another page, whose beacon of /t counts.
            Hit("2024-06-10 10:00:00", 1, "/other").from("search"),
            Hit("2024-06-10 10:00:30", 1, "/t").beacon(40),
            // A person without any view: no view, so no beacon.
            Hit("2024-06-10 11:00:00", 2, "/site.css").asset(),
            Hit("2024-06-10 11:00:30", 2, "/t").beacon(100),
            // A direct view made a person's by its own beacon.
            Hit("2024-06-10 12:00:00", 3, "/t").responseUs(1000),
            Hit("2024-06-10 12:00:20", 3, "/t").beacon(20),
            // Other GETs of /t: a crawler's and a missing one.
            Hit("2024-06-10 13:00:00", 4, "/t").bot("Googlebot").responseUs(1000),
            Hit("2024-06-10 14:00:00", 5, "/t").status(404).responseUs(2000),
        }));
        // The same result is expected in both scopes: visitor 3's view counts for people through
        // its own beacon, and no other hit of /t is a view in either scope.
        for (const bool all : {false, true}) {
            const QJsonObject p = pageOf(site, "/t", all);
            // Beacons 40 (visitor 1) and 20 (visitor 3) give 30, while visitor 2's 100 s is
            // dropped. Response times 1000 + 1000 + 2000 µs over three GETs give 1.333 ms.
            QCOMPARE(json(QJsonArray{p.value("views"), p.value("visitors"), p.value("avgSeconds"),
                                     p.value("avgResponseMs")}),
                     QByteArray("[1,1,30,1.3333333333333333]"));
        }
    }

    // Buckets follow the local calendar: 23 or 25 hours on a change day.
    void series_data()
    {
        // Range name passed to rangeFor.
        QTest::addColumn<QString>("name");
        // The day the range is built around.
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QStringList>("points"); // local times with views
        // Expected number of buckets in the series.
        QTest::addColumn<int>("size");
        // The 00:30Z, 01:10Z and 01:50Z hits fall at 01:30, 03:10 and 03:50 local time on the day
        // the clocks go forward, so hour 02 is missing and the day has 23 buckets.
        QTest::newRow("23 hours") << "today" << QDate(2024, 3, 31) << QStringList{"03-31 01:00 1", "03-31 03:00 2"} << 23;
        // 00:30Z is 02:30 summer time and 01:30Z and 01:40Z are 02:30 and 02:40 winter time, so
        // two buckets read 02:00, holding 1 and 2 views.
        QTest::newRow("25 hours") << "today" << QDate(2024, 10, 27) << QStringList{"10-27 02:00 1", "10-27 02:00 2"} << 25;
        // Around 04-02 the week runs 03-27 to 04-02; all three March views land in the 03-31
        // bucket, and the October hits fall outside.
        QTest::newRow("7 days") << "7d" << QDate(2024, 4, 2) << QStringList{"03-31 00:00 3"} << 7;
    }

    void series()
    {
        QFETCH(QString, name);
        QFETCH(QDate, today);
        QFETCH(QStringList, points);
        QFETCH(int, size);
        // The host depends on size, and each data row has a different size, so every row gets a
        // fresh site.
        const int site = m_db->addSite("series" + QString::number(size) + ".example");
        QCOMPARE(m_db->sql(QString::fromLatin1(kChangeDayHits).arg(site)), QString());
        // Uses the named range directly, since the rows pass their own today.
        const reports::Range r = *reports::rangeFor(name, today);
        const QJsonArray s = pageOf(site, "/", false, r).value("series").toArray();
        QCOMPARE(s.size(), size);
        QStringList got;
        qint64 previous = 0;
        for (const QJsonValue v : s) {
            const QJsonArray p = v.toArray();
            // Bucket starts are seconds since the epoch; formatting uses the process's local zone,
            // which the expected points assume.
            const QDateTime t = QDateTime::fromSecsSinceEpoch(p.at(0).toInteger());
            // The first bucket has no predecessor to measure against.
            if (previous)
                QCOMPARE(p.at(0).toInteger() - previous, name == "today" ? 3600 : t.date() == QDate(2024, 4, 1) ? 82800 : 86400);
            previous = p.at(0).toInteger();
            // Only buckets with views are recorded, as "MM-dd hh:mm count".
            if (p.at(1).toInteger() > 0)
                got << t.toString("MM-dd hh:mm ") + QString::number(p.at(1).toInteger());
        }
        // The series starts exactly at the range's start.
        QCOMPARE(s.at(0).toArray().at(0).toInteger(), r.from.toSecsSinceEpoch());
        QCOMPARE(got, points);
    }

    void lists()
    {
        // Checks the per-page lists of sources, referrers, countries and devices for /x.
        const int site = m_db->addSite("lists.example");
        QVERIFY(insertHits(*m_db, site, {
            // Arrives from search on "/", then views /x: a search visit of /x.
            Hit("2024-06-10 10:00:00", 1, "/").from("search", "Google", "https://www.google.com/", "kovo").country("DE"),
            Hit("2024-06-10 10:01:00", 1, "/x").from("internal", QString(), "https://site.example/").country("DE"),
            // Two referral arrivals on /x, one without a referrer text.
            Hit("2024-06-10 11:00:00", 2, "/x").from("referral", "news.example", "https://news.example/a").device("mobile"),
            Hit("2024-06-10 11:30:00", 3, "/x").from("referral", "news.example", "https://news.example/a").device("mobile"),
            Hit("2024-06-10 12:00:00", 4, "/x").from("social", "Mastodon").device("mobile"),
            // Direct with a referrer: not listed under referrers.
            Hit("2024-06-10 13:00:00", 5, "/x").from("direct", QString(), "https://mail.example/"),
            Hit("2024-06-10 13:00:01", 5, "/a.css").asset(),
            // Two views in the same second: the one stored first starts the visit.
            Hit("2024-06-10 14:00:00", 6, "/a").from("email", "Newsletter").device("tablet"),
            Hit("2024-06-10 14:00:00", 6, "/x").from("internal").device("tablet"),
        }));
        // Sources count visits that include /x by how the visit began: visitor 1's visit began
        // from search on "/", and visitor 6's from the email hit stored first.
        const QJsonObject p = pageOf(site, "/x", false);
        // Rows of equal counts come in the database's order.
        const QJsonArray sources = p.value("sources").toArray();
        // Only the referral source has two visits, so it alone has a fixed place first.
        QCOMPARE(json(sources.first()), QByteArray("[\"referral\",\"news.example\",2]"));
        QStringList ones;
        for (int i = 1; i < sources.size(); ++i)
            ones << json(sources.at(i));
        // The four single-visit rows tie, so they are sorted here before comparing.
        ones.sort();
        QCOMPARE(ones, QStringList({"[\"direct\",\"\",1]", "[\"email\",\"Newsletter\",1]",
                                    "[\"search\",\"Google\",1]", "[\"social\",\"Mastodon\",1]"}));
        // Only the referral arrivals are listed, so visitor 1's search referrer and visitor 5's
        // direct one stay out.
        QCOMPARE(json(p.value("referrers")), QByteArray("[[\"https://news.example/a\",2]]"));
        // Only visitor 1 has a country; the other five visitors fall under the empty string.
        QCOMPARE(json(p.value("countries")), QByteArray("[[\"\",5],[\"DE\",1]]"));
        // Visitors 2, 3 and 4 are mobile and visitor 6 a tablet; visitors 1 and 5 set no device
        // and fall under "desktop", as in live's expected row.
        QCOMPARE(json(p.value("devices")), QByteArray("[[\"mobile\",3],[\"desktop\",2],[\"tablet\",1]]"));
        QCOMPARE(p.value("path").toString(), "/x");
        // A seven-day range is reported in day buckets.
        QCOMPARE(p.value("bucket").toString(), "day");
    }

    // Visits are counted per kind and source, a missing source and an empty
    // one alike; a visitor with two visits counts once per country and device.
    void listsOfReturningVisitors()
    {
        // Visitor 21 views /s in two sessions, and visitors 22 and 23 once each.
        const int site = m_db->addSite("returning.example");
        QVERIFY(insertHits(*m_db, site, {
            Hit("2024-06-10 10:00:00", 21, "/").from("referral").country("SE").device("mobile").session(211),
            Hit("2024-06-10 10:01:00", 21, "/s").from("internal").country("SE").device("mobile").session(211),
            Hit("2024-06-10 15:00:00", 21, "/s").from("referral", "").country("SE").device("mobile").session(212),
            Hit("2024-06-10 16:00:00", 22, "/s").from("referral", "").device("desktop"),
            Hit("2024-06-10 17:00:00", 23, "/s").from("email", "Newsletter").country("SE").device("mobile"),
        }));
        // None of these hits differs between the scopes, so both expect the same lists.
        for (const bool all : {false, true}) {
            const QJsonObject p = pageOf(site, "/s", all);
            // Views are 21's two plus one each for 22 and 23, giving 4 from 3 visitors.
            QCOMPARE(json(QJsonArray{p.value("views"), p.value("visitors")}), QByteArray("[4,3]"));
            QCOMPARE(json(p.value("sources")),
                     QByteArray("[[\"referral\",\"\",3],[\"email\",\"Newsletter\",1]]"));
            // Visitor 21 counts once for SE despite two visits, as does 23; visitor 22 has no
            // country.
            QCOMPARE(json(p.value("countries")), QByteArray("[[\"SE\",2],[\"\",1]]"));
            QCOMPARE(json(p.value("devices")), QByteArray("[[\"mobile\",2],[\"desktop\",1]]"));
        }
    }

    // One visit over the whole period, a view at every whole hour, the first
    // from a search engine: the period is grouped in parts, and a visit or a
    // view on the border of two parts still counts once. Hits just before
    // the period and at its end are outside it.
    void visitOverThePeriod()
    {
        // Expects 168 views from one visit, a single search source and 24 views in each of the
        // seven day buckets.
        const int site = m_db->addSite("whole.example");
        // The hits are placed relative to this range's own bounds.
        const reports::Range r = range("7d");
        // generate_series(0, 167) gives one hit per hour from r.from, since the range is 168
        // hours. The hit one second before r.from comes from a referral, and the one at exactly
        // r.to is internal; both share session 7.
        QCOMPARE(m_db->sql(QString(
                     "INSERT INTO kovo.hits (site_id, at, method, path, status, is_page, visitor,"
                     " session_id, source_kind, source) "
                     "SELECT %1, to_timestamp(%2) + h * interval '1 hour', 'GET', '/h', 200, true,"
                     " '\\x07'::bytea, 7, CASE WHEN h = 0 THEN 'search' ELSE 'internal' END,"
                     " CASE WHEN h = 0 THEN 'Google' END "
                     "FROM generate_series(0, %3 - 1) AS h "
                     "UNION ALL SELECT %1, to_timestamp(%2) - interval '1 second', 'GET', '/h', 200,"
                     " true, '\\x07', 7, 'referral', 'old.example' "
                     "UNION ALL SELECT %1, to_timestamp(%4), 'GET', '/h', 200, true, '\\x07', 7,"
                     " 'internal', NULL")
                         .arg(site)
                         .arg(r.from.toSecsSinceEpoch())
                         .arg(r.from.secsTo(r.to) / 3600)
                         .arg(r.to.toSecsSinceEpoch())),
                 QString());
        // Every hit is a counted page view, so both scopes must agree.
        for (const bool all : {false, true}) {
            const QJsonObject p = pageOf(site, "/h", all);
            QCOMPARE(p.value("views").toInteger(), 168);
            QCOMPARE(p.value("visitors").toInteger(), 1);
            // The earlier referral hit, though in the same session, neither starts the visit nor
            // adds a source.
            QCOMPARE(json(p.value("sources")), QByteArray("[[\"search\",\"Google\",1]]"));
            const QJsonArray series = p.value("series").toArray();
            QCOMPARE(series.size(), 7);
            for (const QJsonValue v : series)
                QCOMPARE(v.toArray().at(1).toInteger(), 24);
        }
    }

    // Covers periods with no hits in range: bad arguments, an empty site and hits only after the
    // period.
    void emptyAndOldPeriods()
    {
        const int site = m_db->addSite("old.example");
        // This overload takes the range name as text: an empty path, the upper-case "7D" and "28d"
        // all give an empty object.
        QVERIFY(reports::page(site, "7d", "", false).isEmpty());
        QVERIFY(reports::page(site, "7D", "/", false).isEmpty());
        QVERIFY(reports::page(site, "28d", "/", false).isEmpty());
        // With no hits at all, rawFrom is 0.
        QCOMPARE(reports::page(site, "today", "/", false).value("rawFrom").toInteger(), 0);

        // The crawler's robots.txt fetch is an hour earlier than the only view.
        QVERIFY(insertHits(*m_db, site, {Hit("2024-06-10 10:00:00", 1, "/").from("search").responseUs(5000),
                                         Hit("2024-06-10 09:00:00", 2, "/robots.txt").asset().bot("Googlebot")}));
        // A week around 05-01 ends long before the hits of 06-10.
        const QJsonObject p = pageOf(site, "/", true, range("7d", QDate(2024, 5, 1)));
        // rawFrom is the time of the earliest stored hit, crawler or asset included, even when the
        // period holds none.
        QCOMPARE(p.value("rawFrom").toInteger(),
                 QDateTime(QDate(2024, 6, 10), QTime(9, 0)).toSecsSinceEpoch());
        QCOMPARE(json(QJsonArray{p.value("views"), p.value("visitors"), p.value("avgSeconds"),
                                 p.value("avgResponseMs"), p.value("sources"), p.value("referrers"),
                                 p.value("countries"), p.value("devices")}),
                 QByteArray("[0,0,0,0,[],[],[],[]]"));
        // Buckets exist but all hold zero.
        for (const QJsonValue v : p.value("series").toArray())
            QCOMPARE(v.toArray().at(1).toInteger(), 0);
    }

    // Without the period's hits worked out, every part counts as failed;
    // the one failure is logged once.
    void failedBuild()
    {
        // Renaming the referrer column makes the report's queries fail while the plain hit data
        // stays.
        const int site = m_db->addSite("failed.example");
        QVERIFY(insertHits(*m_db, site, {Hit("2024-06-10 10:00:00", 1, "/").from("search")}));
        QCOMPARE(m_db->sql("ALTER TABLE kovo.hits RENAME COLUMN referrer TO referrer_gone"), QString());
        // Renames the column back if a check returns early, so later slots find the table intact.
        auto restore = qScopeGuard([&] {
            m_db->sql("ALTER TABLE kovo.hits RENAME COLUMN referrer_gone TO referrer");
        });
        // Collects log lines written while the report runs.
        kovo::test::LogCapture log;
        // The failed report keeps path, bucket and rawFrom but drops the counts, gives empty lists
        // and an empty series.
        const QJsonObject p = pageOf(site, "/", false);
        QCOMPARE(json(p), QByteArray(R"({"bucket":"day","countries":[],"devices":[],"path":"/",)"
                                     R"("rawFrom":)" + QByteArray::number(QDateTime(QDate(2024, 6, 10), QTime(10, 0)).toSecsSinceEpoch())
                                     + R"(,"referrers":[],"series":[],"sources":[]})"));
        QStringList sql;
        for (const QString& line : log.lines())
            if (line.startsWith("sql: "))
                sql << line;
        // Exactly one log line starts with "sql: ", however many parts of the report failed.
        QCOMPARE(sql.size(), 1);
        // The connection is usable again.
        restore.dismiss();
        QCOMPARE(m_db->sql("ALTER TABLE kovo.hits RENAME COLUMN referrer_gone TO referrer"), QString());
        // After the restore the same report counts the one view again.
        QCOMPARE(pageOf(site, "/", false).value("views").toInteger(), 1);
    }

    // Checks liveSnapshot and pageViewsSince on hits timed relative to the database's now().
    void live()
    {
        // Times are SQL expressions such as "now() - interval '4 minutes'"; insertHits passes them
        // to the database.
        const int site = m_db->addSite("live.example");
        QList<Hit> hits;
        // 45 page views by visitors 100 to 144, from 50 to 6 hours ago, fill up the recent list.
        for (int i = 0; i < 45; ++i)
            hits << Hit(QString("now() - interval '%1 hours'").arg(50 - i), 100 + i, "/n" + QString::number(i));
        hits << Hit("now() - interval '1 hour'", 200, "/logo.png").asset()
             // Browsers in the last five minutes: a person, an unverified
             // one and a scanner, each once; and a crawler.
             << Hit("now() - interval '4 minutes'", 1, "/").from("search")
             << Hit("now() - interval '3 minutes'", 1, "/b")
             << Hit("now() - interval '4 minutes'", 2, "/")
             << Hit("now() - interval '4 minutes'", 3, "/.env").status(404)
             << Hit("now() - interval '2 minutes'", 4, "/").bot("Googlebot")
             // Too old, or no page.
             << Hit("now() - interval '5 minutes 1 second'", 5, "/")
             << Hit("now() - interval '1 minute'", 6, "/app.js").asset().status(404)
             << Hit("now() - interval '1 minute'", 6, "/late").country("FR");
        // Browsers in the last five minutes are visitors 1, 2, 3 and 6; visitor 5, five minutes
        // and one second ago, is out, and visitor 4's crawler hit counts only under crawlers.
        QVERIFY(insertHits(*m_db, site, hits));
        const QJsonObject snap = reports::liveSnapshot(site);
        QCOMPARE(snap.value("browsers").toInteger(), 4);
        QCOMPARE(snap.value("crawlers").toInteger(), 1);

        const QJsonArray recent = snap.value("recent").toArray();
        // More page hits exist than this, so the list is capped at 30.
        QCOMPARE(recent.size(), 30);
        // Entries run oldest first, with strictly rising first fields.
        for (int i = 1; i < recent.size(); ++i)
            QVERIFY(recent.at(i).toArray().at(0).toInteger() > recent.at(i - 1).toArray().at(0).toInteger());
        // The newest: visitor 6, who once fetched a script (even a missing one).
        const QJsonArray last = recent.last().toArray();
        // Each entry has twelve fields; the first two are set aside so the rest can be compared as
        // fixed text.
        QCOMPARE(last.size(), 12);
        QJsonArray tail = last;
        tail.removeFirst();
        tail.removeFirst();
        QCOMPARE(json(tail),
                 QByteArray(R"(["/late",200,"FR","direct","","desktop","Firefox","","",true])"));
        // Field 1 is the hit time; it must lie within 30 s of one minute ago to allow for the
        // run's duration.
        QVERIFY(qAbs(last.at(1).toInteger() - (QDateTime::currentSecsSinceEpoch() - 60)) < 30);

        // Ids of the ten newest page hits, newest first; the last one is the oldest of the ten.
        const QStringList ids = m_db->sql(QString("SELECT id FROM kovo.hits WHERE site_id = %1 AND is_page "
                                                  "ORDER BY id DESC LIMIT 10").arg(site)).split('\n');
        // The tenth newest id serves as the "since" mark.
        const qint64 tenth = ids.last().toLongLong();
        const QJsonArray since = reports::pageViewsSince(site, tenth, 50);
        // Only ids after the mark are returned, giving 9, in ascending order: ids.at(8) first and
        // ids.at(0) last.
        QCOMPARE(since.size(), 9);
        QCOMPARE(since.first().toArray().at(0).toVariant().toString(), ids.at(8));
        QCOMPARE(since.last().toArray().at(0).toVariant().toString(), ids.at(0));
        // The limit caps the result below those 9.
        QCOMPARE(reports::pageViewsSince(site, tenth, 3).size(), 3);
        // A site id with no hits gives an empty list even from id 0.
        QCOMPARE(reports::pageViewsSince(site + 1000, 0, 50).size(), 0);
        // An unknown site gives zero counts and an empty recent list rather than an error.
        QCOMPARE(json(reports::liveSnapshot(site + 1000)), QByteArray(R"({"browsers":0,"crawlers":0,"recent":[]})"));
    }

};

KOVO_REPORTS_TEST_MAIN(TestReportsPage)
#include "tst_reports_page.moc"
