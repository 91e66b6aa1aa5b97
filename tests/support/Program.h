#pragma once

#include "support/StandIns.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <sys/types.h>

class QProcess;

namespace kovo::test {

// What a program run to its end gave.
struct Finished {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1; // -1 unless it exited normally
    QByteArray out;
    QByteArray err;
};

// When a started program counts as ready.
class Ready {
public:
    // Its Unix socket accepts a connection.
    static Ready socket(const QString& path);
    // Its TCP port accepts a connection.
    static Ready port(quint16 port, const QString& host = QStringLiteral("127.0.0.1"));
    // A check of the test's own, such as a line in its log.
    static Ready when(std::function<bool()> check);

    bool reached() const { return m_check(); }

private:
    explicit Ready(std::function<bool()> check) : m_check(std::move(check)) {}
    std::function<bool()> m_check;
};

// A program a test runs: one this build made (built()) or any other, with its
// configuration file, extra environment and stand-ins first on PATH.
// One-shot programs run to their end (run); daemons start, are waited for
// until ready, and stop at the latest on destruction.
class Program {
public:
    // A program of this build by its target name (kovo-admin, kovo-agent,
    // ...), as CMake placed it; ends the test program when this build has none.
    static Program built(const QString& name);

    // A copy of the program in the folder, which is made one every user may
    // enter: for a test that runs it as another user, since the build tree
    // may lie where only root may enter (a checkout in root's home). Empty
    // when it cannot be made.
    static QString reachableCopy(const QString& program, const QString& folder);

    explicit Program(const QString& program);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    QString program() const { return m_program; }

    // "-c INI" before every argument list.
    Program& config(const QString& ini);
    // "NAME=value" sets a variable, a bare "NAME" removes it; applied after
    // the stand-ins, so a PATH given here replaces theirs.
    Program& env(const QStringList& assignments);
    Program& standIns(const StandIns& standIns);
    Program& workingDirectory(const QString& dir);
    // Standard error (of a started program) into a file, or passed on to the
    // test's own output.
    Program& errorToFile(const QString& path);
    Program& forwardOutput();
    // Runs the program as another user (the test runs as root).
    Program& runAs(uid_t uid, gid_t gid);
    // Runs it through another program: the wrapper's first word, its other
    // words, then this program and its arguments (unshare --net --).
    Program& wrappedIn(const QStringList& wrapper);

    // Runs to the end with the input on standard input; killed after timeoutMs.
    Finished run(const QStringList& args = QStringList(), const QByteArray& input = QByteArray(),
                 int timeoutMs = 120000) const;

    // Starts it and waits until ready (false when it ended or never got there).
    bool start(const QStringList& args, const Ready& ready, int timeoutMs = 15000);
    bool running() const;
    // The started program's process id; 0 when it is not running.
    qint64 processId() const;
    // Waits for a started program to end by itself (timedOut when it did not).
    Finished wait(int timeoutMs);
    // Ends a started program: SIGTERM, then SIGKILL after five seconds.
    void stop();

private:
    void prepare(QProcess& process) const;
    QString executable() const;
    QStringList arguments(const QStringList& args) const;

    QString m_program;
    QStringList m_wrapper;
    QString m_config;
    QStringList m_env;
    StandIns m_standIns;
    QString m_workingDir;
    QString m_errorFile;
    bool m_forward = false;
    bool m_runAs = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::unique_ptr<QProcess> m_process; // the started one
};

// The exit code of a finished run, or -1 when it did not start, timed out or
// crashed; output and error text of a run that ended go to the pointers.
int codeAndOutput(const Finished& finished, QByteArray* out, QByteArray* err);

// A program run to its end: its exit code, or -1 when it could not start,
// timed out or crashed; output and error text go to the given pointers.
// extraEnv as in Program::env.
int runProgram(const QString& program, const QStringList& args, QByteArray* out = nullptr,
               QByteArray* err = nullptr, const QByteArray& input = QByteArray(),
               const QStringList& extraEnv = QStringList(), int timeoutMs = 120000);

} // namespace kovo::test
