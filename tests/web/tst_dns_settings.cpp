// The [dns] settings the panel reads once at start-up.
#include "web/DnsSettings.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

kovo::dns::Config loadFrom(const QByteArray& ini)
{
    // Writes the INI text to a scratch directory and loads it through QSettings. The settings
    // object is destroyed before the directory, so the file exists for as long as it is read.
    QTemporaryDir dir;
    const QString path = dir.filePath("kovodesk.ini");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(ini);
    f.close();
    const QSettings settings(path, QSettings::IniFormat);
    return kovo::dns::load(settings);
}

} // namespace

class TestDnsSettings : public QObject {
    Q_OBJECT
private slots:
    void nameservers_data();
    void nameservers();
    void ttlClamped_data();
    void ttlClamped();
    void addresses();
    void hostNameRule_data();
    void hostNameRule();
};

void TestDnsSettings::nameservers_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QString>("hostmaster");
    QTest::newRow("unset") << QByteArray("[dns]\n") << QStringList() << QString();
    // Names are lower-cased and lose the trailing dot, and empty or invalid entries are dropped.
    // The quoted list reaches load() as one string and the unquoted one as a QSettings list, and
    // both parse.
    QTest::newRow("normalised, bad ones dropped")
        << QByteArray("[dns]\nnameservers=\"NS1.Example.COM.,,a..b\"\n")
        << QStringList{"ns1.example.com"} << "hostmaster.example.com";
    // Without a hostmaster setting, the hostmaster is hostmaster. plus the first server's name
    // minus its first label, so ns1.example.org gives hostmaster.example.org.
    QTest::newRow("list") << QByteArray("[dns]\nnameservers=ns1.example.org, ns2.example.org\n")
                          << QStringList{"ns1.example.org", "ns2.example.org"}
                          << "hostmaster.example.org";
    QTest::newRow("hostmaster given")
        << QByteArray("[dns]\nnameservers=ns1.example.org\nhostmaster=Admin.Example.Net.\n")
        << QStringList{"ns1.example.org"} << "admin.example.net";
    // An invalid hostmaster falls back to the default built from the first server.
    QTest::newRow("hostmaster invalid")
        << QByteArray("[dns]\nnameservers=ns1.example.org\nhostmaster=not valid\n")
        << QStringList{"ns1.example.org"} << "hostmaster.example.org";
    // localhost has nothing after its first label, which leaves hostmaster. alone.
    QTest::newRow("server without dot") << QByteArray("[dns]\nnameservers=localhost\n")
                                        << QStringList{"localhost"} << "hostmaster.";
}

void TestDnsSettings::nameservers()
{
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, servers);
    QFETCH(QString, hostmaster);
    const kovo::dns::Config c = loadFrom(ini);
    QCOMPARE(c.nameservers, servers);
    QCOMPARE(c.hostmaster, hostmaster);
}

void TestDnsSettings::ttlClamped_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("ttl");
    // The default TTL is 3600, and a given one is clamped to 60 through 604800, a week in seconds.
    QTest::newRow("default") << QByteArray("[dns]\n") << 3600;
    QTest::newRow("low") << QByteArray("[dns]\ndefault_ttl=30\n") << 60;
    QTest::newRow("high") << QByteArray("[dns]\ndefault_ttl=9999999\n") << 604800;
    QTest::newRow("given") << QByteArray("[dns]\ndefault_ttl=300\n") << 300;
}

void TestDnsSettings::ttlClamped()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, ttl);
    QCOMPARE(loadFrom(ini).ttl, ttl);
}

void TestDnsSettings::addresses()
{
    // Present but empty switches the default records off; any text is taken.
    const kovo::dns::Config given =
        loadFrom("[dns]\nserver_ipv4=\nserver_ipv6=not an address\n");
    QCOMPARE(given.ipv4, QString());
    QCOMPARE(given.ipv6, QString("not an address"));
    // Absent: the host's own, never a loopback or link-local one.
    const kovo::dns::Config host = loadFrom("[dns]\n");
    // Compared with defaultAddress itself, because the expected address depends on the machine
    // running the test.
    QCOMPARE(host.ipv4, kovo::dns::defaultAddress(QAbstractSocket::IPv4Protocol));
    QVERIFY(!host.ipv4.startsWith("127."));
    QVERIFY(!host.ipv6.startsWith("fe80") && host.ipv6 != "::1");
}

void TestDnsSettings::hostNameRule_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("wildcard");
    QTest::addColumn<QString>("name");
    // Names are trimmed, lower-cased and lose a trailing dot. Labels may start with an underscore
    // but not a hyphen, and may not be empty.
    QTest::newRow("plain") << " Www.Example.com. " << false << "www.example.com";
    QTest::newRow("underscore") << "_dmarc.example.com" << false << "_dmarc.example.com";
    QTest::newRow("hyphen edge") << "-a.example.com" << false << "";
    QTest::newRow("empty label") << "a..example.com" << false << "";
    QTest::newRow("leading dot") << ".example.com" << false << "";
    QTest::newRow("wildcard refused") << "*.example.com" << false << "";
    // A wildcard is taken only with the flag, and only as the whole first label.
    QTest::newRow("wildcard allowed") << "*.example.com" << true << "*.example.com";
    QTest::newRow("wildcard alone") << "*" << true << "*";
    QTest::newRow("inner wildcard") << "a.*.example.com" << true << "";
    // 63 characters is the longest label taken; 64 is refused.
    QTest::newRow("label of 63") << QString(63, 'a') + ".com" << false << QString(63, 'a') + ".com";
    QTest::newRow("label of 64") << QString(64, 'a') + ".com" << false << "";
    QTest::newRow("254 characters") << QString(250, 'a').replace(60, 1, ".").replace(120, 1, ".")
                                               .replace(180, 1, ".") + ".com"
                                   << false << "";
}

void TestDnsSettings::hostNameRule()
{
    QFETCH(QString, text);
    QFETCH(bool, wildcard);
    QFETCH(QString, name);
    QCOMPARE(kovo::dns::hostName(text, wildcard), name);
}

QTEST_GUILESS_MAIN(TestDnsSettings)
#include "tst_dns_settings.moc"
