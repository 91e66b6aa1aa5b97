// The Search Console sync against the fake Google and the real database.

#include "GoogleTest.h"

#include "analytics/Google.h"

#include <QDate>
#include <QJsonDocument>
#include <QTest>
#include <QUrl>

namespace google = kovo::analytics::google;
using kovo::test::Answer;
using kovo::test::FakeGoogle;
using kovo::test::HttpRequest;

namespace {

// Rows per detail page. The route divides startRow by this to pick the entry of Console::pages, so
// startRow 50000 is answered with pages[2].
constexpr int kPage = 25000;

// What Search Console holds for one property.
struct Console {
    // Returned unchanged for any query that asks for exactly one dimension.
    QJsonArray totals; // rows of the query by date
    // Indexed by startRow / kPage through QList::value, whose default of 0 ends the paging once
    // the list runs out.
    QList<int> pages; // rows of each detail page, in order; 0 after the last
    // The default -1 never equals the page index of a non-negative startRow, so no page fails.
    int failingPage = -1; // this detail page answers with an error
    // When set, every single-dimension query gets a 400 "Totals refused." answer, whatever totals
    // holds.
    bool failingTotals = false;
    // Keeps the forty-page case light, since each row is "{}" instead of a full five-key record.
    bool bareRows = false; // detail rows are empty objects (for paging alone)
};

// A host, the property stored for it, and what the fake answers for that property.
struct LinkedSite {
    QString host;
    QString property;
    Console console;
};

// ISO date counted back from today's local date, so day(1) is yesterday. Expected summaries use
// the same helper, so they hold on any run date.
QString day(int daysAgo)
{
    return QDate::currentDate().addDays(-daysAgo).toString(Qt::ISODate);
}

// One row per given date, with the date as the only key and the same fixed metrics in each row.
QJsonArray totals(const QStringList& days)
{
    QJsonArray rows;
    for (const QString& d : days)
        rows.append(QJsonObject{
            {"keys", QJsonArray{d}}, {"clicks", 3}, {"impressions", 40}, {"ctr", 0.075}, {"position", 7.2}});
    return rows;
}

// A detail page of n rows (Google leaves "rows" out of an empty one).
Answer detailPage(int n, const QString& host, bool bare)
{
    // The row is built once and repeated n times. A full row carries yesterday's date, a query, a
    // percent-encoded page URL on the given host, a country and a device, one key per detail
    // dimension.
    const QByteArray row = bare ? QByteArray("{}")
                                : R"({"keys":[")" + day(1).toUtf8() + R"(","kovo panel","https://)"
            + host.toUtf8()
            + R"(/caf%C3%A9?x=1","usa","MOBILE"],"clicks":1,"impressions":2,"ctr":0.5,"position":3.5})";
    QByteArray body = "{";
    if (n > 0) {
        // Room for every row and its comma plus the wrapper, so a 25000-row body is not regrown
        // row by row.
        body.reserve(n * (row.size() + 1) + 64);
        body += "\"rows\":[";
        for (int i = 0; i < n; ++i) {
            // A comma goes before every row except the first.
            if (i)
                body += ',';
            body += row;
        }
        // The trailing comma joins the array onto the aggregation key that always follows.
        body += "],";
    }
    body += R"("responseAggregationType":"byPage"})";
    Answer a;
    a.contentType = "application/json; charset=UTF-8";
    a.body = body;
    return a;
}

// The console and host are captured by value, so the handler outlives the caller's data. A
// single-dimension query is answered as the totals query, and any other query as a detail page.
kovo::test::Route searchConsole(const Console& c, const QString& host)
{
    return [c, host](const HttpRequest& r) {
        const QJsonObject q = QJsonDocument::fromJson(r.body).object();
        // The totals query asks only for "date", while detail queries ask for five dimensions, as
        // windowOnFirstAndLaterRuns checks.
        if (q.value("dimensions").toArray().size() == 1) {
            if (c.failingTotals)
                return kovo::test::apiError(400, "Totals refused.");
            return kovo::test::json({{"rows", c.totals}, {"responseAggregationType", "byProperty"}});
        }
        // A missing startRow reads as 0 and selects page 0.
        const int page = q.value("startRow").toInt() / kPage;
        if (page == c.failingPage)
            return kovo::test::apiError(503, "Backend Error");
        return detailPage(c.pages.value(page, 0), host, c.bareRows);
    };
}

// The property is percent-encoded as a single path segment, so ':' and '/' are escaped, as the
// propertyEncoding rows expect.
QByteArray queryPath(const QString& property)
{
    return FakeGoogle::queryPath(QUrl::toPercentEncoding(property));
}

} // namespace

// Lets Console be used as a QTest data column in paging_data.
Q_DECLARE_METATYPE(Console)

class TestGoogleSync : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void notConnected_data();
    void notConnected();
    void accessToken_data();
    void accessToken();
    void listingFails();
    void summaries_data();
    void summaries();
    void paging_data();
    void paging();
    void windowOnFirstAndLaterRuns();
    void propertyEncoding_data();
    void propertyEncoding();

private:
    // Sites linked to their properties, with the connection stored and
    // Google answering for them.
    void connect(const QList<LinkedSite>& sites);
    // Each call builds a fresh client aimed at the fake server.
    QString sync() { return google::sync(kovo::test::googleClient(*m_g.fake)); }
    // The detail queries' bodies, in the order sent.
    QList<QJsonObject> detailQueries(const QString& property) const;
    // Gives last_result and whether last_sync_at falls within the past hour, joined by '|'. NULLs
    // read as "<null>", and with no Google account row the result is an empty string.
    QString lastResult() const;

    kovo::test::GoogleWorld m_g;
};

void TestGoogleSync::initTestCase()
{
    m_g.start("gsync");
}

void TestGoogleSync::init()
{
    m_g.reset();
}

void TestGoogleSync::cleanup()
{
    m_g.verifyNoSecretsLogged();
}

void TestGoogleSync::connect(const QList<LinkedSite>& sites)
{
    // Stores one Google account with the shared test refresh token. sql() returns an empty string
    // for a statement without rows, so any "<error>" fails the compare.
    QCOMPARE(m_g.db->sql("INSERT INTO kovo.engine_accounts (engine, account_email, refresh_token) "
                       "VALUES ('google', 'owner@example.com', '" + kovo::test::kRefreshToken + "')"),
             QString());
    QList<QPair<QString, QString>> entries;
    for (const LinkedSite& s : sites) {
        // addSite yields 0 when the returned id cannot be read, hence the check.
        const int id = m_g.db->addSite(s.host);
        QVERIFY(id > 0);
        QCOMPARE(m_g.db->sql(QString("INSERT INTO kovo.search_properties VALUES (%1, 'google', '%2')")
                               .arg(id)
                               .arg(s.property)),
                 QString());
        // Every linked property is listed with siteOwner permission.
        entries.append({s.property, "siteOwner"});
        // Each property gets its own query route, answered from that site's console.
        m_g.fake->route(queryPath(s.property), searchConsole(s.console, s.host));
    }
    // The token and listing routes are registered even for an empty list, so connect({}) leaves a
    // stored account that Google still answers for.
    m_g.fake->route("/token", kovo::test::refreshGrant());
    m_g.fake->route("/webmasters/v3/sites", kovo::test::siteList(entries));
}

QList<QJsonObject> TestGoogleSync::detailQueries(const QString& property) const
{
    QList<QJsonObject> out;
    for (const HttpRequest& r : m_g.fake->requests(queryPath(property))) {
        const QJsonObject q = QJsonDocument::fromJson(r.body).object();
        // Anything with more than one dimension is a detail query, which skips the totals query.
        if (q.value("dimensions").toArray().size() > 1)
            out.append(q);
    }
    return out;
}

QString TestGoogleSync::lastResult() const
{
    return m_g.db->sql("SELECT coalesce(last_result, '<null>') || '|' || "
                     "coalesce((last_sync_at > now() - interval '1 hour')::text, '<null>') "
                     "FROM kovo.engine_accounts WHERE engine = 'google'");
}

void TestGoogleSync::notConnected_data()
{
    // One row has a configured client but no stored account; the other has an account but a client
    // without a secret.
    QTest::addColumn<bool>("configured");
    QTest::addColumn<bool>("stored");
    QTest::newRow("no stored connection") << true << false;
    QTest::newRow("client not configured") << false << true;
}

void TestGoogleSync::notConnected()
{
    QFETCH(bool, configured);
    QFETCH(bool, stored);
    // connect({}) stores the account but links no site.
    if (stored)
        connect({});
    google::Client client = kovo::test::googleClient(*m_g.fake);
    if (!configured)
        client.secret.clear();
    QCOMPARE(google::sync(client), "not connected");
    QCOMPARE(m_g.fake->requests().size(), 0);
    // With an account, both result columns stay NULL. Without one, the query returns no row, hence
    // the empty string.
    QCOMPARE(lastResult(), stored ? "<null>|<null>" : "");
}

void TestGoogleSync::accessToken_data()
{
    QTest::addColumn<Answer>("token");
    QTest::addColumn<QString>("expected");
    QTest::newRow("refresh token revoked")
        << kovo::test::oauthError(400, "invalid_grant", "Token has been expired or revoked.")
        << "Google refused the stored sign-in (Token has been expired or revoked.). Connect again.";
    QTest::newRow("answer without a token")
        << kovo::test::json({{"token_type", "Bearer"}}) << "Google returned no access token";
}

// The refusal is recorded, and the links stay as they were.
void TestGoogleSync::accessToken()
{
    QFETCH(Answer, token);
    QFETCH(QString, expected);
    connect({{"a.example", "sc-domain:a.example", {}}});
    // Replaces the refresh route that connect registered.
    m_g.fake->route("/token", token);
    QCOMPARE(sync(), expected);
    // The refusal text becomes the stored result, and the sync time is still set.
    QCOMPARE(lastResult(), expected + "|true");
    QCOMPARE(m_g.db->sql("SELECT property FROM kovo.search_properties"), "sc-domain:a.example");

    const QList<HttpRequest> sent = m_g.fake->requests();
    // Only the token request is sent; listing and queries never happen.
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.at(0).target, "/token");
    QCOMPARE(sent.at(0).header("Content-Type"), "application/x-www-form-urlencoded");
    QVERIFY(!sent.at(0).has("Authorization"));
    // The client credentials and refresh token travel form-encoded in the body, with reserved
    // characters percent-escaped.
    QCOMPARE(sent.at(0).body, "client_id=123-test.apps.googleusercontent.com"
                              "&client_secret=GOCSPX-test%2Bsecret"
                              "&refresh_token=1%2F%2F0refresh-token&grant_type=refresh_token");
}

void TestGoogleSync::listingFails()
{
    connect({{"a.example", "sc-domain:a.example", {}}});
    // Replaces the listing route, so the token succeeds and the listing fails.
    m_g.fake->route("/webmasters/v3/sites", kovo::test::apiError(401, "Invalid Credentials"));
    QCOMPARE(sync(), "Invalid Credentials");
    QCOMPARE(lastResult(), "Invalid Credentials|true");
    QCOMPARE(m_g.fake->requests().size(), 2); // token and listing, no query
}

void TestGoogleSync::summaries_data()
{
    QTest::addColumn<QList<LinkedSite>>("sites");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("stored"); // per host: "host days rows"

    const QJsonArray two = totals({day(2), day(1)});
    const QJsonArray one = totals({day(1)});
    const QString twoDays = QString("2 days (%1 to %2), ").arg(day(2), day(1));
    // %1 is filled twice with the same date, because a one-day window starts and ends on that day.
    const QString oneDay = QString("1 days (%1 to %1), ").arg(day(1));
    // Each site has 1 day and 1 detail row stored beforehand, 1 day ago.
    QTest::newRow("no linked site") << QList<LinkedSite>()
                                    << "no Search Console property matches a site here"
                                    << QStringList();
    // The sites are added b first, yet the summary lists a first, so sites are reported in host
    // order. The URL-prefix property still maps to b.example. For a, the fresh day replaced the
    // seeded day, and an empty detail import left 0 rows.
    QTest::newRow("two sites by host")
        << QList<LinkedSite>{{"b.example", "https://b.example/", {two, {3}}},
                             {"a.example", "sc-domain:a.example", {one, {}}}}
        << "a.example: " + oneDay + "0 detail rows; b.example: " + twoDays + "3 detail rows"
        << QStringList{"a.example 1 0", "b.example 2 3"};
    // Empty totals keep the seeded day and row, even though four detail rows were fetched.
    QTest::newRow("no new data")
        << QList<LinkedSite>{{"a.example", "sc-domain:a.example", {{}, {4}}}}
        << "a.example: no new data" << QStringList{"a.example 1 1"};
    // The refused totals only mark a.example; b.example is still synced, and a keeps its seeded
    // data.
    QTest::newRow("totals refused, the next site goes on")
        << QList<LinkedSite>{{"a.example", "sc-domain:a.example", {one, {2}, -1, true}},
                             {"b.example", "sc-domain:b.example", {one, {2}}}}
        << "a.example: Totals refused.; b.example: " + oneDay + "2 detail rows"
        << QStringList{"a.example 1 1", "b.example 1 2"};
    // Page 0 is full, so page 1 is asked and fails with 503. a.example keeps just its seeded day
    // and row, so none of that site's fetched rows or days are stored.
    QTest::newRow("a failed detail page imports nothing")
        << QList<LinkedSite>{{"a.example", "sc-domain:a.example", {two, {kPage, kPage}, 1}},
                             {"b.example", "sc-domain:b.example", {one, {2}}}}
        << "a.example: Backend Error; b.example: " + oneDay + "2 detail rows"
        << QStringList{"a.example 1 1", "b.example 1 2"};
    // An impossible calendar date in the totals makes the database refuse the import, and the
    // seeded day and row survive.
    QTest::newRow("import refused")
        << QList<LinkedSite>{{"a.example", "sc-domain:a.example", {totals({"2024-02-30"}), {2}}}}
        << "a.example: database error while storing" << QStringList{"a.example 1 1"};
}

void TestGoogleSync::summaries()
{
    QFETCH(QList<LinkedSite>, sites);
    QFETCH(QString, expected);
    QFETCH(QStringList, stored);
    connect(sites);
    // Seeds one day and one detail row per site, dated yesterday with metrics 9, so each row can
    // tell replaced data from kept data.
    QCOMPARE(m_g.db->sql(QString("INSERT INTO kovo.search_days SELECT id, 'google', '%1', 9, 9, 9 "
                               "FROM kovo.sites;"
                               "INSERT INTO kovo.search_rows SELECT id, 'google', '%1', 'old', "
                               "'/', 'DE', 'mobile', 9, 9, 9 FROM kovo.sites")
                           .arg(day(1))),
             QString());

    QCOMPARE(sync(), expected);
    QCOMPARE(lastResult(), expected + "|true");
    // One "host days rows" line per site in host order, each count taken by a subquery.
    const QString counts = m_g.db->sql(
        "SELECT s.host || ' ' || (SELECT count(*) FROM kovo.search_days d WHERE d.site_id = s.id)"
        " || ' ' || (SELECT count(*) FROM kovo.search_rows r WHERE r.site_id = s.id) "
        "FROM kovo.sites s ORDER BY s.host");
    // Splitting an empty string would give one empty entry, hence the isEmpty check.
    QCOMPARE(counts.isEmpty() ? QStringList() : counts.split('\n'), stored);
    // Detail pages are asked even when there are no totals.
    for (const LinkedSite& s : sites)
        if (!s.console.failingTotals)
            QVERIFY(!detailQueries(s.property).isEmpty());
}

void TestGoogleSync::paging_data()
{
    QTest::addColumn<Console>("console");
    QTest::addColumn<QList<int>>("startRows");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<int>("rows"); // stored

    const QJsonArray one = totals({day(1)});
    const QString imported = QString("a.example: 1 days (%1 to %1), %2 detail rows").arg(day(1));
    // fortyOne offers 41 full pages, but only the first 40 start rows (0 to 975000) are expected.
    // The sync stops after 40 pages, one million rows, even though page 41 would be full.
    QList<int> fortyOne;
    QList<int> forty;
    for (int i = 0; i < 41; ++i) {
        fortyOne.append(kPage);
        if (i < 40)
            forty.append(i * kPage);
    }
    // Three rows are fewer than kPage, so one request ends the paging.
    QTest::newRow("one short page") << Console{one, {3}} << QList<int>{0} << imported.arg(3) << 3;
    // The full first page triggers a request at startRow 25000, and its 24999 rows end the paging
    // with 49999 stored.
    QTest::newRow("a full page, then one row fewer")
        << Console{one, {kPage, kPage - 1}} << QList<int>{0, kPage} << imported.arg(2 * kPage - 1)
        << 2 * kPage - 1;
    // A full page followed by a page without rows stops after two requests.
    QTest::newRow("a full page, then an empty one")
        << Console{one, {kPage, 0}} << QList<int>{0, kPage} << imported.arg(kPage) << kPage;
    // Without totals nothing is imported, which keeps a million rows out of
    // the database; the pages are asked all the same.
    QTest::newRow("forty full pages and no more")
        << Console{{}, fortyOne, -1, false, true} << forty << "a.example: no new data" << 0;
}

void TestGoogleSync::paging()
{
    QFETCH(Console, console);
    QFETCH(QList<int>, startRows);
    QFETCH(QString, summary);
    QFETCH(int, rows);
    const QString property = "sc-domain:a.example";
    connect({{"a.example", property, console}});
    QCOMPARE(sync(), summary);
    QList<int> asked;
    // The start rows of the detail queries, in the order they were sent.
    for (const QJsonObject& q : detailQueries(property))
        asked.append(q.value("startRow").toInt());
    QCOMPARE(asked, startRows);
    QCOMPARE(m_g.db->sql("SELECT count(*) FROM kovo.search_rows"), QString::number(rows));
}

// The first sync asks for the 16 months Search Console keeps; a later one
// starts 10 days before the newest day stored.
void TestGoogleSync::windowOnFirstAndLaterRuns()
{
    const QString property = "https://a.example/";
    // Totals span 40 and 3 days ago, so the first run leaves day(3) as the newest stored day. One
    // detail row ends paging after a single page.
    connect({{"a.example", property, {totals({day(40), day(3)}), {1}}}});
    const QDate today = QDate::currentDate();
    // Expects exactly the totals query and one detail query. Both must have the given start date,
    // end today, and use startRow 0 and dataState "all".
    const auto expectQueries = [&](const QDate& from) {
        const QList<HttpRequest> sent = m_g.fake->requests(queryPath(property));
        QCOMPARE(sent.size(), 2);
        const QJsonArray detail{"date", "query", "page", "country", "device"};
        for (int i = 0; i < 2; ++i) {
            const QJsonObject expected{{"startDate", from.toString(Qt::ISODate)},
                                       {"endDate", today.toString(Qt::ISODate)},
                                       {"dimensions", i == 0 ? QJsonArray{"date"} : detail},
                                       {"rowLimit", 25000},
                                       {"startRow", 0},
                                       {"dataState", "all"}};
            QCOMPARE(QJsonDocument::fromJson(sent.at(i).body).object(), expected);
            QVERIFY(!sent.at(i).body.contains(' ')); // compact
        }
    };

    QVERIFY(sync().startsWith("a.example: 2 days"));
    // Nothing is stored yet, so the window reaches 16 months back.
    expectQueries(today.addMonths(-16));
    // The routes are registered again after clear(). The console now holds only day(3).
    m_g.fake->clear();
    m_g.fake->route("/token", kovo::test::refreshGrant());
    m_g.fake->route("/webmasters/v3/sites", kovo::test::siteList({{property, "siteOwner"}}));
    m_g.fake->route(queryPath(property), searchConsole({totals({day(3)}), {1}}, "a.example"));
    QVERIFY(sync().startsWith("a.example: 1 days"));
    // The newest stored day is 3 days ago, so the window starts 13 days ago.
    expectQueries(today.addDays(-3 - 10));
}

void TestGoogleSync::propertyEncoding_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("domain property")
        << "sc-domain:shop.example"
        << QByteArray("/webmasters/v3/sites/sc-domain%3Ashop.example/searchAnalytics/query");
    QTest::newRow("URL prefix with a path")
        << "https://www.shop.example/de/"
        << QByteArray("/webmasters/v3/sites/https%3A%2F%2Fwww.shop.example%2Fde%2F"
                      "/searchAnalytics/query");
    QTest::newRow("URL prefix with a space and an umlaut")
        << QString::fromUtf8("https://shop.example/über uns/")
        << QByteArray("/webmasters/v3/sites/https%3A%2F%2Fshop.example%2F%C3%BCber%20uns%2F"
                      "/searchAnalytics/query");
}

void TestGoogleSync::propertyEncoding()
{
    QFETCH(QString, property);
    QFETCH(QByteArray, path);
    // The host differs from every property form, so the link comes only from the stored
    // search_properties row.
    connect({{"shop.example", property, {totals({day(1)}), {1}}}});
    QCOMPARE(sync(), QString("shop.example: 1 days (%1 to %1), 1 detail rows").arg(day(1)));
    const QList<HttpRequest> sent = m_g.fake->requests();
    QCOMPARE(sent.size(), 4); // token, listing, totals, one detail page
    // mid(2) skips the token and listing requests, leaving the totals and detail queries.
    for (const HttpRequest& query : sent.mid(2)) {
        QCOMPARE(query.method, "POST");
        QCOMPARE(query.target, path);
        QCOMPARE(query.header("Content-Type"), "application/json");
        // The bearer value is the access token that refreshGrant hands out.
        QCOMPARE(query.header("Authorization"), "Bearer " + kovo::test::kAccessToken.toUtf8());
    }
}

QTEST_GUILESS_MAIN(TestGoogleSync)
#include "tst_google_sync.moc"
