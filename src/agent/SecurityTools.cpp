/*
 * Helpers for the security requests. runTool starts a program through hosting::run and reports its
 * output, its error text and whether it started at all. The other helpers build on runTool to
 * query packages, sshd's ports and a systemd unit, or to install packages. For parsed output,
 * runTool sets LC_ALL=C for the length of the run with a scoped guard, because the children
 * inherit the agent's environment. replaceFile writes a whole file in one step.
 */
#include "agent/SecurityTools.h"

#include "agent/Hosting.h"
#include "agent/SecurityParse.h"
#include "agent/SecurityTables.h"

#include <QSaveFile>

namespace kovo::security {

namespace {

const QString kCannotStart = QStringLiteral(": cannot start");

// LC_ALL=C for the children started while it lives: the runner starts them
// with the agent's own environment.
class CLocale {
public:
    // Records whether LC_ALL was set and its value, so the destructor restores the exact earlier
    // state, unset included.
    explicit CLocale(bool on) : m_on(on)
    {
        if (!m_on)
            return;
        m_had = qEnvironmentVariableIsSet("LC_ALL");
        m_old = qgetenv("LC_ALL");
        qputenv("LC_ALL", "C");
    }
    ~CLocale()
    {
        if (!m_on)
            return;
        if (m_had)
            qputenv("LC_ALL", m_old);
        else
            qunsetenv("LC_ALL");
    }
    // Not copyable, so each guard restores the environment once.
    CLocale(const CLocale&) = delete;
    CLocale& operator=(const CLocale&) = delete;

private:
    bool m_on;
    bool m_had = false;
    QByteArray m_old;
};

} // namespace

ToolRun runTool(const QString& program, const QStringList& arguments, Output output)
{
    const CLocale locale(output == Output::Parsed);
    ToolRun run;
    run.error = hosting::run(program, arguments, QByteArray(), &run.output);
    // started is false only when the error text is the program name followed by ": cannot start".
    run.started = run.error != program + kCannotStart;
    return run;
}

QJsonObject fail(const QString& message)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
}

QJsonObject result(const QString& error)
{
    return error.isEmpty() ? QJsonObject{{QStringLiteral("ok"), true}} : fail(error);
}

bool installed(const QString& package)
{
    const ToolRun query =
        runTool(QStringLiteral("dpkg-query"), kPackageQuery + QStringList{package}, Output::Parsed);
    return QString::fromUtf8(query.output).trimmed() == kInstalledStatus;
}

SshPorts sshPorts()
{
    const ToolRun test = runTool(QStringLiteral("sshd"), {QStringLiteral("-T")}, Output::Parsed);
    SshPorts found;
    found.ports = portsFromSshd(test.output);
    // If sshd cannot start, started is false, no ports are found and the error stays empty, so
    // only the default port is returned.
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

bool replaceFile(const QString& path, const QByteArray& data, QFileDevice::Permissions mode)
{
    // If any step fails, commit is never reached and QSaveFile discards its temporary file, so the
    // old file stays as it was.
    QSaveFile file(path);
    // The mode goes onto the temporary file, so the new file has it from the start.
    return file.open(QIODevice::WriteOnly) && file.setPermissions(mode) &&
           file.write(data) == data.size() && file.commit();
}

bool upgradeRunning()
{
    // is-active --quiet answers only through its exit status, so an empty error here means the
    // unit is active.
    return runTool(QStringLiteral("systemctl"),
                   {QStringLiteral("is-active"), QStringLiteral("--quiet"), kUpgradeUnit})
        .error.isEmpty();
}

} // namespace kovo::security
