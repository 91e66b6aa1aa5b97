/*
 * Gives an existing account's database role a new random password and returns it in the reply. The
 * account check runs first, so no SQL runs for a name that fails it.
 */
#include "agent/database/AccountSql.h"
#include "agent/users/Accounts.h"
#include "agent/Commands.h"
#include "agent/accounts/Hosting.h"
#include "agent/Reply.h"

namespace kovo::hosting {

QJsonObject resetDbPassword(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return reply::fail(check);
    const QString password = randomPassword();
    // The user and password go in as named values, not spliced into the statement text.
    const QString error = accountPsql(sqlSet("u", user) + sqlSet("pw", password)
                                      + sqlExec("ALTER ROLE %I PASSWORD %L", {"u", "pw"}));
    if (!error.isEmpty())
        return reply::fail(error);
    return reply::ok(QStringLiteral("dbPassword"), password);
}

} // namespace kovo::hosting
