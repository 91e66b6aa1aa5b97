#include "common/ProcessStreams.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include "common/RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace kovo::process::detail {

namespace {

constexpr qsizetype kChunk = 65536;
// Without a pidfd, how often the child's end is looked for.
constexpr qint64 kEndPollMs = 50;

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

// How long poll() may wait: up to the limit, the next wake-up (or look at
// the output's growth) or, without a pidfd, the next look for the child's
// end.
int waitStep(qint64 elapsed, qint64 limit, bool wake, qint64 woken, bool seesEnd)
{
    qint64 step = limit < 0 ? -1 : std::max<qint64>(0, limit - elapsed);
    const auto atMost = [&step](qint64 ms) { step = step < 0 ? ms : std::min(step, ms); };
    if (wake)
        atMost(std::max<qint64>(0, kWakeMs - (elapsed - woken)));
    if (!seesEnd)
        atMost(kEndPollMs);
    return int(step);
}

// Where drain() puts what it reads: kept in `bytes` or `kept`, or copied
// into `fd`.
struct Sink {
    QByteArray* bytes = nullptr;
    HeadAndTail* kept = nullptr;
    int fd = -1;
};

// Reads what is there now into the sink, up to the bound.
Outcome drain(int* fd, const Sink& sink, qint64 bound, qint64* taken)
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
        if (sink.kept)
            sink.kept->append(chunk, n);
        else if (sink.fd < 0)
            sink.bytes->append(chunk, n);
        else if (!writeAll(sink.fd, QByteArray::fromRawData(chunk, n)))
            return Outcome::CopyFailed;
    }
    return Outcome::Ended;
}

} // namespace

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
// that did not leave the group on purpose. It takes no other descriptor of
// this process along, whatever flags they were opened with; they close at
// exec (QProcess still needs its own until then). A broken pipe ends it as
// usual, though this process ignores it.
void enterChild(int keep)
{
    ::setpgid(0, 0);
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    if (keep > STDERR_FILENO)
        ::fcntl(keep, F_SETFD, 0);
    ::signal(SIGPIPE, SIG_DFL);
}

// The group outlives a leader that already ended, so it is named by the
// pid taken at the start.
bool killGroup(QProcess& proc, qint64 group)
{
    if (group > 0)
        ::kill(-pid_t(group), SIGKILL);
    if (proc.state() == QProcess::NotRunning)
        return true;
    proc.kill();
    return proc.waitForFinished(kKillGraceMs) || proc.state() == QProcess::NotRunning;
}

void HeadAndTail::append(const char* data, qsizetype size)
{
    const qsizetype toHead = std::min(size, kKeptError - m_head.size());
    m_head.append(data, toHead);
    m_tail.append(data + toHead, size - toHead);
    // Trimmed now and then rather than on every read.
    if (m_tail.size() > 2 * kKeptError) {
        const qsizetype excess = m_tail.size() - kKeptError;
        m_tail.remove(0, excess);
        m_dropped += excess;
    }
}

QByteArray HeadAndTail::text() const
{
    const qsizetype excess = std::max<qsizetype>(0, m_tail.size() - kKeptError);
    const qint64 dropped = m_dropped + excess;
    if (dropped == 0)
        return m_head + m_tail;
    return m_head + "\n[" + QByteArray::number(dropped) + " bytes left out]\n" + m_tail.mid(excess);
}

Streams::Streams(const Options& options, Serve serve)
    : m_input(options.input)
    , m_outputFd(options.outputFd)
    , m_outputFile(options.outputFile)
    , m_stallMs(options.stallMs)
    , m_maxOutput(options.maxOutput < 0 ? kMaxOutput : options.maxOutput)
    , m_maxError(options.maxError)
    , m_merge(options.mergeError)
    , m_wake(options.wakeStopped)
{
    const bool feedInput = serve == Serve::All;
    const bool takeOutput = serve != Serve::Error && options.outputFile.isEmpty();
    int fds[2];
    if (feedInput && ::pipe2(fds, O_CLOEXEC) == 0) {
        m_childIn = fds[0];
        m_in = fds[1];
    }
    if (takeOutput && ::pipe2(fds, O_CLOEXEC) == 0) {
        m_out = fds[0];
        m_childOut = fds[1];
    }
    if (!m_merge && ::pipe2(fds, O_CLOEXEC) == 0) {
        m_err = fds[0];
        m_childErr = fds[1];
    }
    m_ready = (!feedInput || m_in >= 0) && (!takeOutput || m_out >= 0) && (m_merge || m_err >= 0);
    for (const int fd : {m_in, m_out, m_err})
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The child's QProcess may be gone by now: only the descriptors are closed.
Streams::~Streams()
{
    for (int* fd : {&m_in, &m_out, &m_err, &m_childIn, &m_childOut, &m_childErr})
        closeFd(fd);
}

void Streams::install(QProcess& proc, const Options& options)
{
    m_proc = &proc;
    setEnvironment(proc, options);
    if (!options.outputFile.isEmpty())
        proc.setStandardOutputFile(options.outputFile, QIODevice::Truncate);
    const int in = m_childIn;
    const int out = m_childOut;
    const int err = m_childErr;
    const bool merge = m_merge;
    const int keep = options.keepFd;
    proc.setChildProcessModifier([in, out, err, merge, keep] {
        if (in >= 0)
            ::dup2(in, STDIN_FILENO);
        if (out >= 0)
            ::dup2(out, STDOUT_FILENO);
        ::dup2(merge ? STDOUT_FILENO : err, STDERR_FILENO);
        enterChild(keep);
    });
    if (in >= 0)
        proc.setStandardInputFile(QProcess::nullDevice());
    if (out >= 0)
        proc.setStandardOutputFile(QProcess::nullDevice());
    proc.setStandardErrorFile(QProcess::nullDevice());
}

void Streams::childStarted()
{
    for (int* fd : {&m_childIn, &m_childOut, &m_childErr})
        closeFd(fd);
    if (m_proc)
        m_group = m_proc->processId();
}

Outcome Streams::serve(int finishMs, Streams* alongside)
{
    for (Streams* streams : {this, alongside}) {
        if (!streams)
            continue;
        if (streams->m_input.isEmpty())
            closeFd(&streams->m_in);
        else
            ignoreBrokenPipes();
    }
    // Its end, seen even while someone else holds a copy of a pipe's
    // write end (a process of the account took it), so no end of file comes.
    const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(m_group), 0));
    const bool wakes = m_wake || (alongside && alongside->m_wake) || (finishMs >= 0 && m_stallMs >= 0);
    QElapsedTimer waited;
    waited.start();
    qint64 woken = 0;
    // The limit, moved on while the output grows (from the start on).
    qint64 limit = finishMs >= 0 && m_stallMs >= 0 ? std::max(finishMs, m_stallMs) : finishMs;
    qint64 seen = 0;
    Outcome outcome = Outcome::Ended;
    for (;;) {
        pollfd fds[7];
        nfds_t count = 0;
        watch(fds, &count);
        if (alongside)
            alongside->watch(fds, &count);
        const nfds_t exit = count;
        if (pidfd >= 0)
            fds[count++] = pollfd{pidfd, POLLIN, 0};
        const int step = ::poll(fds, count, waitStep(waited.elapsed(), limit, wakes, woken, pidfd >= 0));
        const bool ended = pidfd >= 0 ? step > 0 && (fds[exit].revents & POLLIN) != 0
                                      : m_proc->waitForFinished(0);
        // What it wrote before its end is all in the pipes by now.
        outcome = pump();
        if (alongside)
            alongside->pump();
        if (outcome != Outcome::Ended || ended)
            break;
        const qint64 elapsed = waited.elapsed();
        if (limit >= 0 && m_stallMs >= 0 && written() != seen) {
            seen = written();
            limit = std::max<qint64>(finishMs, elapsed + m_stallMs);
        }
        if (limit >= 0 && elapsed >= limit) {
            outcome = Outcome::TimedOut;
            break;
        }
        if (wakes && elapsed - woken >= kWakeMs) {
            wake();
            if (alongside)
                alongside->wake();
            woken = elapsed;
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
    // Ended is known from its pidfd (or from Qt): reaping it takes no wait.
    if (outcome == Outcome::Ended)
        m_proc->waitForFinished(kKillGraceMs);
    else
        m_stuck = !killGroup(*m_proc, m_group);
    return outcome;
}

void Streams::watch(pollfd* fds, nfds_t* count) const
{
    if (m_in >= 0)
        fds[(*count)++] = pollfd{m_in, POLLOUT, 0};
    if (m_out >= 0)
        fds[(*count)++] = pollfd{m_out, POLLIN, 0};
    if (m_err >= 0)
        fds[(*count)++] = pollfd{m_err, POLLIN, 0};
}

qint64 Streams::written() const
{
    if (m_outputFile.isEmpty())
        return m_outputTaken;
    struct stat status {};
    return ::stat(QFile::encodeName(m_outputFile).constData(), &status) == 0 ? qint64(status.st_size) : 0;
}

// runuser stops itself when its child stops, and only root may continue
// it: the whole group goes on.
void Streams::wake() const
{
    if (m_wake && m_group > 0)
        ::kill(-pid_t(m_group), SIGCONT);
}

// Moves what can be moved now without blocking.
Outcome Streams::pump()
{
    feed();
    Outcome outcome = drain(&m_out, {&m_output, nullptr, m_outputFd}, m_maxOutput, &m_outputTaken);
    if (outcome == Outcome::Ended)
        outcome = drain(&m_err, {&m_error, m_maxError < 0 ? &m_keptError : nullptr, -1}, m_maxError,
                        &m_errorTaken);
    return outcome;
}

void Streams::feed()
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

} // namespace kovo::process::detail
