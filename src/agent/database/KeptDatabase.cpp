#include "agent/database/KeptDatabase.h"

#include "agent/database/AccountSql.h"

namespace kovo::hosting {

namespace {

const QLatin1String kKeptMark("__kept_");

} // namespace

QString keptName(const QString& user, const QString& stamp)
{
    return user + kKeptMark + stamp;
}

bool isKeptOf(const QString& name, const QString& user)
{
    return name.startsWith(user + kKeptMark);
}

QString keepDatabase(const QString& database, const QString& name)
{
    // Connections are refused once this commits; until then a session that
    // came in meanwhile makes the rename fail, and all stays as it was.
    return accountPsql(sqlSet("d", database) + sqlSet("k", name)
                       + "BEGIN;\n"
                         "SELECT pg_catalog.count(pg_catalog.pg_terminate_backend(pid, 2000)) "
                         "FROM pg_catalog.pg_stat_activity WHERE datname OPERATOR(pg_catalog.=) :'d' "
                         "AND pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid();\n"
                       + sqlExec("ALTER DATABASE %I RENAME TO %I", {"d", "k"})
                       + "SELECT pg_catalog.format('ALTER DATABASE %I OWNER TO %I', :'k', CURRENT_USER) \\gexec\n"
                       + sqlExec("ALTER DATABASE %I IS_TEMPLATE false", {"k"})
                       + sqlExec("ALTER DATABASE %I ALLOW_CONNECTIONS false", {"k"}) + "COMMIT;\n");
}

} // namespace kovo::hosting
