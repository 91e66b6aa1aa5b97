/*
 * Runs the kovo-admin analytics commands (import-log, rollup, import-gsc, geoip-update) against a
 * throw-away migrated database and checks what they leave behind. Each test writes its input files
 * into the database's temporary folder, runs the tool through AnalyticsDb::admin, and compares the
 * exit code, the standard output line by line, and the rows in kovo.hits, kovo.rollup and
 * kovo.search_rows. One database and one site are created in initTestCase and shared by every
 * test. init empties the hit, roll-up and search tables before each test and each data row, so
 * every count starts from zero.
 */
#include "Fixture.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <memory>

namespace {

// Builds one combined-format log line: the given time with " +0000" appended, a GET of the target,
// 512 bytes, no referrer, then a trailing field of 1200. Callers pass only "dd/Mon/yyyy:hh:mm:ss".
QByteArray hit(const QByteArray& ip, const QByteArray& time, const QByteArray& target,
               const QByteArray& agent = "Mozilla/5.0 (X11; Linux x86_64) Firefox/118.0",
               const QByteArray& status = "200")
{
    return ip + " - - [" + time + " +0000] \"GET " + target + " HTTP/1.1\" " + status
        + " 512 \"-\" \"" + agent + "\" 1200";
}

// Like hit, but with a fixed time of 11 March 2024 at noon UTC and a caller-supplied referrer.
// Target and referrer must already be percent-encoded bytes, because they are pasted in as they
// are.
QByteArray hitFrom(const QByteArray& ip, const QByteArray& target, const QByteArray& referrer,
                   const QByteArray& status = "200")
{
    return ip + " - - [11/Mar/2024:12:00:00 +0000] \"GET " + target + " HTTP/1.1\" " + status
        + " 512 \"" + referrer + "\" \"Mozilla/5.0 (X11; Linux x86_64) Firefox/118.0\" 1200";
}

// Text that does not compress: the server compresses long index keys first.
QString randomText(QRandomGenerator& random, int length, char32_t first, char32_t count)
{
    QString text;
    for (int i = 0; i < length; ++i) {
        // bounded(count) yields 0 to count-1, so the characters run from first to first+count-1.
        // For example, first 'a' with count 26 gives lowercase letters only.
        const char32_t c = first + random.bounded(quint32(count));
        // fromUcs4 turns a code point above U+FFFF into a surrogate pair. Such a character
        // therefore adds 2 to QString::length, while SQL length() counts it once.
        text += QString::fromUcs4(&c, 1);
    }
    return text;
}

// Splits tool output into lines. Only the empty piece after a final line feed is dropped, so
// "a\nb\n" gives two entries while an empty line in the middle is kept.
QList<QByteArray> lines(const QByteArray& output)
{
    QList<QByteArray> out = output.split('\n');
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
}

} // namespace

class TestAdminAnalytics : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void importLogFiles();
    void importLogOfReadableFiles();
    void importLogUnknownSite();
    void importLogChunks();
    void importedRollupsCount();
    void rollupCommand();
    void longRollupKeys();
    void importGsc_data();
    void importGsc();
    void geoipUpdate_data();
    void geoipUpdate();

private:
    int admin(const QStringList& args, QByteArray* out, QByteArray* err = nullptr);
    // Created once per run and kept for all tests; init only truncates tables, so the site row and
    // the settings survive.
    std::unique_ptr<kovo::test::AnalyticsDb> m_db;
    // Id of "shop.example", used to filter hits and to check notification payloads.
    int m_site = 0;
};

void TestAdminAnalytics::initTestCase()
{
    m_db = std::make_unique<kovo::test::AnalyticsDb>("admin_analytics");
    QVERIFY(m_db->ready());
    m_site = m_db->addSite("shop.example");
}

void TestAdminAnalytics::init()
{
    // Leaves sites and settings alone, so m_site stays valid across tests.
    m_db->sql("TRUNCATE kovo.hits, kovo.rollup, kovo.search_days, kovo.search_rows");
}

int TestAdminAnalytics::admin(const QStringList& args, QByteArray* out, QByteArray* err)
{
    return m_db->admin(args, out, err);
}

void TestAdminAnalytics::importLogFiles()
{
    // Five physical lines are reported as 4 lines. The empty line between the first two is not
    // counted at all, "not a log line" counts as a line but not as a log entry, and the CRLF
    // ending is accepted.
    const QString plain = m_db->writeFile(
        "a.log",
        hit("192.0.2.1", "10/Mar/2024:12:00:00", "/") + "\n\n" + "not a log line\n"
            + hit("192.0.2.1", "10/Mar/2024:12:00:05", "/style.css") + "\r\n"
            + hit("192.0.2.2", "11/Mar/2024:12:00:00", "/about"));
    const QString packed = m_db->writeFile(
        "b.log.gz",
        kovo::test::gzip(hit("192.0.2.3", "11/Mar/2024:13:00:00", "/") + "\n"
                         + hit("192.0.2.3", "11/Mar/2024:13:00:09", "/x") + "\n"));
    // 3000 copies compress into a stream long enough that cutting it in half breaks it partway
    // through.
    const QByteArray big = kovo::test::gzip(
        QByteArray(hit("192.0.2.4", "12/Mar/2024:12:00:00", "/") + "\n").repeated(3000));
    // The truncated archive yields "0 lines" in the report, so a file that fails while being read
    // contributes no rows at all.
    const QString broken = m_db->writeFile("broken.log.gz", big.left(big.size() / 2));
    // Never written, so reading it fails.
    const QString missing = m_db->dir() + "/missing.log";

    QByteArray out, err;
    // Exit code 1 because two files could not be read; the readable ones are still imported and
    // rolled up. The mixed-case host "SHOP.Example" still finds the site.
    QCOMPARE(admin({"import-log", "SHOP.Example", plain, packed, missing, broken}, &out, &err), 1);
    QCOMPARE(lines(out),
             (QList<QByteArray>{
                 plain.toUtf8() + ": 4 lines, 3 stored, 1 not log entries",
                 packed.toUtf8() + ": 2 lines, 2 stored, 0 not log entries",
                 missing.toUtf8() + ": 0 lines, 0 stored, 0 not log entries",
                 broken.toUtf8() + ": 0 lines, 0 stored, 0 not log entries",
                 "rolled up 2 days",
             }));
    QVERIFY2(err.contains("cannot read " + missing.toUtf8() + ": "), err.constData());
    QVERIFY2(err.contains("cannot read " + broken.toUtf8() + ": "), err.constData());
    // 3 rows from the plain file plus 2 from the gzip file.
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.hits WHERE site_id = " + QString::number(m_site)),
             QStringLiteral("5"));
    // Only the days that actually received hits (10 and 11 March) are rolled up.
    QCOMPARE(m_db->sql("SELECT string_agg(DISTINCT day::text, ',') FROM kovo.rollup"),
             QStringLiteral("2024-03-10,2024-03-11"));
}

void TestAdminAnalytics::importLogOfReadableFiles()
{
    const QString file = m_db->writeFile("c.log", hit("192.0.2.9", "10/Mar/2024:12:00:00", "/"));
    QByteArray out, err;
    // With every file readable, the exit code is 0 and nothing goes to standard error. The file
    // has no final line feed and its one line still counts.
    QCOMPARE(admin({"import-log", "shop.example", file}, &out, &err), 0);
    QCOMPARE(lines(out),
             (QList<QByteArray>{file.toUtf8() + ": 1 lines, 1 stored, 0 not log entries",
                                "rolled up 1 days"}));
    QCOMPARE(err, QByteArray());
}

void TestAdminAnalytics::importLogUnknownSite()
{
    QByteArray out, err;
    // The site is checked before any file is read: exit code 1, empty standard output, and the
    // hint on standard error.
    QCOMPARE(admin({"import-log", "nosuch.example", m_db->writeFile("d.log", "x")}, &out, &err), 1);
    QCOMPARE(out, QByteArray());
    QVERIFY(err.contains("unknown site nosuch.example (add it with add-site)"));
}

void TestAdminAnalytics::importLogChunks()
{
    // Listens on the kovo_hits channel so the test can count commits that announce new hits.
    kovo::test::NotifyListener listener(m_db->database().name(), "kovo_hits");
    QVERIFY(listener.listening());
    QSignalSpy& spy = listener.spy();

    QByteArray log;
    // 12000 lines cycle through 200 addresses. Every line has the same time and its own path.
    for (int i = 0; i < 12000; ++i)
        log += hit("198.51.100." + QByteArray::number(i % 200), "10/Mar/2024:12:00:00",
                   "/p" + QByteArray::number(i))
            + "\n";
    QByteArray out;
    QCOMPARE(admin({"import-log", "shop.example", m_db->writeFile("big.log", log)}, &out), 0);
    QVERIFY2(out.contains(": 12000 lines, 12000 stored, 0 not log entries\n"), out.constData());
    // One transaction, and one notification, per chunk of 5000 lines.
    QTRY_COMPARE(spy.count(), 3);
    // Waiting a little longer proves that no late fourth notification arrives.
    QTest::qWait(200);
    QCOMPARE(spy.count(), 3);
    // The third signal argument is the notification payload, which carries the site id.
    for (const QList<QVariant>& n : spy)
        QCOMPARE(n.at(2).toString(), QString::number(m_site));
}

// What the roll-up makes of the imported hits: a person who loaded a page
// and its style sheet, a browser that loaded only a page, and a crawler.
void TestAdminAnalytics::importedRollupsCount()
{
    const QString file = m_db->writeFile(
        "e.log",
        hit("192.0.2.1", "10/Mar/2024:12:00:00", "/") + "\n"
            + hit("192.0.2.1", "10/Mar/2024:12:00:01", "/site.css") + "\n"
            + hit("192.0.2.1", "10/Mar/2024:12:04:30", "/about") + "\n"
            + hit("192.0.2.2", "10/Mar/2024:12:10:00", "/about") + "\n"
            + hit("192.0.2.3", "10/Mar/2024:12:20:00", "/",
                  "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)")
            + "\n" + hit("192.0.2.3", "10/Mar/2024:12:20:01", "/gone", "Googlebot/2.1", "404"));
    QByteArray out;
    QCOMPARE(admin({"import-log", "shop.example", file}, &out), 0);
    QCOMPARE(
        m_db->sql("SELECT string_agg(scope || ' ' || key || ' ' || n1 || ' ' || x, ', ' ORDER "
                  "BY scope, key) FROM kovo.rollup WHERE dim = 'totals' AND day = '2024-03-10'"),
        QStringLiteral("all bot_requests 2 0, all bounces 1 0, all pageviews 3 0, "
                       "all requests 6 0, all scanners 0 0, all unverified 1 0, "
                       "all visitors 2 0, all visits 2 270, "
                       "people bot_requests 2 0, people bounces 0 0, people pageviews 2 0, "
                       "people requests 6 0, people scanners 0 0, people unverified 1 0, "
                       "people visitors 1 0, people visits 1 270"));
    // Per-dimension rows in the people scope: the crawler's two requests, the 404 path, and one
    // row per page.
    QCOMPARE(
        m_db->sql("SELECT string_agg(dim || ' ' || key || ' ' || n1 || ' ' || n2, ', ' ORDER BY "
                  "dim, key) FROM kovo.rollup WHERE scope = 'people' AND dim IN ('bot', "
                  "'notfound', 'browser', 'page')"),
        QStringLiteral("bot Googlebot 2 2, browser Firefox 1 0, notfound /gone 1 0, "
                       "page / 1 1, page /about 1 1"));
}

void TestAdminAnalytics::rollupCommand()
{
    QByteArray out;
    // Two hits on 10 and 12 March, so the import rolls up 2 days.
    QCOMPARE(admin({"import-log", "shop.example",
                    m_db->writeFile("f.log",
                                    hit("192.0.2.1", "10/Mar/2024:12:00:00", "/") + "\n"
                                        + hit("192.0.2.1", "12/Mar/2024:12:00:00", "/"))},
                   &out),
             0);
    // Removes the roll-up so the rollup command has to rebuild it from kovo.hits alone.
    m_db->sql("DELETE FROM kovo.rollup");
    QCOMPARE(admin({"rollup", "Shop.example"}, &out), 0);
    // The host is echoed as typed, and the mixed case still matches the site.
    QCOMPARE(out, QByteArray("Shop.example: rolled up 2 days\n"));
    // 32 rows over 2 days is 16 per day, the same as the 8 totals keys times 2 scopes listed in
    // importedRollupsCount.
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.rollup WHERE dim = 'totals'"),
             QStringLiteral("32"));
}

// A search term of 4000 characters and paths of 800 CJK characters (four
// bytes each) are more than the roll-up's key can hold: the day is still
// rolled up, with the keys cut to whole characters and the lines counted by
// the cut keys; the hits keep the full texts.
void TestAdminAnalytics::longRollupKeys()
{
    // A fixed seed makes the random texts, and so the cut points, the same on every run.
    QRandomGenerator random(13);
    const QString term = randomText(random, 4000, U'a', 26);
    // Alike in their first 2700 and 701 characters, more than a key keeps.
    const QString otherTerm = term.left(2700) + randomText(random, 1300, U'a', 26);
    // Code points from U+20000 take four bytes each in UTF-8, so 700 of them plus the slash need
    // 2801 bytes.
    const QString pathStart = "/" + randomText(random, 700, U'\U00020000', 0xA000);
    const QString path = pathStart + randomText(random, 100, U'\U00020000', 0xA000);
    // Shares its first 701 characters with path and differs only in the last 100.
    const QString otherPath = pathStart + randomText(random, 100, U'\U00020000', 0xA000);
    // The same 60-letter label repeated 50 times and joined with dots, plus ".example": 50×60 + 49
    // + 8 = 3057 characters.
    const QString host = QStringList(50, randomText(random, 60, U'a', 26)).join('.') + ".example";
    const auto google = [](const QString& q) {
        return "https://www.google.com/search?q=" + QUrl::toPercentEncoding(q);
    };
    // Percent-encodes everything except slashes, so the log carries the path as a browser would
    // send it.
    const auto target = [](const QString& p) { return QUrl::toPercentEncoding(p, "/"); };
    // Two search visits with the long terms, a 404 for path+"x" with no referrer, and a referral
    // from the very long host.
    const QString file = m_db->writeFile(
        "long.log",
        hitFrom("192.0.2.1", target(path), google(term)) + "\n"
            + hitFrom("192.0.2.2", target(otherPath), google(otherTerm)) + "\n"
            + hitFrom("192.0.2.1", target(path + "x"), "-", "404") + "\n"
            + hitFrom("192.0.2.3", "/", "https://" + host.toUtf8() + "/"));
    QByteArray out, err;
    QCOMPARE(admin({"import-log", "shop.example", file}, &out, &err), 0);
    QCOMPARE(err, QByteArray());
    // The output starts with the file path, so only the end is compared.
    QVERIFY2(out.endsWith(": 4 lines, 4 stored, 0 not log entries\nrolled up 1 days\n"),
             out.constData());
    // The hits keep the full lengths: 1 + 700 + 100 = 801, one more for the 404 path, 4000 for
    // both terms, and 1 for "/".
    QCOMPARE(m_db->sql("SELECT string_agg(length(path) || ' ' || coalesce(length(search_terms), 0), "
                       "',' ORDER BY id) FROM kovo.hits"),
             QStringLiteral("801 4000,801 4000,802 0,1 0"));

    // dim, key length in characters and bytes, whether it begins the text, n1, n2
    const QString rows = m_db->sql(
        "SELECT string_agg(concat_ws(' ', dim, length(key), octet_length(key), "
        "  (SELECT bool_or(starts_with(t, key)) FROM kovo.hits, "
        "     LATERAL (VALUES (path), (search_terms), ('search' || chr(9) || source), "
        "                     ('referral' || chr(9) || source)) v(t)), n1, n2), "
        "  ', ' ORDER BY dim, key) "
        "FROM kovo.rollup WHERE scope = 'people' AND dim IN ('page', 'terms', 'notfound', 'source')");
    // Path keys hold 650 characters, which is 1 + 649×4 = 2597 bytes, and both long paths fall
    // into one key with count 2 because they agree beyond 650 characters. Terms are cut to 2600
    // and likewise merged. Every key begins one of the texts that the probe builds.
    QCOMPARE(rows, QStringLiteral("notfound 650 2597 t 1 0, page 1 1 t 1 1, "
                                  "page 650 2597 t 2 2, source 2600 2600 t 1 0, "
                                  "source 13 13 t 2 0, terms 2600 2600 t 2 0"));
}

void TestAdminAnalytics::importGsc_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("out");
    // Daily totals for two days and one detail row keyed by date, query, page URL, three-letter
    // country and device.
    const QByteArray doc = R"({"totals": [{"keys": ["2024-03-01"], "clicks": 3, "impressions": 40,
        "position": 4.5}, {"keys": ["2024-03-02"], "clicks": 1, "impressions": 9, "position": 7}],
        "rows": [{"keys": ["2024-03-01", "kovo", "https://shop.example/a", "DEU", "MOBILE"],
        "clicks": 3, "impressions": 40, "position": 4.5}]})";
    // The day range and the count of detail rows come from this one document.
    const QByteArray done = "shop.example: 2 days (2024-03-01 to 2024-03-02), 1 detail rows\n";
    QTest::newRow("json") << "s.json" << doc << 0 << done;
    // The same document gzipped must give the same result.
    QTest::newRow("gzip") << "s.json.gz" << kovo::test::gzip(doc) << 0 << done;
    // Text that is not JSON and a JSON array both end with exit code 1 and the same message.
    QTest::newRow("not json") << "t.json" << QByteArray("totals: none") << 1
                              << QByteArray("shop.example: no daily totals in the data\n");
    QTest::newRow("an array") << "u.json" << QByteArray("[1, 2]") << 1
                              << QByteArray("shop.example: no daily totals in the data\n");
}

void TestAdminAnalytics::importGsc()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(int, code);
    QFETCH(QByteArray, out);
    QByteArray stdOut;
    QCOMPARE(admin({"import-gsc", "shop.example", m_db->writeFile(name, content)}, &stdOut), code);
    QCOMPARE(stdOut, out);
    // Only a successful import leaves a row. It shows the page cut to its path, "DEU" stored as
    // "DE" and "MOBILE" as "mobile".
    if (code == 0)
        QCOMPARE(
            m_db->sql("SELECT string_agg(concat_ws(' ', query, page, country, device), ',') FROM "
                      "kovo.search_rows"),
            QStringLiteral("kovo /a DE mobile"));
}

void TestAdminAnalytics::geoipUpdate_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("ranges");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("out");
    // 1000 single-address ranges are accepted.
    QTest::newRow("file") << QStringList() << 1000 << 0
                          << QByteArray(
                                 "loaded 1000 country ranges (IP data by DB-IP, CC BY 4.0)\n");
    // Words after the file name do not change the outcome.
    QTest::newRow("further words ignored")
        << QStringList{"and", "more"} << 1000 << 0
        << QByteArray("loaded 1000 country ranges (IP data by DB-IP, CC BY 4.0)\n");
    // Ten ranges are rejected with exit code 1.
    QTest::newRow("too short") << QStringList() << 10 << 1
                               << QByteArray("that does not look like a DB-IP country file\n");
}

void TestAdminAnalytics::geoipUpdate()
{
    QFETCH(QStringList, extra);
    QFETCH(int, ranges);
    QFETCH(int, code);
    QFETCH(QByteArray, out);
    QByteArray csv;
    for (int i = 0; i < ranges; ++i)
        csv += "10.1." + QByteArray::number(i % 250) + "." + QByteArray::number(i / 250) + ",10.1."
            + QByteArray::number(i % 250) + "." + QByteArray::number(i / 250) + ",NZ\n";
    QByteArray stdOut;
    QCOMPARE(admin(QStringList{"geoip-update", m_db->writeFile("geo.csv.gz", kovo::test::gzip(csv))}
                       + extra,
                   &stdOut),
             code);
    QCOMPARE(stdOut, out);
}

QTEST_GUILESS_MAIN(TestAdminAnalytics)
#include "tst_admin_analytics.moc"
