#pragma once

// Readers of the security tools' output and checks of the values that reach
// their command lines: pure functions of text, so that captured outputs can
// be fed to them directly.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kovo::security {

// The ports of "sshd -T" output, in its order; lines that are not a valid
// port are left out. Empty when there is none.
QStringList portsFromSshd(const QByteArray& output);

// A rule whose To column, after the address it may start with, takes one of
// the ports in (alone, in a list or a range, followed by "/", a blank or "("),
// or else is the OpenSSH profile.
bool isSshRule(const QString& to, const QStringList& sshPorts);

struct FirewallListing {
    bool active = false;
    // {number, to, action, from, ssh} per rule line, in listing order.
    QJsonArray rules;
};
FirewallListing parseUfwStatus(const QString& listing, const QStringList& sshPorts);

// The jail names of "fail2ban-client status", trimmed, empty ones left out.
QStringList jailNames(const QString& serverStatus);
// {name, failed, totalBanned, banned} from "fail2ban-client status JAIL".
QJsonObject jailStatus(const QString& name, const QString& jailOutput);

struct Upgradable {
    // {name, from, to, security} per upgradable line, in apt's order.
    QJsonArray packages;
    int security = 0;
};
Upgradable parseUpgradable(const QString& aptList);

// The package names of reboot-required.pkgs, each once, in file order.
QStringList rebootPackages(const QByteArray& pkgs);
// Whether the automatic-update settings switch unattended upgrades on.
bool automaticOn(const QString& settings);
// The two-line automatic-update settings.
QByteArray autoUpgradesText(bool on);
// The last `count` pieces between line feeds, joined again.
QString lastLines(const QByteArray& text, int count);

// A decimal port from 1 to 65535.
bool validPort(const QString& port);
// The canonical form of an IPv4 or IPv6 address written plainly; empty
// otherwise.
QString plainAddress(const QString& text);
// What ufw gets after "from": "any" for an empty text or "any", else the
// canonical address or network/prefix; empty when it is neither.
QString ufwSource(const QString& from);
bool validJail(const QString& name);

} // namespace kovo::security
