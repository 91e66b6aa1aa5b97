#pragma once

#include "agent/users/UnixUsers.h"
#include "agent/web/SiteParking.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace kovo::hosting {

// Account deletion, in the order of HostingDelete.cpp: beginRemoval
// shuts the account out and ends everything it runs (its login, role, site
// and pools, processes, mounts in its home), so nothing it runs writes or
// holds what follows; finishRemoval then archives its home and dumps its
// database (or gives all back), removes what it shares with other accounts,
// its databases and role, its home, what its uid left on every local file
// system and in the kernel, and the user last, only once all else went.
// What cannot be archived is kept aside as it is, never a refusal. A
// deletion that stopped half-way leaves the user, so a later one finishes it.
struct Removal {
    QString user;
    uid_t uid = 0;
    gid_t gid = 0;
    QString home;
    QString homeArchive;
    QString dump;
    // What could not be archived is kept under these names (KeptDatabase.h, KeptHome.h),
    // empty when all was archived.
    QString keptHome;
    QString keptDatabase;
    // The deletion's time in the names it gives.
    QString stamp;
    // The site and pools as they were, put back when the deletion is refused.
    Parking parking;
    // The lock and expiry before the deletion, given back when it is refused.
    LoginState login;
    bool knownLogin = false;
    // Whether the role could log in before, given back with the login.
    bool roleLogin = false;
    // An earlier deletion of this uid made the archive and dump already.
    bool saved = false;
    // What failed of beginRemoval's steps, for the reply.
    QStringList errors;
};
// Checks the request, shuts the account out and ends everything it runs; a
// reply when that refuses it, nothing when the deletion goes on with *removal.
std::optional<QJsonObject> beginRemoval(const QJsonObject& args, Removal* removal);
// The rest, to the request's reply: with `archive` and `dump` once those
// were made, `keptHome` and `keptDatabase` for what was kept aside instead, what failed of every step, and `gone` when nothing of the
// account is left.
QJsonObject finishRemoval(Removal* removal);

} // namespace kovo::hosting
