#pragma once

#include "agent/web/SiteParking.h"
#include "agent/users/UnixUsers.h"

#include <QString>

// Whether an account's Unix user can log in and run anything: suspension and
// deletion shut it out before they change the account.
namespace kovo::hosting {

// Locks the password and expires the account on day 1, so no ssh login, su
// or cron job of it starts any more. The runner's error text, empty on success.
QString lockUser(const QString& user);
// Unlocks the password and removes the expiry date.
QString unlockUser(const QString& user);
// Puts back the lock and expiry that findLoginState read before lockUser.
QString restoreLogin(const QString& user, const LoginState& before);

// Gives back what an end of the account (a suspension, a deletion) took
// before it was refused, the last taken first: the role's LOGIN when
// roleLogin, the site and pools when parking is given, and the login's lock
// and expiry when locked, as *before was (left locked when before is null:
// unknown). What stayed taken, a phrase each; empty when all was given back.
QStringList giveBack(const QString& user, bool roleLogin, const Parking* parking, bool locked,
                     const LoginState* before);

// Ends every process of the user (UserProcesses.h), set-uid ones it started
// and others' running its set-gid programs included, until none runs or a few seconds have passed: empty then, else
// how many are left (or that the user could not be looked up).
QString endProcesses(const QString& user);
// The same by uid and gid, for a user whose name is gone.
QString endProcessesOfIds(uid_t uid, gid_t gid);

} // namespace kovo::hosting
