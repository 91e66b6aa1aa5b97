// Firewall, fail2ban, package updates and reboot through the real kovo-agent:
// the exact tool calls, the files written, the replies, the guard while an
// upgrade runs. The tools are stand-ins (bin/) answering with captured real
// output, in a German environment to see that read output comes in English;
// the folders these requests write are private to this process (PrivateHost).
// The real ufw, where present, runs only inside a network namespace of the
// agent's own.
#include "SecurityHost.h"
#include "support/Files.h"
#include "support/Program.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTest>

#include <cstdio>
#include <unistd.h>

using namespace kovo;
using test::fileText;
using test::PrivateHost;
using test::securityFixture;

namespace {

// Calls are compared as whole command lines; the LC_ALL=C prefix shows that the agent forces the C
// locale on the tools whose output it parses.
const QString kSshd = "LC_ALL=C sshd -T";
const QString kListing = "LC_ALL=C ufw status numbered";
const QString kUpgradeActive = "systemctl is-active --quiet kovo-upgrade";
const QString kFilter = "/etc/fail2ban/filter.d/kovo-web.conf";
const QString kJails = "/etc/fail2ban/jail.d/kovodesk.local";
const QString kAuto = "/etc/apt/apt.conf.d/20auto-upgrades";
const QString kLog = "/var/log/kovodesk/upgrade.log";
const QString kStamp = "/var/lib/apt/periodic/update-success-stamp";
const QString kRebootCall = "systemd-run --on-active=5 --quiet --collect systemctl reboot";
// %1 is the failing call's error, such as "sshd failed: Missing privilege separation directory:
// /run/sshd".
const QString kUnreadable = "cannot read the SSH server's ports (%1); the firewall was left as it "
                            "is so that SSH stays reachable";
const QString kLockOut =
    "that rule lets you reach this server over SSH; deleting it from here could lock you out";
const QString kNoRule = "no such rule (the list may have changed; reload)";
const QString kSourceMessage = "from: an address like 203.0.113.7 or a range like 203.0.113.0/24";

QString dpkg(const QString& package)
{
    return "LC_ALL=C dpkg-query -W -f=${Status} " + package;
}

// The chain and the echo are both passed to sh -c, so the final line records the chain's exit
// status even when a step fails; updatesInstall expects "== finished (exit 1)" then.
QString upgradeCall(const QString& chain)
{
    return "systemd-run --unit=kovo-upgrade --collect --quiet "
           "--setenv=DEBIAN_FRONTEND=noninteractive "
           "--property=StandardOutput=append:/var/log/kovodesk/upgrade.log "
           "--property=StandardError=append:/var/log/kovodesk/upgrade.log /bin/sh -c " +
           chain + "; echo \"== finished (exit $?)\"";
}

// Steps are joined by &&, so a failing step stops the rest of the chain.
const QString kAllChain = "apt-get update -q && apt-get -yq -o Dpkg::Options::=--force-confdef "
                          "-o Dpkg::Options::=--force-confold dist-upgrade && apt-get -yq autoremove";
const QString kSecurityChain = "apt-get update -q && unattended-upgrade -v";

// The agent's error reply: ok false and only the message.
QJsonObject failed(const QString& error)
{
    return QJsonObject{{"ok", false}, {"error", error}};
}

const QJsonObject kOk{{"ok", true}};

// The byte-for-byte texts fail2ban.enable writes.
const QByteArray kFilterText = "# Managed by Kovodesk\n"
                               "[INCLUDES]\n"
                               "before = common.conf\n"
                               "\n"
                               "[Definition]\n"
                               "_daemon = kovo-web\n"
                               "failregex = ^%(__prefix_line)slogin failed for .* from <HOST>$\n"
                               "ignoreregex =\n";
// Compared byte for byte after fail2ban.enable, also when the file already held other text.
const QByteArray kJailsText =
    "# Managed by Kovodesk: SSH and the panel's sign-in. Addresses that fail 5 times in\n"
    "# 10 minutes are blocked for an hour. Unban from Security in the panel.\n"
    "[DEFAULT]\n"
    "ignoreip = 127.0.0.1/8 ::1\n"
    "bantime = 1h\n"
    "findtime = 10m\n"
    "maxretry = 5\n"
    "\n"
    "[sshd]\n"
    "enabled = true\n"
    "backend = systemd\n"
    "\n"
    "[kovo-web]\n"
    "enabled = true\n"
    "backend = systemd\n"
    "filter = kovo-web\n"
    "journalmatch = _SYSTEMD_UNIT=kovo-web.service\n"
    "port = http,https\n";

// Hidden names are listed too, so a dot-named temporary file left behind by a write would show;
// sorting by name keeps the comparison stable.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

} // namespace

// QTest runs the slots in declaration order; each X_data slot supplies the rows for slot X.
class TestSecurity : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void firewallStatus_data();
    void firewallStatus();
    void fail2banStatus_data();
    void fail2banStatus();
    void securityStatus();
    void firewallEnable_data();
    void firewallEnable();
    void firewallDisable_data();
    void firewallDisable();
    void firewallAllow_data();
    void firewallAllow();
    void firewallDelete_data();
    void firewallDelete();

    void fail2banEnable();
    void fail2banEnableStops_data();
    void fail2banEnableStops();
    void fail2banUnban_data();
    void fail2banUnban();

    void updatesStatus_data();
    void updatesStatus();
    void upgradeLogTail();
    void updatesRefresh_data();
    void updatesRefresh();
    void updatesInstall_data();
    void updatesInstall();
    void upgradeGuard_data();
    void upgradeGuard();
    void updatesAutomatic_data();
    void updatesAutomatic();
    void reboot_data();
    void reboot();

    void realUfw();

private:
    // Setup words: "installed PACKAGE", "active UNIT", "no TOOL",
    // "state NAME FIXTURE", "file PATH FIXTURE", "fail CALL|STDERR".
    void given(const QStringList& words);

    // One agent serves every test except realUfw, which starts its own.
    test::SecurityAgent m_agent;
};

void TestSecurity::initTestCase()
{
    QVERIFY(m_agent.start());
}

void TestSecurity::init()
{
    m_agent.reset();
    // Must run before the mkpath below, because reset empties /etc/fail2ban.
    PrivateHost::reset();
    // What the fail2ban package brings.
    QVERIFY(QDir().mkpath("/etc/fail2ban/filter.d") && QDir().mkpath("/etc/fail2ban/jail.d"));
}

void TestSecurity::cleanupTestCase()
{
    m_agent.stop();
}

void TestSecurity::given(const QStringList& words)
{
    for (const QString& word : words) {
        // The word is split at its first blank: "state sshd-T sshd-T-two.txt" gives kind "state"
        // and rest "sshd-T sshd-T-two.txt".
        const QString kind = word.section(' ', 0, 0);
        const QString rest = word.section(' ', 1);
        // Append rather than overwrite, so several words build a list, one name per line.
        if (kind == "installed" || kind == "active") {
            QFile f(m_agent.statePath(kind));
            QVERIFY(f.open(QIODevice::Append));
            f.write(rest.toUtf8() + '\n');
        } else if (kind == "no") {
            m_agent.setToolPresent(rest, false);
        } else if (kind == "state") {
            m_agent.setFixture(rest.section(' ', 0, 0), rest.section(' ', 1));
        } else if (kind == "file") {
            // Writes to a real path; the path is inside the private mounts, so only the overlays
            // change.
            QVERIFY(test::putFile(rest.section(' ', 0, 0), securityFixture(rest.section(' ', 1))));
        } else if (kind == "fail") {
            // The split is at the first '|': "fail ufw disable|ERROR: x" fails the call "ufw
            // disable" with "ERROR: x" as standard error.
            m_agent.failCall(rest.section('|', 0, 0), rest.section('|', 1).toUtf8());
        } else {
            // An unknown word fails the current row rather than being ignored.
            QFAIL(qPrintable("unknown setup word: " + word));
        }
    }
}

// --- Firewall ------------------------------------------------------------------

void TestSecurity::firewallStatus_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QJsonObject>("reply"); // rules left out
    // The numbers of the rules the reply flags as SSH.
    QTest::addColumn<QList<int>>("sshRules");
    // -1 means the reply carries neither "active" nor any rules.
    QTest::addColumn<int>("ruleCount");
    QTest::addColumn<QStringList>("calls");

    // With sshd absent from PATH no sshd call is made, the port falls back to 22, and without ufw
    // the listing is never read.
    QTest::newRow("ufw missing, no sshd")
        << QStringList{"no sshd"}
        << QJsonObject{{"ok", true}, {"installed", false}, {"sshPort", "22"}} << QList<int>() << -1
        << QStringList{dpkg("ufw")};
    QTest::newRow("inactive, sshd on two ports")
        << QStringList{"installed ufw", "state sshd-T sshd-T-two.txt", "state ufw-status ufw-inactive.txt"}
        << QJsonObject{{"ok", true}, {"installed", true}, {"sshPort", "22, 2222"}, {"active", false}}
        << QList<int>() << 0 << QStringList{kSshd, dpkg("ufw"), kListing};
    QTest::newRow("active, sshd on two ports")
        << QStringList{"installed ufw", "state sshd-T sshd-T-two.txt", "state ufw-status ufw-ports.txt"}
        << QJsonObject{{"ok", true}, {"installed", true}, {"sshPort", "22, 2222"}, {"active", true}}
        << QList<int>{1, 7, 8, 14} << 14 << QStringList{kSshd, dpkg("ufw"), kListing};
    // A failing sshd -T here does not fail the status: the port falls back to 22, unlike
    // firewall.enable and firewall.delete, which refuse.
    QTest::newRow("sshd fails: 22 is taken")
        << QStringList{"installed ufw", "state sshd-T.err sshd-T-privsep.err",
                       "state ufw-status ufw-profiles.txt"}
        << QJsonObject{{"ok", true}, {"installed", true}, {"sshPort", "22"}, {"active", true}}
        << QList<int>{1, 9} << 15 << QStringList{kSshd, dpkg("ufw"), kListing};
    // A failing listing fails the whole reply, and the error carries the "ufw failed: " prefix.
    QTest::newRow("listing fails")
        << QStringList{"installed ufw", "state sshd-T sshd-T-22.txt",
                       "fail ufw status numbered|ERROR: You need to be root to run this script"}
        << failed("ufw failed: ERROR: You need to be root to run this script") << QList<int>() << -1
        << QStringList{kSshd, dpkg("ufw"), kListing};
}

void TestSecurity::firewallStatus()
{
    QFETCH(QStringList, setup);
    QFETCH(QJsonObject, reply);
    QFETCH(QList<int>, sshRules);
    QFETCH(int, ruleCount);
    QFETCH(QStringList, calls);
    given(setup);

    QJsonObject got = m_agent.request("firewall.status");
    // Rules are taken out so that the rest of the reply compares exactly; they are checked
    // separately below.
    const QJsonArray rules = got.take("rules").toArray();
    QCOMPARE(got, reply);
    QCOMPARE(got.contains("active"), ruleCount >= 0);
    QList<int> ssh;
    for (const QJsonValue& r : rules)
        if (r.toObject().value("ssh").toBool())
            ssh.append(r.toObject().value("number").toInt());
    QCOMPARE(ssh, sshRules);
    // std::max maps the -1 of the missing-rules rows to an empty array.
    QCOMPARE(rules.size(), std::max(ruleCount, 0));
    QCOMPARE(m_agent.calls(), calls);
}

void TestSecurity::fail2banStatus_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("calls");

    const QString server = "LC_ALL=C fail2ban-client status";
    // Reply order is the order of the status fixture's jail list, which also orders the per-jail
    // calls.
    const QJsonObject kovoWeb{{"name", "kovo-web"}, {"failed", 3}, {"totalBanned", 2},
                              {"banned", QJsonArray{"198.51.100.23", "203.0.113.7"}}};
    const QJsonObject sshd{{"name", "sshd"}, {"failed", 3}, {"totalBanned", 1},
                           {"banned", QJsonArray{"2001:db8::1"}}};
    // A jail whose own query fails is still listed, with every counter zero.
    auto zeros = [](const char* name) {
        return QJsonObject{{"name", name}, {"failed", 0}, {"totalBanned", 0}, {"banned", QJsonArray()}};
    };
    const QStringList running{"installed fail2ban", "state fail2ban-status fail2ban-status.txt",
                              "state fail2ban-jail-sshd fail2ban-jail-sshd.txt"};

    QTest::newRow("not installed") << QStringList()
                                   << QJsonObject{{"ok", true}, {"installed", false}}
                                   << QStringList{dpkg("fail2ban")};
    QTest::newRow("server stopped")
        << QStringList{"installed fail2ban"}
        << QJsonObject{{"ok", true}, {"installed", true}, {"running", false}}
        << QStringList{dpkg("fail2ban"), server};
    QTest::newRow("two jails")
        << running + QStringList{"state fail2ban-jail-kovo-web fail2ban-jail-kovo-web.txt"}
        << QJsonObject{{"ok", true}, {"installed", true}, {"running", true},
                       {"jails", QJsonArray{kovoWeb, sshd}}}
        << QStringList{dpkg("fail2ban"), server, server + " kovo-web", server + " sshd"};
    // With no kovo-web state file set, that jail's query is expected to yield the zero counters.
    QTest::newRow("a jail's query fails")
        << running
        << QJsonObject{{"ok", true}, {"installed", true}, {"running", true},
                       {"jails", QJsonArray{zeros("kovo-web"), sshd}}}
        << QStringList{dpkg("fail2ban"), server, server + " kovo-web", server + " sshd"};
    QJsonObject dotted = sshd;
    dotted.insert("name", "nginx.http");
    // A dotted name fails the unban pattern (see fail2banUnban's refused rows), yet status still
    // reports it.
    QTest::newRow("a jail name outside the unban pattern is still reported")
        << QStringList{"installed fail2ban", "state fail2ban-status fail2ban-status-dotted.txt",
                       "state fail2ban-jail-sshd fail2ban-jail-sshd.txt",
                       "state fail2ban-jail-nginx.http fail2ban-jail-sshd.txt"}
        << QJsonObject{{"ok", true}, {"installed", true}, {"running", true},
                       {"jails", QJsonArray{dotted, sshd}}}
        << QStringList{dpkg("fail2ban"), server, server + " nginx.http", server + " sshd"};
}

void TestSecurity::fail2banStatus()
{
    QFETCH(QStringList, setup);
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, calls);
    given(setup);
    QCOMPARE(m_agent.request("fail2ban.status"), reply);
    QCOMPARE(m_agent.calls(), calls);
}

// Runs both inner statuses and nests their replies.
void TestSecurity::securityStatus()
{
    given({"no sshd"});
    QCOMPARE(m_agent.request("security.status"),
             (QJsonObject{{"ok", true},
                          {"firewall", QJsonObject{{"ok", true}, {"installed", false}, {"sshPort", "22"}}},
                          {"fail2ban", QJsonObject{{"ok", true}, {"installed", false}}}}));

    // A failing inner status keeps its own ok and error; the outer one stays true.
    m_agent.reset();
    // The reset just above has relinked sshd, so "no sshd" is given again.
    given({"installed ufw", "no sshd", "fail ufw status numbered|ERROR: problem running iptables"});
    QCOMPARE(m_agent.request("security.status"),
             (QJsonObject{{"ok", true},
                          {"firewall", failed("ufw failed: ERROR: problem running iptables")},
                          {"fail2ban", QJsonObject{{"ok", true}, {"installed", false}}}}));
}

// Expected order: sshd is read, ufw is installed if missing, pdns is checked, the ports are
// allowed, and the policy is switched on last, so SSH is allowed before incoming traffic is
// denied.
void TestSecurity::firewallEnable_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("calls");

    const QString pdns = "systemctl is-active --quiet pdns";
    const QStringList policy{"ufw default deny incoming", "ufw default allow outgoing",
                             "ufw --force enable"};
    const QStringList web{"ufw allow 80/tcp", "ufw allow 443/tcp"};

    // Without "installed ufw" the dpkg query fails the check and apt-get installs it.
    QTest::newRow("ufw installed first; both SSH ports; no PowerDNS")
        << QStringList{"state sshd-T sshd-T-two.txt"}
        << QJsonObject{{"ok", true}, {"allowed", QJsonArray{"22/tcp", "2222/tcp", "80/tcp", "443/tcp"}}}
        << QStringList{kSshd, dpkg("ufw"), "apt-get install -yq ufw", pdns, "ufw allow 22/tcp",
                       "ufw allow 2222/tcp"} + web + policy;
    // With the pdns unit active, port 53 is allowed with no protocol, so both TCP and UDP.
    QTest::newRow("no sshd: 22; PowerDNS running: 53")
        << QStringList{"installed ufw", "no sshd", "active pdns"}
        << QJsonObject{{"ok", true}, {"allowed", QJsonArray{"22/tcp", "80/tcp", "443/tcp", "53"}}}
        << QStringList{dpkg("ufw"), pdns, "ufw allow 22/tcp"} + web + QStringList{"ufw allow 53"} + policy;
    // Trimmed because the expected error text has no trailing newline.
    QString badOption = QString::fromUtf8(securityFixture("sshd-T-badoption.err")).trimmed();
    // Only the sshd call: nothing is installed or allowed once its ports cannot be read.
    QTest::newRow("sshd's configuration broken: refused before any change")
        << QStringList{"state sshd-T.err sshd-T-badoption.err"}
        << failed(kUnreadable.arg("sshd failed: " + badOption)) << QStringList{kSshd};
    // The failed install is reported with the "env failed: " prefix.
    QTest::newRow("installation fails")
        << QStringList{"state sshd-T sshd-T-22.txt",
                       "fail apt-get install -yq ufw|E: Unable to locate package ufw"}
        << failed("env failed: E: Unable to locate package ufw")
        << QStringList{kSshd, dpkg("ufw"), "apt-get install -yq ufw"};
    // 22 and 80 are allowed before 443 fails, and no default policy is set afterwards.
    QTest::newRow("an allow step fails: no policy change")
        << QStringList{"installed ufw", "state sshd-T sshd-T-22.txt",
                       "fail ufw allow 443/tcp|ERROR: Could not update running firewall"}
        << failed("ufw failed: ERROR: Could not update running firewall")
        << QStringList{kSshd, dpkg("ufw"), pdns} + QStringList{"ufw allow 22/tcp"} + web;
    QTest::newRow("switching on fails")
        << QStringList{"installed ufw", "state sshd-T sshd-T-22.txt",
                       "fail ufw --force enable|ERROR: problem running ufw-init"}
        << failed("ufw failed: ERROR: problem running ufw-init")
        << QStringList{kSshd, dpkg("ufw"), pdns, "ufw allow 22/tcp"} + web + policy;
}

void TestSecurity::firewallEnable()
{
    QFETCH(QStringList, setup);
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, calls);
    given(setup);
    QCOMPARE(m_agent.request("firewall.enable"), reply);
    QCOMPARE(m_agent.calls(), calls);
}

void TestSecurity::firewallDisable_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QJsonObject>("reply");
    QTest::newRow("switched off") << QStringList() << kOk;
    QTest::newRow("ufw refuses")
        << QStringList{"fail ufw disable|ERROR: You need to be root to run this script"}
        << failed("ufw failed: ERROR: You need to be root to run this script");
}

void TestSecurity::firewallDisable()
{
    QFETCH(QStringList, setup);
    QFETCH(QJsonObject, reply);
    given(setup);
    QCOMPARE(m_agent.request("firewall.disable"), reply);
    // The same single call is made whether ufw succeeds or fails.
    QCOMPARE(m_agent.calls(), QStringList{"ufw disable"});
}

// Columns: the arguments, the reply, and the one ufw call (empty: none at all).
void TestSecurity::firewallAllow_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("call");

    const QJsonObject port{{"ok", false}, {"error", "port: 1 to 65535"}};
    const QJsonObject protocol{{"ok", false}, {"error", "protocol: tcp, udp or both"}};
    const QJsonObject source{{"ok", false}, {"error", kSourceMessage}};

    // Without proto or from, the rule is TCP from any address.
    QTest::newRow("port alone: TCP from any")
        << QJsonObject{{"port", 993}} << kOk << "ufw allow proto tcp from any to any port 993";
    // "both" drops the proto words, so ufw covers TCP and UDP.
    QTest::newRow("both protocols: no proto arguments")
        << QJsonObject{{"port", 53}, {"proto", "both"}} << kOk << "ufw allow from any to any port 53";
    QTest::newRow("UDP from a range")
        << QJsonObject{{"port", 51820}, {"proto", "udp"}, {"from", "203.0.113.0/24"}} << kOk
        << "ufw allow proto udp from 203.0.113.0/24 to any port 51820";
    QTest::newRow("from one IPv4 address, without /32")
        << QJsonObject{{"port", 5432}, {"from", "203.0.113.7"}} << kOk
        << "ufw allow proto tcp from 203.0.113.7 to any port 5432";
    // The source is trimmed, lower-cased and written in its short IPv6 form.
    QTest::newRow("from one IPv6 address, canonical form")
        << QJsonObject{{"port", 5432}, {"from", " 2001:DB8::1 "}} << kOk
        << "ufw allow proto tcp from 2001:db8::1 to any port 5432";
    QTest::newRow("range with host bits: its network")
        << QJsonObject{{"port", 22}, {"from", "203.0.113.7/24"}} << kOk
        << "ufw allow proto tcp from 203.0.113.0/24 to any port 22";
    QTest::newRow("from any") << QJsonObject{{"port", 1}, {"from", "any"}} << kOk
                              << "ufw allow proto tcp from any to any port 1";
    // A source of blanks only counts as any.
    QTest::newRow("from blanks only") << QJsonObject{{"port", 65535}, {"from", "  "}} << kOk
                                      << "ufw allow proto tcp from any to any port 65535";
    // A non-string proto counts as tcp and a non-string from as any.
    QTest::newRow("proto not a string counts as tcp")
        << QJsonObject{{"port", 8080}, {"proto", 6}, {"from", 7}} << kOk
        << "ufw allow proto tcp from any to any port 8080";
    // firewallAllow turns every failing row with a call into a "fail" setup for that call.
    QTest::newRow("ufw refuses")
        << QJsonObject{{"port", 25}, {"from", "198.51.100.0/24"}}
        << failed("ufw failed: ERROR: Could not update running firewall")
        << "ufw allow proto tcp from 198.51.100.0/24 to any port 25";

    // These rows expect an error with no call at all; the port must be a whole JSON number from 1
    // to 65535.
    QTest::newRow("port 0") << QJsonObject{{"port", 0}} << port << "";
    QTest::newRow("port 65536") << QJsonObject{{"port", 65536}} << port << "";
    QTest::newRow("port negative") << QJsonObject{{"port", -22}} << port << "";
    QTest::newRow("port as a string") << QJsonObject{{"port", "993"}} << port << "";
    QTest::newRow("port a fraction") << QJsonObject{{"port", 993.5}} << port << "";
    // 4294967318 is 2^32 + 22; cut to 32 bits it would pass as 22, and it must still be refused.
    QTest::newRow("port beyond 32 bits") << QJsonObject{{"port", 4294967318.0}} << port << "";
    QTest::newRow("port missing") << QJsonObject() << port << "";
    // Validation order is port, then protocol, then source, so the first bad field names the
    // error.
    QTest::newRow("port checked before protocol")
        << QJsonObject{{"port", 0}, {"proto", "TCP"}, {"from", "x"}} << port << "";
    QTest::newRow("protocol in capitals") << QJsonObject{{"port", 22}, {"proto", "TCP"}} << protocol << "";
    QTest::newRow("protocol icmp") << QJsonObject{{"port", 22}, {"proto", "icmp"}} << protocol << "";
    // An empty proto string is refused, unlike a non-string proto, which counts as tcp.
    QTest::newRow("protocol checked before source")
        << QJsonObject{{"port", 22}, {"proto", ""}, {"from", "x"}} << protocol << "";
    // Refused: a host name, short IPv4, a prefix above 32, a dotted mask, a zone index, extra ufw
    // words, and an option-like text.
    for (const char* bad : {"example.com", "127.1", "203.0.113.7/33", "203.0.113.0/255.255.255.0",
                            "fe80::1%eth0", "203.0.113.7 to any port 22", "--dry-run"})
        QTest::newRow(qPrintable(QString("source '%1'").arg(bad)))
            << QJsonObject{{"port", 22}, {"from", bad}} << source << "";
}

void TestSecurity::firewallAllow()
{
    QFETCH(QJsonObject, args);
    QFETCH(QJsonObject, reply);
    QFETCH(QString, call);
    // Validation rows have an empty call and expect no call; the other failing rows make their one
    // call fail.
    if (!reply.value("ok").toBool() && !call.isEmpty())
        given({"fail " + call + "|ERROR: Could not update running firewall"});
    QCOMPARE(m_agent.request("firewall.allow", args), reply);
    QCOMPARE(m_agent.calls(), call.isEmpty() ? QStringList() : QStringList{call});
}

// With sshd on 22 and 2222 and the listing of ufw-ports.txt unless the setup
// says otherwise.
void TestSecurity::firewallDelete_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("calls");

    // Every delete first reads sshd, dpkg and the listing to learn whether the numbered rule
    // exists and whether it serves SSH.
    const QStringList listed{"installed ufw", "state sshd-T sshd-T-two.txt", "state ufw-status ufw-ports.txt"};
    const QStringList read{kSshd, dpkg("ufw"), kListing};

    QTest::newRow("an ordinary rule") << listed << QJsonObject{{"number", 5}} << kOk
                                      << read + QStringList{"ufw --force delete 5"};
    QTest::newRow("an IPv6 rule") << listed << QJsonObject{{"number", 12}} << kOk
                                  << read + QStringList{"ufw --force delete 12"};
    // A listing whose full IPv6 address is wider than ufw's column; sshd listens on 22 alone here.
    const QStringList wide{"installed ufw", "state sshd-T sshd-T-22.txt", "state ufw-status ufw-wide.txt"};
    QTest::newRow("a rule to a full IPv6 address") << wide << QJsonObject{{"number", 5}} << kOk
                                                   << read + QStringList{"ufw --force delete 5"};
    QTest::newRow("a forwarding rule") << wide << QJsonObject{{"number", 2}} << kOk
                                       << read + QStringList{"ufw --force delete 2"};
    // The rules that serve SSH are refused, and no delete is called.
    for (int ssh : {1, 7, 8, 14})
        QTest::newRow(qPrintable(QString("SSH rule %1").arg(ssh)))
            << listed << QJsonObject{{"number", ssh}} << failed(kLockOut) << read;
    QTest::newRow("a number not listed") << listed << QJsonObject{{"number", 99}} << failed(kNoRule) << read;
    // 0, a missing number and a string number all give the same "no such rule" reply.
    QTest::newRow("number 0") << listed << QJsonObject{{"number", 0}} << failed(kNoRule) << read;
    QTest::newRow("number missing") << listed << QJsonObject() << failed(kNoRule) << read;
    QTest::newRow("number as a string") << listed << QJsonObject{{"number", "5"}} << failed(kNoRule) << read;
    // Without ufw no listing is read, and the delete is refused as no such rule.
    QTest::newRow("ufw not installed")
        << QStringList{"state sshd-T sshd-T-22.txt"} << QJsonObject{{"number", 1}} << failed(kNoRule)
        << QStringList{kSshd, dpkg("ufw")};
    // A failing listing gives "no such rule", not the ufw error.
    QTest::newRow("listing fails")
        << listed + QStringList{"fail ufw status numbered|ERROR: problem running iptables"}
        << QJsonObject{{"number", 5}} << failed(kNoRule) << read;
    QTest::newRow("ufw refuses the deletion")
        << listed + QStringList{"fail ufw --force delete 5|ERROR: Could not find rule '5'"}
        << QJsonObject{{"number", 5}} << failed("ufw failed: ERROR: Could not find rule '5'")
        << read + QStringList{"ufw --force delete 5"};
    // Reading sshd comes first, so with its ports unreadable even a non-SSH rule is kept and ufw
    // is never called.
    QTest::newRow("sshd unreadable: nothing deleted")
        << QStringList{"installed ufw", "state sshd-T.err sshd-T-privsep.err", "state ufw-status ufw-ports.txt"}
        << QJsonObject{{"number", 2}}
        << failed(kUnreadable.arg("sshd failed: Missing privilege separation directory: /run/sshd"))
        << QStringList{kSshd};
}

void TestSecurity::firewallDelete()
{
    QFETCH(QStringList, setup);
    QFETCH(QJsonObject, args);
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, calls);
    given(setup);
    QCOMPARE(m_agent.request("firewall.delete", args), reply);
    QCOMPARE(m_agent.calls(), calls);
}

// --- fail2ban ------------------------------------------------------------------

void TestSecurity::fail2banEnable()
{
    const QStringList calls{"apt-get install -yq fail2ban python3-systemd", "systemctl enable fail2ban",
                            "systemctl restart fail2ban"};
    // A local edit and a stricter mode are both replaced.
    QVERIFY(test::putFile(kJails, "[sshd]\nenabled = false\n"));
    // Owner-read only (0400); the agent must leave the file at 0644 regardless.
    QVERIFY(QFile::setPermissions(kJails, QFileDevice::ReadOwner));
    // Run twice to show that enabling again rewrites the same bytes and modes.
    for (int run = 1; run <= 2; ++run) {
        QCOMPARE(m_agent.request("fail2ban.enable"), kOk);
        QCOMPARE(fileText(kFilter), kFilterText);
        QCOMPARE(fileText(kJails), kJailsText);
        QCOMPARE(test::modeOf(kFilter), 0644u);
        QCOMPARE(test::modeOf(kJails), 0644u);
        // Nothing but the two files: no temporary file left behind.
        QCOMPARE(entries("/etc/fail2ban/filter.d"), QStringList{"kovo-web.conf"});
        QCOMPARE(entries("/etc/fail2ban/jail.d"), QStringList{"kovodesk.local"});
        // The call log is not reset between runs, so run 2 expects the three calls twice.
        QCOMPARE(m_agent.calls(), calls + (run == 2 ? calls : QStringList()));
    }
}

void TestSecurity::fail2banEnableStops_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("readOnly");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QByteArray>("filter");
    QTest::addColumn<QStringList>("calls");

    const QString install = "apt-get install -yq fail2ban python3-systemd";
    // An empty expected filter stands for "no file"; fileText compares it as empty.
    const QByteArray none; // no file
    QTest::newRow("installation fails")
        << QStringList{"fail " + install + "|E: Unable to locate package python3-systemd"} << ""
        << failed("env failed: E: Unable to locate package python3-systemd") << none
        << QStringList{install};
    // /etc/fail2ban is a guarded bind mount, so its read-only remount covers filter.d as well: the
    // filter is the first write and fails.
    QTest::newRow("folder read-only") << QStringList() << "/etc/fail2ban"
                                      << failed("cannot write " + kFilter) << none
                                      << QStringList{install};
    // The filter is written before the jails, so removing jail.d fails the second write and leaves
    // the first.
    QTest::newRow("jail folder missing: the filter stays")
        << QStringList() << "" << failed("cannot write " + kJails) << kFilterText << QStringList{install};
    // Both files are written before systemctl runs; a failed enable skips the restart.
    QTest::newRow("enable fails: no restart")
        << QStringList{"fail systemctl enable fail2ban|Failed to enable unit: Unit file fail2ban.service does not exist."}
        << "" << failed("systemctl failed: Failed to enable unit: Unit file fail2ban.service does not exist.")
        << kFilterText << QStringList{install, "systemctl enable fail2ban"};
    QTest::newRow("restart fails")
        << QStringList{"fail systemctl restart fail2ban|Job for fail2ban.service failed because the control process exited with error code."}
        << "" << failed("systemctl failed: Job for fail2ban.service failed because the control process exited with error code.")
        << kFilterText << QStringList{install, "systemctl enable fail2ban", "systemctl restart fail2ban"};
}

void TestSecurity::fail2banEnableStops()
{
    QFETCH(QStringList, setup);
    QFETCH(QString, readOnly);
    QFETCH(QJsonObject, reply);
    QFETCH(QByteArray, filter);
    QFETCH(QStringList, calls);
    given(setup);
    // The setup words cannot remove a folder, so this row's tag triggers it here.
    if (QTest::currentDataTag() == QLatin1String("jail folder missing: the filter stays"))
        QVERIFY(QDir("/etc/fail2ban/jail.d").removeRecursively());
    if (!readOnly.isEmpty())
        QVERIFY(PrivateHost::setReadOnly(readOnly, true));
    const QJsonObject got = m_agent.request("fail2ban.enable");
    // Made writable again before any QCOMPARE, which would return on failure and leave the mount
    // read-only for later tests.
    if (!readOnly.isEmpty())
        QVERIFY(PrivateHost::setReadOnly(readOnly, false));
    QCOMPARE(got, reply);
    QCOMPARE(QFile::exists(kFilter), !filter.isEmpty());
    QCOMPARE(fileText(kFilter), filter);
    QCOMPARE(m_agent.calls(), calls);
}

void TestSecurity::fail2banUnban_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("call");

    const QJsonObject bad{{"ok", false}, {"error", "bad jail or address"}};
    QTest::newRow("IPv4 in sshd") << QJsonObject{{"jail", "sshd"}, {"ip", "203.0.113.7"}} << kOk
                                  << "fail2ban-client set sshd unbanip 203.0.113.7";
    // The address is canonicalised before the call: 2001:DB8:0::1 becomes 2001:db8::1.
    QTest::newRow("IPv6 in kovo-web, canonical form")
        << QJsonObject{{"jail", "kovo-web"}, {"ip", "2001:DB8:0::1"}} << kOk
        << "fail2ban-client set kovo-web unbanip 2001:db8::1";
    // A well-formed but unknown jail passes validation; fail2ban-client's refusal comes back after
    // the "fail2ban-client failed: " prefix.
    QTest::newRow("no such jail: fail2ban-client's refusal")
        << QJsonObject{{"jail", "nosuch"}, {"ip", "203.0.113.7"}}
        << failed("fail2ban-client failed: 2026-12-14 19:31:50,128 fail2ban                [3110]: "
                  "ERROR   NOK: ('nosuch',)")
        << "fail2ban-client set nosuch unbanip 203.0.113.7";
    // Refused jails: a blank, a dot, empty, 65 characters, a newline, a number; refused addresses:
    // a host name, a leading blank, a newline, a range, short IPv4, null.
    const QList<QPair<QJsonValue, QJsonValue>> refused{
        {"ssh d", "203.0.113.7"},     {"nginx.http", "203.0.113.7"}, {"", "203.0.113.7"},
        {QString(65, 'a'), "203.0.113.7"}, {"sshd\n", "203.0.113.7"}, {5, "203.0.113.7"},
        {"sshd", "host.example"},     {"sshd", " 203.0.113.7"},      {"sshd", "203.0.113.7\n"},
        {"sshd", "203.0.113.0/24"},   {"sshd", "127.1"},             {"sshd", QJsonValue()}};
    // Newlines in the row name are shown as \n so each tag stays on one line.
    for (const auto& [jail, ip] : refused)
        QTest::newRow(qPrintable(QString("refused: %1 / %2")
                                     .arg(jail.toVariant().toString(), ip.toVariant().toString())
                                     .replace('\n', "\\n")))
            << QJsonObject{{"jail", jail}, {"ip", ip}} << bad << "";
}

void TestSecurity::fail2banUnban()
{
    QFETCH(QJsonObject, args);
    QFETCH(QJsonObject, reply);
    QFETCH(QString, call);
    // Although the status fixtures are set, the expected calls hold only the unban, so the jail is
    // checked by pattern and not against the jail list.
    given({"installed fail2ban", "state fail2ban-status fail2ban-status.txt",
           "state fail2ban-jail-sshd fail2ban-jail-sshd.txt",
           "state fail2ban-jail-kovo-web fail2ban-jail-kovo-web.txt"});
    QCOMPARE(m_agent.request("fail2ban.unban", args), reply);
    QCOMPARE(m_agent.calls(), call.isEmpty() ? QStringList() : QStringList{call});
}

// --- Package updates and reboot ------------------------------------------------

void TestSecurity::updatesStatus_data()
{
    QTest::addColumn<QStringList>("setup");
    // The machine's host name is inserted in updatesStatus, as it differs between machines.
    QTest::addColumn<QJsonObject>("reply"); // hostname added by the test

    auto pkg = [](const char* name, const char* from, const char* to, bool security) {
        return QJsonObject{{"name", name}, {"from", from}, {"to", to}, {"security", security}};
    };
    QTest::newRow("nothing known")
        << QStringList()
        << QJsonObject{{"ok", true}, {"updates", 0}, {"security", 0}, {"packages", QJsonArray()},
                       {"rebootRequired", false}, {"rebootPackages", QJsonArray()}, {"automatic", false},
                       {"lastCheck", QJsonValue()}, {"running", false}, {"log", ""}};
    // apt-upgradable.txt gives five upgrades, three of them security ones.
    QTest::newRow("updates, restart needed, automatic on, running")
        << QStringList{"state apt-list apt-upgradable.txt", "file /run/reboot-required reboot-required.txt",
                       "file /run/reboot-required.pkgs reboot-required.pkgs.txt", "active kovo-upgrade",
                       "file /var/log/kovodesk/upgrade.log upgrade.log"}
        << QJsonObject{{"ok", true}, {"updates", 5}, {"security", 3},
                       {"packages", QJsonArray{pkg("appstream", "0.16.1-2", "0.16.1-2+b1", false),
                                               pkg("apt", "2.6.1", "2.6.2", true),
                                               pkg("base-files", "12.4+deb12u11", "12.4+deb12u15", false),
                                               pkg("krb5-locales", "1.20.1-2+deb12u3", "1.20.1-2+deb12u5", true),
                                               pkg("libssl3", "3.0.19-1~deb12u2", "3.0.22-1~deb12u2", true)}},
                       {"rebootRequired", true},
                       {"rebootPackages", QJsonArray{"linux-image-6.1.0-41-amd64", "libc6", "libssl3"}},
                       {"automatic", true}, {"lastCheck", 1700000000}, {"running", true},
                       {"log", QString::fromUtf8(securityFixture("upgrade.log"))}};
    // rebootRequired follows the reboot-required file alone; without the .pkgs file rebootPackages
    // is empty.
    QTest::newRow("restart needed without a package list")
        << QStringList{"state apt-list apt-none.txt", "file /run/reboot-required reboot-required.txt"}
        << QJsonObject{{"ok", true}, {"updates", 0}, {"security", 0}, {"packages", QJsonArray()},
                       {"rebootRequired", true}, {"rebootPackages", QJsonArray()}, {"automatic", false},
                       {"lastCheck", QJsonValue()}, {"running", false}, {"log", ""}};
}

void TestSecurity::updatesStatus()
{
    QFETCH(QStringList, setup);
    QFETCH(QJsonObject, reply);
    given(setup);
    // lastCheck is the stamp's modification time in seconds; only the automatic row writes the
    // periodic file and the stamp.
    if (reply.value("automatic").toBool()) {
        QVERIFY(test::putFile(kAuto, "APT::Periodic::Update-Package-Lists \"1\";\n"
                                        "APT::Periodic::Unattended-Upgrade \"1\";\n"));
        QVERIFY(test::putFile(kStamp, ""));
        QFile stamp(kStamp);
        // setFileTime needs an open file.
        QVERIFY(stamp.open(QIODevice::ReadWrite));
        QVERIFY(stamp.setFileTime(QDateTime::fromSecsSinceEpoch(1700000000), QFileDevice::FileModificationTime));
    }
    reply.insert("hostname", QSysInfo::machineHostName());
    QCOMPARE(m_agent.request("updates.status"), reply);
    // Status makes only these two calls, whatever the setup.
    QCOMPARE(m_agent.calls(), (QStringList{"LC_ALL=C apt list --upgradable", kUpgradeActive}));
}

// The log is read from its last 64 KiB only, and 40 lines of that are kept.
void TestSecurity::upgradeLogTail()
{
    // 70000 x's plus "\nend\n" are 70005 bytes; the last 65536 of them are 65531 x's and
    // "\nend\n".
    const QByteArray huge(70000, 'x');
    QVERIFY(test::putFile(kLog, huge + "\nend\n"));
    QCOMPARE(m_agent.request("updates.status").value("log").toString(),
             QString(65536 - 5, 'x') + "\nend\n");

    // 2000 lines, each ending in a newline.
    QByteArray many;
    for (int i = 1; i <= 2000; ++i)
        many += QByteArray("line ") + QByteArray::number(i) + '\n';
    QVERIFY(test::putFile(kLog, many));
    const QStringList lines = m_agent.request("updates.status").value("log").toString().split('\n');
    QCOMPARE(lines.size(), 40);
    QCOMPARE(lines.first(), QString("line 1962"));
    QCOMPARE(lines.at(38), QString("line 2000"));
    QCOMPARE(lines.last(), QString());
}

void TestSecurity::updatesRefresh_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<bool>("stamped");
    QTest::newRow("lists refreshed") << QStringList() << kOk << true;
    QTest::newRow("apt-get fails: no stamp")
        << QStringList{"fail apt-get update -q|E: Could not get lock /var/lib/apt/lists/lock."}
        << failed("apt-get failed: E: Could not get lock /var/lib/apt/lists/lock.") << false;
}

void TestSecurity::updatesRefresh()
{
    QFETCH(QStringList, setup);
    QFETCH(QJsonObject, reply);
    QFETCH(bool, stamped);
    given(setup);
    // Taken before the request, so the stamp's time must fall between this and now.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(m_agent.request("updates.refresh"), reply);
    // The guard is checked before apt-get runs.
    QCOMPARE(m_agent.calls(), (QStringList{kUpgradeActive, "apt-get update -q"}));
    const QJsonValue lastCheck = m_agent.request("updates.status").value("lastCheck");
    // A number when the stamp was written, null when the refresh failed and wrote none.
    QCOMPARE(lastCheck.isDouble(), stamped);
    if (stamped)
        QVERIFY(lastCheck.toInteger() >= before && lastCheck.toInteger() <= QDateTime::currentSecsSinceEpoch());
}

void TestSecurity::updatesInstall_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("chain");
    QTest::addColumn<QStringList>("chainCalls");
    QTest::addColumn<QString>("lastLine");

    QTest::newRow("all") << "all" << QStringList() << kAllChain
                         << QStringList{"apt-get update -q",
                                        "apt-get -yq -o Dpkg::Options::=--force-confdef -o "
                                        "Dpkg::Options::=--force-confold dist-upgrade",
                                        "apt-get -yq autoremove"}
                         << "== finished (exit 0)";
    QTest::newRow("security") << "security" << QStringList() << kSecurityChain
                              << QStringList{"apt-get update -q", "unattended-upgrade -v"}
                              << "== finished (exit 0)";
    // && stops the chain at the failing update, and the echo records its exit status 1.
    QTest::newRow("failing chain: its exit code closes the log")
        << "security" << QStringList{"fail apt-get update -q|E: The repository is not signed."}
        << kSecurityChain << QStringList{"apt-get update -q"} << "== finished (exit 1)";
}

void TestSecurity::updatesInstall()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, setup);
    QFETCH(QString, chain);
    QFETCH(QStringList, chainCalls);
    QFETCH(QString, lastLine);
    given(setup);
    // The first log line must be the new heading, so this earlier content is expected to be gone.
    QVERIFY(test::putFile(kLog, "== an earlier run\n"));

    QCOMPARE(m_agent.request("updates.install", {{"mode", mode}}), kOk);
    // The first two calls are the guard and the systemd-run that starts the chain in the
    // background.
    QCOMPARE(m_agent.calls().mid(0, 2), (QStringList{kUpgradeActive, upgradeCall(chain)}));

    // The upgrade runs on in the background; follow it as the panel does.
    QJsonObject status;
    // Polls at most 200 times, 100 ms apart, so about 20 seconds.
    for (int i = 0; i < 200; ++i) {
        status = m_agent.request("updates.status");
        if (!status.value("running").toBool())
            break;
        QTest::qWait(100);
    }
    QCOMPARE(status.value("running").toBool(), false);
    const QStringList log = test::fileLines(kLog);
    QVERIFY2(log.size() >= 2, qPrintable(log.join('\n')));
    // The heading the agent writes: an ISO date and time, then the mode.
    static const QRegularExpression head(
        "^== \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d installing (all|security) updates$");
    const QRegularExpressionMatch m = head.match(log.first());
    QVERIFY2(m.hasMatch(), qPrintable(log.first()));
    QCOMPARE(m.captured(1), mode);
    QCOMPARE(log.last(), lastLine);
    // The status's log is the whole file with its final newline.
    QCOMPARE(status.value("log").toString(), log.join('\n') + '\n');
    QCOMPARE(test::modeOf(kLog), 0640u);

    // After the first two calls, the chain's own calls mix with those of the polling status
    // requests; removing the latter leaves the chain alone.
    QStringList ran = m_agent.calls().mid(2);
    ran.removeAll("LC_ALL=C apt list --upgradable");
    ran.removeAll(kUpgradeActive);
    QCOMPARE(ran, chainCalls);
}

void TestSecurity::upgradeGuard_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("calls");

    const QString host = QSysInfo::machineHostName();
    QTest::newRow("refresh") << "updates.refresh" << QJsonObject() << failed("an update is running")
                             << QStringList{kUpgradeActive};
    QTest::newRow("install") << "updates.install" << QJsonObject{{"mode", "all"}}
                             << failed("an update is already running") << QStringList{kUpgradeActive};
    // The mode is checked before the guard, so a bad mode makes no call.
    QTest::newRow("install: mode checked first")
        << "updates.install" << QJsonObject{{"mode", "All"}} << failed("mode: security or all") << QStringList();
    QTest::newRow("reboot") << "system.reboot" << QJsonObject{{"confirm", host}}
                            << failed("an update is running; restart when it has finished")
                            << QStringList{kUpgradeActive};
    // The confirmation is checked before the guard, so a wrong name makes no call.
    QTest::newRow("reboot: confirmation checked first")
        << "system.reboot" << QJsonObject{{"confirm", host + "x"}}
        << failed("type the server's name to confirm") << QStringList();
}

void TestSecurity::upgradeGuard()
{
    QFETCH(QString, cmd);
    QFETCH(QJsonObject, args);
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, calls);
    given({"active kovo-upgrade"});
    // The log and the absent stamp show that nothing ran while the guard held.
    QVERIFY(test::putFile(kLog, "== the running upgrade\n"));
    QCOMPARE(m_agent.request(cmd, args), reply);
    QCOMPARE(m_agent.calls(), calls);
    QCOMPARE(fileText(kLog), QByteArray("== the running upgrade\n"));
    QCOMPARE(QFile::exists(kStamp), false);
}

void TestSecurity::updatesAutomatic_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<bool>("on");
    QTest::newRow("on") << QJsonObject{{"on", true}} << true;
    QTest::newRow("off") << QJsonObject{{"on", false}} << false;
    // Only a JSON true switches automatic upgrades on.
    QTest::newRow("a string counts as off") << QJsonObject{{"on", "true"}} << false;
    QTest::newRow("a number counts as off") << QJsonObject{{"on", 1}} << false;
    QTest::newRow("missing counts as off") << QJsonObject() << false;
}

void TestSecurity::updatesAutomatic()
{
    QFETCH(QJsonObject, args);
    QFETCH(bool, on);
    // Update-Package-Lists is always "1"; only Unattended-Upgrade follows the flag.
    const QByteArray text = QByteArray("APT::Periodic::Update-Package-Lists \"1\";\n"
                                       "APT::Periodic::Unattended-Upgrade \"") +
                            (on ? "1" : "0") + "\";\n";
    // Written twice to show the same bytes, mode and single file on a repeat.
    for (int run = 1; run <= 2; ++run) {
        QCOMPARE(m_agent.request("updates.automatic", args), kOk);
        QCOMPARE(fileText(kAuto), text);
        QCOMPARE(test::modeOf(kAuto), 0644u);
        QCOMPARE(entries("/etc/apt/apt.conf.d"), QStringList{"20auto-upgrades"});
        QCOMPARE(m_agent.request("updates.status").value("automatic").toBool(), on);
    }
    // Nothing is restarted or reloaded.
    QCOMPARE(m_agent.calls().filter("systemctl").filter(QRegularExpression("start|load")), QStringList());

    QVERIFY(PrivateHost::setReadOnly("/etc/apt/apt.conf.d", true));
    // The opposite value, so a write that went through would change the file.
    const QJsonObject refused = m_agent.request("updates.automatic", {{"on", !on}});
    // Made writable again before the comparisons, which return on failure.
    QVERIFY(PrivateHost::setReadOnly("/etc/apt/apt.conf.d", false));
    QCOMPARE(refused, failed("cannot write /etc/apt/apt.conf.d/20auto-upgrades"));
    // A refused write leaves the old file unchanged.
    QCOMPARE(fileText(kAuto), text);
}

void TestSecurity::reboot_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("calls");

    const QString host = QSysInfo::machineHostName();
    const QJsonObject confirm = failed("type the server's name to confirm");
    QTest::newRow("host name") << QJsonObject{{"confirm", host}} << QStringList() << kOk
                               << QStringList{kUpgradeActive, kRebootCall};
    // Blanks around the name are trimmed before the comparison.
    QTest::newRow("host name between blanks") << QJsonObject{{"confirm", " " + host + "\t"}}
                                              << QStringList() << kOk
                                              << QStringList{kUpgradeActive, kRebootCall};
    QTest::newRow("systemd-run fails")
        << QJsonObject{{"confirm", host}}
        << QStringList{"fail " + kRebootCall + "|Failed to start transient timer unit: Access denied"}
        << failed("systemd-run failed: Failed to start transient timer unit: Access denied")
        << QStringList{kUpgradeActive, kRebootCall};
    // Only where upper-casing changes the name; the comparison is case-sensitive.
    if (host.toUpper() != host)
        QTest::newRow("another case") << QJsonObject{{"confirm", host.toUpper()}} << QStringList()
                                      << confirm << QStringList();
    QTest::newRow("part of the name") << QJsonObject{{"confirm", host.left(host.size() - 1)}}
                                      << QStringList() << confirm << QStringList();
    QTest::newRow("empty") << QJsonObject{{"confirm", ""}} << QStringList() << confirm << QStringList();
    QTest::newRow("missing") << QJsonObject() << QStringList() << confirm << QStringList();
    // A non-string confirmation is refused like a wrong name, with no call.
    QTest::newRow("not a string") << QJsonObject{{"confirm", true}} << QStringList() << confirm
                                  << QStringList();
}

void TestSecurity::reboot()
{
    QFETCH(QJsonObject, args);
    QFETCH(QStringList, setup);
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, calls);
    given(setup);
    QCOMPARE(m_agent.request("system.reboot", args), reply);
    QCOMPARE(m_agent.calls(), calls);
}

// --- The real ufw, in a network namespace of the agent's own ---------------------

void TestSecurity::realUfw()
{
    // Skipped where ufw, unshare or iptables is missing, so the test needs nothing beyond the
    // machine's own tools.
    if (!QFile::exists("/usr/sbin/ufw"))
        QSKIP("ufw is not installed on this machine");
    // Probes that a network namespace can be made and read with iptables.
    if (test::runProgram("unshare", {"--net", "/usr/sbin/iptables", "-S"}) != 0)
        QSKIP("ufw cannot run in a network namespace here (no unshare --net or no iptables)");
    QByteArray hostBefore;
    // A snapshot of the machine's own filter, compared at the end.
    test::runProgram("/usr/sbin/iptables", {"-S"}, &hostBefore);

    // A second agent with its own folders; m_agent keeps running alongside.
    test::SecurityAgent real;
    real.setFixture("sshd-T", "sshd-T-22.txt");
    real.setState("installed", "ufw\n");
    QVERIFY(real.start(true));

    // Formats each listed rule as "number to from", with " ssh" when flagged.
    auto rules = [&real] {
        QStringList out;
        const QJsonObject status = real.request("firewall.status");
        for (const QJsonValue& v : status.value("rules").toArray()) {
            const QJsonObject r = v.toObject();
            out.append(QString("%1 %2 %3%4").arg(r.value("number").toInt()).arg(
                r.value("to").toString(), r.value("from").toString(), r.value("ssh").toBool() ? " ssh" : ""));
        }
        return out;
    };
    const QJsonObject before = real.request("firewall.status");
    // The fresh namespace starts with the firewall off and no rules.
    QCOMPARE(before.value("active").toBool(), false);
    QCOMPARE(before.value("rules").toArray(), QJsonArray());

    // Only 22, 80 and 443: the pdns unit is not listed as active.
    QCOMPARE(real.request("firewall.enable"),
             (QJsonObject{{"ok", true}, {"allowed", QJsonArray{"22/tcp", "80/tcp", "443/tcp"}}}));
    QCOMPARE(real.request("firewall.status").value("active").toBool(), true);
    QCOMPARE(real.request("firewall.allow", {{"port", 993}, {"from", "203.0.113.7"}}), kOk);
    QCOMPARE(real.request("firewall.allow", {{"port", 8080}, {"proto", "both"}, {"from", "2001:db8::/32"}}),
             kOk);
    // ufw lists IPv4 rules before IPv6 ones; 993 from an IPv4 address and 8080 from an IPv6 range
    // get one rule each, while 22, 80 and 443 get two.
    QCOMPARE(rules(), (QStringList{"1 22/tcp Anywhere ssh", "2 80/tcp Anywhere", "3 443/tcp Anywhere",
                                   "4 993/tcp 203.0.113.7", "5 22/tcp (v6) Anywhere (v6) ssh",
                                   "6 80/tcp (v6) Anywhere (v6)", "7 443/tcp (v6) Anywhere (v6)",
                                   "8 8080 2001:db8::/32"}));
    // Rule 5 is the IPv6 SSH rule, so it is refused.
    QCOMPARE(real.request("firewall.delete", {{"number", 5}}), failed(kLockOut));
    // Deleting rule 4 shifts the later rules down, leaving 7.
    QCOMPARE(real.request("firewall.delete", {{"number", 4}}), kOk);
    // Only 7 rules remain, so number 9 is no such rule.
    QCOMPARE(real.request("firewall.delete", {{"number", 9}}), failed(kNoRule));
    QCOMPARE(rules().size(), 7);
    // A rule to one full IPv6 address, wider than ufw's To column (made in the
    // agent's own network namespace): listed, and deleted from here too.
    QCOMPARE(test::runProgram("nsenter", QStringList{QString("--net=/proc/%1/ns/net").arg(real.pid()), "/usr/sbin/ufw",
                                                     "allow", "proto", "tcp", "to",
                                                     "2001:db8:ffff:1234:5678:9abc:def0:4321", "port", "443"}),
             0);
    // The new IPv6 rule is listed last, as number 8.
    QCOMPARE(rules().value(7), "8 2001:db8:ffff:1234:5678:9abc:def0:4321 443/tcp Anywhere (v6)");
    QCOMPARE(real.request("firewall.delete", {{"number", 8}}), kOk);
    QCOMPARE(rules().size(), 7);
    QCOMPARE(real.request("firewall.disable"), kOk);
    QCOMPARE(real.request("firewall.status").value("active").toBool(), false);
    // Stopping the agent ends its network namespace and the rules in it.
    real.stop();

    // The machine's own filter never saw any of it.
    QByteArray hostAfter;
    test::runProgram("/usr/sbin/iptables", {"-S"}, &hostAfter);
    // Any change to the machine's own filter would show in this comparison.
    QCOMPARE(hostAfter, hostBefore);
}

int main(int argc, char** argv)
{
    // Mounting needs root; the run stops before any mount is tried.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "tst_security: runs as root (it makes a private mount namespace)\n");
        return 1;
    }
    // Built before QCoreApplication and before any test, so every request writes into the private
    // mounts.
    test::PrivateHost host;
    QCoreApplication app(argc, argv);
    TestSecurity test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_security.moc"
