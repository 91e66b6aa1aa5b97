#include "common/Process.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include "common/RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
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

// Runs in the child after its standard streams are set up and before exec.
// It takes no other descriptor of this process along, whatever flags they
// were opened with; they close at exec (QProcess still needs its own until
// then). A broken pipe ends it as usual, though this process ignores it.
void enterChild()
{
    ::setpgid(0, 0);
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    ::signal(SIGPIPE, SIG_DFL);
}

// What pipe()'s writer and Child set up before the start; a child whose
// streams the runner serves itself is set up by Streams::install.
void prepare(QProcess& proc, const Options& options)
{
    proc.setChildProcessModifier(enterChild);
    setEnvironment(proc, options);
    if (options.mergeError)
        proc.setProcessChannelMode(QProcess::MergedChannels);
    if (!options.outputFile.isEmpty())
        proc.setStandardOutputFile(options.outputFile, QIODevice::Truncate);
}

// Waits up to finishMs; false when it was still running then.
bool finishes(QProcess& proc, int finishMs)
{
    return proc.waitForFinished(finishMs) || proc.state() == QProcess::NotRunning;
}

// A child's end of a broken pipe is reported by write(), not by a signal.
void ignoreBrokenPipes()
{
    static const bool ignored = [] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
    }();
    Q_UNUSED(ignored);
}

void closeFd(int* fd)
{
    if (*fd >= 0)
        ::close(*fd);
    *fd = -1;
}

// How a wait for the child ended.
enum class Outcome { Ended, TimedOut, Overflowed, CopyFailed };

// The standard streams of a child as pipes that the runner serves itself,
// rather than QProcess: what it takes is bounded as it comes in, standard
// output may be copied on into the caller's descriptor (which the child
// never holds), and no buffer grows past a bound.
class Streams {
public:
    // feedInput: standard input is a pipe the runner fills with
    // options.input; otherwise it is left to QProcess (pipe()'s reader).
    Streams(const Options& options, bool feedInput)
        : m_input(options.input)
        , m_outputFd(options.outputFd)
        , m_maxOutput(options.maxOutput)
        , m_maxError(options.maxError)
        , m_merge(options.mergeError)
    {
        int fds[2];
        if (feedInput && ::pipe2(fds, O_CLOEXEC) == 0) {
            m_childIn = fds[0];
            m_in = fds[1];
        }
        if (options.outputFile.isEmpty() && ::pipe2(fds, O_CLOEXEC) == 0) {
            m_out = fds[0];
            m_childOut = fds[1];
        }
        if (!m_merge && ::pipe2(fds, O_CLOEXEC) == 0) {
            m_err = fds[0];
            m_childErr = fds[1];
        }
        m_ready = (!feedInput || m_in >= 0) && (!options.outputFile.isEmpty() || m_out >= 0)
                  && (m_merge || m_err >= 0);
        for (const int fd : {m_in, m_out, m_err})
            if (fd >= 0)
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~Streams()
    {
        for (int* fd : {&m_in, &m_out, &m_err})
            closeFd(fd);
        childStarted();
    }
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;

    // False when a pipe could not be made: the program is not started.
    bool ready() const { return m_ready; }

    // The child's ends go in place of its standard streams; QProcess opens
    // none of its own for them.
    void install(QProcess& proc, const Options& options)
    {
        setEnvironment(proc, options);
        if (!options.outputFile.isEmpty())
            proc.setStandardOutputFile(options.outputFile, QIODevice::Truncate);
        const int in = m_childIn;
        const int out = m_childOut;
        const int err = m_childErr;
        const bool merge = m_merge;
        proc.setChildProcessModifier([in, out, err, merge] {
            if (in >= 0)
                ::dup2(in, STDIN_FILENO);
            if (out >= 0)
                ::dup2(out, STDOUT_FILENO);
            ::dup2(merge ? STDOUT_FILENO : err, STDERR_FILENO);
            enterChild();
        });
        if (in >= 0)
            proc.setStandardInputFile(QProcess::nullDevice());
        if (out >= 0)
            proc.setStandardOutputFile(QProcess::nullDevice());
        proc.setStandardErrorFile(QProcess::nullDevice());
    }

    // After the start (or a failed one): the child's ends are its alone.
    void childStarted()
    {
        for (int* fd : {&m_childIn, &m_childOut, &m_childErr})
            closeFd(fd);
    }

    // Serves the streams until the child ends, finishMs passes or a bound
    // is passed; with wake, continues the group every kWakeMs meanwhile.
    // The group is killed unless the child ended by itself.
    Outcome serve(QProcess& proc, int finishMs, bool wake)
    {
        const qint64 group = proc.processId();
        if (m_input.isEmpty())
            closeFd(&m_in);
        else
            ignoreBrokenPipes();
        // Its end, seen even while someone else holds a copy of a pipe's
        // write end (a process of the account took it), so no end of file comes.
        const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(group), 0));
        QElapsedTimer waited;
        waited.start();
        qint64 woken = 0;
        Outcome outcome = Outcome::Ended;
        for (;;) {
            pollfd fds[4];
            nfds_t count = 0;
            if (m_in >= 0)
                fds[count++] = pollfd{m_in, POLLOUT, 0};
            if (m_out >= 0)
                fds[count++] = pollfd{m_out, POLLIN, 0};
            if (m_err >= 0)
                fds[count++] = pollfd{m_err, POLLIN, 0};
            const nfds_t exit = count;
            if (pidfd >= 0)
                fds[count++] = pollfd{pidfd, POLLIN, 0};
            const int step = ::poll(fds, count, waitStep(waited.elapsed(), finishMs, wake, woken, pidfd >= 0));
            const bool ended = pidfd >= 0 ? step > 0 && (fds[exit].revents & POLLIN) != 0
                                          : proc.waitForFinished(0);
            // What it wrote before its end is all in the pipes by now.
            outcome = pump();
            if (outcome != Outcome::Ended || ended)
                break;
            const qint64 elapsed = waited.elapsed();
            if (finishMs >= 0 && elapsed >= finishMs) {
                outcome = Outcome::TimedOut;
                break;
            }
            if (wake && elapsed - woken >= kWakeMs) {
                ::kill(-pid_t(group), SIGCONT);
                woken = elapsed;
            }
        }
        if (pidfd >= 0)
            ::close(pidfd);
        if (outcome == Outcome::Ended)
            proc.waitForFinished(-1);
        else
            killGroup(proc, group);
        return outcome;
    }

    QByteArray output() const { return m_output; }
    QByteArray error() const { return m_error; }

private:
    static int waitStep(qint64 elapsed, int finishMs, bool wake, qint64 woken, bool seesEnd)
    {
        qint64 step = finishMs < 0 ? -1 : std::max<qint64>(0, finishMs - elapsed);
        const auto atMost = [&step](qint64 ms) { step = step < 0 ? ms : std::min(step, ms); };
        if (wake)
            atMost(std::max<qint64>(0, kWakeMs - (elapsed - woken)));
        if (!seesEnd)
            atMost(kEndPollMs);
        return int(step);
    }

    // Moves what can be moved now without blocking.
    Outcome pump()
    {
        feed();
        Outcome outcome = drain(&m_out, &m_output, m_outputFd, m_maxOutput, &m_outputTaken);
        if (outcome == Outcome::Ended)
            outcome = drain(&m_err, &m_error, -1, m_maxError, &m_errorTaken);
        return outcome;
    }

    void feed()
    {
        while (m_in >= 0 && m_fed < m_input.size()) {
            const ssize_t n = ::write(m_in, m_input.constData() + m_fed, size_t(m_input.size() - m_fed));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            if (n <= 0) // the child closed its standard input: the rest is dropped
                break;
            m_fed += n;
        }
        closeFd(&m_in);
    }

    static Outcome drain(int* fd, QByteArray* into, int copyFd, qint64 bound, qint64* taken)
    {
        char chunk[kChunk];
        while (*fd >= 0) {
            const ssize_t n = ::read(*fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            if (n <= 0) {
                closeFd(fd);
                break;
            }
            *taken += n;
            if (bound >= 0 && *taken > bound)
                return Outcome::Overflowed;
            if (copyFd < 0)
                into->append(chunk, n);
            else if (!writeAll(copyFd, QByteArray::fromRawData(chunk, n)))
                return Outcome::CopyFailed;
        }
        return Outcome::Ended;
    }

    static constexpr qsizetype kChunk = 65536;
    // Without a pidfd, how often the child's end is looked for.
    static constexpr qint64 kEndPollMs = 50;

    const QByteArray m_input;
    const int m_outputFd;
    const qint64 m_maxOutput;
    const qint64 m_maxError;
    const bool m_merge;
    bool m_ready = false;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    int m_childIn = -1;
    int m_childOut = -1;
    int m_childErr = -1;
    qsizetype m_fed = 0;
    qint64 m_outputTaken = 0;
    qint64 m_errorTaken = 0;
    QByteArray m_output;
    QByteArray m_error;
};

void collectStatus(QProcess& proc, Result& result)
{
    result.crashed = proc.exitStatus() != QProcess::NormalExit;
    result.exitCode = proc.exitCode();
}

void collect(QProcess& proc, Result& result)
{
    collectStatus(proc, result);
    result.output = proc.readAllStandardOutput();
    if (proc.processChannelMode() != QProcess::MergedChannels)
        result.error = proc.readAllStandardError();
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

} // namespace

Result run(const QString& program, const QStringList& arguments, const Options& options)
{
    Result result;
    Streams streams(options, true);
    if (!streams.ready())
        return result;
    QProcess proc;
    streams.install(proc, options);
    proc.start(program, arguments, QIODevice::ReadWrite);
    const bool started = proc.waitForStarted(options.startMs);
    streams.childStarted();
    if (!started)
        return result;
    result.started = true;
    const Outcome outcome = streams.serve(proc, options.finishMs, options.wakeStopped);
    collect(proc, streams, outcome, result);
    return result;
}

Piped pipe(const Stage& writer, const Stage& reader)
{
    Piped piped;
    QProcess first;
    QProcess second;
    Options readerOptions;
    readerOptions.maxOutput = reader.maxOutput;
    readerOptions.maxError = reader.maxError;
    Streams streams(readerOptions, false);
    if (!streams.ready())
        return piped;
    prepare(first, Options());
    streams.install(second, readerOptions);
    first.setStandardOutputProcess(&second);
    first.start(writer.program, writer.arguments, QIODevice::ReadWrite);
    if (!first.waitForStarted(kStartMs))
        return piped;
    piped.writer.started = true;
    const qint64 writerGroup = first.processId();
    first.closeWriteChannel();
    second.start(reader.program, reader.arguments, QIODevice::ReadWrite);
    const bool readerStarted = second.waitForStarted(kStartMs);
    streams.childStarted();
    bool killBoth = !readerStarted;
    const qint64 readerGroup = readerStarted ? second.processId() : 0;
    if (readerStarted) {
        piped.reader.started = true;
        // The reader's end decides; a writer that outlives it is stuck.
        const Outcome outcome = streams.serve(second, reader.finishMs, false);
        collect(second, streams, outcome, piped.reader);
        if (outcome != Outcome::Ended)
            killBoth = true;
        else if (!finishes(first, writer.finishMs))
            piped.writer.timedOut = killBoth = true;
    }
    if (killBoth) {
        killGroup(first, writerGroup);
        killGroup(second, readerGroup);
    }
    collect(first, piped.writer);
    return piped;
}

QString failure(const QString& name, const Result& result)
{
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
