/*
 * Tests importSearchData against a test analytics database by feeding it JSON documents with a
 * "totals" array of daily sums and a "rows" array of detail rows, then checking the returned
 * summary, the ok flag and the contents of kovo.search_days and kovo.search_rows. initTestCase
 * builds the database once, adds two sites and installs a statement-level trigger that logs how
 * many rows each insert into the detail table carried. init empties both tables and that log
 * before every test, so each test starts from the rows it inserts itself. The tests cover missing
 * totals, date-range replacement, rollback on errors, insert batching, value normalisation and
 * totals-only input.
 */
#include "Fixture.h"

#include "analytics/SearchImport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

using kovo::analytics::importSearchData;

namespace {

// Builds one daily total whose keys hold only the day, with defaults of 1 click, 10 impressions
// and position 2.5.
QJsonObject total(const QString& day, int clicks = 1, int impressions = 10, double position = 2.5)
{
    return QJsonObject{{"keys", QJsonArray{day}},
                       {"clicks", clicks},
                       {"impressions", impressions},
                       {"position", position}};
}

// Builds one detail row with five keys in the order day, query, page, country, device, and fixed
// metrics of 1 click, 3 impressions and position 4.
QJsonObject detail(const QString& day, const QString& query,
                   const QString& page = "https://a.example/", const QString& country = "usa",
                   const QString& device = "DESKTOP")
{
    return QJsonObject{{"keys", QJsonArray{day, query, page, country, device}},
                       {"clicks", 1},
                       {"impressions", 3},
                       {"position", 4.0},
                       {"ctr", 0.33}};
}

// Returns n totals on consecutive days with default metrics, e.g. days(2024-03-01, 3) gives 03-01,
// 03-02 and 03-03.
QJsonArray days(const QDate& first, int n)
{
    QJsonArray out;
    for (int i = 0; i < n; ++i)
        out.append(total(first.addDays(i).toString(Qt::ISODate)));
    return out;
}

} // namespace

// Qt Test runs each private slot as a test, with init before each one; a slot ending in _data
// supplies table rows for the slot of the same name.
class TestSearchImport : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void noTotals_data();
    void noTotals();
    void replacesExactlyTheRange();
    void detailOutsideTheRangeIsAdded();
    void failuresRollBack_data();
    void failuresRollBack();
    void batchesOf500();
    void values();
    void onlyTotals();

private:
    // A site of 0 means the default site m_site.
    QString import(const QJsonObject& document, bool* ok, int site = 0);
    // Created once in initTestCase and shared by all tests.
    std::unique_ptr<kovo::test::AnalyticsDb> m_db;
    // Site ids come from addSite; m_other is only used to check that its rows are left alone.
    int m_site = 0;
    int m_other = 0;
};

void TestSearchImport::initTestCase()
{
    m_db = std::make_unique<kovo::test::AnalyticsDb>("search");
    QVERIFY(m_db->ready());
    m_site = m_db->addSite("search.example");
    m_other = m_db->addSite("other.example");
    // Records the size of every insert statement into the detail table.
    m_db->sql("CREATE TABLE public.batches (n integer);"
              "CREATE FUNCTION public.count_batch() RETURNS trigger LANGUAGE plpgsql AS $$"
              "BEGIN INSERT INTO public.batches SELECT count(*) FROM fresh; RETURN NULL; END $$;"
              "CREATE TRIGGER count_batch AFTER INSERT ON kovo.search_rows REFERENCING NEW TABLE "
              "AS fresh FOR EACH STATEMENT EXECUTE FUNCTION public.count_batch();");
}

void TestSearchImport::init()
{
    // Truncating public.batches as well keeps batchesOf500 from seeing batch sizes logged by
    // earlier tests.
    m_db->sql("TRUNCATE kovo.search_days, kovo.search_rows, public.batches");
}

QString TestSearchImport::import(const QJsonObject& document, bool* ok, int site)
{
    // Every import in these tests uses the engine "google", so seeded "bing" rows must survive.
    return importSearchData(site ? site : m_site, "google", document, ok);
}

void TestSearchImport::noTotals_data()
{
    QTest::addColumn<QJsonObject>("document");
    const QJsonArray rows{detail("2024-03-01", "q")};
    // All four shapes lack usable totals and must give the same message, even when detail rows are
    // present.
    QTest::newRow("empty totals") << QJsonObject{{"totals", QJsonArray()}, {"rows", rows}};
    QTest::newRow("missing totals") << QJsonObject{{"rows", rows}};
    QTest::newRow("totals not an array") << QJsonObject{{"totals", "2024-03-01"}, {"rows", rows}};
    QTest::newRow("empty object") << QJsonObject();
}

void TestSearchImport::noTotals()
{
    QFETCH(QJsonObject, document);
    bool ok = true;
    QCOMPARE(import(document, &ok), QStringLiteral("no daily totals in the data"));
    QVERIFY(!ok);
    // No detail row may be stored when the totals check fails.
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.search_rows"), QStringLiteral("0"));
}

// Seeds 14 days (2024-02-28 to 2024-03-12, a leap year) for two engines and two sites, then
// imports 10 days of totals and detail rows for 03-01 to 03-10.
void TestSearchImport::replacesExactlyTheRange()
{
    // Old rows from 2024-02-28 to 2024-03-12, for this site and for neighbours.
    for (const QString& engine : {QString("google"), QString("bing")}) {
        for (int site : {m_site, m_other}) {
            m_db->sql(QString("INSERT INTO kovo.search_days SELECT %1, '%2', d, 1, 1, 1 FROM "
                              "generate_series('2024-02-28'::date, '2024-03-12', '1 day') d;"
                              "INSERT INTO kovo.search_rows SELECT %1, '%2', d, 'old', '/', 'US', "
                              "'mobile', 1, 1, 1 FROM generate_series('2024-02-28'::date, "
                              "'2024-03-12', '1 day') d;")
                          .arg(site)
                          .arg(engine));
        }
    }
    QJsonArray rows;
    for (int i = 0; i < 10; ++i)
        rows.append(detail(QDate(2024, 3, 1).addDays(i).toString(Qt::ISODate), "new"));
    // Totals out of order: the range comes from the smallest and largest day.
    QJsonArray totals = days(QDate(2024, 3, 2), 9);
    totals.append(total("2024-03-01", 7, 70, 1.5));
    bool ok = false;
    QCOMPARE(import(QJsonObject{{"totals", totals}, {"rows", rows}}, &ok),
             QStringLiteral("10 days (2024-03-01 to 2024-03-10), 10 detail rows"));
    QVERIFY(ok);

    const QString mine = QString("site_id = %1 AND engine = 'google'").arg(m_site);
    // Days 03-02 to 03-09 are left out only to keep the expected string short; both ends of the
    // range must hold new rows and the days just outside must keep old ones.
    QCOMPARE(m_db->sql("SELECT string_agg(day || ':' || query, ' ' ORDER BY day) FROM "
                       "kovo.search_rows WHERE "
                       + mine
                       + " AND day NOT BETWEEN '2024-03-02' AND "
                         "'2024-03-09'"),
             QStringLiteral("2024-02-28:old 2024-02-29:old 2024-03-01:new 2024-03-10:new "
                            "2024-03-11:old 2024-03-12:old"));
    // 4 old days outside the range plus 10 new ones gives 14.
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.search_rows WHERE " + mine),
             QStringLiteral("14"));
    QCOMPARE(m_db->sql("SELECT clicks || ' ' || impressions || ' ' || position FROM "
                       "kovo.search_days WHERE "
                       + mine + " AND day = '2024-03-01'"),
             QStringLiteral("7 70 1.5"));
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.search_days WHERE " + mine),
             QStringLiteral("14"));
    // Other engines and sites are untouched.
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.search_rows WHERE query = 'old' AND NOT (" + mine
                       + ")"),
             QStringLiteral("42"));
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.search_days WHERE NOT (" + mine + ")"),
             QStringLiteral("42"));

    // The same document again leaves the same rows.
    QVERIFY(import(QJsonObject{{"totals", totals}, {"rows", rows}}, &ok).startsWith("10 days"));
    // Importing the same document again still gives 14, so the range is replaced, not added to.
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.search_rows WHERE " + mine),
             QStringLiteral("14"));
}

// Totals cover only 03-01 and 03-02, so the detail row on 04-01 falls outside the replaced range
// and is added next to the existing row for that day.
void TestSearchImport::detailOutsideTheRangeIsAdded()
{
    m_db->sql(
        QString("INSERT INTO kovo.search_rows VALUES (%1, 'google', '2024-04-01', 'old', '/', "
                "NULL, 'mobile', 1, 1, 1)")
            .arg(m_site));
    bool ok = false;
    import(QJsonObject{{"totals", days(QDate(2024, 3, 1), 2)},
                       { "rows",
                         QJsonArray {
                             detail("2024-04-01", "new")
                         } }},
           &ok);
    QVERIFY(ok);
    QCOMPARE(m_db->sql("SELECT string_agg(query, ',' ORDER BY query) FROM kovo.search_rows WHERE "
                       "day = '2024-04-01'"),
             QStringLiteral("new,old"));
}

void TestSearchImport::failuresRollBack_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<int>("site");
    // Three days plus a second total for 03-02, which repeats a day.
    QJsonArray twice = days(QDate(2024, 3, 1), 3);
    twice.append(total("2024-03-02"));
    QTest::newRow("two totals for one day") << QJsonObject{{"totals", twice}} << 0;
    QTest::newRow("total day not a date")
        << QJsonObject{{"totals", QJsonArray{total("2024-03-01"), total("2024-02-30")}}} << 0;
    QTest::newRow("detail day not a date")
        << QJsonObject{{"totals", days(QDate(2024, 3, 1), 3)},
                       {"rows", QJsonArray{detail("2024-03-01", "a"), detail("2024-13-01", "b")}}}
        << 0;
    // A site column of 0 selects m_site; 999999 is a site id that addSite never returned.
    QTest::newRow("unknown site") << QJsonObject{{"totals", days(QDate(2024, 3, 1), 3)}} << 999999;
}

void TestSearchImport::failuresRollBack()
{
    QFETCH(QJsonObject, document);
    QFETCH(int, site);
    // Seeds a day and a detail row that must still be there after each failed import, showing that
    // the import is undone as a whole.
    m_db->sql(
        QString("INSERT INTO kovo.search_days VALUES (%1, 'google', '2024-03-02', 5, 5, 5);"
                "INSERT INTO kovo.search_rows VALUES (%1, 'google', '2024-03-02', 'old', '/', "
                "NULL, 'mobile', 1, 1, 1)")
            .arg(m_site));
    // The failure is expected to log a warning starting with "sql: ".
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: "));
    bool ok = true;
    QCOMPARE(import(document, &ok, site), QStringLiteral("database error while storing"));
    QVERIFY(!ok);
    QCOMPARE(m_db->sql("SELECT (SELECT string_agg(day || ' ' || clicks, ',') FROM kovo.search_days)"
                       " || ' ' || (SELECT string_agg(query, ',') FROM kovo.search_rows)"),
             QStringLiteral("2024-03-02 5 old"));
}

// 501 distinct queries on one day; the trigger log "500,1" shows the rows go in as one statement
// of 500 rows followed by one of 1.
void TestSearchImport::batchesOf500()
{
    QJsonArray rows;
    for (int i = 0; i < 501; ++i)
        rows.append(detail("2024-03-01", QString("q%1").arg(i)));
    bool ok = false;
    QCOMPARE(import(QJsonObject{{"totals", days(QDate(2024, 3, 1), 1)}, {"rows", rows}}, &ok),
             QStringLiteral("1 days (2024-03-01 to 2024-03-01), 501 detail rows"));
    QVERIFY(ok);
    QCOMPARE(m_db->sql("SELECT string_agg(n::text, ',') FROM public.batches"),
             QStringLiteral("500,1"));
    QCOMPARE(m_db->sql("SELECT count(DISTINCT query) FROM kovo.search_rows"),
             QStringLiteral("501"));
}

void TestSearchImport::values()
{
    // Non-integer clicks and numbers given as strings are expected to be stored as 0, as the "odd
    // numbers" line below shows.
    QJsonObject odd = detail("2024-03-01", "odd numbers");
    odd["clicks"] = 3.5;
    odd["impressions"] = "7";
    odd["position"] = "2";
    QJsonObject big = detail("2024-03-01", "too big");
    // 2147483648 is one above the 32-bit int maximum and is stored as 0, while -2147483648 fits
    // and is kept.
    big["clicks"] = 2147483648.0;
    big["impressions"] = -2147483648.0;
    // Only two keys and no impressions or position, so page and device are stored empty, country
    // as NULL and the missing metrics as 0.
    QJsonObject shortKeys{{"keys", QJsonArray{"2024-03-01", "short keys"}}, {"clicks", 1}};
    QJsonObject notText = detail("2024-03-01", "not text");
    // Keys that are not strings are stored as empty text or, for country, NULL.
    notText["keys"] = QJsonArray{"2024-03-01", "not text", 5, true, QJsonValue()};
    const QJsonArray rows{
        detail("2024-03-01", "upper", "https://a.example/", "USA", "MOBILE"),
        detail("2024-03-01", "lower", "https://a.example/", "usa", "Tablet"),
        detail("2024-03-01", "unknown country", "https://a.example/", "xyz"),
        detail("2024-03-01", "empty country", "https://a.example/", ""),
        detail("2024-03-01", "decoded", "https://a.example/caf%C3%A9?utm=1&x=%20#top", "deu"),
        detail("2024-03-01", QString("nul") + QChar(0) + "query", "https://a.example/a%00b/%2Fc",
               "fra"),
        odd,
        big,
        shortKeys,
        notText,
    };
    bool ok = false;
    import(QJsonObject{{"totals", QJsonArray { total("2024-03-01") }}, { "rows", rows }}, &ok);
    QVERIFY(ok);
    // Expected normalisation: three-letter countries in any case map to two-letter codes (usa to
    // US, deu to DE, fra to FR), unknown or empty ones to NULL, devices are lowercased, and pages
    // keep only their percent-decoded path, without query or fragment; NUL characters are dropped
    // from both query and page.
    QCOMPARE(m_db->sql("SELECT string_agg(concat_ws('|', query, page, coalesce(country, '-'), "
                       "device, clicks, impressions, position), E'\\n' ORDER BY query) FROM "
                       "kovo.search_rows"),
             QStringLiteral("decoded|/caf\u00e9|DE|desktop|1|3|4\n"
                            "empty country|/|-|desktop|1|3|4\n"
                            "lower|/|US|tablet|1|3|4\n"
                            "not text||-||1|3|4\n"
                            "nulquery|/ab//c|FR|desktop|1|3|4\n"
                            "odd numbers|/|US|desktop|0|0|0\n"
                            "short keys||-||1|0|0\n"
                            "too big|/|US|desktop|0|-2147483648|4\n"
                            "unknown country|/|-|desktop|1|3|4\n"
                            "upper|/|US|mobile|1|3|4"));
}

// Without a "rows" key the import still succeeds and stores the 28 February days with 0 detail
// rows.
void TestSearchImport::onlyTotals()
{
    bool ok = false;
    QCOMPARE(import(QJsonObject{{"totals", days(QDate(2024, 2, 1), 28)}}, &ok),
             QStringLiteral("28 days (2024-02-01 to 2024-02-28), 0 detail rows"));
    QVERIFY(ok);
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.search_days"), QStringLiteral("28"));
}

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSearchImport)
#include "tst_searchimport.moc"
