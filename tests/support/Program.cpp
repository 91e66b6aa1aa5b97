/*
 * Builds and runs child processes for tests. A Program collects settings through chained setters,
 * and prepare() turns them into a QProcess environment, working folder and output routing. It also
 * installs a child-side hook that switches user and ties the child's life to the test's. run()
 * takes a one-shot child to its end in a local QProcess. start() keeps a daemon in m_process and
 * polls a Ready check until it passes, the child ends or the time runs out; stop() or the
 * destructor ends it. codeAndOutput and runProgram fold a Finished into one exit code.
 */
#include "support/Program.h"

#include "support/BuiltPrograms.h" // written by CMake

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QThread>

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kovo::test {

namespace {

// What an ended process gave.
Finished ended(QProcess& p)
{
    Finished result;
    result.started = true;
    result.out = p.readAllStandardOutput();
    result.err = p.readAllStandardError();
    // After a crash exit, exitCode keeps -1, so a signal death never reads as an exit code.
    if (p.exitStatus() == QProcess::NormalExit)
        result.exitCode = p.exitCode();
    return result;
}

} // namespace

Ready Ready::socket(const QString& path)
{
    // Each probe opens a new connection and waits at most 500 ms, which bounds one readiness check
    // in start().
    return Ready([path] {
        QLocalSocket probe;
        probe.connectToServer(path);
        return probe.waitForConnected(500);
    });
}

Ready Ready::port(quint16 port, const QString& host)
{
    return Ready([port, host] {
        QTcpSocket probe;
        probe.connectToHost(host, port);
        return probe.waitForConnected(500);
    });
}

Ready Ready::when(std::function<bool()> check)
{
    return Ready(std::move(check));
}

Program Program::built(const QString& name)
{
    // An entry with an empty path counts as not built, so it falls through to qFatal just like an
    // unknown name.
    for (const BuiltProgram& b : kBuiltPrograms)
        if (name == QLatin1String(b.name)) {
            if (*b.path == '\0')
                break;
            return Program(QString::fromUtf8(b.path));
        }
    qFatal("%s is not built in this tree", qPrintable(name));
}

QString Program::reachableCopy(const QString& program, const QString& folder)
{
    const QString copy = folder + QLatin1Char('/') + QFileInfo(program).fileName();
    // The folder gets mode 0705 (owner everything, others read and enter) so another user can
    // reach the copy. An existing copy is reused, since QFile::copy does not overwrite.
    const bool made = QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                        | QFileDevice::ExeOther)
                      && (QFile::exists(copy) || QFile::copy(program, copy));
    return made ? copy : QString();
}

Program::Program(const QString& program)
    : m_program(program)
{
}

Program::~Program()
{
    // Destroying a Program ends any daemon it started.
    stop();
}

Program& Program::config(const QString& ini)
{
    m_config = ini;
    return *this;
}

Program& Program::env(const QStringList& assignments)
{
    // Appends, so repeated calls add up; when two entries name the same variable, the later one
    // wins in prepare().
    m_env += assignments;
    return *this;
}

Program& Program::standIns(const StandIns& standIns)
{
    m_standIns = standIns;
    return *this;
}

Program& Program::workingDirectory(const QString& dir)
{
    m_workingDir = dir;
    return *this;
}

Program& Program::errorToFile(const QString& path)
{
    m_errorFile = path;
    return *this;
}

Program& Program::forwardOutput()
{
    m_forward = true;
    return *this;
}

Program& Program::runAs(uid_t uid, gid_t gid)
{
    m_runAs = true;
    m_uid = uid;
    m_gid = gid;
    return *this;
}

Program& Program::wrappedIn(const QStringList& wrapper)
{
    m_wrapper = wrapper;
    return *this;
}

QString Program::executable() const
{
    return m_wrapper.isEmpty() ? m_program : m_wrapper.first();
}

QStringList Program::arguments(const QStringList& args) const
{
    // Example: with config a.ini, wrapper {unshare, --net, --} and args {x}, executable() is
    // unshare and the arguments are --net, --, the program, -c, a.ini, x.
    QStringList all = m_config.isEmpty() ? args : QStringList{QStringLiteral("-c"), m_config} + args;
    if (!m_wrapper.isEmpty())
        all = m_wrapper.mid(1) + QStringList{m_program} + all;
    return all;
}

void Program::prepare(QProcess& process) const
{
    // An environment is set only when something changes it; otherwise the child inherits the
    // test's environment.
    if (!m_env.isEmpty() || !m_standIns.folders().isEmpty() || !m_standIns.variables().isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        m_standIns.applyTo(env);
        for (const QString& kv : m_env) {
            // An entry with no =, or one that starts with =, goes to the removal branch whole.
            const int eq = kv.indexOf(QLatin1Char('='));
            if (eq > 0)
                env.insert(kv.left(eq), kv.mid(eq + 1));
            else
                env.remove(kv);
        }
        process.setProcessEnvironment(env);
    }
    if (!m_workingDir.isEmpty())
        process.setWorkingDirectory(m_workingDir);
    if (m_forward)
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    if (!m_errorFile.isEmpty())
        process.setStandardErrorFile(m_errorFile);
    // The modifier captures plain copies taken here rather than this object.
    const bool runAs = m_runAs;
    const uid_t uid = m_uid;
    const gid_t gid = m_gid;
    // The test's pid, compared in the child: if getppid() differs, the test ended before
    // PR_SET_PDEATHSIG took effect, so the kill signal would never come.
    const pid_t test = ::getpid();
    process.setChildProcessModifier([runAs, uid, gid, test] {
        // Supplementary groups and the group are set before the user, because after setuid the
        // process could no longer change them. Exit code 127 marks a failed setup in the child.
        if (runAs && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(127);
        // Ends with the test, also when the test crashes: a program left
        // running would hold the test runner's output open, and the runner
        // would wait on it. Set after the change of user, which clears it.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test)
            ::_exit(127);
    });
}

Finished Program::run(const QStringList& args, const QByteArray& input, int timeoutMs) const
{
    Finished result;
    QProcess p;
    prepare(p);
    p.start(executable(), arguments(args));
    // Allows ten seconds to start; if it does not start, result.started stays false.
    if (!p.waitForStarted(10000))
        return result;
    result.started = true;
    if (!input.isEmpty())
        p.write(input);
    // Standard input is closed even when there is no input, so a program that reads it sees end of
    // file instead of waiting.
    p.closeWriteChannel();
    // On timeout the child is killed and reaped. Its output is dropped and exitCode stays -1.
    if (!p.waitForFinished(timeoutMs)) {
        result.timedOut = true;
        p.kill();
        p.waitForFinished();
        return result;
    }
    return ended(p);
}

bool Program::start(const QStringList& args, const Ready& ready, int timeoutMs)
{
    // A repeated start first ends the daemon that is already running.
    stop();
    m_process = std::make_unique<QProcess>();
    prepare(*m_process);
    m_process->start(executable(), arguments(args));
    if (!m_process->waitForStarted(10000))
        return false;
    QElapsedTimer t;
    t.start();
    // Each round probes readiness, then waits up to 50 ms for the child to exit. Example: with the
    // 15000 ms default and a port probe that times out at 500 ms each time, that is about 27
    // rounds.
    while (t.elapsed() < timeoutMs) {
        if (ready.reached())
            return true;
        if (m_process->waitForFinished(50))
            return false;
    }
    return false;
}

bool Program::running() const
{
    return m_process && m_process->state() == QProcess::Running;
}

qint64 Program::processId() const
{
    return running() ? m_process->processId() : 0;
}

Finished Program::wait(int timeoutMs)
{
    Finished result;
    if (!m_process)
        return result;
    // waitForFinished also returns false for a child that had already ended, so the state is
    // checked too: only a child still running counts as timed out.
    if (!m_process->waitForFinished(timeoutMs) && m_process->state() != QProcess::NotRunning) {
        result.started = true;
        result.timedOut = true;
        return result;
    }
    return ended(*m_process);
}

void Program::stop()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(5000)) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

int codeAndOutput(const Finished& finished, QByteArray* out, QByteArray* err)
{
    // out and err are left untouched when there is no real ending to report.
    if (!finished.started || finished.timedOut)
        return -1;
    if (out)
        *out = finished.out;
    if (err)
        *err = finished.err;
    return finished.exitCode;
}

int runProgram(const QString& program, const QStringList& args, QByteArray* out, QByteArray* err,
               const QByteArray& input, const QStringList& extraEnv, int timeoutMs)
{
    Program p(program);
    p.env(extraEnv);
    return codeAndOutput(p.run(args, input, timeoutMs), out, err);
}

} // namespace kovo::test
