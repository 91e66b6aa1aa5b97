/*
 * Runs programs for the agent through process::run and turns each result into failure text, empty
 * on success. Plain runs set only the input, output file, time limit or C locale. Runs as an
 * account's user first ask the account gate with gate::beginStart, and the runner's onStart hook
 * calls gate::endStart once the child exists. openOwnProgram must be called before any thread
 * starts, because g_ownProgram is written once and then read without locking.
 */
#include "agent/Commands.h"

#include "agent/users/AccountGate.h"

#include <fcntl.h>

namespace kovo::hosting {

namespace {

QString runWith(const QString& program, const QStringList& arguments,
                const process::Options& options, QByteArray* output)
{
    return failureOf(program, process::run(program, arguments, options), output);
}

// This program (openOwnProgram): set before any thread starts, read only after.
int g_ownProgram = -1;

} // namespace

bool openOwnProgram()
{
    // A later call keeps the first descriptor; O_PATH grants neither read nor write.
    if (g_ownProgram < 0)
        g_ownProgram = ::open("/proc/self/exe", O_PATH | O_CLOEXEC);
    return g_ownProgram >= 0;
}

QString ownProgram()
{
    return g_ownProgram < 0 ? QString() : QStringLiteral("/proc/self/fd/%1").arg(g_ownProgram);
}

QString failureOf(const QString& program, const process::Result& result, QByteArray* output)
{
    // Output is handed over only for a complete run, so a caller never parses a capture that was
    // cut short.
    if (output && result.started && !result.timedOut && !result.overflowed)
        *output = result.output;
    return process::failure(program, result);
}

QString run(const QString& program, const QStringList& arguments, const QByteArray& input,
            QByteArray* output, const QString& outputFile, int finishMs)
{
    process::Options options;
    options.input = input;
    options.outputFile = outputFile;
    options.finishMs = finishMs;
    return runWith(program, arguments, options, output);
}

QString runParsed(const QString& program, const QStringList& arguments, QByteArray* output)
{
    process::Options options;
    options.cLocale = true;
    return runWith(program, arguments, options, output);
}

QString asUser(const QString& user, const QStringList& command, const QByteArray& input,
               QByteArray* output, int finishMs)
{
    process::Options options;
    options.input = input;
    options.finishMs = finishMs;
    return asUser(user, command, options, output);
}

QString asUser(const QString& user, const QStringList& command, const process::Options& options,
               QByteArray* output)
{
    QString shut;
    const process::Result result = runAsUser(user, command, options, &shut);
    // A gate refusal is returned as is, and *output is left untouched.
    return shut.isEmpty() ? failureOf(QStringLiteral("runuser"), result, output) : shut;
}

process::Result runAsUser(const QString& user, const QStringList& command, const process::Options& options,
                          QString* shut)
{
    *shut = gate::beginStart(user);
    if (!shut->isEmpty())
        return process::Result();
    process::Options bounded = options;
    bounded.onStart = [user] { gate::endStart(user); };
    bounded.wakeStopped = true;
    // The child keeps the descriptor only when it runs this program, so the /proc/self/fd path
    // still resolves there.
    if (!command.isEmpty() && command.first() == ownProgram())
        bounded.keepFd = g_ownProgram;
    // A negative bound means the caller named none.
    if (bounded.maxOutput < 0)
        bounded.maxOutput = kAsUserOutput;
    if (bounded.maxError < 0)
        bounded.maxError = kAsUserOutput;
    return process::run(QStringLiteral("runuser"),
                        QStringList{QStringLiteral("-u"), user, QStringLiteral("--")} + command, bounded);
}

QString chown(const QString& owner, const QStringList& paths)
{
    return run(QStringLiteral("chown"), QStringList{owner} + paths);
}

} // namespace kovo::hosting
