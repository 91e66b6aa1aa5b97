#pragma once

// What the firewall, fail2ban and update requests share: their tool runner,
// the reply of a last step, package state, the SSH ports, installation, file replacement and
// the check for a running upgrade.

#include <QByteArray>
#include <QFileDevice>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kovo::security {

enum class Output {
    Ignored,
    // Read by the agent: the tool runs with LC_ALL=C, since a translated
    // listing would read as "inactive" or "no updates".
    Parsed,
};

struct ToolRun {
    // Empty on success; otherwise the runner's text naming the program.
    QString error;
    QByteArray output;
    // False when the program could not be started at all (not installed).
    bool started = true;
};

ToolRun runTool(const QString& program, const QStringList& arguments,
                Output output = Output::Ignored);

// ok alone for an empty error text, else the failure reply with it.
QJsonObject result(const QString& error);

// dpkg's status of the package is "install ok installed".
bool installed(const QString& package);

struct SshPorts {
    // The ports sshd listens on; "22" when none could be read.
    QStringList ports;
    // Set when sshd is installed but "sshd -T" failed or named no port.
    QString error;
};
SshPorts sshPorts();

// apt-get install, unattended, of the packages in this order.
QString aptInstall(const QStringList& packages);

// The upgrade's systemd unit is active.
bool upgradeRunning();

} // namespace kovo::security
