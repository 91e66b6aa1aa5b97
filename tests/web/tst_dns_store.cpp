// The DNS store on a real database with Debian's PowerDNS schema: zones,
// records, their checks in order, serials and the read-outs.
#include "web/Dns.h"

#include "common/Db.h"
#include "support/Pdns.h"
#include "support/TestDb.h"

#include <QJsonArray>
#include <QSettings>
#include <QSqlDatabase>
#include <QTest>

using namespace kovo;

namespace {

// The zone most tests create, in the form the store keeps and returns it: lower case and without a
// final dot.
const QString kZone = QStringLiteral("example.com");

// Each test copies this base config and changes fields per case. createdRecords shows the first
// nameserver and the hostmaster becoming the SOA's first two fields. It also shows both
// nameservers becoming NS rows in list order.
dns::Config settings()
{
    dns::Config c;
    c.nameservers = {QStringLiteral("ns1.example.net"), QStringLiteral("ns2.example.net")};
    c.hostmaster = QStringLiteral("hostmaster.example.net");
    c.ipv4 = QStringLiteral("203.0.113.10");
    c.ttl = 300;
    return c;
}

} // namespace

// All tests share one migrated database, and initTestCase loads the PowerDNS schema into it once.
// init empties the zones and accounts before every test function and every data row, so each case
// starts without zones.
class TestDnsStore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void createZone_data();
    void createZone();
    void createdRecords_data();
    void createdRecords();
    void failedCreationLeavesNothing();
    void serials();
    void brokenSerialRollsBack();
    void saveChecksInOrder_data();
    void saveChecksInOrder();
    void storedForms();
    void cnameConflicts_data();
    void cnameConflicts();
    void soaProtected();
    void otherZonesRecords();
    void deleteZone();
    void zoneList();
    void zoneReadOut();

private:
    // psql's text of one statement's rows ("|" between columns).
    QString sql(const QString& statement) const;
    // Takes the third space-separated field of the zone's SOA content by joining records to
    // domains. The result is empty text when the zone or its SOA is missing.
    QString serial(const QString& zone) const;
    // Looks a record up by exact owner name and type. With no row, psql prints nothing and the
    // conversion yields 0, the id that saveRecord calls here use for a new record.
    qint64 recordId(const QString& name, const QString& type) const;

    // Owned for the whole test case and released only after the default connection has been closed
    // and removed.
    std::unique_ptr<test::TempDatabase> m_db;
};

// Trimming drops psql's trailing newline, so a single value compares directly with strings like
// "0" or "1".
QString TestDnsStore::sql(const QString& statement) const
{
    return QString::fromUtf8(m_db->psql(statement)).trimmed();
}

QString TestDnsStore::serial(const QString& zone) const
{
    return sql(QStringLiteral("SELECT split_part(r.content, ' ', 3) FROM pdns.records r "
                              "JOIN pdns.domains d ON d.id = r.domain_id "
                              "WHERE d.name = '%1' AND r.type = 'SOA'")
                   .arg(zone));
}

qint64 TestDnsStore::recordId(const QString& name, const QString& type) const
{
    return sql(QStringLiteral("SELECT id FROM pdns.records WHERE name = '%1' AND type = '%2'")
                   .arg(name, type))
        .toLongLong();
}

void TestDnsStore::initTestCase()
{
    m_db = test::migratedDatabase(QStringLiteral("dnsstore"));
    // db::open takes the written config and registers the default connection that every dns:: call
    // below uses.
    QVERIFY(m_db);
    QVERIFY(db::open(QSettings(m_db->writeConfig(), QSettings::IniFormat),
                     QStringLiteral("kovo-test")));
    // Without the PowerDNS tables the store says so.
    QVERIFY(!dns::available());
    // Without the tables, zones() returns an empty array rather than an error.
    QCOMPARE(dns::zones(), QJsonArray());
    // The schema is loaded only after the two checks above, because both must see the tables
    // missing; after loading, available() turns true.
    QVERIFY(test::loadPdnsSchema(*m_db));
    QVERIFY(dns::available());
}

void TestDnsStore::init()
{
    // Records are not deleted here. failedCreationLeavesNothing expects zero records after this
    // cleanup, so records must go away with their domains. Accounts are cleared so the rows
    // zoneList inserts cannot reach later tests.
    sql(QStringLiteral("DELETE FROM pdns.domains; DELETE FROM kovo.accounts"));
}

void TestDnsStore::cleanupTestCase()
{
    // The default connection opened in initTestCase is closed and removed before the temporary
    // database object is destroyed.
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
    m_db.reset();
}

// Each row gives the raw input, the expected error (empty on success) and the stored name. For
// example, " Example.COM. " is trimmed, lower-cased and loses its final dot, giving example.com. A
// single label, an empty label or a wildcard all get the same refusal.
void TestDnsStore::createZone_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("stored");
    QTest::newRow("upper case, final dot") << " Example.COM. " << "" << "example.com";
    QTest::newRow("sub-domain") << "shop.example.org" << "" << "shop.example.org";
    QTest::newRow("one label") << "localhost" << "that is not a domain name" << "";
    QTest::newRow("empty") << "" << "that is not a domain name" << "";
    QTest::newRow("two dots") << "a..example.com" << "that is not a domain name" << "";
    QTest::newRow("wildcard") << "*.example.com" << "that is not a domain name" << "";
}

void TestDnsStore::createZone()
{
    QFETCH(QString, input);
    QFETCH(QString, error);
    QFETCH(QString, stored);
    // A created zone is stored as a NATIVE domain, and a refused name leaves the table empty, so
    // string_agg yields NULL and empty text.
    QCOMPARE(dns::createZone(settings(), input, true), error);
    QCOMPARE(sql("SELECT string_agg(name || ' ' || type, ',') FROM pdns.domains"),
             stored.isEmpty() ? QString() : stored + " NATIVE");
    // Only rows that stored a zone go on to the duplicate and missing-nameserver checks.
    if (stored.isEmpty())
        return;
    // The duplicate is detected after normalising, and the message names the stored form, not the
    // raw input.
    QCOMPARE(dns::createZone(settings(), input, false), stored + " already has a zone");

    // With an empty nameserver list, creation is refused before anything is written, so the count
    // stays at the single zone from above.
    dns::Config none = settings();
    none.nameservers.clear();
    QCOMPARE(dns::createZone(none, "other.example", true),
             QString("set [dns] nameservers in the config file first (e.g. "
                     "ns1.example.com,ns2.example.com)"));
    QCOMPARE(sql("SELECT count(*) FROM pdns.domains"), QString("1"));
}

// With the defaults flag, A and AAAA rows for the zone and for www are added, but only for
// configured addresses. NS rows for each nameserver come first in every case. Without the flag,
// only NS rows are made even when addresses are set.
void TestDnsStore::createdRecords_data()
{
    QTest::addColumn<bool>("defaults");
    QTest::addColumn<QString>("ipv4");
    QTest::addColumn<QString>("ipv6");
    QTest::addColumn<QStringList>("rows");
    const QStringList base{"example.com NS ns1.example.net", "example.com NS ns2.example.net"};
    QTest::newRow("defaults, IPv4 only")
        << true << "203.0.113.10" << ""
        << base + QStringList{"example.com A 203.0.113.10", "www.example.com A 203.0.113.10"};
    QTest::newRow("defaults, both")
        << true << "203.0.113.10" << "2001:db8::10"
        << base + QStringList{"example.com A 203.0.113.10", "example.com AAAA 2001:db8::10",
                              "www.example.com A 203.0.113.10",
                              "www.example.com AAAA 2001:db8::10"};
    QTest::newRow("defaults, no addresses") << true << "" << "" << base;
    QTest::newRow("no defaults") << false << "203.0.113.10" << "2001:db8::10" << base;
}

void TestDnsStore::createdRecords()
{
    QFETCH(bool, defaults);
    QFETCH(QString, ipv4);
    QFETCH(QString, ipv6);
    QFETCH(QStringList, rows);
    dns::Config c = settings();
    c.ipv4 = ipv4;
    c.ipv6 = ipv6;
    QCOMPARE(dns::createZone(c, kZone, defaults), QString());
    // Creation itself counts as the day's first change, so the new SOA carries todaysFirstSerial()
    // + 1.
    QCOMPARE(sql("SELECT content FROM pdns.records WHERE type = 'SOA'"),
             QString("ns1.example.net hostmaster.example.net %1 10800 3600 604800 3600")
                 .arg(test::todaysFirstSerial() + 1));
    // Ordering by id gives insertion order: NS rows, then the zone's addresses, then www's.
    // Without addresses, the split yields exactly the two NS rows.
    const QString got = sql("SELECT string_agg(name || ' ' || type || ' ' || content, ',' "
                            "ORDER BY id) FROM pdns.records WHERE type <> 'SOA'");
    QCOMPARE(got.split(','), rows);
    // Every row with the configured TTL, authoritative, enabled.
    QCOMPARE(sql("SELECT DISTINCT ttl || ' ' || auth || ' ' || disabled FROM pdns.records"),
             QString("300 true false"));
}

void TestDnsStore::failedCreationLeavesNothing()
{
    dns::Config c = settings();
    // The A row is written after the domain and the NS rows. Its failure must therefore undo those
    // earlier inserts as well.
    c.ipv4 = QString(70000, '1'); // longer than the content column
    test::LogCapture log;
    QCOMPARE(dns::createZone(c, kZone, true), QString("could not save the record"));
    // The database error is logged with an "sql: " prefix, while the caller gets only the generic
    // message.
    QVERIFY(log.contains("sql: "));
    QCOMPARE(sql("SELECT count(*) FROM pdns.domains"), QString("0"));
    QCOMPARE(sql("SELECT count(*) FROM pdns.records"), QString("0"));
    // Creating the same zone again succeeds, so no half-made domain row is left to block it.
    QCOMPARE(dns::createZone(settings(), kZone, true), QString());
}

void TestDnsStore::serials()
{
    QCOMPARE(dns::createZone(settings(), kZone, true), QString());
    // Each test starts with a fresh zone, so the serial begins at todaysFirstSerial() + 1. The
    // save and delete that follow raise it to + 2 and then + 3.
    QCOMPARE(serial(kZone), QString::number(test::todaysFirstSerial() + 1));
    // Each change of the day counts up.
    QCOMPARE(dns::saveRecord(kZone, 0, "mail", "A", "203.0.113.20", 300), QString());
    QCOMPARE(serial(kZone), QString::number(test::todaysFirstSerial() + 2));
    QCOMPARE(dns::deleteRecord(kZone, recordId("mail.example.com", "A")), QString());
    QCOMPARE(serial(kZone), QString::number(test::todaysFirstSerial() + 3));

    // Rewrites the whole SOA content and changes only its serial field, so the other fields stay
    // valid for the store to parse.
    const auto setSerial = [&](const QString& s) {
        sql(QStringLiteral("UPDATE pdns.records SET content = "
                           "'ns1.example.net hostmaster.example.net %1 10800 3600 604800 3600' "
                           "WHERE type = 'SOA'")
                .arg(s));
    };
    // The first change on a later day starts that day at 00.
    setSerial("2000010107");
    QCOMPARE(dns::saveRecord(kZone, 0, "mail", "A", "203.0.113.20", 300), QString());
    // The result is exactly todaysFirstSerial(), not + 1, because the old serial lies below it.
    QCOMPARE(serial(kZone), QString::number(test::todaysFirstSerial()));
    // A serial already ahead of today only counts up, also past 99.
    setSerial(QString::number(test::todaysFirstSerial() + 99));
    // Passing the id from recordId turns this into an update of the existing mail record. The
    // serial goes from todaysFirstSerial() + 99 to + 100, so the count does not wrap into a new
    // day.
    QCOMPARE(dns::saveRecord(kZone, recordId("mail.example.com", "A"), "mail", "A",
                             "203.0.113.21", 300),
             QString());
    QCOMPARE(serial(kZone), QString::number(test::todaysFirstSerial() + 100));
    // A serial that is no number counts as 0.
    setSerial("none");
    QCOMPARE(dns::saveRecord(kZone, 0, "www2", "A", "203.0.113.22", 300), QString());
    // The text "none" reads as 0, which is below today's first serial, so the serial restarts at
    // todaysFirstSerial() as with the old serial above.
    QCOMPARE(serial(kZone), QString::number(test::todaysFirstSerial()));
}

void TestDnsStore::brokenSerialRollsBack()
{
    QCOMPARE(dns::createZone(settings(), kZone, true), QString());
    const QString before = sql("SELECT count(*) FROM pdns.records");
    // An SOA cut down to three fields leaves the serial readable in position but the content
    // incomplete, and the save that follows must refuse it.
    sql("UPDATE pdns.records SET content = 'ns1.example.net hostmaster.example.net 5' "
        "WHERE type = 'SOA'");
    QCOMPARE(dns::saveRecord(kZone, 0, "mail", "A", "203.0.113.20", 300),
             QString("could not update the zone's serial number"));
    QCOMPARE(dns::deleteRecord(kZone, recordId("www.example.com", "A")),
             QString("no such record"));
    // The count is unchanged, which shows that neither refused call left an insert or a delete
    // behind.
    QCOMPARE(sql("SELECT count(*) FROM pdns.records"), before);
    // With no SOA at all, the serial update fails the same way, so the save is refused again.
    sql("DELETE FROM pdns.records WHERE type = 'SOA'");
    QCOMPARE(dns::saveRecord(kZone, 0, "mail", "A", "203.0.113.20", 300),
             QString("could not update the zone's serial number"));
}

// Each row breaks several rules and expects only the first check's message. This fixes the order:
// zone, type, name, content, TTL, then the CNAME-at-the-zone rule. For example, "a..b" with type
// SOA in a missing zone reports the zone; in the real zone, the SOA type wins over the bad name.
void TestDnsStore::saveChecksInOrder_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("ttl");
    QTest::addColumn<QString>("error");
    const QString types = "type must be one of A, AAAA, CNAME, MX, TXT, NS, SRV, CAA";
    const QString name =
        "name: letters, digits, - and _, like www or _dmarc (or @ for the domain itself)";
    QTest::newRow("zone first") << "missing.example" << "a..b" << "SOA" << "" << 1
                                << "no such zone";
    QTest::newRow("type before name") << kZone << "a..b" << "SOA" << "" << 1 << types;
    // A type of only spaces is refused, while " aaaa " and "a" pass the type check, so types are
    // trimmed and case-insensitive.
    QTest::newRow("type blank") << kZone << "www" << " " << "x" << 300 << types;
    QTest::newRow("name before content") << kZone << "a*" << "a" << "x" << 1 << name;
    QTest::newRow("content before ttl")
        << kZone << "www" << "a" << "x" << 1 << "A needs an IPv4 address, like 203.0.113.10";
    // The "mx" type in lower case passes the type check, so the MX content check refuses 70000 as
    // the priority.
    QTest::newRow("mx content") << kZone << "@" << "mx" << "70000 mail.example.com" << 300
                                << "MX needs priority and mail server, like: 10 mail.example.com";
    // The TTL bounds are inclusive: 59 and 604801 are refused, while 60 reaches the CNAME check
    // and 604800 is saved in the last row.
    QTest::newRow("ttl low") << kZone << "@" << "CNAME" << "x.example.net" << 59
                             << "TTL: 60 to 604800 seconds";
    QTest::newRow("ttl high") << kZone << "www" << "A" << "203.0.113.1" << 604801
                              << "TTL: 60 to 604800 seconds";
    QTest::newRow("cname at the zone")
        << kZone << "@" << "CNAME" << "x.example.net" << 60
        << "a CNAME cannot be at the domain itself; use A/AAAA records there";
    // Zone names are matched case-insensitively, so this row saves a record.
    QTest::newRow("zone in upper case") << "EXAMPLE.COM" << "new" << " aaaa " << "2001:db8::1"
                                        << 604800 << "";
}

void TestDnsStore::saveChecksInOrder()
{
    QFETCH(QString, zone);
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(QString, content);
    QFETCH(int, ttl);
    QFETCH(QString, error);
    QCOMPARE(dns::createZone(settings(), kZone, true), QString());
    const QString before = sql("SELECT count(*) FROM pdns.records");
    QCOMPARE(dns::saveRecord(zone, 0, name, type, content, ttl), error);
    if (!error.isEmpty()) {
        QCOMPARE(sql("SELECT count(*) FROM pdns.records"), before);
        // A refused save leaves both the record count and the serial at their values from
        // creation. The successful row is not checked here.
        QCOMPARE(serial(kZone), QString::number(test::todaysFirstSerial() + 1));
    }
}

void TestDnsStore::storedForms()
{
    // Created without defaults, so only the SOA and the NS rows exist, and the query below
    // excludes both.
    QCOMPARE(dns::createZone(settings(), kZone, false), QString());
    // An empty name means the zone itself. MX targets are lower-cased and lose their final dot,
    // and types are upper-cased.
    QCOMPARE(dns::saveRecord(kZone, 0, "", "mx", "10 MAIL.Example.COM.", 300), QString());
    // A "*" name becomes the zone's wildcard. TXT content is stored inside double quotes.
    QCOMPARE(dns::saveRecord(kZone, 0, "*", "txt", "v=spf1 -all", 300), QString());
    // A fully qualified owner with a final dot is taken as the same name. In CAA content the tag
    // is lower-cased and the double space is reduced to one.
    QCOMPARE(dns::saveRecord(kZone, 0, "www.example.com.", "CAA", "0 ISSUE  \"ca.example.net\"", 300),
             QString());
    QCOMPARE(sql("SELECT string_agg(name || '|' || type || '|' || content || '|' || ttl, ',' "
                 "ORDER BY id) FROM pdns.records WHERE type NOT IN ('SOA', 'NS')"),
             QString("example.com|MX|10 mail.example.com|300,*.example.com|TXT|\"v=spf1 -all\"|300,"
                     "www.example.com|CAA|0 issue \"ca.example.net\"|300"));
    // An update may change owner, type and content; the id stays.
    const qint64 id = recordId("*.example.com", "TXT");
    // Turns the wildcard TXT into ftp's CNAME with TTL 600 under the same id.
    QCOMPARE(dns::saveRecord(kZone, id, "ftp", "CNAME", "files.example.net", 600), QString());
    QCOMPARE(sql(QStringLiteral("SELECT name || '|' || type || '|' || content || '|' || ttl "
                                "FROM pdns.records WHERE id = %1")
                     .arg(id)),
             QString("ftp.example.com|CNAME|files.example.net|600"));
}

// The fixture gives www an A (from defaults) and a TXT, and gives ftp a CNAME. The error lists
// every type already at the name, such as "A, TXT". Other types can share a name as long as no
// CNAME is among them.
void TestDnsStore::cnameConflicts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("error");
    const QString clash = " records, and a CNAME cannot share its name with anything";
    QTest::newRow("cname over an address") << "www" << "CNAME" << "a.example.net"
                                           << "www.example.com already has A, TXT" + clash;
    QTest::newRow("address at a cname") << "ftp" << "A" << "203.0.113.5"
                                        << "ftp.example.com already has CNAME" + clash;
    QTest::newRow("second cname") << "ftp" << "CNAME" << "b.example.net"
                                  << "ftp.example.com already has CNAME" + clash;
    QTest::newRow("more at an address") << "www" << "MX" << "10 mail.example.com" << "";
    QTest::newRow("cname elsewhere") << "files" << "CNAME" << "a.example.net" << "";
}

void TestDnsStore::cnameConflicts()
{
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(QString, content);
    QFETCH(QString, error);
    QCOMPARE(dns::createZone(settings(), kZone, true), QString());
    QCOMPARE(dns::saveRecord(kZone, 0, "www", "TXT", "hello", 300), QString());
    QCOMPARE(dns::saveRecord(kZone, 0, "ftp", "CNAME", "files.example.net", 300), QString());
    QCOMPARE(dns::saveRecord(kZone, 0, name, type, content, 300), error);
    // A CNAME saved again over itself clashes with nothing.
    const qint64 ftp = recordId("ftp.example.com", "CNAME");
    QCOMPARE(dns::saveRecord(kZone, ftp, "ftp", "CNAME", "other.example.net", 300), QString());
}

void TestDnsStore::soaProtected()
{
    QCOMPARE(dns::createZone(settings(), kZone, true), QString());
    // The SOA's id is real, but saveRecord and deleteRecord answer as if it did not exist, which
    // is the same answer that id 0 gets on delete.
    const qint64 soa = recordId(kZone, "SOA");
    const QString content = sql("SELECT content FROM pdns.records WHERE type = 'SOA'");
    QCOMPARE(dns::saveRecord(kZone, soa, "@", "NS", "ns9.example.net", 300),
             QString("no such record"));
    QCOMPARE(dns::deleteRecord(kZone, soa), QString("no such record"));
    QCOMPARE(dns::deleteRecord(kZone, 0), QString("no such record"));
    QCOMPARE(sql("SELECT content FROM pdns.records WHERE type = 'SOA'"), content);
    // The SOA cannot be added as a new record either, because the type check refuses it first.
    QCOMPARE(dns::saveRecord(kZone, 0, "x", "SOA", content, 300),
             QString("type must be one of A, AAAA, CNAME, MX, TXT, NS, SRV, CAA"));
    // The zone is looked up before the id, so a missing zone is reported rather than a missing
    // record.
    QCOMPARE(dns::deleteRecord("missing.example", 1), QString("no such zone"));
}

// Record ids are checked against the zone named in the call. Another zone's record cannot be
// deleted or changed through example.com, and example.com's serial stays where creation put it.
void TestDnsStore::otherZonesRecords()
{
    QCOMPARE(dns::createZone(settings(), kZone, true), QString());
    QCOMPARE(dns::createZone(settings(), "example.org", true), QString());
    const qint64 foreign = recordId("www.example.org", "A");
    QCOMPARE(dns::deleteRecord(kZone, foreign), QString("no such record"));
    QCOMPARE(dns::saveRecord(kZone, foreign, "www", "A", "203.0.113.9", 300),
             QString("no such record"));
    QCOMPARE(sql(QStringLiteral("SELECT name || ' ' || content FROM pdns.records WHERE id = %1")
                     .arg(foreign)),
             QString("www.example.org 203.0.113.10"));
    QCOMPARE(serial(kZone), QString::number(test::todaysFirstSerial() + 1));
    // Through its own zone, named here in mixed case, the delete succeeds and only example.org's
    // serial moves.
    QCOMPARE(dns::deleteRecord("Example.ORG", foreign), QString());
    QCOMPARE(serial("example.org"), QString::number(test::todaysFirstSerial() + 2));
}

void TestDnsStore::deleteZone()
{
    QCOMPARE(dns::createZone(settings(), kZone, true), QString());
    QCOMPARE(dns::createZone(settings(), "example.org", true), QString());
    // The name is matched case-insensitively. Only that zone's records go, and example.org's
    // remain.
    QCOMPARE(dns::deleteZone("Example.COM"), QString());
    QCOMPARE(sql("SELECT DISTINCT d.name FROM pdns.records r JOIN pdns.domains d "
                 "ON d.id = r.domain_id"),
             QString("example.org"));
    QCOMPARE(sql("SELECT count(*) FROM pdns.records WHERE name LIKE '%example.com'"),
             QString("0"));
    // After deletion, both a second delete and saves into the zone report the zone as missing.
    QCOMPARE(dns::deleteZone(kZone), QString("no such zone"));
    QCOMPARE(dns::saveRecord(kZone, 0, "www", "A", "203.0.113.1", 300), QString("no such zone"));
}

void TestDnsStore::zoneList()
{
    QCOMPARE(dns::createZone(settings(), "b.example", false), QString());
    QCOMPARE(dns::createZone(settings(), "a.example", true), QString());
    // A domain row inserted directly, without SOA or records, is still listed.
    sql("INSERT INTO pdns.domains (name, type) VALUES ('empty.example', 'NATIVE')");
    // Matched by exact text: an account of "B.example" is not b.example's.
    sql("WITH s AS (INSERT INTO kovo.sites (host, name) VALUES ('a.example', 'a'), "
        "('B.example', 'b') RETURNING id, host) "
        "INSERT INTO kovo.accounts (username, domain, site_id) "
        "SELECT CASE host WHEN 'a.example' THEN 'amy' ELSE 'bob' END, host, id FROM s");
    const QJsonArray expected{
        QJsonObject{{"name", "a.example"}, {"records", 5}, {"account", "amy"}},
        QJsonObject{{"name", "b.example"}, {"records", 3}, {"account", QJsonValue()}},
        QJsonObject{{"name", "empty.example"}, {"records", 0}, {"account", QJsonValue()}},
    };
    QCOMPARE(dns::zones(), expected);
}

void TestDnsStore::zoneReadOut()
{
    // A missing zone reads out as an empty object.
    QCOMPARE(dns::zone(kZone), QJsonObject());
    QCOMPARE(dns::createZone(settings(), kZone, true), QString());
    QCOMPARE(dns::saveRecord(kZone, 0, "a", "TXT", "x", 300), QString());
    QCOMPARE(dns::saveRecord(kZone, 0, "sub", "NS", "ns.example.net", 300), QString());
    QCOMPARE(dns::saveRecord(kZone, 0, "@", "MX", "10 mail.example.com", 300), QString());
    // Disabled records are still read out, with their disabled flag set.
    sql("UPDATE pdns.records SET disabled = true WHERE type = 'TXT'");
    // The lookup ignores case, and the returned name is the stored lower-case form.
    const QJsonObject z = dns::zone("EXAMPLE.com");
    QCOMPARE(z.value("name").toString(), kZone);
    QCOMPARE(z.value("types").toArray(),
             QJsonArray({"A", "AAAA", "CNAME", "MX", "TXT", "NS", "SRV", "CAA"}));
    QStringList rows;
    for (const QJsonValue& v : z.value("records").toArray()) {
        const QJsonObject r = v.toObject();
        QVERIFY(r.value("id").toInteger() > 0);
        QCOMPARE(r.value("ttl").toInt(), 300);
        rows.append(r.value("name").toString() + ' ' + r.value("type").toString() + ' '
                    + (r.value("type") == "SOA" ? QString() : r.value("content").toString())
                    + (r.value("disabled").toBool() ? " (off)" : ""));
    }
    QCOMPARE(rows, QStringList({"example.com SOA ",
                                "example.com NS ns1.example.net",
                                "example.com NS ns2.example.net",
                                "sub.example.com NS ns.example.net",
                                "example.com A 203.0.113.10",
                                "example.com MX 10 mail.example.com",
                                "a.example.com TXT \"x\" (off)",
                                "www.example.com A 203.0.113.10"}));
}

QTEST_GUILESS_MAIN(TestDnsStore)
#include "tst_dns_store.moc"
