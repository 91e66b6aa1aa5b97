#include "agent/AccountSql.h"

#include "agent/Accounts.h"
#include "agent/Commands.h"
#include "common/Random.h"

#include <QRegularExpression>

#include <atomic>

namespace kovo::hosting {

namespace {

// A lock of the agent's own work is held for moments; one held longer is
// the account's, and the statement gives up after the session's own
// lock_timeout (sessionOptions). While the role is shut out, its sessions
// may come back and take the lock again between the tries.
const QByteArray kShortWait = "SET lock_timeout = '1s';\n";
constexpr int kShutOutTries = 5;
constexpr int kListingTries = 3;

// Ends the role's sessions, each waited for up to 2 s, so that their locks
// are gone when the next statement runs.
const QByteArray kEndSessions =
    "SELECT pg_catalog.count(pg_catalog.pg_terminate_backend(pid, 2000)) FROM pg_catalog.pg_stat_activity "
    "WHERE usename OPERATOR(pg_catalog.=) :'u';\n";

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

// The role may own objects and hold rights in every database it could reach
// (a large object in template1, default privileges in postgres): they go
// first, each database in turn, or the role cannot be dropped. Others make
// and drop databases meanwhile: a database that went between the listing
// and the connection ends psql, and the listing is read again.
QString dropRole(const QString& user)
{
    QString error;
    for (int attempt = 0; attempt < kListingTries; ++attempt) {
        QByteArray names;
        error = psql("SELECT datname FROM pg_catalog.pg_database WHERE datallowconn ORDER BY datname;\n", &names);
        if (!error.isEmpty())
            return error;
        // A database of another kind of name is passed over: what the role
        // owns there shows in the refusal to drop it.
        QByteArray script = sqlSet("u", user);
        for (const QByteArray& line : names.split('\n')) {
            const QString name = QString::fromUtf8(line.trimmed());
            if (!kPlainName.match(name).hasMatch())
                continue;
            // Each connection sets its own options again: the database's
            // settings are the account's where it owns the database.
            script += sqlSet("d", name) + "\\connect :\"d\"\n"
                      + "SELECT pg_catalog.format('DROP OWNED BY %I', rolname) FROM pg_catalog.pg_roles "
                        "WHERE rolname OPERATOR(pg_catalog.=) :'u' \\gexec\n";
        }
        script += "\\connect postgres\n" + sqlExec("DROP ROLE IF EXISTS %I", {"u"});
        error = busyOr(psqlRun(script));
        if (!error.contains(QLatin1String("\\connect:")))
            return error;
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

QString randomPassword()
{
    return randomUrlText(18);
}

QString accountPsql(const QByteArray& script, QByteArray* output)
{
    return busyOr(psqlRun(script, output));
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

QString shutOutRole(const QString& user)
{
    const QByteArray script = sqlSet("u", user) + kShortWait + kEndSessions
                              + "SELECT pg_catalog.format('ALTER ROLE %I NOLOGIN', rolname) FROM pg_catalog.pg_roles "
                                "WHERE rolname OPERATOR(pg_catalog.=) :'u' \\gexec\n"
                              + kEndSessions;
    for (int attempt = 0; attempt < kShutOutTries; ++attempt) {
        const SqlRun sql = psqlRun(script);
        if (sql.state != kLockNotAvailable)
            return sql.error;
    }
    return QStringLiteral("the account's database sessions kept a lock on its role: ") + kDatabaseBusy;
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

QString databaseExists(const QString& name, bool* exists)
{
    QByteArray out;
    const QString error = psql(sqlSet("d", name)
                                   + "SELECT pg_catalog.count(*) FROM pg_catalog.pg_database "
                                     "WHERE datname OPERATOR(pg_catalog.=) :'d';\n",
                               &out);
    *exists = error.isEmpty() && out.trimmed() != "0";
    return error;
}

QString letRoleIn(const QString& user)
{
    return accountPsql(sqlSet("u", user) + sqlExec("ALTER ROLE %I LOGIN", {"u"}));
}

QString dropAccountDatabase(const QString& user)
{
    QString error = shutOutRole(user);
    if (!error.isEmpty())
        return QStringLiteral("could not shut the database role out: ") + error;
    // Its own and every other the role owns (one a restore left beside it).
    error = accountPsql(sqlSet("u", user)
                        + "SELECT format('DROP DATABASE %I WITH (FORCE)', d.datname) FROM pg_database d "
                          "JOIN pg_roles r ON r.oid = d.datdba WHERE r.rolname = :'u' \\gexec\n"
                        + sqlExec("DROP DATABASE IF EXISTS %I WITH (FORCE)", {"u"}));
    if (!error.isEmpty())
        return QStringLiteral("could not drop the database: ") + error;

    error = dropRole(user);
    if (!error.isEmpty())
        return QStringLiteral("could not remove the database role %1: %2").arg(user, error);
    return QString();
}

} // namespace kovo::hosting
