#include "agent/AccountAccess.h"
#include "agent/AccountSql.h"
#include "agent/AccountTraces.h"
#include "agent/Accounts.h"
#include "agent/Commands.h"
#include "agent/Hosting.h"
#include "agent/Reply.h"
#include "agent/SiteParking.h"

namespace kovo::hosting {

namespace {

// The search for its set-uid and set-gid programs, within the panel's wait.
constexpr int kSetIdsMs = 40000;

} // namespace

// A site that Apache would not take is put back, and the account stays as
// it was: never half suspended.
QJsonObject suspend(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return reply::fail(check);
    Parking parking;
    const QString parked = parkSite(user, &parking);
    if (!parked.isEmpty())
        return reply::fail(parked);
    QStringList errors;
    errors << lockUser(user);
    errors << shutOutRole(user);
    errors << endProcesses(user);
    // Nobody else runs anything as the account meanwhile either. The bits
    // stay off after a resumption: the account sets them again if it must.
    UnixUser entry;
    if (findUser(user, &entry))
        errors << takeSetIds(entry.uid, entry.gid, kSetIdsMs);
    return reply::fromErrors(errors);
}

QJsonObject resume(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return reply::fail(check);
    const QString resumed = resumeSite(user);
    if (!resumed.isEmpty())
        return reply::fail(resumed);
    QStringList errors;
    errors << unlockUser(user);
    errors << letRoleIn(user);
    return reply::fromErrors(errors);
}

} // namespace kovo::hosting
