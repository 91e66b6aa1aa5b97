// What the panel writes is what DNS serves: the store fills the tables of a
// fresh database, a private pdns_server reads them through its generic
// PostgreSQL back end, and dig asks it.
#include "web/Dns.h"

#include "common/Db.h"
#include "support/Pdns.h"
#include "support/TestDb.h"

#include <QSettings>
#include <QSqlDatabase>
#include <QTest>

using namespace kovo;

namespace {

const QString kZone = QStringLiteral("example.com");

// dig's presentation of a character-string: bytes outside printable ASCII
// as \DDD.
QString digText(const QString& text)
{
    // Builds the line dig prints for one string. Every UTF-8 byte outside 0x20 to 0x7e becomes a
    // backslash and three decimal digits, so é gives \195\169. Quotes and backslashes pass as
    // given, so callers supply them already escaped.
    QString out = QStringLiteral("\"");
    for (const char ch : text.toUtf8()) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b > 0x7e)
            out += QStringLiteral("\\%1").arg(b, 3, 10, QLatin1Char('0'));
        else
            out += QLatin1Char(ch);
    }
    return out + QLatin1Char('"');
}

} // namespace

class TestDnsPowerDns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void answers_data();
    void answers();
    void changeRaisesServedSerial();

private:
    std::unique_ptr<test::TempDatabase> m_db;
    test::PdnsServer m_pdns;
};

void TestDnsPowerDns::initTestCase()
{
    // Order matters here. The panel's tables and the PowerDNS schema share one database, the
    // default connection is opened before any dns:: call, and pdns_server starts only once the
    // zone and records are in place.
    m_db = test::migratedDatabase(QStringLiteral("dnspdns"));
    QVERIFY(m_db);
    QVERIFY(test::loadPdnsSchema(*m_db));
    QVERIFY(db::open(QSettings(m_db->writeConfig(), QSettings::IniFormat),
                     QStringLiteral("kovo-test")));

    dns::Config c;
    c.nameservers = {QStringLiteral("ns1.example.net"), QStringLiteral("ns2.example.net")};
    c.hostmaster = QStringLiteral("hostmaster.example.net");
    c.ipv4 = QStringLiteral("203.0.113.10");
    c.ipv6 = QStringLiteral("2001:db8::10");
    c.ttl = 300;
    // An empty string means success. The zone's own records come from c, so the answers rows
    // expect the apex and www to carry c.ipv4 and www to carry c.ipv6.
    QCOMPARE(dns::createZone(c, kZone, true), QString());
    const struct {
        const char* name;
        const char* type;
        QString content;
    } records[] = {
        {"@", "MX", QStringLiteral("10 Mail.Example.COM.")},
        {"@", "TXT", QStringLiteral("v=spf1 -all")},
        {"words", "TXT", QString(200, QChar(0xe9)) + QStringLiteral(" \"quoted\" \\")},
        {"ftp", "CNAME", QStringLiteral("files.example.net")},
        {"_sip._tcp", "SRV", QStringLiteral("10 5 5060 sip.example.com")},
        {"@", "CAA", QStringLiteral("0 issue letsencrypt.org")},
        {"mail", "A", QStringLiteral("203.0.113.25")},
    };
    for (const auto& r : records) {
        // Records are saved as typed, so the answers check the stored normalised forms, such as
        // the lower-cased MX server and the quoted CAA value.
        QCOMPARE(dns::saveRecord(kZone, 0, QLatin1String(r.name), QLatin1String(r.type),
                                 r.content, 300),
                 QString());
    }
    QVERIFY2(m_pdns.start(*m_db), qPrintable(m_pdns.log()));
}

void TestDnsPowerDns::cleanupTestCase()
{
    // Runs before the m_db member is destroyed, so the connection is closed and removed while the
    // database still exists.
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
}

void TestDnsPowerDns::answers_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("answer");
    // The SOA answer is the primary server, the contact and the serial, followed by the refresh,
    // retry, expire and minimum timers.
    QTest::newRow("SOA") << kZone << "SOA"
                         << QStringList{QStringLiteral("ns1.example.net. hostmaster.example.net. "
                                                       "%1 10800 3600 604800 3600")
                                            .arg(test::todaysFirstSerial() + 8)};
    QTest::newRow("NS") << kZone << "NS" << QStringList{"ns1.example.net.", "ns2.example.net."};
    QTest::newRow("A") << kZone << "A" << QStringList{"203.0.113.10"};
    QTest::newRow("A of www") << "www." + kZone << "A" << QStringList{"203.0.113.10"};
    QTest::newRow("A of mail") << "mail." + kZone << "A" << QStringList{"203.0.113.25"};
    QTest::newRow("AAAA") << "www." + kZone << "AAAA" << QStringList{"2001:db8::10"};
    // dig prints names as absolute, so the stored forms come back with a trailing dot.
    QTest::newRow("MX") << kZone << "MX" << QStringList{"10 mail.example.com."};
    QTest::newRow("TXT") << kZone << "TXT" << QStringList{"\"v=spf1 -all\""};
    // 200 two-byte characters and the escapes: two strings, each within 255
    // bytes, no character cut.
    QTest::newRow("TXT beyond ASCII")
        << "words." + kZone << "TXT"
        << QStringList{digText(QString(125, QChar(0xe9))) + ' '
                       + digText(QString(75, QChar(0xe9)) + " \\\"quoted\\\" \\\\")};
    QTest::newRow("CNAME") << "ftp." + kZone << "CNAME" << QStringList{"files.example.net."};
    QTest::newRow("SRV") << "_sip._tcp." + kZone << "SRV"
                         << QStringList{"10 5 5060 sip.example.com."};
    // The bare value saved for CAA is served quoted.
    QTest::newRow("CAA") << kZone << "CAA" << QStringList{"0 issue \"letsencrypt.org\""};
}

void TestDnsPowerDns::answers()
{
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(QStringList, answer);
    // QCOMPARE on lists needs the same lines in the same order.
    QCOMPARE(m_pdns.dig(name, type), answer);
}

void TestDnsPowerDns::changeRaisesServedSerial()
{
    // The third field of the SOA answer is the serial. One saved record must show up at once and
    // raise it by exactly one.
    const QString soa = m_pdns.dig(kZone, "SOA").value(0);
    QCOMPARE(dns::saveRecord(kZone, 0, "new", "A", "198.51.100.1", 300), QString());
    QCOMPARE(m_pdns.dig("new." + kZone, "A"), QStringList{"198.51.100.1"});
    QCOMPARE(m_pdns.dig(kZone, "SOA").value(0).section(' ', 2, 2),
             QString::number(soa.section(' ', 2, 2).toLongLong() + 1));
}

QTEST_GUILESS_MAIN(TestDnsPowerDns)
#include "tst_dns_powerdns.moc"
