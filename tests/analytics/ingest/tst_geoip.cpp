/*
 * Tests loading the country-range table and looking countries up. updateGeoIp loads from a local
 * file, or, given an empty path, downloads a monthly file from the server named in kovo.settings'
 * geoip_server. geoIpIsStale compares the stored geoip_month with the current month. Ingest
 * answers country lookups during ingestion. init empties kovo.geo_country and deletes every geoip
 * setting, so each test starts with an empty table that counts as stale. LocalHttp stands in for
 * the download server on the loopback address.
 */
#include "Fixture.h"

#include "analytics/GeoIp.h"
#include "analytics/Ingest.h"

#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <memory>

using kovo::analytics::geoIpIsStale;
using kovo::analytics::updateGeoIp;

namespace {

// n valid ranges 10.a.b.0-10.a.b.255, one per line, each ending in a line feed.
QByteArray filler(int n, const char* country = "DE")
{
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out += "10." + QByteArray::number(i / 256) + "." + QByteArray::number(i % 256) + ".0,10."
            + QByteArray::number(i / 256) + "." + QByteArray::number(i % 256) + ".255," + country
            + "\n";
    return out;
}

QString month(int monthsAgo)
{
    // Uses the "yyyy-MM" form, which is what geoip_month holds and what the download file name
    // carries.
    return QDate::currentDate().addMonths(-monthsAgo).toString("yyyy-MM");
}

// A one-shot HTTP server on the loopback address; what it answers is up to
// the test. A null answer leaves the client waiting.
class LocalHttp {
public:
    LocalHttp()
    {
        // Every connection gets its own readyRead handler; all of them append to the shared
        // m_request.
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    m_request += s->readAll();
                    // Waits until the header's blank line has arrived. With a null answer the
                    // request is kept, but nothing is ever sent and the connection stays open.
                    if (!m_request.contains("\r\n\r\n") || m_answer.isNull())
                        return;
                    s->write(m_answer);
                    // Closes after one answer, matching the "Connection: close" header.
                    s->disconnectFromHost();
                });
            }
        });
        // No port is given, so the system picks a free one; base() reports it.
        m_server.listen(QHostAddress::LocalHost);
    }
    QString base() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
    }
    void answer(int status, const QByteArray& body)
    {
        // A complete response whose Content-Length matches the body, so the client can tell a
        // whole body from a cut one.
        m_answer = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    // A null QByteArray, not merely an empty one, is what makes the handler hold back.
    void stall() { m_answer = QByteArray(); }
    // The first line of the request, such as "GET /path HTTP/1.1"; the whole request when it holds
    // no CRLF.
    QByteArray requestLine() const { return m_request.left(m_request.indexOf("\r\n")); }

private:
    QTcpServer m_server;
    QByteArray m_request;
    QByteArray m_answer;
};

} // namespace

class TestGeoIp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void staleness();
    void acceptedLines();
    void lineCountBoundary_data();
    void lineCountBoundary();
    void failedLoadKeepsTheOldTable();
    void unreadableFiles_data();
    void unreadableFiles();
    void manyChunks();
    void countryAtRangeEdges_data();
    void countryAtRangeEdges();
    void ingestPicksUpALateLoad();
    void download();
    void downloadErrors_data();
    void downloadErrors();
    void stalledDownloadGivesUp();

private:
    QString load(const QByteArray& csv, bool* ok);
    std::unique_ptr<kovo::test::AnalyticsDb> m_db;
};

void TestGeoIp::initTestCase()
{
    m_db = std::make_unique<kovo::test::AnalyticsDb>("geoip");
    QVERIFY(m_db->ready());
}

void TestGeoIp::init()
{
    m_db->sql("TRUNCATE kovo.geo_country; DELETE FROM kovo.settings WHERE key LIKE 'geoip%';");
}

QString TestGeoIp::load(const QByteArray& csv, bool* ok)
{
    // Always written gzipped under the same name.
    return updateGeoIp(m_db->writeFile("dbip.csv.gz", kovo::test::gzip(csv)), ok);
}

void TestGeoIp::staleness()
{
    // With no geoip_month setting at all, the table counts as stale.
    QVERIFY(geoIpIsStale());
    m_db->sql("INSERT INTO kovo.settings VALUES ('geoip_month', '" + month(0) + "')");
    QVERIFY(!geoIpIsStale());
    // Last month's stamp counts as stale again.
    m_db->sql("UPDATE kovo.settings SET value = '" + month(1) + "' WHERE key = 'geoip_month'");
    QVERIFY(geoIpIsStale());
}

void TestGeoIp::acceptedLines()
{
    // Only four lines are stored: two-letter countries, even in lower case, with extra fields,
    // leading blanks or CRLF, and IPv6. ZZ, one- and three-letter codes, a missing country and the
    // blank line are left out. The NL range starting at the same address as the "au" range is
    // counted but not stored.
    const QByteArray special = "1.0.0.0,1.0.0.255,ZZ\n"
                               "1.0.1.0,1.0.1.255,A\n"
                               "1.0.2.0,1.0.2.255,AUS\n"
                               "1.0.3.0,1.0.3.255\n"
                               "\n"
                               "1.0.4.0,1.0.4.255,au\n"
                               "1.0.4.0,1.0.4.127,NL\n"
                               "1.0.5.0,1.0.5.255,FR,extra,fields\n"
                               "  1.0.6.0,1.0.6.255,IT\r\n"
                               "2001:db8::,2001:db8::ffff,JP\n";
    // 10 special lines (4 stored, 1 duplicate counted) and 990 fillers.
    bool ok = false;
    // 990 fillers plus 4 stored lines plus 1 counted duplicate gives 995.
    QCOMPARE(load(special + filler(990), &ok),
             QStringLiteral("loaded 995 country ranges (IP data by DB-IP, CC BY 4.0)"));
    QVERIFY(ok);
    // The table holds one fewer row than reported, because the duplicate start address is not
    // stored.
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.geo_country"), QStringLiteral("994"));
    QCOMPARE(m_db->sql("SELECT host(ip_from) || ' ' || host(ip_to) || ' ' || country FROM "
                       "kovo.geo_country WHERE NOT ip_from << '10.0.0.0/8' ORDER BY ip_from"),
             QStringLiteral("1.0.4.0 1.0.4.255 au\n1.0.5.0 1.0.5.255 FR\n"
                            "1.0.6.0 1.0.6.255 IT\n2001:db8:: 2001:db8::ffff JP"));
    // A successful load stamps the current month, which makes the table fresh.
    QCOMPARE(m_db->sql("SELECT value FROM kovo.settings WHERE key = 'geoip_month'"), month(0));
    QVERIFY(!geoIpIsStale());
}

void TestGeoIp::lineCountBoundary_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<bool>("accepted");
    const QByteArray lines = filler(999);
    // 999 lines without the final line feed are refused, while the same lines with it are
    // accepted.
    QTest::newRow("999 lines, no final line feed") << lines.left(lines.size() - 1) << false;
    QTest::newRow("999 lines and a final line feed") << lines << true;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestGeoIp::lineCountBoundary()
{
    QFETCH(QByteArray, csv);
    QFETCH(bool, accepted);
    // A marker row shows whether a load replaced the table (the row is gone) or left it as it was
    // (the row stays).
    m_db->sql("INSERT INTO kovo.geo_country VALUES ('9.9.9.0', '9.9.9.255', 'XX')");
    // Starts opposite to the expected value, so the check proves that updateGeoIp wrote ok.
    bool ok = !accepted;
    const QString result = load(csv, &ok);
    QCOMPARE(ok, accepted);
    if (accepted) {
        QCOMPARE(result, QStringLiteral("loaded 999 country ranges (IP data by DB-IP, CC BY 4.0)"));
        QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.geo_country WHERE country = 'DE'"),
                 QStringLiteral("999"));
    } else {
        QCOMPARE(result, QStringLiteral("that does not look like a DB-IP country file"));
        QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.geo_country"), QStringLiteral("1"));
    }
}

void TestGeoIp::failedLoadKeepsTheOldTable()
{
    bool ok = false;
    load(filler(1000, "DE"), &ok);
    QVERIFY(ok);
    // Marks the loaded table as last month's, so the test can see whether the failed load changes
    // the stamp.
    m_db->sql("UPDATE kovo.settings SET value = '" + month(1) + "' WHERE key = 'geoip_month'");

    // The bad line sits in the second chunk: the first chunk's insert has
    // already run when the load fails.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: .*inet"));
    // 1500 good FR lines and then an address with an octet of 300, which the database refuses as
    // inet.
    const QString result = load(filler(1500, "FR") + "1.0.0.300,1.0.1.0,DE\n", &ok);
    QCOMPARE(result, QStringLiteral("database error while loading"));
    QVERIFY(!ok);
    // The old 1000 DE rows survive intact; none of the FR rows from the chunk that had already
    // been inserted remain.
    QCOMPARE(m_db->sql("SELECT country, count(*) FROM kovo.geo_country GROUP BY 1"),
             QStringLiteral("DE|1000"));
    // The stamp stays at last month, so the table is still stale.
    QCOMPARE(m_db->sql("SELECT value FROM kovo.settings WHERE key = 'geoip_month'"), month(1));
    QVERIFY(geoIpIsStale());
}

void TestGeoIp::unreadableFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    // A null content means no file is written at all.
    QTest::newRow("missing") << "missing.csv" << QByteArray();
    // Plain CSV under a .gz name.
    QTest::newRow("not gzip") << "plain.csv.gz" << filler(1200);
    // A cut-off download still decompresses into many lines: they must not
    // pass for this month's table.
    const QByteArray packed = kovo::test::gzip(filler(20000));
    QTest::newRow("cut-off gzip") << "cut.csv.gz" << packed.left(packed.size() / 2);
}

void TestGeoIp::unreadableFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    // isNull separates the missing-file row from rows that have content.
    const QString path = content.isNull() ? m_db->dir() + "/" + name
                                          : m_db->writeFile(name, content);
    // Every unreadable case logs one warning starting with "geoip: ".
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^geoip: "));
    bool ok = true;
    QCOMPARE(updateGeoIp(path, &ok),
             QStringLiteral("that does not look like a DB-IP country file"));
    QVERIFY(!ok);
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.geo_country"), QStringLiteral("0"));
    QVERIFY(geoIpIsStale());
}

void TestGeoIp::manyChunks()
{
    // Plain (not gzip) files load as well; 2500 lines make three statements.
    bool ok = false;
    // A file name without .gz, read as plain text.
    const QString result = updateGeoIp(m_db->writeFile("dbip.csv", filler(2500)), &ok);
    QVERIFY(ok);
    QCOMPARE(result, QStringLiteral("loaded 2500 country ranges (IP data by DB-IP, CC BY 4.0)"));
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.geo_country"), QStringLiteral("2500"));
}

void TestGeoIp::countryAtRangeEdges_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("country");
    QTest::newRow("first of a range") << "1.0.0.0"
                                      << "AU";
    QTest::newRow("last of a range") << "1.0.0.255"
                                     << "AU";
    QTest::newRow("in a gap") << "1.0.1.0"
                              << "";
    QTest::newRow("just after a gap") << "1.0.2.0"
                                      << "CN";
    QTest::newRow("below every range") << "0.255.255.255"
                                       << "";
    QTest::newRow("above every IPv4 range") << "223.255.255.255"
                                            << "";
    QTest::newRow("IPv6 first") << "2001:db8::"
                                << "JP";
    QTest::newRow("IPv6 last") << "2001:db8::ffff"
                               << "JP";
    // One past 2001:db8::ffff.
    QTest::newRow("IPv6 after") << "2001:db8::1:0"
                                << "";
    // An empty address gives an empty country.
    QTest::newRow("empty") << ""
                           << "";
}

void TestGeoIp::countryAtRangeEdges()
{
    QFETCH(QString, ip);
    QFETCH(QString, country);
    m_db->sql("INSERT INTO kovo.geo_country VALUES ('1.0.0.0', '1.0.0.255', 'AU'), "
              "('1.0.2.0', '1.0.3.255', 'CN'), ('2001:db8::', '2001:db8::ffff', 'JP')");
    // A new Ingest for each row, so no answer is remembered from an earlier row.
    kovo::analytics::Ingest ingest;
    QVERIFY(ingest.init());
    QCOMPARE(ingest.country(ip), country);
    // Answered from memory the second time, even once the table changed.
    m_db->sql("TRUNCATE kovo.geo_country");
    QCOMPARE(ingest.country(ip), country);
}

void TestGeoIp::ingestPicksUpALateLoad()
{
    const int site = m_db->addSite("late-geo.example");
    kovo::analytics::Ingest ingest;
    QVERIFY(ingest.init());
    const QByteArray line
        = "1.0.0.7 - - [10/Oct/2023:13:55:36 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"UA\"";
    // At first the table is empty, so this hit gets no country.
    QCOMPARE(ingest.ingest(site, "late-geo.example", {line}).stored, 1);

    bool ok = false;
    // 999 fillers plus the AU range reach the 1000 lines needed.
    load(filler(999) + "1.0.0.0,1.0.0.255,AU\n", &ok);
    QVERIFY(ok);
    // The same Ingest object, without a new init, now finds AU, so the empty answer given before
    // the load is not reused.
    QCOMPARE(ingest.ingest(site, "late-geo.example", {line}).stored, 1);
    QCOMPARE(m_db->sql(QString("SELECT string_agg(coalesce(country, '-'), ',' ORDER BY id) FROM "
                               "kovo.hits WHERE site_id = %1")
                           .arg(site)),
             QStringLiteral("-,AU"));
}

void TestGeoIp::download()
{
    LocalHttp http;
    // A whole gzipped file of 1000 ranges.
    http.answer(200, kovo::test::gzip(filler(1000, "SE")));
    // The server setting has a trailing slash here and none in downloadErrors. The request line
    // below shows that no double slash results.
    m_db->sql("INSERT INTO kovo.settings VALUES ('geoip_server', '" + http.base() + "/')");
    bool ok = false;
    // An empty path makes updateGeoIp download instead of reading a file.
    QCOMPARE(updateGeoIp(QString(), &ok),
             QStringLiteral("loaded 1000 country ranges (IP data by DB-IP, CC BY 4.0)"));
    QVERIFY(ok);
    QCOMPARE(http.requestLine(),
             "GET /free/dbip-country-lite-" + month(0).toLatin1() + ".csv.gz HTTP/1.1");
    QVERIFY(!geoIpIsStale());
}

void TestGeoIp::downloadErrors_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("gunzipFails");
    // An HTTP error status fails the download before any parsing; the message starts with
    // "download failed: ".
    QTest::newRow("not found") << 404 << QByteArray("no such file") << "download failed: " << false;
    QTest::newRow("server error") << 500 << QByteArray() << "download failed: " << false;
    // A body that is not gzip is rejected like a bad file and logs a warning.
    QTest::newRow("not gzip") << 200 << filler(1000)
                              << "that does not look like a DB-IP country file" << true;
    // A valid gzip body with too few ranges is refused without a warning.
    QTest::newRow("too short") << 200 << kovo::test::gzip(filler(10))
                               << "that does not look like a DB-IP country file" << false;
}

void TestGeoIp::downloadErrors()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, result);
    QFETCH(bool, gunzipFails);
    // A marker row that must survive every failed download.
    m_db->sql("INSERT INTO kovo.geo_country VALUES ('9.9.9.0', '9.9.9.255', 'XX')");
    LocalHttp http;
    http.answer(status, body);
    m_db->sql("INSERT INTO kovo.settings VALUES ('geoip_server', '" + http.base() + "')");
    // Only the non-gzip body logs a "geoip: " warning.
    if (gunzipFails)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^geoip: "));
    bool ok = true;
    const QString text = updateGeoIp(QString(), &ok);
    QVERIFY2(text.startsWith(result), qPrintable(text));
    QVERIFY(!ok);
    // The table is unchanged and no fresh month is stamped.
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.geo_country"), QStringLiteral("1"));
    QVERIFY(geoIpIsStale());
}

void TestGeoIp::stalledDownloadGivesUp()
{
    LocalHttp http;
    http.stall();
    m_db->sql("INSERT INTO kovo.settings VALUES ('geoip_server', '" + http.base() + "')");
    // The limit of the program is a minute; a few seconds show the same.
    constexpr int kIdleMs = 3000;
    QElapsedTimer clock;
    clock.start();
    bool ok = true;
    // The third argument overrides the idle limit, which otherwise is kGeoIpIdleMs.
    const QString text = updateGeoIp(QString(), &ok, kIdleMs);
    // The message reports the limit in whole seconds: 3000 ms becomes 3.
    QCOMPARE(text, QStringLiteral("download failed: no data for 3 seconds"));
    QVERIFY(!ok);
    // The transfer time-out is a coarse timer: up to 5 % early.
    QVERIFY(clock.elapsed() >= kIdleMs * 95 / 100);
    // 60000 ms is the one-minute limit mentioned above.
    QCOMPARE(kovo::analytics::kGeoIpIdleMs, 60000);
}

QTEST_GUILESS_MAIN(TestGeoIp)
#include "tst_geoip.moc"
