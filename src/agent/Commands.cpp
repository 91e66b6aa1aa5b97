#include "agent/Commands.h"

namespace kovo::hosting {

namespace {

// The failure text; the output only when the program ran to its end.
QString runWith(const QString& program, const QStringList& arguments,
                const process::Options& options, QByteArray* output)
{
    const process::Result result = process::run(program, arguments, options);
    if (output && result.started && !result.timedOut)
        *output = result.output;
    return process::failure(program, result);
}

} // namespace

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
    process::Options awake = options;
    awake.wakeStopped = true;
    return runWith(QStringLiteral("runuser"),
                   QStringList{QStringLiteral("-u"), user, QStringLiteral("--")} + command, awake,
                   output);
}

QString psql(const QByteArray& script, QByteArray* output)
{
    return run(QStringLiteral("runuser"),
               {QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"),
                QStringLiteral("psql"), QStringLiteral("-qtAX"), QStringLiteral("-v"),
                QStringLiteral("ON_ERROR_STOP=1")},
               script, output);
}

QString chown(const QString& owner, const QStringList& paths)
{
    return run(QStringLiteral("chown"), QStringList{owner} + paths);
}

} // namespace kovo::hosting
