#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The one way every program starts another: synchronously, never through a
// shell, in a process group of its own so that a time-out ends the child and
// whatever it started (a child of runuser or sh included).
namespace kovo::process {

constexpr int kStartMs = 5000;
constexpr int kFinishMs = 600000;

struct Options {
    // Written to standard input, which is closed afterwards (also when empty).
    QByteArray input;
    // Standard output goes to this file (truncated) instead of Result::output.
    QString outputFile;
    // Or to this open descriptor of the caller, which stays the caller's to
    // close: a file it made itself, with the mode and flags it chose.
    int outputFd = -1;
    // Time limits; -1 waits as long as it takes.
    int startMs = kStartMs;
    int finishMs = kFinishMs;
    // LC_ALL=C, for tools whose output is parsed: untranslated and unlocalised.
    bool cLocale = false;
    // Extra "NAME=value" entries on top of this process's environment.
    QStringList environment;
};

struct Result {
    bool started = false;
    // Not finished within the limit; its whole process group was killed.
    bool timedOut = false;
    // Ended by a signal; exitCode then holds what Qt reports for it.
    bool crashed = false;
    int exitCode = 0;
    // Standard output (empty when it went to a file) and standard error, also
    // what was written before a failure or a time-out.
    QByteArray output;
    QByteArray error;

    bool succeeded() const { return exitedWith(0); }
    // Ran to its end by itself and exited with this code.
    bool exitedWith(int code) const { return started && !timedOut && !crashed && exitCode == code; }
};

Result run(const QString& program, const QStringList& arguments, const Options& options = Options());

// The failure text of a run, empty when it succeeded: "NAME: cannot start",
// "NAME: took too long", or "NAME failed: " and the last 400 characters of the
// trimmed standard error, or "exit code N" when it wrote none.
QString failure(const QString& name, const Result& result);

} // namespace kovo::process
