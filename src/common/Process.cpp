#include "common/Process.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace kovo::process {

namespace {

constexpr qsizetype kErrorTail = 400;

void setEnvironment(QProcess& proc, const Options& options)
{
    if (!options.cLocale && options.environment.isEmpty() && options.unset.isEmpty())
        return;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& name : options.unset)
        env.remove(name);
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

// What run() and Child set up alike before the start.
void prepare(QProcess& proc, const Options& options)
{
    const int outputFd = options.outputFd;
    // Runs in the child after Qt has set up its channels and before exec.
    proc.setChildProcessModifier([outputFd] {
        ::setpgid(0, 0);
        if (outputFd >= 0)
            ::dup2(outputFd, STDOUT_FILENO);
    });
    setEnvironment(proc, options);
    if (options.mergeError)
        proc.setProcessChannelMode(QProcess::MergedChannels);
    if (outputFd >= 0)
        proc.setStandardOutputFile(QProcess::nullDevice());
    else if (!options.outputFile.isEmpty())
        proc.setStandardOutputFile(options.outputFile, QIODevice::Truncate);
}

// Waits up to finishMs; false when it was still running then.
bool finishes(QProcess& proc, int finishMs)
{
    return proc.waitForFinished(finishMs) || proc.state() == QProcess::NotRunning;
}

// The same, continuing the group after each kWakeMs of the wait.
bool finishesAwake(QProcess& proc, int finishMs, qint64 group)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const qint64 left = finishMs < 0 ? kWakeMs : finishMs - waited.elapsed();
        if (left <= 0)
            return proc.state() == QProcess::NotRunning;
        if (finishes(proc, int(std::min<qint64>(left, kWakeMs))))
            return true;
        if (group > 0)
            ::kill(-pid_t(group), SIGCONT);
    }
}

void collect(QProcess& proc, Result& result)
{
    result.crashed = proc.exitStatus() != QProcess::NormalExit;
    result.exitCode = proc.exitCode();
    result.output = proc.readAllStandardOutput();
    if (proc.processChannelMode() != QProcess::MergedChannels)
        result.error = proc.readAllStandardError();
}

} // namespace

Result run(const QString& program, const QStringList& arguments, const Options& options)
{
    Result result;
    QProcess proc;
    prepare(proc, options);
    proc.start(program, arguments, QIODevice::ReadWrite);
    if (!proc.waitForStarted(options.startMs))
        return result;
    result.started = true;
    if (!options.input.isEmpty())
        proc.write(options.input);
    proc.closeWriteChannel();
    const bool finished = options.wakeStopped
        ? finishesAwake(proc, options.finishMs, proc.processId())
        : finishes(proc, options.finishMs);
    if (!finished) {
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
    prepare(first, Options());
    prepare(second, Options());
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

Child::Child(QObject* parent)
    : QObject(parent)
{
}

Child::~Child()
{
    if (m_proc && m_proc->state() != QProcess::NotRunning) {
        m_proc->disconnect(this);
        killGroup(*m_proc, m_proc->processId());
    }
}

void Child::start(const QString& program, const QStringList& arguments, const Options& options)
{
    m_proc = new QProcess(this);
    m_startTimer = new QTimer(this);
    m_finishTimer = new QTimer(this);
    m_startTimer->setSingleShot(true);
    m_finishTimer->setSingleShot(true);
    prepare(*m_proc, options);

    const QByteArray input = options.input;
    const int finishMs = options.finishMs;
    connect(m_proc, &QProcess::started, this, [this, input, finishMs] {
        m_startTimer->stop();
        m_result.started = true;
        if (!input.isEmpty())
            m_proc->write(input);
        m_proc->closeWriteChannel();
        if (finishMs >= 0)
            m_finishTimer->start(finishMs);
    });
    connect(m_proc, &QProcess::readyReadStandardOutput, this, &Child::readOutput);
    if (!options.mergeError)
        connect(m_proc, &QProcess::readyReadStandardError, this,
                [this] { m_result.error += m_proc->readAllStandardError(); });
    connect(m_proc, &QProcess::finished, this, &Child::finish);
    // A failed start may be reported inside QProcess::start; the caller
    // still hears of it only from the event loop.
    connect(m_proc, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && !m_result.started)
            QMetaObject::invokeMethod(this, &Child::end, Qt::QueuedConnection);
    });
    connect(m_startTimer, &QTimer::timeout, this, [this] {
        if (m_result.started)
            return;
        m_proc->disconnect(this);
        killGroup(*m_proc, m_proc->processId());
        end();
    });
    connect(m_finishTimer, &QTimer::timeout, this, [this] {
        m_result.timedOut = true;
        const qint64 pid = m_proc->processId();
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        m_proc->kill(); // finished() follows from the event loop
    });

    if (options.startMs >= 0)
        m_startTimer->start(options.startMs);
    m_proc->start(program, arguments, QIODevice::ReadWrite);
}

void Child::readOutput()
{
    const QByteArray data = m_proc->readAllStandardOutput();
    m_result.output += data;
    m_partial += data;
    qsizetype from = 0;
    for (qsizetype end = m_partial.indexOf('\n'); end >= 0; end = m_partial.indexOf('\n', from)) {
        const QByteArray line = m_partial.mid(from, end - from);
        from = end + 1;
        emit lineRead(line);
    }
    m_partial.remove(0, from);
}

void Child::finish()
{
    if (m_ended)
        return;
    m_finishTimer->stop();
    readOutput();
    if (!m_partial.isEmpty()) {
        const QByteArray last = m_partial;
        m_partial.clear();
        emit lineRead(last);
    }
    if (m_proc->processChannelMode() != QProcess::MergedChannels)
        m_result.error += m_proc->readAllStandardError();
    m_result.crashed = m_proc->exitStatus() != QProcess::NormalExit;
    m_result.exitCode = m_proc->exitCode();
    end();
}

void Child::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_startTimer->stop();
    m_finishTimer->stop();
    emit finished(m_result);
}

} // namespace kovo::process
