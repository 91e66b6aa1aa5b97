/*
 * Reports package updates and reboot state, and starts upgrades and a reboot through systemd.
 * updatesStatus gathers apt's upgradable list, the reboot files, the automatic setting, the last
 * refresh time and the tail of the upgrade log. Upgrades run detached in the transient
 * kovo-upgrade unit. Refresh, install and reboot each check whether that unit is active before
 * acting. The unit appends its output to a log that install resets first.
 */
#include "agent/host/Security.h"

#include "agent/HostFile.h"
#include "agent/Reply.h"
#include "agent/host/SecurityParse.h"
#include "agent/host/SecurityTables.h"
#include "agent/host/SecurityTools.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSysInfo>

namespace kovo::security {

namespace {

constexpr QFileDevice::Permissions kSettingsMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ReadGroup | QFileDevice::ReadOther;
// The log names what was installed; root reads it for the panel.
constexpr QFileDevice::Permissions kLogMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;

// The last lines of the file, read from at most its last kLogTailBytes.
QString tail(const QString& path, int lines)
{
    QFile file(path);
    // A missing or unreadable log gives an empty text.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // After the seek the first piece may be a partial line, which shows only when fewer than the
    // requested line feeds follow it.
    if (file.size() > kLogTailBytes)
        file.seek(file.size() - kLogTailBytes);
    return lastLines(file.readAll(), lines);
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // An absent file reads as empty, which gives no reboot packages and automatic false.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const UpgradeMode* findMode(const QString& mode)
{
    for (const UpgradeMode& known : kUpgradeModes)
        if (known.mode == mode)
            return &known;
    return nullptr;
}

} // namespace

QJsonObject updatesStatus(const QJsonObject&)
{
    // A failed apt run leaves empty output, which parses to zero updates.
    const Upgradable upgradable = parseUpgradable(
        QString::fromUtf8(runTool(QStringLiteral("apt"), kAptUpgradable, Output::Parsed).output));
    // lastCheck is the stamp's modification time in seconds since the epoch, or null when no
    // refresh has succeeded.
    const QFileInfo stamp(kSuccessStamp);
    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("updates"), int(upgradable.packages.size())},
        {QStringLiteral("security"), upgradable.security},
        {QStringLiteral("packages"), upgradable.packages},
        {QStringLiteral("rebootRequired"), QFileInfo::exists(kRebootRequired)},
        {QStringLiteral("rebootPackages"),
         QJsonArray::fromStringList(rebootPackages(fileBytes(kRebootPackages)))},
        {QStringLiteral("automatic"), automaticOn(QString::fromUtf8(fileBytes(kAutoUpgradesPath)))},
        {QStringLiteral("lastCheck"),
         stamp.exists() ? QJsonValue(stamp.lastModified().toSecsSinceEpoch()) : QJsonValue()},
        {QStringLiteral("running"), upgradeRunning()},
        {QStringLiteral("log"), tail(kUpgradeLog, kLogTailLines)},
        {QStringLiteral("hostname"), QSysInfo::machineHostName()},
    };
}

QJsonObject updatesRefresh(const QJsonObject&)
{
    if (upgradeRunning())
        return reply::fail(kRefreshBusyMessage);
    const QString error = runTool(QStringLiteral("apt-get"), kAptUpdate).error;
    // The stamp is touched only after a successful update, so lastCheck reports the last good
    // refresh; a failing touch is ignored.
    if (error.isEmpty())
        runTool(QStringLiteral("touch"), {kSuccessStamp});
    return result(error);
}

QJsonObject updatesInstall(const QJsonObject& args)
{
    const UpgradeMode* mode = findMode(args.value(QStringLiteral("mode")).toString());
    if (!mode)
        return reply::fail(kModeMessage);
    if (upgradeRunning())
        return reply::fail(kInstallBusyMessage);

    // The log holds the latest run only; a log that cannot be written does
    // not keep the upgrade from starting.
    QDir().mkpath(QFileInfo(kUpgradeLog).path());
    // The head line replaces the previous run's log, and the unit's output is then appended after
    // it.
    replaceFile(kUpgradeLog,
                kUpgradeHead.arg(QDateTime::currentDateTime().toString(Qt::ISODate), mode->what).toUtf8(),
                kLogMode);

    // systemd-run returns once the unit is started, so the reply says only that the upgrade began.
    // kUpgradeEnd makes the log's last line carry the chain's exit code.
    return result(runTool(QStringLiteral("systemd-run"),
                          {QStringLiteral("--unit=") + kUpgradeUnit, QStringLiteral("--collect"),
                           QStringLiteral("--quiet"),
                           QStringLiteral("--setenv=DEBIAN_FRONTEND=noninteractive"),
                           QStringLiteral("--property=StandardOutput=append:") + kUpgradeLog,
                           QStringLiteral("--property=StandardError=append:") + kUpgradeLog,
                           QStringLiteral("/bin/sh"), QStringLiteral("-c"), mode->chain + kUpgradeEnd})
                      .error);
}

QJsonObject updatesAutomatic(const QJsonObject& args)
{
    // A missing or non-boolean "on" switches automatic upgrades off.
    const bool on = args.value(QStringLiteral("on")).toBool(false);
    if (!replaceFile(kAutoUpgradesPath, autoUpgradesText(on), kSettingsMode))
        return reply::fail(kCannotWrite + kAutoUpgradesPath);
    return reply::ok();
}

QJsonObject reboot(const QJsonObject& args)
{
    // An empty confirmation never counts, even on a host without a name.
    const QString confirm = args.value(QStringLiteral("confirm")).toString().trimmed();
    // The match is exact and case-sensitive, after blanks are trimmed from the typed name.
    if (confirm.isEmpty() || confirm != QSysInfo::machineHostName())
        return reply::fail(kConfirmMessage);
    if (upgradeRunning())
        return reply::fail(kRebootBusyMessage);
    // kDelayedReboot starts a timer five seconds after activation, so this call can send its reply
    // before the machine goes down.
    return result(runTool(QStringLiteral("systemd-run"), kDelayedReboot).error);
}

} // namespace kovo::security
