#include "common/Process.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace kovo::process {

namespace {

constexpr qsizetype kErrorTail = 400;

void setEnvironment(QProcess& proc, const Options& options)
{
    if (!options.cLocale && options.environment.isEmpty())
        return;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : options.environment) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        if (eq > 0)
            env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    if (options.cLocale)
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    proc.setProcessEnvironment(env);
}

// The child leads its own group, so one kill reaches everything it started
// that did not leave the group on purpose.
void killGroup(QProcess& proc)
{
    const qint64 pid = proc.processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    proc.kill();
    proc.waitForFinished();
}

} // namespace

Result run(const QString& program, const QStringList& arguments, const Options& options)
{
    Result result;
    QProcess proc;
    const int outputFd = options.outputFd;
    // Runs in the child after Qt has set up its channels and before exec.
    proc.setChildProcessModifier([outputFd] {
        ::setpgid(0, 0);
        if (outputFd >= 0)
            ::dup2(outputFd, STDOUT_FILENO);
    });
    setEnvironment(proc, options);
    if (outputFd >= 0)
        proc.setStandardOutputFile(QProcess::nullDevice());
    else if (!options.outputFile.isEmpty())
        proc.setStandardOutputFile(options.outputFile, QIODevice::Truncate);
    proc.start(program, arguments, QIODevice::ReadWrite);
    if (!proc.waitForStarted(options.startMs))
        return result;
    result.started = true;
    if (!options.input.isEmpty())
        proc.write(options.input);
    proc.closeWriteChannel();
    if (!proc.waitForFinished(options.finishMs) && proc.state() != QProcess::NotRunning) {
        result.timedOut = true;
        killGroup(proc);
    }
    result.crashed = proc.exitStatus() != QProcess::NormalExit;
    result.exitCode = proc.exitCode();
    result.output = proc.readAllStandardOutput();
    result.error = proc.readAllStandardError();
    return result;
}

QString failure(const QString& name, const Result& result)
{
    if (!result.started)
        return name + QStringLiteral(": cannot start");
    if (result.timedOut)
        return name + QStringLiteral(": took too long");
    if (result.succeeded())
        return QString();
    const QString error = QString::fromUtf8(result.error).trimmed();
    const QString detail = error.isEmpty() ? QStringLiteral("exit code %1").arg(result.exitCode)
                                           : error.right(kErrorTail);
    return QStringLiteral("%1 failed: %2").arg(name, detail);
}

} // namespace kovo::process
