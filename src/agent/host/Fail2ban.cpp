/*
 * Reports, installs and adjusts fail2ban through its command-line client and systemd.
 * fail2banStatus asks the server for its jail list and then asks for each jail separately. It
 * returns early with installed or running false. fail2banEnable installs the packages, writes the
 * filter and jail files, then enables and restarts the service, stopping at the first failing
 * step. fail2banUnban checks the jail name and the address before either reaches the client.
 */
#include "agent/host/Security.h"

#include "agent/HostFile.h"
#include "agent/Reply.h"
#include "agent/host/SecurityParse.h"
#include "agent/host/SecurityTables.h"
#include "agent/host/SecurityTools.h"

#include <QJsonArray>

namespace kovo::security {

namespace {

const QString kClient = QStringLiteral("fail2ban-client");
const QString kStatus = QStringLiteral("status");

// Configuration files are read by fail2ban as root; no secret in them.
constexpr QFileDevice::Permissions kConfigMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ReadGroup | QFileDevice::ReadOther;

} // namespace

QJsonObject fail2banStatus(const QJsonObject&)
{
    const bool present = installed(QStringLiteral("fail2ban"));
    QJsonObject reply{{QStringLiteral("ok"), true}, {QStringLiteral("installed"), present}};
    if (!present)
        return reply;
    // Any failure of "fail2ban-client status" counts as the server not running, so the reply then
    // carries no jails.
    const ToolRun server = runTool(kClient, {kStatus}, Output::Parsed);
    const bool running = server.error.isEmpty();
    reply.insert(QStringLiteral("running"), running);
    if (!running)
        return reply;

    QJsonArray jails;
    for (const QString& name : jailNames(QString::fromUtf8(server.output))) {
        // The names come from fail2ban's own configuration and travel as one argument.
        const QByteArray output = runTool(kClient, {kStatus, name}, Output::Parsed).output;
        jails.append(jailStatus(name, QString::fromUtf8(output)));
    }
    reply.insert(QStringLiteral("jails"), jails);
    return reply;
}

QJsonObject fail2banEnable(const QJsonObject&)
{
    const QString installError = aptInstall(kFail2banPackages);
    if (!installError.isEmpty())
        return reply::fail(installError);
    // The filter is written before the jail file that names it. A failed write stops here, before
    // the service is enabled or restarted.
    for (const auto& [path, text] : {std::pair{kFilterPath, kFilterText}, std::pair{kJailPath, kJailText}})
        if (!replaceFile(path, text, kConfigMode))
            return reply::fail(kCannotWrite + path);
    const QString enableError =
        runTool(QStringLiteral("systemctl"), {QStringLiteral("enable"), QStringLiteral("fail2ban")}).error;
    if (!enableError.isEmpty())
        return reply::fail(enableError);
    return result(
        runTool(QStringLiteral("systemctl"), {QStringLiteral("restart"), QStringLiteral("fail2ban")}).error);
}

QJsonObject fail2banUnban(const QJsonObject& args)
{
    const QString name = args.value(QStringLiteral("jail")).toString();
    const QString address = plainAddress(args.value(QStringLiteral("ip")).toString());
    if (!validJail(name) || address.isEmpty())
        return reply::fail(kBadUnbanMessage);
    return result(runTool(kClient, {QStringLiteral("set"), name, QStringLiteral("unbanip"), address}).error);
}

} // namespace kovo::security
