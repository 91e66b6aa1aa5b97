/*
 * Tests kovo::analytics::Ingest, which turns access-log lines into rows of kovo.hits. It parses
 * and counts lines, cuts and cleans values, turns beacon requests into engagement rows, groups
 * hits into visits and hashed visitors, inserts rows in batches within one transaction per call,
 * notifies the kovo_hits channel and rolls up days. initTestCase adds a statement trigger that
 * records the size of every insert into public.batches. init truncates hits, roll-up and batches
 * before every test and data row. The shared m_ingest keeps state between calls, so tests that
 * depend on visits or cached lookups build a fresh Ingest.
 */
#include "Fixture.h"

#include "analytics/Ingest.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QTest>

#include <algorithm>
#include <ctime>
#include <memory>

using kovo::analytics::Ingest;

namespace {

// One log line in fields. Every line claims 1234 bytes. tail adds fields after the agent; columns
// shows a trailing number stored as response_us.
struct Hit {
    QByteArray ip = "192.0.2.10";
    QByteArray time = "10/Oct/2023:13:55:36 +0000";
    QByteArray request = "GET / HTTP/1.1";
    QByteArray status = "200";
    QByteArray referrer = "-";
    QByteArray agent = "Mozilla/5.0 (X11; Linux x86_64) Firefox/118.0";
    QByteArray tail;

    QByteArray line() const
    {
        // Produces `ip - - [time] "request" status 1234 "referrer" "agent"` followed by the tail.
        return ip + " - - [" + time + "] \"" + request + "\" " + status + " 1234 \"" + referrer
            + "\" \"" + agent + "\"" + tail;
    }
};

// A default hit that requests the given target.
QByteArray get(const QByteArray& target)
{
    Hit h;
    h.request = "GET " + target + " HTTP/1.1";
    return h.line();
}

// A default hit at the given time, from the given address.
QByteArray at(const QByteArray& time, const QByteArray& ip = "192.0.2.10")
{
    Hit h;
    h.time = time;
    h.ip = ip;
    return h.line();
}

// Runs with the process in another time zone, restoring the old one.
class ZoneGuard {
public:
    // Saves TZ and whether it was set at all, because an empty TZ and an unset one are not the
    // same.
    explicit ZoneGuard(const char* zone)
        : m_old(qgetenv("TZ"))
        , m_had(qEnvironmentVariableIsSet("TZ"))
    {
        // tzset makes the C library read the new TZ, so local-time conversions in this process
        // follow it.
        qputenv("TZ", zone);
        ::tzset();
    }
    ~ZoneGuard()
    {
        // Restores the old value, or unsets TZ if it was unset, and then reloads it.
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        ::tzset();
    }

private:
    QByteArray m_old;
    bool m_had;
};

} // namespace

class TestIngest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void initNeedsTheSecret();
    void counting_data();
    void counting();
    void countsRequestsFrom();
    void batchesOf200();
    void columns();
    void beacon_data();
    void beacon();
    void beaconValues_data();
    void beaconValues();
    void visitGaps();
    void manyNewVisits();
    void utcMidnight();
    void addresses_data();
    void addresses();
    void cuts();
    void notification();
    void daysEastOfUtc();
    void poisonValues();
    void failingRowLosesOnlyItself_data();
    void failingRowLosesOnlyItself();
    void failingCommitStoresNothing();
    void failingLookupsKeepStoredExact_data();
    void failingLookupsKeepStoredExact();
    void bigPassKeepsSubtransactionsInMemory();
    void rollup();

private:
    Ingest::Result ingest(const QList<QByteArray>& lines);
    QString hits(const QString& expression, const QString& where = "true");
    std::unique_ptr<kovo::test::AnalyticsDb> m_db;
    // Shared by every test, so visits and cached lookups carry over between tests.
    Ingest m_ingest;
    int m_site = 0;
};

void TestIngest::initTestCase()
{
    m_db = std::make_unique<kovo::test::AnalyticsDb>("ingest");
    QVERIFY(m_db->ready());
    m_site = m_db->addSite("www.example.org");
    // init only succeeds once the migrated settings, including the visitor secret, are present.
    QVERIFY(m_ingest.init());
    // Records the size of every insert statement into the hits table.
    m_db->sql("CREATE TABLE public.batches (n integer);"
              "CREATE FUNCTION public.count_batch() RETURNS trigger LANGUAGE plpgsql AS $$"
              "BEGIN INSERT INTO public.batches SELECT count(*) FROM fresh; RETURN NULL; END $$;"
              "CREATE TRIGGER count_batch AFTER INSERT ON kovo.hits REFERENCING NEW TABLE "
              "AS fresh FOR EACH STATEMENT EXECUTE FUNCTION public.count_batch();");
}

void TestIngest::init()
{
    m_db->sql("TRUNCATE kovo.hits, kovo.rollup, public.batches");
}

Ingest::Result TestIngest::ingest(const QList<QByteArray>& lines)
{
    return m_ingest.ingest(m_site, "www.example.org", lines);
}

QString TestIngest::hits(const QString& expression, const QString& where)
{
    return m_db->sql("SELECT string_agg((" + expression
                     + ")::text, ',' ORDER BY id) FROM "
                       "kovo.hits WHERE "
                     + where);
}

void TestIngest::initNeedsTheSecret()
{
    // Renames the key instead of deleting it, so the secret can be put back unchanged for later
    // tests.
    m_db->sql("UPDATE kovo.settings SET key = 'moved' WHERE key = 'visitor_secret'");
    QVERIFY(!Ingest().init());
    m_db->sql("UPDATE kovo.settings SET key = 'visitor_secret' WHERE key = 'moved'");
    QVERIFY(Ingest().init());
}

void TestIngest::counting_data()
{
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<int>("lines_");
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("skipped");
    QTest::addColumn<int>("requests"); // log entries, rows or not, of 1234 bytes each
    const QByteArray good = get("/");
    Hit bigStatus;
    bigStatus.status = "32768";
    Hit maxStatus;
    maxStatus.status = "32767";
    Hit lowStatus;
    lowStatus.status = "-32769";
    // Lines made only of blanks, tabs or CR are not counted as lines.
    QTest::newRow("blank lines") << QList<QByteArray>{"", "   ", "\r", "\t \r"} << 0 << 0 << 0 << 0;
    QTest::newRow("unparseable") << QList<QByteArray>{"garbage"} << 1 << 0 << 1 << 0;
    // Four entries give 3 lines: the empty string is not counted, and the trailing CR on the last
    // good line is accepted.
    QTest::newRow("mixed") << QList<QByteArray>{good, "", "garbage", good + "\r"} << 3 << 2 << 1 << 2;
    // The status must fit a smallint (-32768 to 32767): 32768 and -32769 are skipped and 32767 is
    // stored.
    QTest::newRow("status beyond smallint")
        << QList<QByteArray>{bigStatus.line(), lowStatus.line(), maxStatus.line()} << 3 << 1 << 2 << 1;
    // A beacon with t=0 makes no row, but it counts as a request and is not skipped.
    QTest::newRow("dropped beacon") << QList<QByteArray>{get("/kovo-b?p=%2F&t=0")} << 1 << 0 << 0 << 1;
}

void TestIngest::counting()
{
    QFETCH(QList<QByteArray>, lines);
    QFETCH(int, lines_);
    QFETCH(int, stored);
    QFETCH(int, skipped);
    QFETCH(int, requests);
    const Ingest::Result r = ingest(lines);
    QCOMPARE(r.lines, lines_);
    QCOMPARE(r.stored, stored);
    QCOMPARE(r.skipped, skipped);
    QCOMPARE(r.requests, qint64(requests));
    // Bytes are summed from the counted requests, 1234 each.
    QCOMPARE(r.bytes, qint64(requests) * 1234);
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.hits"), QString::number(stored));
}

// Requests from before a given moment are stored but not counted.
void TestIngest::countsRequestsFrom()
{
    Ingest fresh;
    QVERIFY(fresh.init());
    // Counting starts at 13:55:36 UTC, inclusive.
    fresh.countRequestsFrom(QDateTime(QDate(2023, 10, 10), QTime(13, 55, 36), Qt::UTC));
    // In UTC the lines are 13:55:35, 13:55:35, 13:55:36 and 13:55:37. The first two fall before
    // the start, so 2 are counted and all 4 are stored.
    const Ingest::Result r =
        fresh.ingest(m_site, "www.example.org",
                     {at("10/Oct/2023:13:55:35 +0000"), at("10/Oct/2023:15:55:35 +0200"),
                      at("10/Oct/2023:13:55:36 +0000"), at("10/Oct/2023:15:55:37 +0200")});
    QCOMPARE(r.stored, 4);
    QCOMPARE(r.requests, 2);
    QCOMPARE(r.bytes, 2 * 1234);
}

void TestIngest::batchesOf200()
{
    QList<QByteArray> lines;
    for (int i = 0; i < 450; ++i)
        lines.append(get("/page/" + QByteArray::number(i)));
    const Ingest::Result r = ingest(lines);
    QCOMPARE(r.lines, 450);
    QCOMPARE(r.stored, 450);
    // 450 rows go into inserts of 200, 200 and 50.
    QCOMPARE(m_db->sql("SELECT string_agg(n::text, ',') FROM public.batches"),
             QStringLiteral("200,200,50"));
    // In the order of the log.
    QCOMPARE(m_db->sql("SELECT count(*) FROM (SELECT path, row_number() OVER (ORDER BY id) r FROM "
                       "kovo.hits) h WHERE path <> '/page/' || (r - 1)"),
             QStringLiteral("0"));
}

void TestIngest::columns()
{
    Hit h;
    // Stored in lower case; the time at -0700 becomes 20:55:36 UTC.
    h.ip = "2001:DB8::7";
    h.time = "10/Oct/2023:13:55:36 -0700";
    // The path is percent-decoded to "/café/menu" and its query is dropped.
    h.request = "GET /caf%C3%A9/menu?x=1 HTTP/1.1";
    h.referrer = "https://www.google.com/search?q=kovo+desk";
    h.agent = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 "
              "(KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1";
    h.tail = " 512";
    Hit bot;
    // A POST to a 404 is not a page. The referrer on the site's own host counts as internal.
    bot.request = "POST /wp-login.php HTTP/1.0";
    bot.status = "404";
    bot.referrer = "https://www.example.org/x";
    bot.agent = "Mozilla/5.0 (compatible; Googlebot/2.1)";
    // A response time too large to keep leaves response_us empty.
    bot.tail = " 2147483647";
    Hit campaign;
    // utm_source becomes the source and utm_campaign lands in search_terms. The empty agent is
    // stored as bot "No user agent".
    campaign.request = "GET /?utm_source=news&utm_campaign=spring HTTP/1.1";
    campaign.agent = "";
    QCOMPARE(ingest({h.line(), bot.line(), campaign.line()}).stored, 3);

    const QString all
        = "concat_ws('|', site_id, at AT TIME ZONE 'UTC', method, path, status, bytes, "
          "is_page, coalesce(host(ip), '-'), session_id > 0, coalesce(country, '-'), "
          "source_kind, coalesce(source, '-'), coalesce(referrer, '-'), "
          "coalesce(search_terms, '-'), device, browser, os, coalesce(bot, '-'), "
          "coalesce(engaged_secs::text, '-'), coalesce(response_us::text, '-'), "
          "length(visitor))";
    // Each visitor hash is 8 bytes long, and session_id is set on every row.
    const QString site = QString::number(m_site);
    QCOMPARE(m_db->sql("SELECT string_agg(" + all + ", E'\\n' ORDER BY id) FROM kovo.hits"),
             site
                 + "|2023-10-10 20:55:36|GET|/caf\u00e9/menu|200|1234|t|2001:db8::7|t|-|search|"
                   "Google|https://www.google.com/search?q=kovo+desk|kovo+desk|mobile|Safari|iOS|"
                   "-|-|512|8\n"
                 + site
                 + "|2023-10-10 13:55:36|POST|/wp-login.php|404|1234|f|192.0.2.10|t|-|internal|-|"
                   "https://www.example.org/x|-|desktop|Other|Other|Googlebot|-|-|8\n"
                 + site
                 + "|2023-10-10 13:55:36|GET|/|200|1234|t|192.0.2.10|t|-|campaign|news|-|spring|"
                   "desktop|Other|Other|No user agent|-|-|8");
}

void TestIngest::beacon_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("stored"); // method|path|status|is_page|engaged, or empty
    // A beacon becomes a BEACON row with status 204. It is not a page, and t is stored as engaged
    // seconds.
    QTest::newRow("about") << QByteArray("/kovo-b?p=%2Fabout&t=12.5") << "BEACON|/about|204|f|12.5";
    // 21600 seconds is the largest value kept; 21600.01 is already dropped.
    QTest::newRow("longest") << QByteArray("/kovo-b?t=21600&p=/a") << "BEACON|/a|204|f|21600";
    QTest::newRow("zero") << QByteArray("/kovo-b?p=%2Fa&t=0") << "";
    QTest::newRow("negative") << QByteArray("/kovo-b?p=%2Fa&t=-3") << "";
    QTest::newRow("too long") << QByteArray("/kovo-b?p=%2Fa&t=21600.01") << "";
    QTest::newRow("no path") << QByteArray("/kovo-b?t=5") << "";
    QTest::newRow("empty path") << QByteArray("/kovo-b?p=&t=5") << "";
    QTest::newRow("not a number") << QByteArray("/kovo-b?p=%2Fa&t=ten") << "";
    QTest::newRow("no query") << QByteArray("/kovo-b") << "";
    // Only the exact lower-case /kovo-b path counts as a beacon; any other path is an ordinary
    // page request.
    QTest::newRow("further segment")
        << QByteArray("/kovo-b/x?p=%2Fa&t=5") << "GET|/kovo-b/x|200|t|-";
    QTest::newRow("other case") << QByteArray("/KOVO-B?p=%2Fa&t=5") << "GET|/KOVO-B|200|t|-";
    QTest::newRow("unicode path") << QByteArray("/kovo-b?p=%2Fcaf%C3%A9&t=1")
                                  << "BEACON|/caf\u00e9|204|f|1";
    // A path of 2501 characters is cut to 2000: the slash plus 1999 x.
    QTest::newRow("long path") << "/kovo-b?t=3&p=/" + QByteArray(2500, 'x')
                               << "BEACON|/" + QString(1999, 'x') + "|204|f|3";
}

void TestIngest::beacon()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, stored);
    Hit h;
    h.request = "GET " + target + " HTTP/1.1";
    h.status = "200";
    const Ingest::Result r = ingest({h.line()});
    QCOMPARE(r.lines, 1);
    QCOMPARE(r.skipped, 0);
    QCOMPARE(r.stored, stored.isEmpty() ? 0 : 1);
    // Days are reported only when a row is stored.
    QCOMPARE(r.days.isEmpty(), stored.isEmpty());
    QCOMPARE(
        hits("concat_ws('|', method, path, status, is_page, coalesce(engaged_secs::text, '-'))"),
        stored);
}

// A time that the real column cannot hold makes no row, and the good lines
// around it are all stored; nothing is logged.
void TestIngest::beaconValues_data()
{
    QTest::addColumn<QByteArray>("t");
    QTest::addColumn<QString>("stored"); // engaged_secs, or empty for no row
    QTest::newRow("too small for a real") << QByteArray("1e-50") << "";
    QTest::newRow("huge") << QByteArray("1e300") << "";
    QTest::newRow("nan") << QByteArray("nan") << "";
    QTest::newRow("NaN") << QByteArray("NaN") << "";
    QTest::newRow("inf") << QByteArray("inf") << "";
    QTest::newRow("-inf") << QByteArray("-inf") << "";
    QTest::newRow("Infinity") << QByteArray("Infinity") << "";
    QTest::newRow("minus zero") << QByteArray("-0") << "";
    QTest::newRow("400 digits") << QByteArray(400, '9') << "";
    QTest::newRow("one after 400 zeros") << "0." + QByteArray(400, '0') + "1" << "";
    QTest::newRow("tiny after 60 zeros") << "0." + QByteArray(60, '0') + "5" << "";
    // The real type keeps about seven significant digits, so the 400 fives are rounded to
    // 1.5555556.
    QTest::newRow("long but in range") << "1." + QByteArray(400, '5') << "1.5555556";
    QTest::newRow("smallest normal real") << QByteArray("1.2e-38") << "1.2e-38";
    // A subnormal real is still stored.
    QTest::newRow("below normal, still a real") << QByteArray("1e-40") << "1e-40";
    QTest::newRow("percent-encoded") << QByteArray("%31e-50") << "";
    QTest::newRow("plain") << QByteArray("12.5") << "12.5";
}

void TestIngest::beaconValues()
{
    QFETCH(QByteArray, t);
    QFETCH(QString, stored);
    QList<QByteArray> lines;
    for (int i = 0; i < 450; ++i)
        lines.append(get(i == 250 ? "/kovo-b?p=%2Fx&t=" + t : "/page/" + QByteArray::number(i)));
    // Dropping the value must be silent. A database error would log a warning and fail the test.
    QTest::failOnWarning(QRegularExpression("."));
    const Ingest::Result r = ingest(lines);
    QCOMPARE(r.lines, 450);
    QCOMPARE(r.skipped, 0);
    // Only the beacon line can be missing; all 449 page rows are always there.
    QCOMPARE(r.stored, stored.isEmpty() ? 449 : 450);
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.hits WHERE path LIKE '/page/%'"),
             QStringLiteral("449"));
    QCOMPARE(hits("engaged_secs", "method = 'BEACON'"), stored);
}

void TestIngest::visitGaps()
{
    Ingest fresh;
    QVERIFY(fresh.init());
    const auto run = [&](const QList<QByteArray>& lines) {
        return fresh.ingest(m_site, "www.example.org", lines).stored;
    };
    // The gaps are 30 min 0 s (same visit) and 30 min 1 s (new visit). The out-of-order 10:59 row
    // joins the second visit, and the other address starts a third.
    QCOMPARE(run({at("10/Oct/2023:10:00:00 +0000"), at("10/Oct/2023:10:30:00 +0000"),
                  at("10/Oct/2023:11:00:01 +0000"), at("10/Oct/2023:10:59:00 +0000"),
                  at("10/Oct/2023:10:00:00 +0000", "192.0.2.11")}),
             5);
    // A later call of the same object continues the visit.
    QCOMPARE(run({at("10/Oct/2023:11:20:00 +0000")}), 1);
    // Each row's visit, numbered by the visit's first row.
    QCOMPARE(m_db->sql("SELECT string_agg(v::text, ',' ORDER BY id) FROM (SELECT id, dense_rank() "
                       "OVER (ORDER BY first) v FROM (SELECT id, min(id) OVER (PARTITION BY "
                       "session_id) first FROM kovo.hits) a) b"),
             QStringLiteral("1,1,2,2,3,2"));
    // Two addresses with the same agent on one day give two visitors.
    QCOMPARE(m_db->sql("SELECT count(DISTINCT visitor) FROM kovo.hits"), QStringLiteral("2"));
}

// More new visits in a call than one block of visit numbers: the numbers
// drawn while batches are stored are distinct and come from the sequence.
void TestIngest::manyNewVisits()
{
    Ingest fresh;
    QVERIFY(fresh.init());
    QList<QByteArray> lines;
    // 2700 distinct addresses, so 2700 new visits in one call.
    for (int i = 0; i < 2700; ++i) {
        lines.append(at("10/Oct/2023:10:00:00 +0000",
                        "10.1." + QByteArray::number(i / 250) + '.' + QByteArray::number(i % 250)));
    }
    QCOMPARE(fresh.ingest(m_site, "www.example.org", lines).stored, 2700);
    // A second call goes on with numbers left over or drawn meanwhile.
    QCOMPARE(fresh.ingest(m_site, "www.example.org", lines.mid(0, 300)).stored, 300);
    // The ids must be distinct, positive and no higher than the sequence's last value.
    QCOMPARE(m_db->sql("SELECT concat_ws('|', count(DISTINCT session_id), min(session_id) > 0, "
                       "max(session_id) <= (SELECT last_value FROM kovo.session_seq)) "
                       "FROM kovo.hits"),
             QStringLiteral("2700|t|t"));
}

void TestIngest::utcMidnight()
{
    // In UTC the third line is also 00:01 on 11 October. The visitor hash includes the UTC day, so
    // midnight splits visitor and visit: 2 of each.
    ingest({at("10/Oct/2023:23:59:00 +0000"), at("11/Oct/2023:00:01:00 +0000"),
            at("11/Oct/2023:01:01:00 +0100")});
    QCOMPARE(m_db->sql("SELECT count(DISTINCT visitor) || ' ' || count(DISTINCT session_id) FROM "
                       "kovo.hits"),
             QStringLiteral("2 2"));
}

void TestIngest::addresses_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QString>("stored");
    QTest::newRow("IPv4") << QByteArray("192.0.2.1") << "192.0.2.1";
    QTest::newRow("IPv6 upper case") << QByteArray("2001:DB8::1") << "2001:db8::1";
    QTest::newRow("mapped IPv4") << QByteArray("::ffff:192.0.2.1") << "::ffff:192.0.2.1";
    // A short IPv4 form is expanded to four parts.
    QTest::newRow("short IPv4") << QByteArray("127.1") << "127.0.0.1";
    // The zone suffix is dropped before the address is stored.
    QTest::newRow("zone suffix") << QByteArray("fe80::1%eth0") << "fe80::1";
    QTest::newRow("host name") << QByteArray("proxy.example.net") << "-";
    QTest::newRow("dash") << QByteArray("-") << "-";
    // An address with a port is not stored as an address.
    QTest::newRow("with port") << QByteArray("192.0.2.1:8080") << "-";
    QTest::newRow("Latin-1 bytes") << QByteArray("caf\xe9") << "-";
}

void TestIngest::addresses()
{
    QFETCH(QByteArray, address);
    QFETCH(QString, stored);
    // One range covering all IPv4, so every stored IPv4 address gets AQ. IPv6 and mapped addresses
    // fall outside it.
    m_db->sql("INSERT INTO kovo.geo_country VALUES ('0.0.0.0', '255.255.255.255', 'AQ')");
    Ingest fresh;
    QVERIFY(fresh.init());
    Hit h;
    h.ip = address;
    // A UTF-8 agent, so the hash is checked over raw non-ASCII bytes.
    h.agent = "agent \xc3\xa9";
    QCOMPARE(fresh.ingest(m_site, "www.example.org", {h.line()}).stored, 1);
    // Emptied after ingestion, so it cannot leak into later tests.
    m_db->sql("TRUNCATE kovo.geo_country");
    const bool valid = stored != "-";
    QCOMPARE(hits("concat_ws('|', coalesce(host(ip), '-'), coalesce(country, '-'))"),
             stored + (valid && !stored.contains(':') ? "|AQ" : "|-"));
    // The hash is made from the address text as it stood in the log.
    const QString expected
        = "substr(sha256(convert_to((SELECT value FROM kovo.settings WHERE key = "
          "'visitor_secret') || '2023-10-10' || "
        + QString::number(m_site) + ", 'UTF8') || decode('" + address.toHex()
        + "', 'hex') || decode('" + h.agent.toHex() + "', 'hex')), 1, 8)";
    // The first 8 bytes of SHA-256 over: secret, UTC day, site id, raw address bytes and raw agent
    // bytes.
    QCOMPARE(hits("visitor = " + expected), QStringLiteral("true"));
}

void TestIngest::cuts()
{
    Hit h;
    // A 26-letter method and a path of 2500 characters.
    h.request = "ABCDEFGHIJKLMNOPQRSTUVWXYZ /" + QByteArray(2499, 'p') + " HTTP/1.1";
    h.referrer = "https://ref.example/" + QByteArray(1500, 'r');
    QCOMPARE(ingest({h.line()}).stored, 1);
    // The method is cut to 16 characters, the path to 2000 and the referrer's 1520 characters to
    // 1000.
    QCOMPARE(hits("concat_ws('|', method, length(path), length(referrer))"),
             QStringLiteral("ABCDEFGHIJKLMNOP|2000|1000"));
}

void TestIngest::notification()
{
    kovo::test::NotifyListener listener(m_db->database().name(), "kovo_hits");
    QVERIFY(listener.listening());
    QSignalSpy& spy = listener.spy();

    // Garbage, a dropped beacon and a blank line store nothing, so no notification is sent.
    ingest({"garbage", get("/kovo-b?t=0&p=/a"), ""});
    QTest::qWait(300);
    QCOMPARE(spy.count(), 0);

    QList<QByteArray> lines;
    for (int i = 0; i < 450; ++i)
        lines.append(get("/"));
    QCOMPARE(ingest(lines).stored, 450);
    // 450 rows in three inserts give exactly one notification, since the call commits once.
    QTRY_COMPARE(spy.count(), 1);
    QTest::qWait(300);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("kovo_hits"));
    QCOMPARE(spy.at(0).at(2).toString(), QString::number(m_site));
}

void TestIngest::daysEastOfUtc()
{
    Ingest::Result r;
    {
        // Tokyo is UTC+9. 14:59:59 UTC is still 10 October there; 15:00 and 23:30 UTC are 11
        // October.
        ZoneGuard zone("Asia/Tokyo");
        r = ingest({at("10/Oct/2023:14:59:59 +0000"), at("10/Oct/2023:15:00:00 +0000"),
                    at("10/Oct/2023:23:30:00 +0000")});
    }
    QCOMPARE(r.stored, 3);
    QCOMPARE(r.days, (QSet<QDate>{QDate(2023, 10, 10), QDate(2023, 10, 11)}));
    {
        ZoneGuard zone("UTC");
        // Under UTC, 23:30 stays on 10 October, so the reported days follow the process's local
        // time zone.
        r = ingest({at("10/Oct/2023:23:30:00 +0000")});
    }
    QCOMPARE(r.days, QSet<QDate>{QDate(2023, 10, 10)});
}

void TestIngest::poisonValues()
{
    Hit nulReferrer;
    // NUL bytes are removed from every text field, as the expected rows show.
    nulReferrer.referrer = QByteArray("https://ref.example/a\0b", 23);
    Hit nulAgent;
    nulAgent.agent = QByteArray("Agent\0X", 7);
    Hit nulMethod;
    nulMethod.request = QByteArray("G\0T /method HTTP/1.1", 20);
    Hit zone;
    zone.ip = "fe80::1%eth0";
    Hit bigStatus;
    // The only skipped line: 70000 does not fit a smallint.
    bigStatus.status = "70000";
    Hit emptyRequest;
    // An empty request is still stored, with an empty method and path.
    emptyRequest.request = "";
    const QList<QByteArray> lines{
        get("/first"),
        get("/%00"),
        get("/a%00b?x=1"),
        get("/q?utm_source=%00news&utm_campaign=a%00b"),
        get("/kovo-b?p=%2Fbea%00con&t=4"),
        nulReferrer.line(),
        nulAgent.line(),
        nulMethod.line(),
        zone.line(),
        bigStatus.line(),
        emptyRequest.line(),
        get("/last"),
    };
    // NULs must never reach the database as errors; any warning fails the test.
    QTest::failOnWarning(QRegularExpression("."));
    const Ingest::Result r = ingest(lines);
    QCOMPARE(r.lines, 12);
    QCOMPARE(r.skipped, 1);
    QCOMPARE(r.stored, 11);
    QCOMPARE(
        hits("concat_ws('|', method, path, coalesce(source, '-'), coalesce(search_terms, '-'), "
             "coalesce(referrer, '-'), coalesce(host(ip), '-'))"),
        QStringLiteral("GET|/first|-|-|-|192.0.2.10,"
                       "GET|/|-|-|-|192.0.2.10,"
                       "GET|/ab|-|-|-|192.0.2.10,"
                       "GET|/q|news|ab|-|192.0.2.10,"
                       "BEACON|/beacon|-|-|-|192.0.2.10,"
                       "GET|/|ref.example|-|https://ref.example/ab|192.0.2.10,"
                       "GET|/|-|-|-|192.0.2.10,"
                       "GT|/method|-|-|-|192.0.2.10,"
                       "GET|/|-|-|-|fe80::1,"
                       "||-|-|-|192.0.2.10,"
                       "GET|/last|-|-|-|192.0.2.10"));
}

void TestIngest::failingRowLosesOnlyItself_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<QList<int>>("booms"); // lines the server refuses
    QTest::addColumn<int>("warnings");
    QTest::addColumn<QString>("batches"); // inserts that were kept
    // A batch that fails is tried again row by row, and its accepted rows go
    // in one insert. Batches are sent ahead: the one queued behind a failing
    // batch runs into the failed transaction and must be sent again.
    QTest::newRow("first batch") << 450 << QList<int>{0} << 1 << "199,200,50";
    QTest::newRow("middle, short one behind") << 450 << QList<int>{250} << 1 << "200,199,50";
    QTest::newRow("middle, full one behind") << 650 << QList<int>{250} << 1 << "200,199,200,50";
    QTest::newRow("last batch") << 450 << QList<int>{449} << 1 << "200,200,49";
    QTest::newRow("two in a row") << 650 << QList<int>{250, 450} << 2 << "200,199,199,50";
    QTest::newRow("two in one batch") << 450 << QList<int>{10, 20} << 2 << "198,200,50";
    QTest::newRow("every batch") << 450 << QList<int>{0, 200, 400} << 3 << "199,199,49";
    QTest::newRow("a batch of one row") << 201 << QList<int>{200} << 1 << "200";
    QList<int> wholeBatch;
    for (int i = 200; i < 400; ++i)
        wholeBatch.append(i);
    // Refused as a whole: logged once.
    QTest::newRow("a whole batch") << 450 << wholeBatch << 1 << "200,50";
    // 40 batches share a savepoint two at a time: the batch before the
    // failing one in its savepoint is sent again.
    const auto oneShort = [](int batch) {
        QStringList sizes(40, "200");
        sizes[batch] = "199";
        return sizes.join(',');
    };
    QTest::newRow("second batch of a savepoint") << 8000 << QList<int>{1050} << 1 << oneShort(5);
    QTest::newRow("first batch of a savepoint") << 8000 << QList<int>{850} << 1 << oneShort(4);
}

void TestIngest::failingRowLosesOnlyItself()
{
    QFETCH(int, lines);
    QFETCH(QList<int>, booms);
    QFETCH(int, warnings);
    QFETCH(QString, batches);
    // A CHECK constraint makes the server refuse exactly the "/boom" rows.
    m_db->sql("ALTER TABLE kovo.hits ADD CONSTRAINT test_no_boom CHECK (path <> '/boom')");
    QList<QByteArray> log;
    for (int i = 0; i < lines; ++i)
        log.append(get(booms.contains(i) ? "/boom" : "/ok"));
    // Each failure is logged once; nothing else is.
    QTest::failOnWarning(QRegularExpression("."));
    // One expected warning per failure; failOnWarning catches any extra one.
    for (int i = 0; i < warnings; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: .*test_no_boom"));
    const Ingest::Result r = ingest(log);
    // Dropped straight away, so later tests are unaffected even if a comparison fails.
    m_db->sql("ALTER TABLE kovo.hits DROP CONSTRAINT test_no_boom");
    const int kept = lines - int(booms.size());
    QCOMPARE(r.lines, lines);
    QCOMPARE(r.stored, kept);
    QCOMPARE(m_db->sql("SELECT coalesce(string_agg(n::text, ','), '') FROM public.batches"),
             batches);
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.hits WHERE path = '/ok'"), QString::number(kept));
    // The connection is usable afterwards.
    QCOMPARE(ingest({get("/after")}).stored, 1);
}

void TestIngest::failingCommitStoresNothing()
{
    // A deferred constraint trigger fails only at commit, after all inserts have succeeded.
    m_db->sql("CREATE FUNCTION public.refuse() RETURNS trigger LANGUAGE plpgsql AS $$"
              "BEGIN RAISE EXCEPTION 'refused at commit'; END $$;"
              "CREATE CONSTRAINT TRIGGER test_refuse AFTER INSERT ON kovo.hits DEFERRABLE "
              "INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.path = '/late') EXECUTE FUNCTION "
              "public.refuse();");
    kovo::test::NotifyListener listener(m_db->database().name(), "kovo_hits");
    QVERIFY(listener.listening());

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: .*refused at commit"));
    const Ingest::Result r = ingest({get("/ok"), get("/late")});
    m_db->sql("DROP TRIGGER test_refuse ON kovo.hits");
    QCOMPARE(r.lines, 2);
    QCOMPARE(r.stored, 0);
    // Refused at commit, everything is rolled back, and stored reports 0 rather than the rows that
    // were inserted.
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.hits"), QStringLiteral("0"));
    QTest::qWait(300);
    // PostgreSQL delivers NOTIFY only on commit, so the rolled-back call sends none.
    QCOMPARE(listener.spy().count(), 0);
}

// A lookup that fails does so before the transaction: it costs the rows their
// visit numbers or countries, never rows already counted, and `stored` is
// what was committed.
void TestIngest::failingLookupsKeepStoredExact_data()
{
    QTest::addColumn<QString>("inject");
    QTest::addColumn<QString>("undo");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("expected"); // rows without a visit number, without a country
    // The sequence gives out after 300 numbers.
    QTest::newRow("visit numbers")
        << "SELECT setval('kovo.session_seq', 1000000); "
           "ALTER SEQUENCE kovo.session_seq MAXVALUE 1000300"
        << "ALTER SEQUENCE kovo.session_seq NO MAXVALUE"
        << "reached maximum value" << "3000|0";
    // Looking up one address fails, and with it the addresses looked up
    // together with it.
    QTest::newRow("countries")
        << "CREATE FUNCTION public.refuse_lookup() RETURNS inet LANGUAGE plpgsql AS $$"
           "BEGIN RAISE EXCEPTION 'country lookup refused'; END $$;"
           "ALTER TABLE kovo.geo_country RENAME TO geo_data;"
           "CREATE VIEW kovo.geo_country AS SELECT ip_from, CASE WHEN ip_from = '10.9.0.0' "
           "THEN public.refuse_lookup() ELSE ip_to END AS ip_to, country FROM kovo.geo_data"
        << "DROP VIEW kovo.geo_country; ALTER TABLE kovo.geo_data RENAME TO geo_country; "
           "DROP FUNCTION public.refuse_lookup()"
        << "country lookup refused" << "0|1000";
}

void TestIngest::failingLookupsKeepStoredExact()
{
    QFETCH(QString, inject);
    QFETCH(QString, undo);
    QFETCH(QString, warning);
    QFETCH(QString, expected);
    // DE covers every 10.1.x.x address; FR holds the one failing address.
    m_db->sql("INSERT INTO kovo.geo_country VALUES ('10.0.0.0', '10.8.255.255', 'DE'), "
              "('10.9.0.0', '10.9.255.255', 'FR')");
    Ingest fresh;
    // Created before the fault is injected, so init itself succeeds.
    QVERIFY(fresh.init());
    m_db->sql(inject);
    // 3000 new visitors; the one whose lookup fails comes late.
    QList<QByteArray> lines;
    for (int i = 0; i < 3000; ++i)
        lines.append(at("10/Oct/2023:10:00:00 +0000",
                        i == 2500 ? "10.9.0.1"
                                  : "10.1." + QByteArray::number(i / 250) + '.'
                                      + QByteArray::number(i % 250)));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sql: .*" + warning));
    const Ingest::Result r = fresh.ingest(m_site, "www.example.org", lines);
    // The fault is undone before the checks, so a failed check cannot leave it in place.
    m_db->sql(undo);
    m_db->sql("TRUNCATE kovo.geo_country");
    // stored must equal the rows actually committed.
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.hits"), QString::number(r.stored));
    QCOMPARE(r.stored, 3000);
    QCOMPARE(m_db->sql("SELECT count(*) FILTER (WHERE session_id = 0) || '|' || "
                       "count(*) FILTER (WHERE country IS NULL) FROM kovo.hits"),
             expected);
}

// A collector pass reads up to 8 MiB of a log. Its transaction keeps its
// subtransactions within what each session's shared memory holds (64): past
// that, every other session that meets the pass's rows looks their
// transactions up in pg_subtrans. A second session counts the rows from
// inside the commit (a deferred trigger, through dblink) and reports how many
// pg_subtrans pages were read meanwhile. Savepoints made by hand beyond the
// limit show that the probe sees an overflow.
void TestIngest::bigPassKeepsSubtransactionsInMemory()
{
    bool ok = false;
    // Run through psql so a missing extension shows up in ok instead of failing silently.
    m_db->database().psql("CREATE EXTENSION IF NOT EXISTS dblink", &ok);
    QVERIFY2(ok, "dblink is part of PostgreSQL's contrib modules");
    // The per-row deferred trigger fires for the one "/probe" row at commit, when all the pass's
    // subtransactions already exist.
    m_db->sql(
        "CREATE TABLE public.subtrans_reads (n bigint);"
        "CREATE FUNCTION public.probe_subtrans() RETURNS trigger LANGUAGE plpgsql AS $$"
        "DECLARE before bigint; after bigint; "
        "  reads text := 'SELECT blks_hit + blks_read FROM pg_stat_slru WHERE name = ''Subtrans''';"
        "BEGIN "
        "  PERFORM dblink_connect('probe', format('host=%s port=%s dbname=%s user=%s', "
        "    split_part(current_setting('unix_socket_directories'), ',', 1), "
        "    current_setting('port'), current_database(), current_user));"
        "  PERFORM dblink_exec('probe', 'SET max_parallel_workers_per_gather = 0');"
        // A transaction that ends after the pass's ones began: the probe's
        // snapshot then has to place them.
        "  PERFORM * FROM dblink('probe', 'SELECT pg_current_xact_id()::text') AS t(x text);"
        "  SELECT n INTO before FROM dblink('probe', reads) AS t(n bigint);"
        "  PERFORM * FROM dblink('probe', 'SELECT count(*) FROM kovo.hits') AS t(n bigint);"
        "  PERFORM * FROM dblink('probe', 'SELECT pg_stat_force_next_flush()') AS t(v text);"
        "  SELECT n INTO after FROM dblink('probe', reads) AS t(n bigint);"
        "  PERFORM dblink_disconnect('probe');"
        "  INSERT INTO public.subtrans_reads VALUES (after - before);"
        "  RETURN NULL;"
        "END $$;"
        "CREATE CONSTRAINT TRIGGER probe_subtrans AFTER INSERT ON kovo.hits DEFERRABLE "
        "INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.path = '/probe') "
        "EXECUTE FUNCTION public.probe_subtrans();");

    // By hand: 100 savepoints of 10 rows each.
    const QString insert = "INSERT INTO kovo.hits (site_id, at, method, path, status, is_page, "
                           "visitor, session_id, source_kind) SELECT "
        + QString::number(m_site) + ", now(), 'GET', '%1', 200, true, '\\x01', 1, 'direct' "
                                    "FROM generate_series(1, %2);";
    // 100 savepoints, more than the 64 kept in shared memory, so the probe has to read
    // pg_subtrans.
    QString byHand = "BEGIN;";
    for (int i = 0; i < 100; ++i)
        byHand += "SAVEPOINT s;" + insert.arg("/").arg(10) + "RELEASE SAVEPOINT s;";
    m_db->sql(byHand + insert.arg("/probe").arg(1) + "COMMIT;");
    const qint64 overflowed = m_db->sql("SELECT n FROM public.subtrans_reads").toLongLong();
    // The overflow case reads at least 1000 pages, which shows the probe can detect an overflow.
    QVERIFY2(overflowed >= 1000, qPrintable(QString::number(overflowed)));

    // The pass: 8 MiB of the shortest lines, the last one probing.
    m_db->sql("TRUNCATE kovo.hits, public.subtrans_reads");
    Hit h;
    h.referrer = "-";
    h.agent = "-";
    const QByteArray line = h.line();
    // As many lines as fit in 8 MiB, counting one line feed per line.
    QList<QByteArray> lines(8 * 1024 * 1024 / (line.size() + 1), line);
    // The last line is the probe, so it fires when the whole pass commits.
    lines.last() = get("/probe");
    const Ingest::Result r = ingest(lines);
    m_db->sql("DROP TRIGGER probe_subtrans ON kovo.hits");
    QCOMPARE(r.stored, int(lines.size()));
    QCOMPARE(m_db->sql("SELECT count(*) FROM kovo.hits"), QString::number(lines.size()));
    const qint64 reads = m_db->sql("SELECT n FROM public.subtrans_reads").toLongLong();
    // Other sessions of the cluster may read a page or two meanwhile.
    QVERIFY2(reads < 100, qPrintable(QString::number(reads)));
}

void TestIngest::rollup()
{
    const Ingest::Result r = ingest(
        {at("10/Oct/2023:10:00:00 +0000"), at("11/Oct/2023:10:00:00 +0000")});
    QCOMPARE(r.days.size(), 2);
    Ingest::rollup(m_site, r.days);
    // 16 totals rows per day, 32 for the two days.
    QCOMPARE(m_db->sql("SELECT string_agg(DISTINCT day::text, ',') || ' ' || count(*) FROM "
                       "kovo.rollup WHERE dim = 'totals'"),
             QStringLiteral("2023-10-10,2023-10-11 32"));
    // Summed over both days in the "all" scope: one request each.
    QCOMPARE(m_db->sql("SELECT sum(n1) FROM kovo.rollup WHERE dim = 'totals' AND key = 'requests' "
                       "AND scope = 'all'"),
             QStringLiteral("2"));
}

QTEST_GUILESS_MAIN(TestIngest)
#include "tst_ingest.moc"
