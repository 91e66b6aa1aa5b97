/*
 * Turns an account database's default read-only mode on or off, then ends its other open sessions
 * so the change applies at once.
 */
#include "agent/database/AccountSql.h"
#include "agent/users/Accounts.h"
#include "agent/Commands.h"
#include "agent/accounts/Hosting.h"
#include "agent/Reply.h"

namespace kovo::hosting {

QJsonObject dbReadOnly(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return reply::fail(check);
    // A missing or non-boolean readOnly reads as false, which resets the setting.
    const bool readOnly = args.value(QLatin1String("readOnly")).toBool();
    const QByteArray change =
        readOnly ? sqlExec("ALTER DATABASE %I SET default_transaction_read_only = on", {"u"})
                 : sqlExec("ALTER DATABASE %I RESET default_transaction_read_only", {"u"});
    // Open sessions keep the old setting; ending them makes the change hold at once.
    const QString error = accountPsql(sqlSet("u", user) + change
                                      + "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity "
                                        "WHERE datname OPERATOR(pg_catalog.=) :'u' "
                                        "AND pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid();\n");
    if (!error.isEmpty())
        return reply::fail(error);
    return reply::ok();
}

} // namespace kovo::hosting
