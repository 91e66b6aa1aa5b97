#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <limits>

class QProcess;
class QTimer;

// The one way every program starts another: never through a shell, in a
// process group of its own so that a time-out ends the child and whatever it
// started (a child of runuser or sh included). run() waits for the end;
// Child runs on the event loop and hands out the output as it comes.
namespace kovo::process {

constexpr int kStartMs = 5000;
constexpr int kFinishMs = 600000;
constexpr int kWakeMs = 1000;
// How long a killed child may take to end. One that SIGKILL does not end
// (asleep in the kernel on a file system that stopped answering) is left
// behind rather than waited for: Result::abandoned.
constexpr int kKillGraceMs = 500;
// What run() and pipe() take of a program's standard output unless the
// caller names a bound of its own, and the bound that is none.
constexpr qint64 kMaxOutput = 16 * 1024 * 1024;
constexpr qint64 kNoBound = std::numeric_limits<qint64>::max();
// Of standard error without a bound, the first and the last this many bytes
// are kept and what lies between them is dropped.
constexpr qsizetype kKeptError = 32768;

struct Options {
    // Written to standard input, which is closed afterwards (also when empty).
    QByteArray input;
    // Standard output goes to this file (truncated) instead of Result::output.
    QString outputFile;
    // Or is copied by run() into this open descriptor of the caller, which
    // stays the caller's to close: a file it made itself, with the mode and
    // flags it chose. The child writes into a pipe and never holds it.
    int outputFd = -1;
    // run() and pipe() take at most this many bytes of standard output (into
    // Result::output or outputFd) and of standard error; past either bound
    // the whole group is killed and Result::overflowed set. A program run as
    // an account's user is the account's to take over, so what it writes is
    // bounded by what the operation may produce. maxOutput -1: kMaxOutput;
    // kNoBound for output kept whole on purpose (a file decompressed into
    // memory). maxError -1: a program goes on however much it writes there
    // (a tar's warning for each file it leaves out), and Result::error holds
    // its first and last kKeptError bytes.
    qint64 maxOutput = -1;
    qint64 maxError = -1;
    // Time limits; -1 waits as long as it takes.
    int startMs = kStartMs;
    int finishMs = kFinishMs;
    // For run(): a child whose standard output still grows goes on past
    // finishMs; it is ended once finishMs has passed and its output (into
    // outputFile, outputFd or Result::output) has not grown for stallMs
    // (since its start, when it wrote nothing yet), looked at every kWakeMs.
    // -1: finishMs is the end.
    int stallMs = -1;
    // LC_ALL=C, for tools whose output is parsed: untranslated and unlocalised.
    bool cLocale = false;
    // Extra "NAME=value" entries on top of this process's environment.
    QStringList environment;
    // Names left out of the child's environment (secrets it has no use for).
    QStringList unset;
    // Standard error joins standard output (Result::error stays empty).
    bool mergeError = false;
    // A descriptor of this process's that the child keeps, at its number,
    // though every other one closes at exec: a program opened once, which the
    // child (or what it starts, such as runuser's child) runs as
    // /proc/self/fd/N wherever its file lies.
    int keepFd = -1;
    // A program run as an account's user, which the account may stop. runuser
    // stops itself with its child and only root may continue it, so the
    // group is continued every kWakeMs while it runs: a stop holds the run
    // only while the account keeps stopping it.
    bool wakeStopped = false;
    // Called once the program has started or failed to, before its end is
    // waited for (on the caller's thread): a start counted elsewhere is over.
    std::function<void()> onStart = nullptr;
};

struct Result {
    bool started = false;
    // Not finished within the limit; its whole process group was killed.
    bool timedOut = false;
    // Ended by a signal; exitCode then holds what Qt reports for it.
    bool crashed = false;
    // Wrote past maxOutput or maxError; its whole process group was killed.
    bool overflowed = false;
    // Its standard output could not be written into outputFd; its whole
    // process group was killed.
    bool copyFailed = false;
    // Killed, but not ended kKillGraceMs later: left running (and unreaped)
    // so that the caller is not held past its limit. pid names it.
    bool abandoned = false;
    qint64 pid = 0;
    int exitCode = 0;
    // Standard output (empty when it went to a file) and standard error (its
    // head and tail, see Options::maxError), also what was written before a
    // failure or a time-out.
    QByteArray output;
    QByteArray error;

    bool succeeded() const { return exitedWith(0); }
    // Ran to its end by itself and exited with this code.
    bool exitedWith(int code) const
    {
        return started && !timedOut && !overflowed && !copyFailed && !crashed && exitCode == code;
    }
};

Result run(const QString& program, const QStringList& arguments, const Options& options = Options());

// One side of a pipe: the program, its arguments, its own limit to finish,
// for the reader the bounds of what it writes, and whether it is woken while
// the pipe runs (all as in Options).
struct Stage {
    QString program;
    QStringList arguments;
    int finishMs = kFinishMs;
    qint64 maxOutput = -1;
    qint64 maxError = -1;
    bool wakeStopped = false;
    // The reader's only, as in Options.
    std::function<void()> onStart = nullptr;
};

// What both sides of a pipe gave; output is the reader's standard output
// (the writer's went into the pipe).
struct Piped {
    Result writer;
    Result reader;
};

// Two programs, the writer's standard output into the reader's standard
// input; the writer's own standard input is closed at once. Each has
// kStartMs to start and its group of its own. The reader is waited for
// first, then the writer; when either passes its limit, both groups are
// killed and that side is marked timedOut; when the reader passes a bound,
// both are killed and the reader is marked overflowed. A side with
// wakeStopped has its group continued every kWakeMs while either is waited
// for, as run() does.
Piped pipe(const Stage& writer, const Stage& reader);

// The failure text of a run, empty when it succeeded: "NAME: cannot start",
// "NAME: took too long", "NAME: wrote too much", "NAME: its output could not
// be stored", or "NAME failed: " and the last 400 characters of the trimmed
// standard error, or "exit code N" when it wrote none.
QString failure(const QString& name, const Result& result);

// A program started without waiting, on the thread that owns this object:
// the same options (but for outputFd, the bounds and wakeStopped) and Result
// as run(), with every line of its output
// handed out as soon as it is complete. Delete it with deleteLater(), at the
// earliest from a slot of finished().
class Child : public QObject {
    Q_OBJECT
public:
    explicit Child(QObject* parent = nullptr);
    // A child still running then is killed with its whole group.
    ~Child() override;

    // Starts the program; finished() follows exactly once, from the event
    // loop, also when the program cannot start. One run per object.
    void start(const QString& program, const QStringList& arguments, const Options& options = Options());

signals:
    // One line of standard output (with mergeError: of both), without its
    // line feed; a last line without one comes right before finished().
    void lineRead(const QByteArray& line);
    void finished(const kovo::process::Result& result);

private:
    void readOutput();
    void finish();
    void end(); // emits finished() once

    QProcess* m_proc = nullptr;
    QTimer* m_startTimer = nullptr;
    QTimer* m_finishTimer = nullptr;
    QByteArray m_partial;
    Result m_result;
    bool m_ended = false;
};

} // namespace kovo::process
