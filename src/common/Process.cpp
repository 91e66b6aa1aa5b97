/*
 * Runs child programs in three ways. run() and pipe() block while Streams serves their pipes, and
 * Child drives one QProcess from the event loop with two single-shot timers. Owned holds each
 * blocking child's QProcess, so a child that survives its kill can be let go rather than deleted.
 * The blocking paths follow one order: install the streams, start, wait for the start, tell
 * Streams the child started, then serve until end, limit or bound, and fold the Outcome into a
 * Result. On every return path onStart runs once, through a scope guard on early returns.
 */
#include "common/Process.h"

#include "common/ProcessStreams.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTimer>

#include <csignal>
#include <tuple>
#include <sys/types.h>

namespace kovo::process {

namespace {

using detail::enterChild;
using detail::killGroup;
using detail::Outcome;
using detail::Streams;

// Failure texts keep at most this many trailing characters of standard error.
constexpr qsizetype kErrorTail = 400;

// A child of run() or pipe(). One that did not end after its kill is let go
// with its QProcess, unreaped: destroying that would wait 30 s more for it.
class Owned {
public:
    // Each Owned allocates its own QProcess. Copying is deleted, so only one owner can delete it.
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    // An abandoned QProcess is never deleted, so its destructor does not wait on the child that
    // would not end.
    ~Owned()
    {
        if (!m_abandoned)
            delete m_proc;
    }
    QProcess& operator*() const { return *m_proc; }
    QProcess* operator->() const { return m_proc; }
    void abandon() { m_abandoned = true; }

private:
    QProcess* m_proc = new QProcess;
    bool m_abandoned = false;
};

// A start that did not complete in time: the child is killed, and let go
// when even that does not end it.
void endUnstarted(Owned& proc, Result& result)
{
    if (proc->state() == QProcess::NotRunning)
        return;
    // The pid is recorded so the caller can name a child that is left behind.
    result.pid = proc->processId();
    if (!killGroup(*proc, result.pid)) {
        result.abandoned = true;
        proc.abandon();
    }
}

// What Child sets up before the start; a child whose streams the runner
// serves itself is set up by Streams::install.
void prepare(QProcess& proc, const Options& options)
{
    // The modifier runs in the child: it gets a group of its own, and every inherited descriptor
    // but keepFd closes at exec.
    proc.setChildProcessModifier([keep = options.keepFd] { enterChild(keep); });
    detail::setEnvironment(proc, options);
    if (options.mergeError)
        proc.setProcessChannelMode(QProcess::MergedChannels);
    if (!options.outputFile.isEmpty())
        proc.setStandardOutputFile(options.outputFile, QIODevice::Truncate);
}

void collectStatus(QProcess& proc, Result& result)
{
    result.crashed = proc.exitStatus() != QProcess::NormalExit;
    result.exitCode = proc.exitCode();
}

// The outcome of Streams::serve in a Result.
void collect(QProcess& proc, const Streams& streams, Outcome outcome, Result& result)
{
    result.timedOut = outcome == Outcome::TimedOut;
    result.overflowed = outcome == Outcome::Overflowed;
    result.copyFailed = outcome == Outcome::CopyFailed;
    collectStatus(proc, result);
    result.output = streams.output();
    result.error = streams.error();
}

// After serve(): a child killed that would not end stays behind.
void letGoIfStuck(Owned& proc, const Streams& streams, Result& result)
{
    if (!streams.stuck())
        return;
    result.abandoned = true;
    proc.abandon();
}

} // namespace

Result run(const QString& program, const QStringList& arguments, const Options& options)
{
    Result result;
    // The guard runs onStart on each early return (pipes not made, start failed), so a start
    // counted elsewhere always ends.
    auto startOver = qScopeGuard([&options] {
        if (options.onStart)
            options.onStart();
    });
    Streams streams(options, Streams::Serve::All);
    // Without all pipes nothing starts, and the result keeps started false.
    if (!streams.ready())
        return result;
    Owned proc;
    streams.install(*proc, options);
    proc->start(program, arguments, QIODevice::ReadWrite);
    const bool started = proc->waitForStarted(options.startMs);
    // Needed whether or not the start worked: it closes this process's copies of the child's pipe
    // ends, so end of file can arrive, and records the group id.
    streams.childStarted();
    if (!started) {
        endUnstarted(proc, result);
        return result;
    }
    // Dismissed first, so onStart does not run a second time when the guard leaves scope.
    startOver.dismiss();
    if (options.onStart)
        options.onStart();
    result.started = true;
    result.pid = proc->processId();
    const Outcome outcome = streams.serve(options.finishMs);
    collect(*proc, streams, outcome, result);
    letGoIfStuck(proc, streams, result);
    return result;
}

Piped pipe(const Stage& writer, const Stage& reader)
{
    Piped piped;
    auto readerStartOver = qScopeGuard([&reader] {
        if (reader.onStart)
            reader.onStart();
    });
    Owned firstOwned;
    Owned secondOwned;
    QProcess& first = *firstOwned;
    QProcess& second = *secondOwned;
    Options writerOptions;
    writerOptions.wakeStopped = writer.wakeStopped;
    Options readerOptions;
    readerOptions.maxOutput = reader.maxOutput;
    readerOptions.maxError = reader.maxError;
    readerOptions.wakeStopped = reader.wakeStopped;
    Streams writerStreams(writerOptions, Streams::Serve::Error);
    Streams readerStreams(readerOptions, Streams::Serve::OutputAndError);
    if (!writerStreams.ready() || !readerStreams.ready())
        return piped;
    writerStreams.install(first, writerOptions);
    readerStreams.install(second, readerOptions);
    // The writer's standard output goes straight into the reader, so writerStreams serves only its
    // standard error.
    first.setStandardOutputProcess(&second);
    first.start(writer.program, writer.arguments, QIODevice::ReadWrite);
    const bool writerStarted = first.waitForStarted(kStartMs);
    writerStreams.childStarted();
    if (!writerStarted) {
        endUnstarted(firstOwned, piped.writer);
        return piped;
    }
    piped.writer.started = true;
    piped.writer.pid = first.processId();
    // Kept apart so that both groups can still be killed after the writer itself ended.
    const qint64 writerGroup = first.processId();
    // The writer sees end of file on its standard input at once.
    first.closeWriteChannel();
    second.start(reader.program, reader.arguments, QIODevice::ReadWrite);
    const bool readerStarted = second.waitForStarted(kStartMs);
    readerStreams.childStarted();
    // onStart runs once the reader's start has been tried, whether it worked or not.
    readerStartOver.dismiss();
    if (reader.onStart)
        reader.onStart();
    // An unstarted reader leaves the writer with no consumer, so both groups are killed.
    bool killBoth = !readerStarted;
    // Group 0 makes killGroup skip the group signal for a reader that never started.
    const qint64 readerGroup = readerStarted ? second.processId() : 0;
    if (!readerStarted)
        endUnstarted(secondOwned, piped.reader);
    Outcome writerOutcome = Outcome::Ended;
    if (readerStarted) {
        piped.reader.started = true;
        piped.reader.pid = readerGroup;
        // The reader's end decides; a writer that outlives it is stuck.
        const Outcome outcome = readerStreams.serve(reader.finishMs, &writerStreams);
        collect(second, readerStreams, outcome, piped.reader);
        if (outcome != Outcome::Ended)
            killBoth = true;
        else
            writerOutcome = writerStreams.serve(writer.finishMs);
        if (writerOutcome != Outcome::Ended)
            killBoth = true;
    }
    // Stuck sides are abandoned first, so the kill loop skips them.
    letGoIfStuck(secondOwned, readerStreams, piped.reader);
    letGoIfStuck(firstOwned, writerStreams, piped.writer);
    if (killBoth) {
        for (auto [owned, group, side] : {std::tuple{&firstOwned, writerGroup, &piped.writer},
                                          std::tuple{&secondOwned, readerGroup, &piped.reader}}) {
            // A side that survives this kill is abandoned as well.
            if (!side->abandoned && !killGroup(**owned, group)) {
                side->abandoned = true;
                owned->abandon();
            }
        }
    }
    // Collected after any kill, so the writer's exit status shows how it really ended.
    collect(first, writerStreams, writerOutcome, piped.writer);
    return piped;
}

QString failure(const QString& name, const Result& result)
{
    // The order matters: a child that never started reports only that, and succeeded() is reached
    // only when no limit or bound was hit.
    if (!result.started)
        return name + QStringLiteral(": cannot start");
    if (result.timedOut)
        return name + QStringLiteral(": took too long");
    if (result.overflowed)
        return name + QStringLiteral(": wrote too much");
    if (result.copyFailed)
        return name + QStringLiteral(": its output could not be stored");
    if (result.succeeded())
        return QString();
    const QString error = QString::fromUtf8(result.error).trimmed();
    // Example: exit code 2 with an empty standard error gives "NAME failed: exit code 2"; a
    // 1000-character error keeps its last 400.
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
    // Disconnected first, so the killed process's signals no longer reach this object while it is
    // being destroyed.
    if (m_proc && m_proc->state() != QProcess::NotRunning) {
        m_proc->disconnect(this);
        killGroup(*m_proc, m_proc->processId());
    }
}

void Child::start(const QString& program, const QStringList& arguments, const Options& options)
{
    // All three are children of this object and go with it.
    m_proc = new QProcess(this);
    m_startTimer = new QTimer(this);
    m_finishTimer = new QTimer(this);
    m_startTimer->setSingleShot(true);
    m_finishTimer->setSingleShot(true);
    prepare(*m_proc, options);

    const QByteArray input = options.input;
    const int finishMs = options.finishMs;
    // input and finishMs are captured by value, because the lambda runs after start() returns and
    // options is only a reference.
    connect(m_proc, &QProcess::started, this, [this, input, finishMs] {
        m_startTimer->stop();
        m_result.started = true;
        // Standard input is written and closed as soon as the child starts, so a reader of it sees
        // end of file after the input.
        if (!input.isEmpty())
            m_proc->write(input);
        m_proc->closeWriteChannel();
        // The finish limit counts from the actual start, not from the call to start().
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
        // Queued, so finished() never comes from inside QProcess::start itself.
        if (error == QProcess::FailedToStart && !m_result.started)
            QMetaObject::invokeMethod(this, &Child::end, Qt::QueuedConnection);
    });
    connect(m_startTimer, &QTimer::timeout, this, [this] {
        // A child that has started is left to the finish timer.
        if (m_result.started)
            return;
        // Disconnected, so no later finished() runs finish(). end() then reports with started
        // still false.
        m_proc->disconnect(this);
        killGroup(*m_proc, m_proc->processId());
        end();
    });
    connect(m_finishTimer, &QTimer::timeout, this, [this] {
        m_result.timedOut = true;
        const qint64 pid = m_proc->processId();
        // The whole group is signalled, so the child's own children die too. The queued finished()
        // then records the kill through finish().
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
    // Example: with m_partial "ab\ncd\nef", the loop emits "ab" (from becomes 3) and then "cd"
    // (from becomes 6); "ef" stays for the next read or for finish().
    for (qsizetype end = m_partial.indexOf('\n'); end >= 0; end = m_partial.indexOf('\n', from)) {
        const QByteArray line = m_partial.mid(from, end - from);
        from = end + 1;
        emit lineRead(line);
    }
    m_partial.remove(0, from);
}

void Child::finish()
{
    // Guards against a finished() that arrives after the start timer already ended the run.
    if (m_ended)
        return;
    m_finishTimer->stop();
    // Takes any output that came after the last readyRead, before the exit status is read.
    readOutput();
    if (!m_partial.isEmpty()) {
        const QByteArray last = m_partial;
        m_partial.clear();
        emit lineRead(last);
    }
    // Matches start(): with merged channels, standard error is already part of the output.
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
    // Set before emitting, so a slot that re-enters cannot cause a second emit. Stopping the
    // timers keeps either from firing after the report.
    m_ended = true;
    m_startTimer->stop();
    m_finishTimer->stop();
    emit finished(m_result);
}

} // namespace kovo::process
