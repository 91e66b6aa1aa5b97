#include "agent/Commands.h"

#include "agent/AccountGate.h"
#include "agent/PendingLogins.h"
#include "agent/ServerDoors.h"
#include "common/Log.h"

#include <QRegularExpression>

#include <fcntl.h>
#include <utility>

namespace kovo::hosting {

namespace {

// What any session of the agent's relies on: writable transactions of the
// usual isolation, its own time-outs (a statement may wait for a checkpoint;
// a lock held longer than moments is the account's), no end for a pause
// between statements, strings and messages as the scripts expect them.
const QString kOwnSettings = QStringLiteral(
    "-c default_transaction_read_only=off -c transaction_read_only=off "
    "-c default_transaction_isolation=read\\ committed -c statement_timeout=300s -c lock_timeout=3s "
    "-c idle_session_timeout=0 -c idle_in_transaction_session_timeout=0 -c exit_on_error=off "
    "-c standard_conforming_strings=on -c client_min_messages=warning");
// And the superuser's: the catalog alone on the search path (an account's
// schema named like the superuser included), no role the database names,
// and no view or foreign table read outside the catalog.
const QString kSuperuserSettings =
    QStringLiteral("-c search_path=pg_catalog -c role=none -c restrict_nonsystem_relation_kind=view,foreign-table");

// A line of psql's verbose error form: "psql:<stdin>:N: SEVERITY:  CODE: text",
// the severity in the server's language; and the place in the server's code
// that form adds after it.
const QRegularExpression kStateLine(QStringLiteral("^((?:psql:[^\\n]*?: )?[^\\s:]+:  )([0-9A-Z]{5}): "),
                                    QRegularExpression::MultilineOption);
const QRegularExpression kConnectFailed(QStringLiteral("^psql:[^\\n]*: error: \\\\connect: connection to server"),
                                        QRegularExpression::MultilineOption);
const QRegularExpression kPlaceLine(QStringLiteral("^LOCATION:  [^\\n]*\\n?"),
                                    QRegularExpression::MultilineOption);

// A client's tries at a server that turned it away, with the other doors
// shut: the first ends the connections that took the slots, the others
// those that were queued before the doors shut. And how long the
// connections that took its slots may take to end.
constexpr int kConnectTries = 3;
constexpr int kWaitingEndMs = 5000;

// The client (its own texts untranslated) could not connect, at its start
// or at a psql script's \connect (the agent's scripts set only variables
// before one, so the whole script runs again).
bool turnedAway(const QString& program, const process::Result& result)
{
    return result.started && !result.timedOut && !result.succeeded()
           && (result.error.startsWith(program.toUtf8() + ": error: connection to server")
               || kConnectFailed.match(QString::fromUtf8(result.error)).hasMatch());
}

// The failure text; the output only when the program ran to its end.
QString failureOf(const QString& program, const process::Result& result, QByteArray* output)
{
    if (output && result.started && !result.timedOut && !result.overflowed)
        *output = result.output;
    return process::failure(program, result);
}

QString runWith(const QString& program, const QStringList& arguments,
                const process::Options& options, QByteArray* output)
{
    return failureOf(program, process::run(program, arguments, options), output);
}

// The application_name of this thread's superuser sessions (tagSessions).
thread_local QString t_sessionTag;

// This program (openOwnProgram): set before any thread starts, read only after.
int g_ownProgram = -1;

} // namespace

bool openOwnProgram()
{
    if (g_ownProgram < 0)
        g_ownProgram = ::open("/proc/self/exe", O_PATH | O_CLOEXEC);
    return g_ownProgram >= 0;
}

QString ownProgram()
{
    return g_ownProgram < 0 ? QString() : QStringLiteral("/proc/self/fd/%1").arg(g_ownProgram);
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
    if (!command.isEmpty() && command.first() == ownProgram())
        bounded.keepFd = g_ownProgram;
    if (bounded.maxOutput < 0)
        bounded.maxOutput = kAsUserOutput;
    if (bounded.maxError < 0)
        bounded.maxError = kAsUserOutput;
    return process::run(QStringLiteral("runuser"),
                        QStringList{QStringLiteral("-u"), user, QStringLiteral("--")} + command, bounded);
}

QString sessionOptions(Session session, const QString& pinned)
{
    if (session == Session::Account)
        return kOwnSettings;
    QString options = qEnvironmentVariable("PGOPTIONS");
    for (const QString& more : {pinned, kOwnSettings, kSuperuserSettings}) {
        if (!options.isEmpty() && !more.isEmpty())
            options += QLatin1Char(' ');
        options += more;
    }
    return options;
}

process::Result runServerClient(const QStringList& command, const process::Options& options)
{
    const QStringList args = QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} + command;
    process::Result result = process::run(QStringLiteral("runuser"), args, options);
    if (!turnedAway(command.first(), result))
        return result;
    const QString own = ownSocketPath();
    const doors::Shut shut(own);
    if (!shut.error().isEmpty())
        qCWarning(lcAgent, "agent: not every way into the database server could be shut: %s",
                  qUtf8Printable(shut.error()));
    for (int attempt = 0; attempt < kConnectTries && turnedAway(command.first(), result); ++attempt) {
        if (const QString error = endWaitingConnections(own, kWaitingEndMs); !error.isEmpty())
            qCWarning(lcAgent, "agent: %s", qUtf8Printable(error));
        result = process::run(QStringLiteral("runuser"), args, options);
    }
    return result;
}

SqlRun psqlRun(const QByteArray& script, QByteArray* output, const QString& pinned)
{
    process::Options options;
    options.input = script;
    // psql's own texts (a failed \connect) untranslated.
    options.cLocale = true;
    options.environment = {QStringLiteral("PGOPTIONS=") + sessionOptions(Session::Superuser, pinned)};
    // Kept by psql's \connect too.
    if (!t_sessionTag.isEmpty())
        options.environment << QStringLiteral("PGAPPNAME=") + t_sessionTag;
    process::Result result = runServerClient(
        {QStringLiteral("psql"), QStringLiteral("-qtAX"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
         QStringLiteral("-v"), QStringLiteral("VERBOSITY=verbose")},
        options);
    // The code of the error that stopped the script, then the text as the
    // usual form has it.
    SqlRun sql;
    QString error = QString::fromUtf8(result.error);
    for (QRegularExpressionMatchIterator it = kStateLine.globalMatch(error); it.hasNext();)
        sql.state = it.next().captured(2);
    error.replace(kStateLine, QStringLiteral("\\1")).remove(kPlaceLine);
    result.error = error.toUtf8();
    sql.error = failureOf(QStringLiteral("runuser"), result, output);
    return sql;
}

QString tagSessions(const QString& tag)
{
    return std::exchange(t_sessionTag, tag);
}

QString psql(const QByteArray& script, QByteArray* output)
{
    return psqlRun(script, output).error;
}

QString chown(const QString& owner, const QStringList& paths)
{
    return run(QStringLiteral("chown"), QStringList{owner} + paths);
}

} // namespace kovo::hosting
