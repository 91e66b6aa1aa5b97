#pragma once

#include "common/Process.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The agent's ways of running a program, over the common process runner: each
// returns the runner's failure text naming the program, empty on success.
namespace kovo::hosting {

// Runs a program (never through a shell) with the input on its standard
// input; captures standard output into *output and/or writes it to
// outputFile. finishMs exists so the time limit can be exercised quickly.
QString run(const QString& program, const QStringList& arguments,
            const QByteArray& input = QByteArray(), QByteArray* output = nullptr,
            const QString& outputFile = QString(), int finishMs = process::kFinishMs);

// run() with LC_ALL=C, for a tool whose output is parsed.
QString runParsed(const QString& program, const QStringList& arguments, QByteArray* output);

// What an account's own command may take: the account can stop it, and the
// later requests of the account's lane wait for it meanwhile.
constexpr int kAsUserMs = 30000;

// What an account's own command may write, standard output and standard
// error each, when the caller names no bound of its own: the account can
// take over the command and write through it.
constexpr qint64 kAsUserOutput = 65536;

// run() of "runuser -u user -- command...", ended with its whole process
// group after finishMs or once it writes more than kAsUserOutput. Nothing
// starts while the account is shut out (suspended, being deleted): the gate
// is asked in one step with the start, and its reason is the result.
QString asUser(const QString& user, const QStringList& command,
               const QByteArray& input = QByteArray(), QByteArray* output = nullptr,
               int finishMs = kAsUserMs);

// The same with the runner's options as given (such as an output descriptor
// or the bounds of what the operation may write).
QString asUser(const QString& user, const QStringList& command, const process::Options& options,
               QByteArray* output = nullptr);

// The run itself, for a caller that tells its outcomes apart; *shut gets
// the gate's reason when nothing was started for it.
process::Result runAsUser(const QString& user, const QStringList& command, const process::Options& options,
                          QString* shut);

// The failure text naming the program; *output gets what it wrote only when
// it ran to its end.
QString failureOf(const QString& program, const process::Result& result, QByteArray* output);

// This program, opened once at the start (before any thread): its helper
// modes run as an account's user start by way of the descriptor, wherever
// its file lies (a build tree, a folder only root may enter), and are the
// very program that runs, not whatever was put at its path since. The
// descriptor reaches only the helper's own process (Options::keepFd) and
// grants nothing beyond running it: opened without read or write access.
// False when it cannot be opened.
bool openOwnProgram();

// The path a helper is run by (/proc/self/fd/N), for the first item of a
// command given to asUser or runAsUser; empty before openOwnProgram.
QString ownProgram();

// run() of "chown owner paths..." (options such as -R go among the paths).
QString chown(const QString& owner, const QStringList& paths);

} // namespace kovo::hosting
