/*
 * Runs the host tools that the security handlers use and turns their exit state into error text.
 * runTool wraps process::run, asking for a C locale when the output will be parsed. installed,
 * sshPorts, aptInstall and upgradeRunning are all built on runTool.
 */
#include "agent/host/SecurityTools.h"

#include "agent/Reply.h"
#include "agent/host/SecurityParse.h"
#include "agent/host/SecurityTables.h"
#include "common/Process.h"

namespace kovo::security {

ToolRun runTool(const QString& program, const QStringList& arguments, Output output)
{
    process::Options options;
    options.cLocale = output == Output::Parsed;
    const process::Result ran = process::run(program, arguments, options);
    return ToolRun{process::failure(program, ran), ran.output, ran.started};
}

QJsonObject result(const QString& error)
{
    return reply::fromErrors({error});
}

bool installed(const QString& package)
{
    const ToolRun query =
        runTool(QStringLiteral("dpkg-query"), kPackageQuery + QStringList{package}, Output::Parsed);
    // Any failure of dpkg-query, an unknown package included, leaves output that does not equal
    // the status text, so the result is false.
    return QString::fromUtf8(query.output).trimmed() == kInstalledStatus;
}

SshPorts sshPorts()
{
    const ToolRun test = runTool(QStringLiteral("sshd"), {QStringLiteral("-T")}, Output::Parsed);
    SshPorts found;
    found.ports = portsFromSshd(test.output);
    // A failure is an error only when sshd started. With no sshd the error stays empty and the
    // port falls back to 22. For example, an sshd that prints no "port" line gives "sshd -T named
    // no port" with ports ["22"].
    if (test.started && !test.error.isEmpty())
        found.error = test.error;
    else if (test.started && found.ports.isEmpty())
        found.error = QStringLiteral("sshd -T named no port");
    if (found.ports.isEmpty())
        found.ports = QStringList{kDefaultSshPort};
    return found;
}

QString aptInstall(const QStringList& packages)
{
    return runTool(QStringLiteral("env"), kAptInstall + packages).error;
}

bool upgradeRunning()
{
    // The unit counts as running only when "is-active --quiet" exits with success.
    return runTool(QStringLiteral("systemctl"),
                   {QStringLiteral("is-active"), QStringLiteral("--quiet"), kUpgradeUnit})
        .error.isEmpty();
}

} // namespace kovo::security
