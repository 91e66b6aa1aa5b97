#include "agent/accounts/AccountAccess.h"
#include "agent/database/AccountSql.h"
#include "agent/users/Accounts.h"
#include "agent/Commands.h"
#include "agent/accounts/Hosting.h"
#include "agent/Reply.h"
#include "agent/web/SiteParking.h"

namespace kovo::hosting {

namespace {

// What a suspension found before it began, and the steps it began: a step
// that failed may have changed part of what it changes.
struct Suspension {
    QString user;
    bool knownLogin = false;
    LoginState login;
    bool roleLogin = false;
    Parking parking;
    bool locked = false;
    bool parked = false;
    bool shutOut = false;
};

// Gives back every step begun, so the account is left as it was, and says
// which step failed and that nothing was suspended; or, when a step could
// not be given back, what of the suspension stayed.
QJsonObject notSuspended(const Suspension& done, const QString& step, const QString& error)
{
    const QStringList kept = giveBack(done.user, done.shutOut && done.roleLogin, done.parked ? &done.parking : nullptr,
                                      done.locked, done.knownLogin ? &done.login : nullptr);
    if (kept.isEmpty())
        return reply::fail(QStringLiteral("could not %1, so the account was not suspended: %2").arg(step, error));
    return reply::fail(QStringLiteral("could not %1, and not all of the suspension was given back (%2): %3")
                           .arg(step, kept.join(QStringLiteral("; ")), error));
}

} // namespace

// The steps go in an order in which nothing of the account can undo one done
// before: its login is locked, so nothing of it starts again; its site and
// pools are parked, so no worker runs its code; its processes end, so nothing
// of it reconnects to its database; only then is its role shut out. A step
// that fails gives back every one begun: never half suspended.
QJsonObject suspend(const QJsonObject& args)
{
    Suspension done;
    const QString check = checkExisting(args, &done.user);
    if (!check.isEmpty())
        return reply::fail(check);
    const QString& user = done.user;
    // Its ids, to end its processes by: nothing is begun without them.
    UnixUser entry;
    if (!findUser(user, &entry))
        return reply::fail(QStringLiteral("cannot look up the user %1, so the account was not suspended").arg(user));
    done.knownLogin = findLoginState(user, &done.login);
    roleCanLogin(user, &done.roleLogin);

    done.locked = true;
    QString error = lockUser(user);
    if (!error.isEmpty())
        return notSuspended(done, QStringLiteral("lock the user"), error);
    // A site that Apache would not take is put back by parkSite itself.
    error = parkSite(user, &done.parking);
    if (!error.isEmpty())
        return notSuspended(done, QStringLiteral("park the site"), error);
    done.parked = true;
    error = endProcesses(user);
    if (!error.isEmpty())
        return notSuspended(done, QStringLiteral("end its processes"), error);
    done.shutOut = true;
    error = shutOutRole(user);
    if (!error.isEmpty())
        return notSuspended(done, QStringLiteral("shut its database role out"), error);
    // Nobody else runs anything as the account either: every place it can
    // write is mounted nosuid (WritablePlaces.h), so no set-id bit of its
    // files takes effect, and nothing needs searching for.
    return reply::ok();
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
