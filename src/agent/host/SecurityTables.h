#pragma once

// What the firewall, fail2ban and update requests know about the host: the
// paths they read and write, the texts they write, the patterns they read
// tool output with, the fixed tool calls and the texts they answer with.
// The code that applies them is in Firewall.cpp, Fail2ban.cpp, Updates.cpp
// and SecurityParse.cpp.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace kovo::security {

// --- Tools and packages ------------------------------------------------------

// "dpkg-query -W -f=${Status} PACKAGE" prints this for an installed package.
inline const QString kInstalledStatus = QStringLiteral("install ok installed");
inline const QStringList kPackageQuery{QStringLiteral("-W"), QStringLiteral("-f=${Status}")};
// aptInstall: "env" with these, then the package names.
inline const QStringList kAptInstall{QStringLiteral("DEBIAN_FRONTEND=noninteractive"),
                                     QStringLiteral("apt-get"), QStringLiteral("install"),
                                     QStringLiteral("-yq")};

// --- Firewall ------------------------------------------------------------------

// "sshd -T" names every port on a line of its own: "port 22".
inline const QByteArray kSshdPortPrefix = QByteArrayLiteral("port ");
// Taken when no sshd is installed.
inline const QString kDefaultSshPort = QStringLiteral("22");
// ufw's application profile for SSH (with or without " (v6)").
inline const QString kSshProfile = QStringLiteral("OpenSSH");

inline const QStringList kUfwListing{QStringLiteral("status"), QStringLiteral("numbered")};
inline const QString kUfwActive = QStringLiteral("Status: active");
// A numbered rule of the listing: number, To, action, and From with the rest
// of the line (a rule's comment stays part of it). ufw pads the To column to
// 26 characters and writes one blank after it, so a wider To (an address with
// its port) is followed by that one blank alone, and blanks inside it
// ("22/tcp (v6)") stay in it; the padding is trimmed off. A route rule's
// action ends in FWD.
inline const QString kRulePattern = QStringLiteral(
    R"(^\[\s*(\d+)\] (.{26,}?) ((?:ALLOW|DENY|REJECT|LIMIT)(?: IN| OUT| FWD)?)\s+(.+?)\s*$)");
// The ports at the start of a To column (after its address, if any): one
// port, a list or ranges, before "/", a blank, "(" or the end.
inline const QString kRulePortsPattern = QStringLiteral(R"(^(\d+(?:[:,]\d+)*)(?=[/ (]|$))");

// firewall.enable: SSH ports first, then these, DNS only while PowerDNS runs.
inline const QStringList kWebSteps{QStringLiteral("80/tcp"), QStringLiteral("443/tcp")};
inline const QString kDnsStep = QStringLiteral("53");
inline const QStringList kPdnsActive{QStringLiteral("is-active"), QStringLiteral("--quiet"),
                                     QStringLiteral("pdns")};
// After the allow steps, in this order.
inline const QList<QStringList> kEnablePolicy{
    {QStringLiteral("default"), QStringLiteral("deny"), QStringLiteral("incoming")},
    {QStringLiteral("default"), QStringLiteral("allow"), QStringLiteral("outgoing")},
    {QStringLiteral("--force"), QStringLiteral("enable")},
};

inline const QStringList kProtocols{QStringLiteral("tcp"), QStringLiteral("udp"),
                                    QStringLiteral("both")};
inline const QString kDefaultProtocol = QStringLiteral("tcp");
inline const QString kBothProtocols = QStringLiteral("both");
inline const QString kAnySource = QStringLiteral("any");
constexpr int kMaxPort = 65535;

// Addresses as people write them. Qt's parser alone also takes forms that ufw
// and fail2ban read differently or refuse (127.1, 010.1.1.1, a netmask, a
// scope, blanks or a line feed around the address), so the text must have
// one of these shapes first; the tools then get Qt's canonical form.
inline const QString kIpv4Pattern = QStringLiteral(
    R"(^(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$)");
inline const QString kIpv6Pattern = QStringLiteral(R"(^[0-9A-Fa-f.]*:[0-9A-Fa-f:.]*$)");
inline const QString kPrefixPattern = QStringLiteral(R"(^(?:0|[1-9]\d{0,2})$)");
constexpr int kIpv4Bits = 32;
constexpr int kIpv6Bits = 128;

inline const QString kPortMessage = QStringLiteral("port: 1 to 65535");
inline const QString kProtocolMessage = QStringLiteral("protocol: tcp, udp or both");
inline const QString kSourceMessage =
    QStringLiteral("from: an address like 203.0.113.7 or a range like 203.0.113.0/24");
inline const QString kSshRuleMessage = QStringLiteral(
    "that rule lets you reach this server over SSH; deleting it from here could lock you out");
inline const QString kNoRuleMessage = QStringLiteral("no such rule (the list may have changed; reload)");
// firewall.enable and firewall.delete when sshd is installed but its ports
// cannot be read; %1: why.
inline const QString kSshdUnreadableMessage = QStringLiteral(
    "cannot read the SSH server's ports (%1); the firewall was left as it is so that SSH "
    "stays reachable");

// --- fail2ban ------------------------------------------------------------------

inline const QStringList kFail2banPackages{QStringLiteral("fail2ban"),
                                           QStringLiteral("python3-systemd")};
inline const QString kJailListLabel = QStringLiteral("Jail list:");
inline const QString kFailedLabel = QStringLiteral("Currently failed:");
inline const QString kTotalBannedLabel = QStringLiteral("Total banned:");
inline const QString kBannedLabel = QStringLiteral("Banned IP list:");
inline const QString kJailPattern = QStringLiteral("^[A-Za-z0-9_-]{1,64}$");

inline const QString kFilterPath = QStringLiteral("/etc/fail2ban/filter.d/kovo-web.conf");
// Reads kovo-web's "login failed for %s from %s" in its journal.
inline const QByteArray kFilterText = QByteArrayLiteral(
    "# Managed by Kovodesk\n"
    "[INCLUDES]\n"
    "before = common.conf\n"
    "\n"
    "[Definition]\n"
    "_daemon = kovo-web\n"
    "failregex = ^%(__prefix_line)slogin failed for .* from <HOST>$\n"
    "ignoreregex =\n");

inline const QString kJailPath = QStringLiteral("/etc/fail2ban/jail.d/kovodesk.local");
inline const QByteArray kJailText = QByteArrayLiteral(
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
    "port = http,https\n");

inline const QString kBadUnbanMessage = QStringLiteral("bad jail or address");
// Followed by the path of the file that could not be written.
inline const QString kCannotWrite = QStringLiteral("cannot write ");

// --- Package updates and reboot ------------------------------------------------

inline const QString kUpgradeLog = QStringLiteral("/var/log/kovodesk/upgrade.log");
inline const QString kSuccessStamp = QStringLiteral("/var/lib/apt/periodic/update-success-stamp");
inline const QString kRebootRequired = QStringLiteral("/var/run/reboot-required");
inline const QString kRebootPackages = QStringLiteral("/var/run/reboot-required.pkgs");
inline const QString kAutoUpgradesPath = QStringLiteral("/etc/apt/apt.conf.d/20auto-upgrades");

// "apt list --upgradable": name/suites candidate arch [upgradable from: installed]
inline const QString kUpgradablePattern =
    QStringLiteral(R"(^([^/\s]+)/(\S+) (\S+) \S+ \[upgradable from: ([^\]]+)\])");
inline const QString kSecuritySuite = QStringLiteral("-security");
inline const QString kAutomaticPattern = QStringLiteral(R"re(Unattended-Upgrade\s+"1")re");
// The settings file: each key with its value, the second one switched.
inline const QByteArray kListsKey = QByteArrayLiteral("APT::Periodic::Update-Package-Lists");
inline const QByteArray kUnattendedKey = QByteArrayLiteral("APT::Periodic::Unattended-Upgrade");

inline const QStringList kAptUpgradable{QStringLiteral("list"), QStringLiteral("--upgradable")};
inline const QStringList kAptUpdate{QStringLiteral("update"), QStringLiteral("-q")};
inline const QString kUpgradeUnit = QStringLiteral("kovo-upgrade");

// updates.install: the mode, the words of the log's first line, and the chain
// that the unit runs.
struct UpgradeMode {
    QString mode;
    QString what;
    QString chain;
};
inline const QList<UpgradeMode> kUpgradeModes{
    {QStringLiteral("all"), QStringLiteral("all updates"),
     QStringLiteral("apt-get update -q && apt-get -yq -o Dpkg::Options::=--force-confdef "
                    "-o Dpkg::Options::=--force-confold dist-upgrade && apt-get -yq autoremove")},
    {QStringLiteral("security"), QStringLiteral("security updates"),
     QStringLiteral("apt-get update -q && unattended-upgrade -v")},
};
// After the chain, so the log's last line has its exit code.
inline const QString kUpgradeEnd = QStringLiteral("; echo \"== finished (exit $?)\"");
inline const QString kUpgradeHead = QStringLiteral("== %1 installing %2\n");

inline const QStringList kDelayedReboot{QStringLiteral("--on-active=5"), QStringLiteral("--quiet"),
                                        QStringLiteral("--collect"), QStringLiteral("systemctl"),
                                        QStringLiteral("reboot")};

// updates.status keeps this much of the upgrade log.
constexpr qint64 kLogTailBytes = 65536;
constexpr int kLogTailLines = 40;

inline const QString kRefreshBusyMessage = QStringLiteral("an update is running");
inline const QString kInstallBusyMessage = QStringLiteral("an update is already running");
inline const QString kRebootBusyMessage =
    QStringLiteral("an update is running; restart when it has finished");
inline const QString kModeMessage = QStringLiteral("mode: security or all");
inline const QString kConfirmMessage = QStringLiteral("type the server's name to confirm");

} // namespace kovo::security
