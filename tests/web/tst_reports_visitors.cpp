/*
 * Tests the visitor report: reports::rangeFor turns a range name and a day into local-midnight
 * bounds and a bucket size, and reports::visitors reads kovo.rollup rows for a site over such a
 * range into totals, a series with every point filled, and capped lists. Rows are written through
 * the rollups helper from a compact pipe-separated form, each test on its own site of one
 * ReportsDb shared by the class. The expected hour counts assume the process's local zone moves
 * its clocks on 31 March and 27 October 2024, as the 23- and 25-hour rows show. midnight()
 * converts in that same zone, so expected and actual bounds agree.
 */
#include "ReportsTest.h"

#include "web/Reports.h"

#include <QJsonDocument>

using kovo::test::ReportsDb;
using kovo::test::json;
namespace reports = kovo::reports;

namespace {

// Local midnight of a date in the test zone, as Unix seconds.
qint64 midnight(const QString& date)
{
    // startOfDay uses the local zone, so on a change day this still gives the zone's own midnight
    // rather than a fixed UTC offset.
    return QDate::fromString(date, Qt::ISODate).startOfDay().toSecsSinceEpoch();
}

} // namespace

class TestReportsVisitors : public QObject {
    Q_OBJECT

    std::unique_ptr<ReportsDb> m_db;

    // Roll-up rows: "scope|day|dim|key|n1|n2|n3|x" each.
    void rollups(int site, const QStringList& rows)
    {
        // Fields 4 to 7 are optional and default to "0" through value(); for example
        // "people|2024-03-18|totals|bounces|3" becomes n1 = 3 and n2, n3 and x = 0.
        QStringList values;
        for (const QString& r : rows) {
            const QStringList f = r.split(QLatin1Char('|'));
            // arg(site) fills %1, then the multi-argument arg fills %2 to %9 in order; that is why
            // day (field 1) lands before scope (field 0), matching the column list below.
            values.append(QStringLiteral("(%1, '%2', '%3', '%4', '%5', %6, %7, %8, %9)")
                              .arg(site)
                              .arg(f.at(1), f.at(0), f.at(2), QString(f.at(3)).replace("'", "''"),
                                   f.value(4, "0"), f.value(5, "0"), f.value(6, "0"),
                                   f.value(7, "0")));
        }
        // All rows go in one multi-row insert; the test requires sql() to return an empty string
        // for it.
        QCOMPARE(m_db->sql("INSERT INTO kovo.rollup (site_id, day, scope, dim, key, n1, n2, n3, x) "
                           "VALUES " + values.join(",")),
                 QString());
    }

private slots:
    void initTestCase()
    {
        m_db = std::make_unique<ReportsDb>("reports_visitors");
        QVERIFY(m_db->ready());
    }
    void cleanupTestCase() { m_db.reset(); }

    // to is the exclusive midnight after today, and from lies name-minus-one days before today: 7d
    // on 2024-06-12 gives 06-06 to 06-13, and 30d on 2024-03-01 reaches back over the 29 days of
    // leap February to 02-01.
    void ranges_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("today");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("bucket");
        // Real hours between the bounds: a period holding the spring change loses one (7 * 24 -
        // 1), and one holding the autumn change gains one (90 * 24 + 1).
        QTest::addColumn<int>("hours");

        QTest::newRow("today") << "today" << "2024-06-12" << "2024-06-12" << "2024-06-13" << "hour" << 24;
        QTest::newRow("today, clocks go forward") << "today" << "2024-03-31" << "2024-03-31" << "2024-04-01" << "hour" << 23;
        QTest::newRow("today, clocks go back") << "today" << "2024-10-27" << "2024-10-27" << "2024-10-28" << "hour" << 25;
        QTest::newRow("yesterday, clocks went forward") << "yesterday" << "2024-04-01" << "2024-03-31" << "2024-04-01" << "hour" << 23;
        QTest::newRow("yesterday at new year") << "yesterday" << "2025-01-01" << "2024-12-31" << "2025-01-01" << "hour" << 24;
        QTest::newRow("7d") << "7d" << "2024-06-12" << "2024-06-06" << "2024-06-13" << "day" << 7 * 24;
        QTest::newRow("7d over a change") << "7d" << "2024-04-02" << "2024-03-27" << "2024-04-03" << "day" << 7 * 24 - 1;
        QTest::newRow("30d") << "30d" << "2024-03-01" << "2024-02-01" << "2024-03-02" << "day" << 30 * 24;
        QTest::newRow("90d over both changes") << "90d" << "2024-11-15" << "2024-08-18" << "2024-11-16" << "day" << 90 * 24 + 1;
    }

    void ranges()
    {
        QFETCH(QString, name);
        QFETCH(QString, today);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, bucket);
        QFETCH(int, hours);
        const std::optional<reports::Range> r =
            reports::rangeFor(name, QDate::fromString(today, Qt::ISODate));
        // rangeFor returns an empty optional for an unknown name, so the dereferences below need
        // this check first.
        QVERIFY(r);
        QCOMPARE(r->from.toSecsSinceEpoch(), midnight(from));
        QCOMPARE(r->to.toSecsSinceEpoch(), midnight(to));
        // Checking time() as well as the seconds confirms the bounds are local midnights, not
        // midnights shifted by the summer-time offset.
        QCOMPARE(r->from.time(), QTime(0, 0));
        QCOMPARE(r->to.time(), QTime(0, 0));
        QCOMPARE(r->bucket, bucket);
        // secsTo counts elapsed seconds, so this is where the 23- and 25-hour days show.
        QCOMPARE(r->from.secsTo(r->to), hours * 3600);
    }

    void rangeNamesAreExact()
    {
        // "28d" is a search range only; the name overload of visitors refuses the same names with
        // an empty object.
        for (const char* name : {"7D", "Today", "14d", "", " today", "1h", "28d"}) {
            QVERIFY2(!reports::rangeFor(QString::fromLatin1(name)), name);
            QVERIFY2(reports::visitors(1, QString::fromLatin1(name), false).isEmpty(), name);
        }
        // Without a day, rangeFor works from the current date.
        QCOMPARE(reports::rangeFor("today")->from, QDate::currentDate().startOfDay());
        // The series length follows the range alone: 30 daily points even for a site id with no
        // rows.
        QCOMPARE(reports::visitors(1, "30d", false).value("series").toArray().size(), 30);
    }

    // A site without roll-ups: every number 0 (no NaN from 0/0), every
    // point filled, every list empty.
    void emptyPeriod()
    {
        const int site = m_db->addSite("empty.example");
        // The bool picks the scope: totalsAndScope shows true reads the "all" rows and false the
        // "people" rows.
        const QJsonObject r = reports::visitors(site, *reports::rangeFor("7d", QDate(2024, 3, 20)), true);
        QCOMPARE(json(r.value("totals")),
                 QByteArray(R"({"avgVisitSeconds":0,"botRequests":0,"bounceRate":0,"pageviews":0,)"
                            R"("requests":0,"scanners":0,"unverifiedVisitors":0,"visitors":0,"visits":0})"));
        const QJsonArray series = r.value("series").toArray();
        QCOMPARE(series.size(), 7);
        // Each point is [time, visitors, pageviews]; both counts must be 0, not missing.
        for (const QJsonValue p : series)
            QCOMPARE(json(QJsonArray{p.toArray().at(1), p.toArray().at(2)}), QByteArray("[0,0]"));
        for (const char* list : {"pages", "sources", "searchTerms", "countries", "devices",
                                 "browsers", "os", "notFound", "bots"})
            QCOMPARE(json(r.value(QLatin1String(list))), QByteArray("[]"));
        // Checked on the whole serialized text, so a NaN anywhere in the object would fail here.
        QVERIFY(!QJsonDocument(r).toJson().contains("nan"));
    }

    // Two days of totals summed; the scope only changes the visitor counts.
    void totalsAndScope()
    {
        const int site = m_db->addSite("totals.example");
        QStringList rows;
        for (const QString& scope : {QString("people"), QString("all")}) {
            // The "all" scope gets one more visitor and one more pageview on 2024-03-18, so only
            // those two totals may differ between scopes.
            const int extra = scope == "all" ? 1 : 0;
            rows << scope + "|2024-03-18|totals|visitors|" + QString::number(3 + extra)
                 << scope + "|2024-03-18|totals|visits|6|0|0|400"
                 << scope + "|2024-03-18|totals|pageviews|" + QString::number(9 + extra)
                 << scope + "|2024-03-18|totals|bounces|3"
                 << scope + "|2024-03-19|totals|visitors|4"
                 << scope + "|2024-03-19|totals|visits|4|0|0|200"
                 << scope + "|2024-03-19|totals|pageviews|5"
                 << scope + "|2024-03-19|totals|bounces|1";
            for (const QString& day : {QString("2024-03-18"), QString("2024-03-19")})
                rows << scope + "|" + day + "|totals|requests|50" << scope + "|" + day + "|totals|bot_requests|7"
                     << scope + "|" + day + "|totals|unverified|2" << scope + "|" + day + "|totals|scanners|1";
        }
        // Outside the period: the day after it.
        rows << "people|2024-03-21|totals|visitors|100";
        rollups(site, rows);

        // 7d on 2024-03-20 spans 03-14 up to 03-21 exclusive, so the row on 03-21 (100 visitors)
        // must not count.
        const reports::Range range = *reports::rangeFor("7d", QDate(2024, 3, 20));
        const QJsonObject people = reports::visitors(site, range, false);
        // Worked: visits 6 + 4 = 10; x 400 + 200 = 600 s gives 60 s per visit; bounces 3 + 1 = 4
        // over 10 visits gives 0.4; the per-day request rows double to 100, 14, 4 and 2.
        QCOMPARE(json(people.value("totals")),
                 QByteArray(R"({"avgVisitSeconds":60,"botRequests":14,"bounceRate":0.4,"pageviews":14,)"
                            R"("requests":100,"scanners":2,"unverifiedVisitors":4,"visitors":7,"visits":10})"));
        const QJsonObject all = reports::visitors(site, range, true).value("totals").toObject();
        QCOMPARE(all.value("visitors").toInteger(), 8);
        QCOMPARE(all.value("pageviews").toInteger(), 15);
        QCOMPARE(all.value("requests").toInteger(), 100);
        QCOMPARE(people.value("from").toInteger(), midnight("2024-03-14"));
        QCOMPARE(people.value("to").toInteger(), midnight("2024-03-21"));
        QCOMPARE(people.value("bucket").toString(), "day");
        // Point 4 is 03-18, counted from 03-14, with the people scope's 3 visitors and 9
        // pageviews.
        QCOMPARE(json(people.value("series").toArray().at(4)),
                 "[" + QByteArray::number(midnight("2024-03-18")) + ",3,9]");
    }

    // Daily points sit on local midnights, also across the change to summer
    // time; days without rows are zeros.
    void daySeriesAcrossChange()
    {
        const int site = m_db->addSite("days.example");
        rollups(site, {"people|2024-03-31|totals|visitors|2", "people|2024-03-31|totals|pageviews|5",
                       "people|2024-04-02|totals|visitors|1", "people|2024-04-02|totals|pageviews|1"});
        const QJsonArray series =
            reports::visitors(site, *reports::rangeFor("7d", QDate(2024, 4, 2)), false).value("series").toArray();
        QCOMPARE(series.size(), 7);
        QStringList got;
        for (const QJsonValue p : series) {
            const QJsonArray a = p.toArray();
            // Formatted in the local zone, so points placed by adding 86400 s would read 01:00
            // from 04-01 on, after the clocks go forward.
            got << QDateTime::fromSecsSinceEpoch(a.at(0).toInteger()).toString("MM-dd hh:mm")
                       + QString(" %1/%2").arg(a.at(1).toInteger()).arg(a.at(2).toInteger());
        }
        QCOMPARE(got, QStringList({"03-27 00:00 0/0", "03-28 00:00 0/0", "03-29 00:00 0/0",
                                   "03-30 00:00 0/0", "03-31 00:00 2/5", "04-01 00:00 0/0",
                                   "04-02 00:00 1/1"}));
    }

    // Hourly points: 24, an hour apart from local midnight, even on a day of
    // 23 or 25 hours; hours without rows are zeros.
    void hourSeries_data()
    {
        QTest::addColumn<QString>("day");
        QTest::newRow("ordinary") << "2024-06-12";
        QTest::newRow("23 hours") << "2024-03-31";
        QTest::newRow("25 hours") << "2024-10-27";
    }

    void hourSeries()
    {
        QFETCH(QString, day);
        const int site = m_db->addSite("hours" + day + ".example");
        // Hour keys are two-digit strings; n1 and n2 fill the point's visitors and pageviews.
        rollups(site, {"people|" + day + "|hour|00|2|3", "people|" + day + "|hour|13|1|4",
                       "people|" + day + "|hour|23|5|6"});
        const QJsonObject r =
            reports::visitors(site, *reports::rangeFor("today", QDate::fromString(day, Qt::ISODate)), false);
        const QJsonArray series = r.value("series").toArray();
        QCOMPARE(series.size(), 24);
        for (int h = 0; h < 24; ++h) {
            const QJsonArray p = series.at(h).toArray();
            // Points step by 3600 s from midnight whatever the day's length, so on the 23-hour day
            // point 23 lands on the next day's midnight.
            QCOMPARE(p.at(0).toInteger(), midnight(day) + h * 3600);
            const QByteArray counts = json(QJsonArray{p.at(1), p.at(2)});
            QCOMPARE(counts, h == 0 ? QByteArray("[2,3]") : h == 13 ? QByteArray("[1,4]")
                                    : h == 23 ? QByteArray("[5,6]") : QByteArray("[0,0]"));
        }
        QCOMPARE(r.value("bucket").toString(), "hour");
    }

    // Limits, the pages' tie order and values, and how keys are split.
    void lists()
    {
        const int site = m_db->addSite("lists.example");
        QStringList rows;
        // Pages /p00 to /p19 with 100 down to 81 views, /p20 to /p29 tied at 5,
        // stored in reverse so that only the tie-break can order them.
        for (int i = 29; i >= 0; --i)
            rows << QString("people|2024-03-18|page|/p%1|%2|1").arg(i, 2, 10, QChar('0')).arg(i < 20 ? 100 - i : 5);
        for (int i = 0; i < 30; ++i) {
            const QString n = QString::number(i);
            rows << "people|2024-03-18|country|C" + n + "|" + QString::number(100 - i)
                 << "people|2024-03-18|terms|term " + n + "|" + QString::number(100 - i)
                 << "people|2024-03-18|notfound|/gone" + n + "|" + QString::number(100 - i)
                 << "people|2024-03-18|bot|Bot" + n + "|" + QString::number(100 - i) + "|1";
            if (i < 12)
                rows << "people|2024-03-18|browser|B" + n + "|" + QString::number(100 - i)
                     << "people|2024-03-18|os|O" + n + "|" + QString::number(100 - i)
                     << "people|2024-03-18|device|D" + n + "|" + QString::number(100 - i);
        }
        // /timed holds 12 views, 5 in n2, 3 timed views and 90 s over two days; /only-timed has 0
        // views and must not be listed.
        rows << "people|2024-03-18|page|/timed|6|2|1|40" << "people|2024-03-19|page|/timed|6|3|2|50"
             << "people|2024-03-19|page|/only-timed|0|0|3|90"
             << "people|2024-03-18|source|search\tGoogle|4" << "people|2024-03-19|source|search\tGoogle|3"
             << "people|2024-03-18|source|direct\t|9";
        rollups(site, rows);

        const QJsonObject r = reports::visitors(site, *reports::rangeFor("7d", QDate(2024, 3, 20)), false);
        const QJsonArray pages = r.value("pages").toArray();
        // 20 pages of 81 to 100 views, then /timed with 12, then 4 of the 10 pages tied at 5,
        // capped at 25.
        QCOMPARE(pages.size(), 25);
        // A page without timed views has 0 as its average.
        QCOMPARE(json(pages.at(0)), QByteArray(R"(["/p00",100,1,0])"));
        // 12 views with 3 timed ones of 90 s in all: 30 s; summed over two days.
        QCOMPARE(json(pages.at(20)), QByteArray(R"(["/timed",12,5,30])"));
        QStringList tail;
        for (int i = 21; i < 25; ++i)
            tail << pages.at(i).toArray().at(0).toString();
        // The tied pages come back in ascending key order though they were stored in reverse.
        QCOMPARE(tail, QStringList({"/p20", "/p21", "/p22", "/p23"}));
        QVERIFY(!json(pages).contains("/only-timed"));

        // Checking the first count (100) and the last (100 - size + 1) shows each list is largest
        // first and holds exactly the top entries; devices keep all 12, while browsers and os are
        // cut to 10.
        for (const auto& [member, size] : {std::pair{"countries", 25}, {"searchTerms", 25}, {"notFound", 25},
                                           {"bots", 25}, {"browsers", 10}, {"os", 10}, {"devices", 12}}) {
            const QJsonArray list = r.value(QLatin1String(member)).toArray();
            QVERIFY2(list.size() == size, member);
            // Largest first.
            QVERIFY2(list.at(0).toArray().at(1).toInteger() == 100, member);
            QVERIFY2(list.at(size - 1).toArray().at(1).toInteger() == 100 - size + 1, member);
        }
        // Bot rows carry n2 as a third value.
        QCOMPARE(json(r.value("bots").toArray().at(0)), QByteArray(R"(["Bot0",100,1])"));
        // Source keys are split at the tab into kind and name, "search\tGoogle" summed over two
        // days to 7; direct with 9 comes first, with "" as its name.
        QCOMPARE(json(r.value("sources")), QByteArray(R"([["direct","",9],["search","Google",7]])"));
    }
};

KOVO_REPORTS_TEST_MAIN(TestReportsVisitors)
#include "tst_reports_visitors.moc"
