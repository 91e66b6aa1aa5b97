/*
 * Tests the search report that reports::search builds from kovo.search_days and kovo.search_rows:
 * the first and last day each range name covers, the empty and refused answers, the totals, the
 * series and the capped lists, and the answer when only day rows exist. One ReportsDb is opened in
 * initTestCase and shared by every test. Each test adds its own site with addSite, so its rows
 * never reach another test's report. Results are checked field by field or as compact JSON text
 * through json().
 */
#include "ReportsTest.h"

#include "web/Reports.h"

using kovo::test::ReportsDb;
using kovo::test::json;
namespace reports = kovo::reports;

class TestReportsSearch : public QObject {
    Q_OBJECT

    std::unique_ptr<ReportsDb> m_db;

private slots:
    // Opens one database for the whole class; a failed QVERIFY here stops every test, since none
    // can run without it.
    void initTestCase()
    {
        m_db = std::make_unique<ReportsDb>("reports_search");
        QVERIFY(m_db->ready());
    }
    void cleanupTestCase() { m_db.reset(); }

    // Anchored to the newest stored day, with PostgreSQL's month arithmetic.
    void periods_data()
    {
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("from");
        QTest::newRow("28d") << "28d" << "2024-05-04";
        QTest::newRow("3m into a leap February") << "3m" << "2024-02-29";
        QTest::newRow("6m") << "6m" << "2023-11-30";
        QTest::newRow("12m") << "12m" << "2023-05-31";
        QTest::newRow("16m") << "16m" << "2023-01-31";
    }

    void periods()
    {
        QFETCH(QString, range);
        QFETCH(QString, from);
        // Each data row gets its own site, named after the range, so the five rows never see each
        // other's days.
        const int site = m_db->addSite("period-" + range + ".example");
        // The newest day is 31 May 2024; one day just before the period.
        m_db->sql(QString("INSERT INTO kovo.search_days VALUES (%1, 'google', '2024-05-31', 1, 10, 3),"
                          " (%1, 'google', '%2', 2, 20, 5), (%1, 'google', '%2'::date - 1, 100, 100, 1)")
                      .arg(site)
                      .arg(from));
        const QJsonObject r = reports::search(site, range);
        QCOMPARE(r.value("from").toString(), from);
        QCOMPARE(r.value("to").toString(), "2024-05-31");
        // Only the newest day (1 click) and the period's first day (2 clicks) count; the 100
        // clicks of the day before must be left out, which 3 = 1 + 2 proves.
        QCOMPARE(r.value("totals").toObject().value("clicks").toInteger(), 3);
        // Each point is [day, clicks, impressions] in ascending day order, with no point for the
        // excluded day.
        const QByteArray series = "[[\"" + from.toUtf8() + "\",2,20],[\"2024-05-31\",1,10]]";
        QCOMPARE(json(r.value("series")), series);
    }

    // A site without rows and a site id that does not exist both give {"empty":true}, while an
    // unaccepted range name gives an empty object, so a caller can tell a bad range from a site
    // without data.
    void emptyAndUnknown()
    {
        const int site = m_db->addSite("nothing.example");
        for (const char* range : {"28d", "3m", "16m"}) {
            QCOMPARE(json(reports::search(site, range)), QByteArray(R"({"empty":true})"));
            QCOMPARE(json(reports::search(987654, range)), QByteArray(R"({"empty":true})"));
        }
        // Names are matched exactly: wrong case, the empty name and ranges the visitor report uses
        // ("7d") are all refused.
        for (const char* range : {"28D", "", "7d", "1m", "90d"})
            QVERIFY2(reports::search(site, range).isEmpty(), range);
    }

    void totalsAndLists()
    {
        const int site = m_db->addSite("lists.example");
        // Two engines; position 2 at 100 and 10 at 300 impressions: 8.
        QString sql = QString("INSERT INTO kovo.search_days VALUES (%1, 'google', '2024-05-30', 7, 100, 2),"
                              " (%1, 'google', '2024-05-31', 0, 300, 10), (%1, 'bing', '2024-05-31', 3, 0, 0)")
                          .arg(site);
        // Each detail row is (site, engine, day, query, page, country, device, clicks,
        // impressions, position); clicks alternate 0 and 1, and impressions fall from 100 for q0
        // to 51 for q49, then sit at 10.
        QStringList rows;
        // 60 queries, 30 pages, 30 countries and rows without one; three
        // device groups, one of them NULL.
        for (int i = 0; i < 60; ++i)
            rows << QString("(%1, 'google', '2024-05-30', 'q%2', '/p%3', %4, %5, %6, %7, 4)")
                        .arg(site)
                        .arg(i)
                        .arg(i % 30)
                        .arg(i < 30 ? QString("'%1%2'").arg(QChar('A' + i / 10), QChar('A' + i % 10)) : QString("NULL"))
                        .arg(i % 3 == 0 ? QString("NULL") : i % 3 == 1 ? QString("'mobile'") : QString("'desktop'"))
                        .arg(i % 2)
                        .arg(i < 50 ? 100 - i : 10);
        QCOMPARE(m_db->sql(sql), QString());
        QCOMPARE(m_db->sql("INSERT INTO kovo.search_rows VALUES " + rows.join(",")), QString());

        const QJsonObject r = reports::search(site, "28d");
        const QJsonObject totals = r.value("totals").toObject();
        // Day rows of both engines add up: clicks 7 + 0 + 3 = 10, impressions 100 + 300 + 0 = 400,
        // so the 0-impression bing row does not move the weighted position.
        QCOMPARE(totals.value("clicks").toInteger(), 10);
        QCOMPARE(totals.value("impressions").toInteger(), 400);
        QCOMPARE(totals.value("position").toDouble(), 8.0);
        // Taken from the detail rows, not the day rows: i % 2 over 60 rows gives 30.
        QCOMPARE(totals.value("detailClicks").toInteger(), 30);
        // Both engines' rows of a day, in day order.
        QCOMPARE(r.value("series").toArray().size(), 3);

        const QJsonArray queries = r.value("queries").toArray();
        // Queries are capped at 50 and ordered by impressions, so q0 with 100 comes first.
        QCOMPARE(queries.size(), 50);
        QCOMPARE(json(queries.first()), QByteArray(R"(["q0",0,100,4])"));
        // q50 to q59 (10 impressions each) fall outside the 50.
        QCOMPARE(queries.at(49).toArray().at(0).toString(), "q49");
        QCOMPARE(r.value("pages").toArray().size(), 25);
        const QJsonArray countries = r.value("countries").toArray();
        // 30 two-letter codes (AA to CJ) plus the NULL group make 31 groups, capped to 25; the 30
        // pages are capped the same way.
        QCOMPARE(countries.size(), 25);
        // The rows without a country form one group, under "".
        bool noCountry = false;
        for (const QJsonValue c : countries)
            noCountry = noCountry || c.toArray().at(0).toString().isEmpty();
        QVERIFY(noCountry);
        QStringList devices;
        for (const QJsonValue d : r.value("devices").toArray())
            devices << d.toArray().at(0).toString();
        // Sorted first because the test does not fix the order of the device groups; the NULL
        // group shows as "".
        devices.sort();
        QCOMPARE(devices, QStringList({"", "desktop", "mobile"}));
    }

    // With day rows only, totals still come out, with detailClicks 0 and position 0 when there are
    // no impressions, and each list is an empty array.
    void withoutDetail()
    {
        const int site = m_db->addSite("nodetail.example");
        m_db->sql(QString("INSERT INTO kovo.search_days VALUES (%1, 'google', '2024-05-31', 5, 0, 0)").arg(site));
        const QJsonObject r = reports::search(site, "28d");
        QCOMPARE(json(r.value("totals")), QByteArray(R"({"clicks":5,"detailClicks":0,"impressions":0,"position":0})"));
        QCOMPARE(json(QJsonArray{r.value("queries"), r.value("pages"), r.value("countries"), r.value("devices")}),
                 QByteArray("[[],[],[],[]]"));
    }
};

KOVO_REPORTS_TEST_MAIN(TestReportsSearch)
#include "tst_reports_search.moc"
