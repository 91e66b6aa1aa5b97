#include "agent/database/AccountSql.h"

#include "agent/database/KeptDatabase.h"
#include "agent/users/Accounts.h"
#include "agent/Commands.h"
#include "agent/database/ServerClient.h"
#include "agent/database/EndWatch.h"
#include "agent/database/RoleDrop.h"
#include "agent/database/RoleShutOut.h"
#include "common/Random.h"

#include <QRegularExpression>

#include <atomic>

namespace kovo::hosting {

namespace {

// A lock of the agent's own work is held for moments; one held longer is
// the account's, and the statement gives up after the session's own
// lock_timeout (sessionOptions), or this shorter one.
const QByteArray kShortWait = "SET lock_timeout = '1s';\n";
constexpr int kListingTries = 3;

// The sessions a shut-out ends: the role's, and anyone's but a superuser's
// in the databases it owns (:'dbs'), which another account may have been
// given.
const QByteArray kSessionsToEnd =
    "SELECT a.pid FROM pg_catalog.pg_stat_activity a "
    "LEFT JOIN pg_catalog.pg_roles r ON r.oid OPERATOR(pg_catalog.=) a.usesysid "
    "WHERE a.backend_type OPERATOR(pg_catalog.=) 'client backend' "
    "AND (a.usename OPERATOR(pg_catalog.=) :'u' OR (a.datname OPERATOR(pg_catalog.=) ANY (:'dbs'::pg_catalog.text[]) "
    "AND NOT COALESCE(r.rolsuper, true)))";

// Each of them is told to end at once; a statement that looks for no
// interrupt keeps its session until it is over, and the shut-out does not
// wait for it: it waits up to 2 s in all for one of them, the others ending
// meanwhile, so that the locks of those that end are gone for the next step.
const QByteArray kEndSessions =
    "SELECT pg_catalog.count(pg_catalog.pg_terminate_backend(pid)) FROM (" + kSessionsToEnd + ") s;\n"
    "SELECT pg_catalog.count(pg_catalog.pg_terminate_backend(pid, 2000)) FROM (" + kSessionsToEnd + " LIMIT 1) s;\n";

// The databases the role owns, one a name.
const QByteArray kOwnedDatabases =
    "SELECT d.datname FROM pg_catalog.pg_database d JOIN pg_catalog.pg_roles r "
    "ON r.oid OPERATOR(pg_catalog.=) d.datdba WHERE r.rolname OPERATOR(pg_catalog.=) :'u' ORDER BY 1;\n";

// The databases where the role has something (owns an object, holds a
// right, is named by a policy or a default privilege), from the shared
// catalog: no other database is entered. A right on a shared object (to
// connect to another account's database) goes with DROP OWNED in any
// database: postgres, where no account sets anything.
const QByteArray kDatabasesOfRole =
    "SELECT DISTINCT COALESCE(d.datname, 'postgres') FROM pg_catalog.pg_shdepend s "
    "LEFT JOIN pg_catalog.pg_database d ON d.oid OPERATOR(pg_catalog.=) s.dbid "
    "JOIN pg_catalog.pg_roles r ON r.oid OPERATOR(pg_catalog.=) s.refobjid "
    "WHERE s.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_authid'::pg_catalog.regclass "
    "AND r.rolname OPERATOR(pg_catalog.=) :'u' ORDER BY 1;\n";

// Settings a database or role may be given that the agent's sessions leave
// unpinned: the client's own (psql sends them at connection, which takes
// precedence), and the transaction's, which follow the default_* ones at
// each start (pinned) or are set by the agent itself.
const char* const kUnpinned[] = {"client_encoding", "application_name", "transaction_isolation",
                                 "transaction_read_only", "transaction_deferrable"};

// The SQLSTATE of a statement that gave up on a lock (lock_not_available).
const QLatin1String kLockNotAvailable("55P03");

// A database name that cannot be read as a connection string.
const QRegularExpression kPlainName(QStringLiteral("^[A-Za-z0-9_]+$"));

constexpr int kDefaultConnections = 10;
std::atomic<int> g_connections{kDefaultConnections};

QString busyOr(const SqlRun& sql)
{
    return sql.state == kLockNotAvailable ? kDatabaseBusy : sql.error;
}

// The plain database names of psql's output, one a line: a database of
// another kind of name is passed over (what the role has there shows in the
// refusal to drop the role).
QStringList plainNames(const QByteArray& output)
{
    QStringList names;
    for (const QByteArray& line : output.split('\n')) {
        const QString name = QString::fromUtf8(line.trimmed());
        if (kPlainName.match(name).hasMatch())
            names << name;
    }
    return names;
}

// What the role owns or was granted goes first, in each database where it
// has something (a large object in template1, default privileges in
// postgres, a right another account gave it), or it cannot be dropped.
// Others make and drop databases meanwhile: a database that went between
// the listing and the connection ends psql, and the listing is read again.
QString dropRole(const QString& user)
{
    QString pinned;
    QString error = pinnedSettings(&pinned);
    if (!error.isEmpty())
        return error;
    for (int attempt = 0; attempt < kListingTries; ++attempt) {
        QByteArray names;
        error = psql(sqlSet("u", user) + kDatabasesOfRole, &names);
        if (!error.isEmpty())
            return error;
        bool listAgain = false;
        for (const QString& name : plainNames(names)) {
            // The database is another account's where the role was given
            // something, or the one its deletion kept (whose objects pass to
            // the superuser): its settings are pinned.
            const bool kept = isKeptOf(name, user);
            error = withConnectionsAllowed(name, [&] { return dropOwnedIn(user, name, pinned, kept); });
            listAgain = error.contains(QLatin1String("\\connect:"));
            if (!error.isEmpty())
                break;
        }
        if (listAgain)
            continue;
        if (!error.isEmpty())
            return error;
        return accountPsql(sqlSet("u", user) + sqlExec("DROP ROLE IF EXISTS %I", {"u"}));
    }
    return error;
}

} // namespace

QByteArray sqlSet(const char* name, const QString& value)
{
    return QByteArray("\\set ") + name + " '" + value.toLatin1() + "'\n";
}

QByteArray sqlExec(const char* statement, std::initializer_list<const char*> variables)
{
    QByteArray line = QByteArray("SELECT pg_catalog.format('") + statement + '\'';
    for (const char* v : variables)
        line += QByteArray(", :'") + v + '\'';
    return line + ") \\gexec\n";
}

QByteArray createClosedDatabase(const char* name, const char* owner)
{
    return sqlExec("CREATE DATABASE %I OWNER %I TEMPLATE template0 ALLOW_CONNECTIONS false", {name, owner})
           + sqlExec("REVOKE ALL ON DATABASE %I FROM PUBLIC", {name})
           + sqlExec("ALTER DATABASE %I ALLOW_CONNECTIONS true", {name});
}

QString randomPassword()
{
    return randomUrlText(18);
}

QString accountPsql(const QByteArray& script, QByteArray* output, const QString& pinned)
{
    return busyOr(psqlRun(script, output, pinned));
}

void setConnectionLimit(int limit)
{
    g_connections = limit;
}

int connectionLimit()
{
    return g_connections;
}

QString limitConnections()
{
    QStringList users;
    for (const UnixUser& entry : allAccounts())
        if (validUsername(entry.name))
            users << entry.name;
    if (users.isEmpty())
        return QString();
    const QByteArray script =
        sqlSet("users", QLatin1Char('{') + users.join(QLatin1Char(',')) + QLatin1Char('}'))
        + sqlSet("limit", QString::number(connectionLimit())) + kShortWait
        // One role whose lock is held must not keep the others as they were.
        + "\\set ON_ERROR_STOP 0\n"
          "SELECT pg_catalog.format('ALTER ROLE %I CONNECTION LIMIT %s', rolname, :'limit') "
          "FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) ANY (:'users'::pg_catalog.text[]) "
          "AND rolconnlimit OPERATOR(pg_catalog.<>) :'limit'::pg_catalog.int4 \\gexec\n"
          "SELECT rolname FROM pg_catalog.pg_roles "
          "WHERE rolname OPERATOR(pg_catalog.=) ANY (:'users'::pg_catalog.text[]) "
          "AND rolconnlimit OPERATOR(pg_catalog.<>) :'limit'::pg_catalog.int4;\n";
    QByteArray left;
    const QString error = psql(script, &left);
    if (!error.isEmpty())
        return error;
    return QString::fromLatin1(left).split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QLatin1Char(' '));
}

QString pinnedSettings(QString* options)
{
    QStringList unpinned;
    for (const char* name : kUnpinned)
        unpinned << QLatin1String(name);
    QByteArray out;
    // A value's blanks and backslashes escaped, as PGOPTIONS reads them.
    const QString error = psql(
        sqlSet("unpinned", QLatin1Char('{') + unpinned.join(QLatin1Char(',')) + QLatin1Char('}'))
            + "SELECT pg_catalog.string_agg(pg_catalog.format('-c %s=%s', name, "
              "pg_catalog.regexp_replace(setting, '([\\\\[:space:]])', '\\\\\\1', 'g')), ' ' ORDER BY name) "
              "FROM pg_catalog.pg_settings WHERE context OPERATOR(pg_catalog.=) 'user' "
              "AND NOT name OPERATOR(pg_catalog.=) ANY (:'unpinned'::pg_catalog.text[]) "
              "AND pg_catalog.strpos(name, '.') OPERATOR(pg_catalog.=) 0;\n",
        &out);
    if (!error.isEmpty())
        return error;
    *options = QString::fromUtf8(out.trimmed());
    if (options->isEmpty())
        return QStringLiteral("the server listed no settings");
    return QString();
}

QString withConnectionsAllowed(const QString& database, const std::function<QString()>& step)
{
    const QByteArray name = sqlSet("d", database);
    QByteArray closed;
    QString error = psql(name + "SELECT NOT datallowconn FROM pg_catalog.pg_database "
                                "WHERE datname OPERATOR(pg_catalog.=) :'d';\n",
                         &closed);
    if (!error.isEmpty())
        return error;
    const bool reopened = closed.trimmed() == "t";
    if (reopened) {
        // A transaction that changed the database's row and stays open (its
        // owner's CONNECTION LIMIT, in a savepoint or not) is ended by the
        // watch while the change waits for it.
        const EndWatch watch;
        error = accountPsql(name + sqlExec("ALTER DATABASE %I ALLOW_CONNECTIONS true", {"d"}));
        if (!error.isEmpty())
            return QStringLiteral("could not allow connections to %1: %2").arg(database, error);
    }
    error = step();
    if (reopened) {
        const EndWatch watch;
        const QString closedAgain = accountPsql(name + sqlExec("ALTER DATABASE %I ALLOW_CONNECTIONS false", {"d"}));
        if (error.isEmpty() && !closedAgain.isEmpty())
            error = QStringLiteral("could not close %1 again: %2").arg(database, closedAgain);
    }
    return error;
}

QString shutOutRole(const QString& user)
{
    QByteArray owned;
    QString error = psql(sqlSet("u", user) + kOwnedDatabases, &owned);
    if (!error.isEmpty())
        return error;
    QStringList databases = plainNames(owned);
    if (!databases.contains(user))
        databases.prepend(user);
    error = rejectInHba(user, databases);
    if (!error.isEmpty())
        return QStringLiteral("could not reject it in the server's rules: ") + error;
    const QByteArray names = sqlSet("u", user)
                             + sqlSet("dbs", QLatin1Char('{') + databases.join(QLatin1Char(',')) + QLatin1Char('}'));
    error = psql(names + kEndSessions);
    if (!error.isEmpty())
        return error;
    // LOGIN goes too where the role's row is free; a session that keeps the
    // row locked keeps it, and changes nothing: no connection of the role
    // passes the server's rules.
    const SqlRun sql = psqlRun(names + kShortWait
                               + "SELECT pg_catalog.format('ALTER ROLE %I NOLOGIN', rolname) FROM pg_catalog.pg_roles "
                                 "WHERE rolname OPERATOR(pg_catalog.=) :'u' AND rolcanlogin \\gexec\n");
    return sql.state == kLockNotAvailable ? QString() : sql.error;
}

QString roleCanLogin(const QString& user, bool* canLogin)
{
    QByteArray out;
    const QString error =
        psql(sqlSet("u", user)
                 + "SELECT pg_catalog.count(*) FROM pg_catalog.pg_roles "
                   "WHERE rolname OPERATOR(pg_catalog.=) :'u' AND rolcanlogin;\n",
             &out);
    *canLogin = error.isEmpty() && out.trimmed() == "1";
    return error;
}

QString letRoleIn(const QString& user)
{
    // A role's row is locked only when it has LOGIN already.
    const QString error =
        accountPsql(sqlSet("u", user)
                    + "SELECT pg_catalog.format('ALTER ROLE %I LOGIN', rolname) FROM pg_catalog.pg_roles "
                      "WHERE rolname OPERATOR(pg_catalog.=) :'u' AND NOT rolcanlogin \\gexec\n");
    if (!error.isEmpty())
        return error;
    return admitInHba(user);
}

QString dropAccountDatabase(const QString& user)
{
    const EndWatch watch;
    QString error = shutOutRole(user);
    if (!error.isEmpty())
        return QStringLiteral("could not shut the database role out: ") + error;
    // Its own and every other the role owns (one a restore left beside it);
    // a template, as its owner may make one, is one no longer.
    error = accountPsql(sqlSet("u", user)
                        + "SELECT pg_catalog.format('ALTER DATABASE %I IS_TEMPLATE false', d.datname) "
                          "FROM pg_catalog.pg_database d JOIN pg_catalog.pg_roles r "
                          "ON r.oid OPERATOR(pg_catalog.=) d.datdba "
                          "WHERE r.rolname OPERATOR(pg_catalog.=) :'u' AND d.datistemplate \\gexec\n"
                        + "SELECT pg_catalog.format('DROP DATABASE %I WITH (FORCE)', d.datname) "
                          "FROM pg_catalog.pg_database d JOIN pg_catalog.pg_roles r "
                          "ON r.oid OPERATOR(pg_catalog.=) d.datdba "
                          "WHERE r.rolname OPERATOR(pg_catalog.=) :'u' \\gexec\n"
                        + sqlExec("DROP DATABASE IF EXISTS %I WITH (FORCE)", {"u"}));
    if (!error.isEmpty())
        return QStringLiteral("could not drop the database: ") + error;

    error = dropRole(user);
    if (!error.isEmpty())
        return QStringLiteral("could not remove the database role %1: %2").arg(user, error);
    // A later account of the name gets in.
    error = admitInHba(user);
    if (!error.isEmpty())
        return QStringLiteral("could not take the role out of the server's rules: ") + error;
    return QString();
}

} // namespace kovo::hosting
