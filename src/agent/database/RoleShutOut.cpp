#include "agent/database/RoleShutOut.h"

#include "agent/database/HbaFile.h"
#include "agent/database/HbaReload.h"
#include "agent/database/PendingLogins.h"

namespace kovo::hosting {

namespace {

// The lines of one account, each ending with its name, by which they go
// again: its role nowhere, its databases for nobody but the superuser. Local
// and TCP connections, SSL or not ("host" covers both).
const char* const kRoleLines[] = {"local all \"%1\" reject # %1", "host all \"%1\" all reject # %1"};
const char* const kDatabaseLines[] = {"local %2 all reject # %1", "host %2 all all reject # %1"};

// How long connections that had not logged in by the reload have to log in
// (and be ended as sessions) or go, and how long the rest may take to end
// once told (they end at once, in any step of their start).
constexpr int kLoginGraceMs = 2000;
constexpr int kPendingMs = 5000;

QString change(const QString& role, const QList<QByteArray>& lines)
{
    HbaFile hba;
    QString error = findHba(&hba);
    if (!error.isEmpty())
        return error;
    QByteArray before;
    QByteArray after;
    error = writeLines(hba, role, lines, &before, &after);
    if (!error.isEmpty())
        return error;
    // Lines already there were loaded by the change that wrote them, unless
    // its reload failed: reloaded again. No lines to take out, no reload.
    if (after == before && lines.isEmpty())
        return QString();
    qint64 loadedBy = 0;
    error = reloadHba(hba, &loadedBy);
    if (!error.isEmpty() && after != before)
        putBack(hba, before, after);
    // A process of the server checks the rules it had when its connection
    // came: every connection that had not logged in when the new rules were
    // seen loaded logs in soon (and its session is ended with the others)
    // or ends, whoever's it is.
    if (error.isEmpty() && !lines.isEmpty())
        error = endPendingLogins(loadedBy, ownSocketPath(), kLoginGraceMs, kPendingMs);
    return error;
}

} // namespace

QString rejectInHba(const QString& role, const QStringList& databases)
{
    QList<QByteArray> lines;
    for (const char* line : kRoleLines)
        lines << QString::fromLatin1(line).arg(role).toUtf8();
    QStringList quoted;
    for (const QString& database : databases)
        quoted << QLatin1Char('"') + database + QLatin1Char('"');
    if (!quoted.isEmpty())
        for (const char* line : kDatabaseLines)
            lines << QString::fromLatin1(line).arg(role, quoted.join(QLatin1Char(','))).toUtf8();
    return change(role, lines);
}

QString admitInHba(const QString& role)
{
    return change(role, {});
}

} // namespace kovo::hosting
