#pragma once

#include "common/Process.h"

#include <QByteArray>
#include <QString>

#include <poll.h>

class QProcess;

// The runner's own side of a child, private to Process.cpp: how the child is
// set up before exec, how its group ends, and the standard streams that the
// runner serves itself rather than QProcess.
namespace kovo::process::detail {

// The options' environment on top of this process's, when they change it.
void setEnvironment(QProcess& proc, const Options& options);

// Runs in the child after its standard streams are set up and before exec;
// keep is Options::keepFd.
void enterChild(int keep);

// Kills the child's whole group (its pid as taken at the start) and reaps
// it; false when the child has not ended kKillGraceMs later (asleep in the
// kernel, on a file system that stopped answering, where no signal reaches).
bool killGroup(QProcess& proc, qint64 group);

// How a wait for the child ended.
enum class Outcome { Ended, TimedOut, Overflowed, CopyFailed };

// The standard streams of a child as pipes that the runner serves itself,
// rather than QProcess: what it takes is bounded as it comes in, standard
// output may be copied on into the caller's descriptor (which the child
// never holds), and no buffer grows past a bound.
// Standard error without a bound: its first and last kKeptError bytes, and
// how much was dropped between them.
class HeadAndTail {
public:
    void append(const char* data, qsizetype size);
    QByteArray text() const;

private:
    QByteArray m_head;
    QByteArray m_tail;
    qint64 m_dropped = 0;
};

class Streams {
public:
    // Which of the child's standard streams the runner serves; the others
    // are left to QProcess: run() serves all three, pipe()'s reader takes
    // its input from the writer and the writer's output goes to the reader.
    enum class Serve { All, OutputAndError, Error };

    // With Serve::All, standard input is a pipe the runner fills with
    // options.input.
    Streams(const Options& options, Serve serve);
    ~Streams();
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;

    // False when a pipe could not be made: the program is not started.
    bool ready() const { return m_ready; }

    // The child's ends go in place of the streams it serves; QProcess opens
    // none of its own for them. The child is proc's, to be started next.
    void install(QProcess& proc, const Options& options);

    // After the start (or a failed one): the child's ends are its alone.
    void childStarted();

    // Serves the streams until the child ends, finishMs passes (and with
    // Options::stallMs, its output stopped growing) or a bound is passed, and meanwhile those of `alongside` (pipe()'s writer, which
    // has no bound that ends it); every kWakeMs, each of the two whose
    // options asked for it has its group continued. This child's group is
    // killed unless it ended by itself.
    Outcome serve(int finishMs, Streams* alongside = nullptr);
    // After serve(): the child was killed but has not ended.
    bool stuck() const { return m_stuck; }

    QByteArray output() const { return m_output; }
    QByteArray error() const { return m_maxError < 0 ? m_keptError.text() : m_error; }

private:
    // Adds its open pipes to the poll set at fds[count].
    void watch(pollfd* fds, nfds_t* count) const;
    Outcome pump();
    void feed();
    void wake() const;
    // How much standard output the child has written so far.
    qint64 written() const;

    QProcess* m_proc = nullptr;
    qint64 m_group = 0;
    const QByteArray m_input;
    const int m_outputFd;
    const QString m_outputFile;
    const int m_stallMs;
    const qint64 m_maxOutput;
    const qint64 m_maxError;
    const bool m_merge;
    const bool m_wake;
    bool m_ready = false;
    bool m_stuck = false;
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
    HeadAndTail m_keptError;
};

} // namespace kovo::process::detail
