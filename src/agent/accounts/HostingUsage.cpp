#include "agent/users/Accounts.h"
#include "agent/Commands.h"
#include "agent/accounts/Hosting.h"
#include "agent/quota/Quota.h"
#include "agent/Reply.h"

#include <QStringList>

namespace kovo::hosting {

namespace {

// Home folders of every account, in the order of the user database.
QStringList accountHomes()
{
    QStringList homes;
    for (const UnixUser& account : allAccounts())
        homes.append(account.home);
    return homes;
}

} // namespace

QJsonObject usage(const QJsonObject& /*args*/)
{
    if (quota::enabled())
        return quota::usage(QJsonObject());
    const QStringList homes = accountHomes();
    QJsonObject used;
    if (!homes.isEmpty()) {
        // One du over every home; a missing folder only shortens the list.
        // Its blocks in bytes, as the quota counts them, not the files'
        // lengths: small files take whole blocks, sparse ones only what
        // was written.
        QByteArray out;
        runParsed(QStringLiteral("du"), QStringList{QStringLiteral("-s"), QStringLiteral("-B1")} + homes, &out);
        for (const QString& line : QString::fromUtf8(out).split(QLatin1Char('\n'))) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            if (fields.size() == 2)
                used.insert(fields.at(1).section(QLatin1Char('/'), -1), QJsonValue(fields.at(0).toLongLong()));
        }
    }
    return reply::ok(QStringLiteral("usage"), used);
}

} // namespace kovo::hosting
