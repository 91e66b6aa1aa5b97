// Reading the security tools' output (captured from the real ufw, sshd,
// fail2ban-client and apt) and checking the values that reach their
// command lines.
#include "SecurityHost.h"
#include "agent/host/SecurityParse.h"

#include <QJsonArray>
#include <QTest>

using namespace kovo;
using kovo::test::securityFixture;

namespace {

// One rule per text, so that a whole listing compares in one go.
QStringList ruleTexts(const QJsonArray& rules)
{
    QStringList out;
    for (const QJsonValue& v : rules) {
        const QJsonObject r = v.toObject();
        out.append(QString("%1|%2|%3|%4%5%6")
                       .arg(r.value("number").toInt())
                       .arg(r.value("to").toString(), r.value("action").toString(),
                            r.value("from").toString(), r.value("ssh").toBool() ? "|ssh" : "",
                            r.contains("comment") ? "|# " + r.value("comment").toString() : ""));
    }
    return out;
}

} // namespace

class TestSecurityParse : public QObject {
    Q_OBJECT
private slots:
    void sshdPorts_data();
    void sshdPorts();
    void sshRule_data();
    void sshRule();
    void ufwListing_data();
    void ufwListing();
    void jailList_data();
    void jailList();
    void jail_data();
    void jail();
    void upgradable_data();
    void upgradable();
    void rebootPackages_data();
    void rebootPackages();
    void automaticSettings_data();
    void automaticSettings();
    void logTail_data();
    void logTail();
    void ports_data();
    void ports();
    void sources_data();
    void sources();
    void unbanValues_data();
    void unbanValues();
};

void TestSecurityParse::sshdPorts_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QStringList>("ports");
    QTest::newRow("one port") << securityFixture("sshd-T-22.txt") << QStringList{"22"};
    QTest::newRow("two ports, in order") << securityFixture("sshd-T-two.txt") << QStringList{"22", "2222"};
    QTest::newRow("no output (sshd failed)") << QByteArray() << QStringList();
    QTest::newRow("listenaddress lines are not ports")
        << QByteArray("listenaddress 0.0.0.0:2222\naddressfamily any\n") << QStringList();
    QTest::newRow("values that are no port are left out")
        << QByteArray("port 0\nport 65536\nport 22; reboot\nport +22\nport 0x16\nport 443\n")
        << QStringList{"443"};
    QTest::newRow("blanks and a carriage return around the port")
        << QByteArray("port  2200 \r\n") << QStringList{"2200"};
}

void TestSecurityParse::sshdPorts()
{
    QFETCH(QByteArray, output);
    QFETCH(QStringList, ports);
    QCOMPARE(security::portsFromSshd(output), ports);
}

void TestSecurityParse::sshRule_data()
{
    QTest::addColumn<QString>("to");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<bool>("ssh");
    const QStringList p22{"22"};
    QTest::newRow("port alone") << "22" << p22 << true;
    QTest::newRow("port with protocol") << "22/tcp" << p22 << true;
    QTest::newRow("IPv6 rule") << "22/tcp (v6)" << p22 << true;
    QTest::newRow("IPv6 rule without protocol") << "22 (v6)" << p22 << true;
    QTest::newRow("port with profile, as verbose shows it") << "22/tcp (OpenSSH)" << p22 << true;
    QTest::newRow("longer port starting alike") << "220/tcp" << p22 << false;
    QTest::newRow("another port") << "2222" << p22 << false;
    QTest::newRow("profile") << "OpenSSH" << p22 << true;
    QTest::newRow("profile's IPv6 rule") << "OpenSSH (v6)" << p22 << true;
    QTest::newRow("profile, sshd on another port") << "OpenSSH" << QStringList{"2222"} << true;
    QTest::newRow("22 when sshd moved to 2222") << "22/tcp" << QStringList{"2222"} << false;
    QTest::newRow("second of two ports") << "2222/tcp (v6)" << QStringList{"22", "2222"} << true;
    QTest::newRow("interface rule") << "Anywhere on lo" << p22 << false;
    QTest::newRow("lower-case profile name") << "openssh" << p22 << false;
    // To a destination address of this server: what follows the address counts.
    QTest::newRow("to an IPv4 address") << "203.0.113.2 22/tcp" << p22 << true;
    QTest::newRow("to a full IPv6 address")
        << "2001:db8:ffff:1234:5678:9abc:def0:4321 22/tcp" << p22 << true;
    QTest::newRow("to a network, on an interface") << "203.0.113.0/24 22/tcp on eth0" << p22 << true;
    QTest::newRow("to an address, profile") << "2001:db8::1 OpenSSH" << p22 << true;
    QTest::newRow("to an address, another port")
        << "2001:db8:ffff:1234:5678:9abc:def0:4321 443/tcp" << p22 << false;
    QTest::newRow("to an address, a longer port") << "203.0.113.2 220/tcp" << p22 << false;
    // Lists and ranges of ports take the SSH port in too.
    QTest::newRow("in a port list") << "80,22,443/tcp" << p22 << true;
    QTest::newRow("in a port range") << "20:30/tcp (v6)" << p22 << true;
    QTest::newRow("a range around another port") << "2000:3000/tcp" << QStringList{"2222"} << true;
    QTest::newRow("outside a range") << "23:30/tcp" << p22 << false;
    QTest::newRow("a list without it") << "80,220,2/tcp" << p22 << false;
}

void TestSecurityParse::sshRule()
{
    QFETCH(QString, to);
    QFETCH(QStringList, ports);
    QFETCH(bool, ssh);
    QCOMPARE(security::isSshRule(to, ports), ssh);
}

void TestSecurityParse::ufwListing_data()
{
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QStringList>("rules");

    QTest::newRow("inactive") << securityFixture("ufw-inactive.txt") << QStringList{"22"} << false
                              << QStringList();
    QTest::newRow("ports, comments, a limit, IPv6 sources")
        << securityFixture("ufw-ports.txt") << QStringList{"22", "2222"} << true
        << QStringList{"1|22/tcp|ALLOW IN|Anywhere|ssh",
                       "2|80/tcp|ALLOW IN|Anywhere",
                       "3|443/tcp|ALLOW IN|Anywhere",
                       "4|53|ALLOW IN|Anywhere",
                       "5|993/tcp|ALLOW IN|203.0.113.7",
                       "6|51820/udp|ALLOW IN|Anywhere|# wire guard",
                       "7|2222/tcp|LIMIT IN|Anywhere|ssh",
                       "8|22/tcp (v6)|ALLOW IN|Anywhere (v6)|ssh",
                       "9|80/tcp (v6)|ALLOW IN|Anywhere (v6)",
                       "10|443/tcp (v6)|ALLOW IN|Anywhere (v6)",
                       "11|53 (v6)|ALLOW IN|Anywhere (v6)",
                       "12|8080|ALLOW IN|2001:db8::/32",
                       "13|51820/udp (v6)|ALLOW IN|Anywhere (v6)|# wire guard",
                       "14|2222/tcp (v6)|LIMIT IN|Anywhere (v6)|ssh"};
    QTest::newRow("profiles, outgoing, reject, interface")
        << securityFixture("ufw-profiles.txt") << QStringList{"22"} << true
        << QStringList{"1|OpenSSH|ALLOW IN|Anywhere|ssh",
                       "2|2222/tcp|ALLOW IN|Anywhere",
                       "3|80/tcp|ALLOW IN|Anywhere",
                       "4|5432/tcp|ALLOW IN|203.0.113.0/24|# office db",
                       "5|25|REJECT IN|Anywhere",
                       "6|6667/tcp|DENY OUT|Anywhere                   (out)",
                       "7|Anywhere on lo|ALLOW IN|Anywhere",
                       "8|220/tcp|ALLOW IN|Anywhere",
                       "9|OpenSSH (v6)|ALLOW IN|Anywhere (v6)|ssh",
                       "10|2222/tcp (v6)|ALLOW IN|Anywhere (v6)",
                       "11|80/tcp (v6)|ALLOW IN|Anywhere (v6)",
                       "12|25 (v6)|REJECT IN|Anywhere (v6)",
                       "13|6667/tcp (v6)|DENY OUT|Anywhere (v6)              (out)",
                       "14|Anywhere (v6) on lo|ALLOW IN|Anywhere (v6)",
                       "15|220/tcp (v6)|ALLOW IN|Anywhere (v6)"};
    // Wider than its column, the To text is followed by one blank only; the
    // From text then runs on with no padding at all.
    QTest::newRow("the widest To and From columns, a route rule, logging")
        << securityFixture("ufw-wide.txt") << QStringList{"22"} << true
        << QStringList{"1|22/tcp|ALLOW IN|Anywhere|ssh",
                       "2|198.51.100.200 8443/tcp on eth1|ALLOW FWD|203.0.113.0/24 on eth0",
                       "3|203.0.113.2 8443/tcp on lo|ALLOW IN|Anywhere",
                       "4|22/tcp (v6)|ALLOW IN|Anywhere (v6)|ssh",
                       "5|2001:db8:ffff:1234:5678:9abc:def0:4321 443/tcp|ALLOW IN|Anywhere (v6)",
                       "6|2001:db8:ffff:1234:5678:9abc:def0:4321 60000:61000/tcp on eth0|ALLOW IN|"
                       "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff 60000:61000/tcp|# widest both",
                       "7|2001:db8:ffff:1234:5678:9abc:def0:4321 53/udp|DENY OUT|"
                       "Anywhere (v6)              (log-all, out)",
                       "8|2222/tcp|LIMIT IN|2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"};
    QTest::newRow("status word in another case is not active")
        << QByteArray("Status: Active\n") << QStringList{"22"} << false << QStringList();
    QTest::newRow("not installed: no output") << QByteArray() << QStringList{"22"} << false
                                              << QStringList();
    QTest::newRow("a number too large for an int reads as 0")
        << QByteArray("Status: active\n[99999999999] 22/tcp                     ALLOW IN    Anywhere\n")
        << QStringList{"22"} << true << QStringList{"0|22/tcp|ALLOW IN|Anywhere|ssh"};
}

void TestSecurityParse::ufwListing()
{
    QFETCH(QByteArray, listing);
    QFETCH(QStringList, ports);
    QFETCH(bool, active);
    QFETCH(QStringList, rules);
    const security::FirewallListing parsed = security::parseUfwStatus(QString::fromUtf8(listing), ports);
    QCOMPARE(parsed.active, active);
    QCOMPARE(ruleTexts(parsed.rules), rules);
}

void TestSecurityParse::jailList_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("two jails") << securityFixture("fail2ban-status.txt") << QStringList{"kovo-web", "sshd"};
    QTest::newRow("trailing comma")
        << QByteArray("Status\n|- Number of jail:\t2\n`- Jail list:\tkovo-web, sshd,\n")
        << QStringList{"kovo-web", "sshd"};
    QTest::newRow("no jail") << QByteArray("Status\n|- Number of jail:\t0\n`- Jail list:\t\n")
                             << QStringList();
    QTest::newRow("no label") << QByteArray("Status\n") << QStringList();
}

void TestSecurityParse::jailList()
{
    QFETCH(QByteArray, status);
    QFETCH(QStringList, names);
    QCOMPARE(security::jailNames(QString::fromUtf8(status)), names);
}

void TestSecurityParse::jail_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QJsonObject>("jail");
    QTest::newRow("two bans")
        << securityFixture("fail2ban-jail-kovo-web.txt")
        << QJsonObject{{"name", "j"}, {"failed", 3}, {"totalBanned", 2},
                       {"banned", QJsonArray{"198.51.100.23", "203.0.113.7"}}};
    QTest::newRow("an IPv6 ban")
        << securityFixture("fail2ban-jail-sshd.txt")
        << QJsonObject{{"name", "j"}, {"failed", 3}, {"totalBanned", 1}, {"banned", QJsonArray{"2001:db8::1"}}};
    QTest::newRow("empty ban list")
        << securityFixture("fail2ban-jail-empty.txt")
        << QJsonObject{{"name", "j"}, {"failed", 0}, {"totalBanned", 0}, {"banned", QJsonArray()}};
    QByteArray noTotal = securityFixture("fail2ban-jail-kovo-web.txt");
    noTotal.replace("   |- Total banned:\t2\n", "");
    QTest::newRow("no total line")
        << noTotal
        << QJsonObject{{"name", "j"}, {"failed", 3}, {"totalBanned", 0},
                       {"banned", QJsonArray{"198.51.100.23", "203.0.113.7"}}};
    QTest::newRow("failed query: no output")
        << QByteArray() << QJsonObject{{"name", "j"}, {"failed", 0}, {"totalBanned", 0}, {"banned", QJsonArray()}};
}

void TestSecurityParse::jail()
{
    QFETCH(QByteArray, output);
    QFETCH(QJsonObject, jail);
    QCOMPARE(security::jailStatus("j", QString::fromUtf8(output)), jail);
}

void TestSecurityParse::upgradable_data()
{
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<QJsonArray>("packages");
    QTest::addColumn<int>("security");
    auto pkg = [](const char* name, const char* from, const char* to, bool security) {
        return QJsonObject{{"name", name}, {"from", from}, {"to", to}, {"security", security}};
    };
    QTest::newRow("point release, security, both suites")
        << securityFixture("apt-upgradable.txt")
        << QJsonArray{pkg("appstream", "0.16.1-2", "0.16.1-2+b1", false),
                      pkg("apt", "2.6.1", "2.6.2", true),
                      pkg("base-files", "12.4+deb12u11", "12.4+deb12u15", false),
                      pkg("krb5-locales", "1.20.1-2+deb12u3", "1.20.1-2+deb12u5", true),
                      pkg("libssl3", "3.0.19-1~deb12u2", "3.0.22-1~deb12u2", true)}
        << 3;
    QTest::newRow("nothing to upgrade") << securityFixture("apt-none.txt") << QJsonArray() << 0;
    QTest::newRow("epoch in the installed version")
        << QByteArray("bsdutils/oldstable-security 1:2.38.1-5+deb12u4 amd64 [upgradable from: "
                      "1:2.38.1-5+deb12u3]\n")
        << QJsonArray{pkg("bsdutils", "1:2.38.1-5+deb12u3", "1:2.38.1-5+deb12u4", true)} << 1;
    QTest::newRow("no output (apt failed)") << QByteArray() << QJsonArray() << 0;
}

void TestSecurityParse::upgradable()
{
    QFETCH(QByteArray, listing);
    QFETCH(QJsonArray, packages);
    QFETCH(int, security);
    const security::Upgradable found = security::parseUpgradable(QString::fromUtf8(listing));
    QCOMPARE(found.packages, packages);
    QCOMPARE(found.security, security);
}

void TestSecurityParse::rebootPackages_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("packages");
    QTest::newRow("a package twice")
        << securityFixture("reboot-required.pkgs.txt")
        << QStringList{"linux-image-6.1.0-41-amd64", "libc6", "libssl3"};
    QTest::newRow("missing or empty") << QByteArray() << QStringList();
    QTest::newRow("blank lines") << QByteArray("\n\nlibc6\n\n") << QStringList{"libc6"};
}

void TestSecurityParse::rebootPackages()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, packages);
    QCOMPARE(security::rebootPackages(file), packages);
}

void TestSecurityParse::automaticSettings_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<bool>("on");
    QTest::newRow("written on") << security::autoUpgradesText(true) << true;
    QTest::newRow("written off") << security::autoUpgradesText(false) << false;
    QTest::newRow("tab before the value")
        << QByteArray("APT::Periodic::Unattended-Upgrade\t\"1\";\n") << true;
    QTest::newRow("lists only") << QByteArray("APT::Periodic::Update-Package-Lists \"1\";\n") << false;
    QTest::newRow("missing file") << QByteArray() << false;
}

void TestSecurityParse::automaticSettings()
{
    QFETCH(QByteArray, settings);
    QFETCH(bool, on);
    QCOMPARE(security::automaticOn(QString::fromUtf8(settings)), on);
    QCOMPARE(security::autoUpgradesText(true),
             QByteArray("APT::Periodic::Update-Package-Lists \"1\";\n"
                        "APT::Periodic::Unattended-Upgrade \"1\";\n"));
    QCOMPARE(security::autoUpgradesText(false),
             QByteArray("APT::Periodic::Update-Package-Lists \"1\";\n"
                        "APT::Periodic::Unattended-Upgrade \"0\";\n"));
}

void TestSecurityParse::logTail_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QString>("tail");
    QByteArray hundred;
    QString last39;
    for (int i = 1; i <= 100; ++i) {
        hundred += "line " + QByteArray::number(i) + "\n";
        if (i > 61)
            last39 += QString("line %1\n").arg(i);
    }
    QTest::newRow("100 lines ended by a line feed") << hundred << last39;
    QTest::newRow("fewer lines than kept") << QByteArray("a\nb") << "a\nb";
    QTest::newRow("empty") << QByteArray() << "";
}

void TestSecurityParse::logTail()
{
    QFETCH(QByteArray, log);
    QFETCH(QString, tail);
    QCOMPARE(security::lastLines(log, 40), tail);
}

void TestSecurityParse::ports_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("valid");
    for (const char* good : {"1", "22", "993", "65535"})
        QTest::newRow(good) << good << true;
    for (const char* bad : {"", "0", "65536", "-1", "+22", "022", " 22", "22 ", "2e3", "22/tcp", "99999999999"})
        QTest::newRow(qPrintable(QString("'%1'").arg(bad))) << bad << false;
}

void TestSecurityParse::ports()
{
    QFETCH(QString, port);
    QFETCH(bool, valid);
    QCOMPARE(security::validPort(port), valid);
}

// What reaches ufw after "from"; empty: refused.
void TestSecurityParse::sources_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("source");
    QTest::newRow("empty") << "" << "any";
    QTest::newRow("any") << "any" << "any";
    QTest::newRow("IPv4 host") << "203.0.113.7" << "203.0.113.7";
    QTest::newRow("IPv4 range") << "203.0.113.0/24" << "203.0.113.0/24";
    QTest::newRow("range with host bits") << "203.0.113.7/24" << "203.0.113.0/24";
    QTest::newRow("whole IPv4 space") << "0.0.0.0/0" << "0.0.0.0/0";
    QTest::newRow("IPv6 host") << "2001:db8::1" << "2001:db8::1";
    QTest::newRow("IPv6 in capitals") << "2001:DB8::1" << "2001:db8::1";
    QTest::newRow("IPv6 range") << "2001:db8::/32" << "2001:db8::/32";
    QTest::newRow("IPv4-mapped IPv6") << "::ffff:203.0.113.7" << "::ffff:203.0.113.7";
    for (const char* bad :
         {"ANY", "example.com", "203.0.113", "127.1", "010.1.1.1", "0x7f.0.0.1", "203.0.113.256",
          "203.0.113.7/33", "2001:db8::/129", "203.0.113.0/255.255.255.0", "203.0.113.0/08",
          "203.0.113.0/+8", "203.0.113.0/", "/24", "203.0.113.7 /32", "fe80::1%eth0",
          "203.0.113.7\n", "203.0.113.7,198.51.100.1", "-203.0.113.7", "2001:db8::1::2"})
        QTest::newRow(qPrintable(QString("'%1'").arg(QString(bad).replace('\n', "\\n")))) << bad << "";
}

void TestSecurityParse::sources()
{
    QFETCH(QString, from);
    QFETCH(QString, source);
    QCOMPARE(security::ufwSource(from), source);
}

void TestSecurityParse::unbanValues_data()
{
    QTest::addColumn<QString>("jail");
    QTest::addColumn<bool>("validJail");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("address");
    QTest::newRow("sshd, IPv4") << "sshd" << true << "203.0.113.7" << "203.0.113.7";
    QTest::newRow("kovo-web, IPv6 in capitals") << "kovo-web" << true << "2001:DB8::1" << "2001:db8::1";
    QTest::newRow("64 characters") << QString(64, 'a') << true << "198.51.100.23" << "198.51.100.23";
    QTest::newRow("underscore") << "my_jail" << true << "::1" << "::1";
    QTest::newRow("65 characters") << QString(65, 'a') << false << "host.example" << "";
    QTest::newRow("empty") << "" << false << "" << "";
    QTest::newRow("space") << "ssh d" << false << " 203.0.113.7" << "";
    QTest::newRow("dot") << "nginx.http" << false << "203.0.113.7 " << "";
    QTest::newRow("final line feed") << "sshd\n" << false << "203.0.113.7\n" << "";
    QTest::newRow("option-like") << "--help" << true << "127.1" << "";
    QTest::newRow("range is no address") << "sshd" << true << "203.0.113.0/24" << "";
}

void TestSecurityParse::unbanValues()
{
    QFETCH(QString, jail);
    QFETCH(bool, validJail);
    QFETCH(QString, ip);
    QFETCH(QString, address);
    QCOMPARE(security::validJail(jail), validJail);
    QCOMPARE(security::plainAddress(ip), address);
}

QTEST_GUILESS_MAIN(TestSecurityParse)
#include "tst_security_parse.moc"
