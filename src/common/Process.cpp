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
// that did not leave the group on purpose. The group id is the leader's pid
// as taken at the start: the group outlives a leader that already ended.
void killGroup(QProcess& proc, qint64 group)
{
    if (group > 0)
        ::kill(-pid_t(group), SIGKILL);
    proc.kill();
    proc.waitForFinished();
}

void leadGroup(QProcess& proc)
{
    proc.setChildProcessModifier([] { ::setpgid(0, 0); });
}

// Waits up to finishMs; false when it was still running then.
bool finishes(QProcess& proc, int finishMs)
{
    return proc.waitForFinished(finishMs) || proc.state() == QProcess::NotRunning;
}

void collect(QProcess& proc, Result& result)
{
    result.crashed = proc.exitStatus() != QProcess::NormalExit;
    result.exitCode = proc.exitCode();
    result.output = proc.readAllStandardOutput();
    result.error = proc.readAllStandardError();
}

} // namespace

Result run(const QString& program, const QStringList& arguments, const Options& options)
{
    Result result;
    QProcess proc;
    leadGroup(proc);
    setEnvironment(proc, options);
    if (!options.outputFile.isEmpty())
        proc.setStandardOutputFile(options.outputFile, QIODevice::Truncate);
    proc.start(program, arguments, QIODevice::ReadWrite);
    if (!proc.waitForStarted(options.startMs))
        return result;
    result.started = true;
    if (!options.input.isEmpty())
        proc.write(options.input);
    proc.closeWriteChannel();
    if (!finishes(proc, options.finishMs)) {
        result.timedOut = true;
        killGroup(proc, proc.processId());
    }
    collect(proc, result);
    return result;
}

Piped pipe(const Stage& writer, const Stage& reader)
{
    Piped piped;
    QProcess first;
    QProcess second;
    leadGroup(first);
    leadGroup(second);
    first.setStandardOutputProcess(&second);
    first.start(writer.program, writer.arguments, QIODevice::ReadWrite);
    if (!first.waitForStarted(kStartMs))
        return piped;
    piped.writer.started = true;
    const qint64 writerGroup = first.processId();
    first.closeWriteChannel();
    second.start(reader.program, reader.arguments, QIODevice::ReadWrite);
    qint64 readerGroup = 0;
    if (second.waitForStarted(kStartMs)) {
        piped.reader.started = true;
        readerGroup = second.processId();
        // The reader's end decides; a writer that outlives it is stuck.
        if (!finishes(second, reader.finishMs))
            piped.reader.timedOut = true;
        else if (!finishes(first, writer.finishMs))
            piped.writer.timedOut = true;
    }
    if (!piped.reader.started || piped.reader.timedOut || piped.writer.timedOut) {
        killGroup(first, writerGroup);
        killGroup(second, readerGroup);
    }
    collect(first, piped.writer);
    if (piped.reader.started)
        collect(second, piped.reader);
    return piped;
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
