#pragma once

#include "agent/SiteParking.h"
#include "agent/UnixUsers.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// The hosting requests: accounts made, suspended, resumed and deleted, their
// SSH keys, database password and read-only state, and their disk usage.
namespace kovo::hosting {

QJsonObject create(const QJsonObject& args);
QJsonObject suspend(const QJsonObject& args);
QJsonObject resume(const QJsonObject& args);
QJsonObject usage(const QJsonObject& args);
QJsonObject getKeys(const QJsonObject& args);
QJsonObject setKeys(const QJsonObject& args);
QJsonObject resetDbPassword(const QJsonObject& args);
QJsonObject dbReadOnly(const QJsonObject& args);

// Account deletion, in four steps: the first ends everything of the account
// (its login, site and pools, processes, mounts in its home), so nothing it
// runs writes or holds what follows; then its home is archived and its
// database dumped; then what it shares with others goes (sites, pools,
// reloads, quotas); then its database and role, what its uid left on the
// host, its home and its user.
struct Removal {
    QString user;
    uid_t uid = 0;
    gid_t gid = 0;
    QString home;
    QString homeArchive;
    QString dump;
    // The site and pools as they were, put back when the deletion is refused.
    Parking parking;
    // The lock and expiry before the deletion, given back when it is refused.
    LoginState login;
    bool knownLogin = false;
    // Whether the role could log in before, given back with the login.
    bool roleLogin = false;
    // An earlier deletion made the archive and dump already.
    bool saved = false;
    // The archive was ended at its time limit: what it holds is kept.
    bool archiveCutShort = false;
    // What failed of the steps before removeUser, for the reply.
    QStringList errors;
};
// Checks the request, shuts the account out and ends everything it runs; a
// reply when that refuses it, nothing when the deletion goes on with *removal.
std::optional<QJsonObject> beginRemoval(const QJsonObject& args, Removal* removal);
// Archives the home and dumps the database: ok (with archiveCutShort when
// the archive reached its time limit), or the refusal.
QJsonObject saveAccount(const Removal& removal);
// With saveAccount's reply: gives the login, site and pools back when it
// refused (nothing is deleted; that is the request's reply), else
// removes what the account shares with others and gives nothing:
// removeUser follows.
std::optional<QJsonObject> removeShared(Removal* removal, const QJsonObject& saved);
// Drops the database and role, then, once nothing of the uid runs, removes
// what the uid left on the host, the home, and the user with its group: the
// request's reply, with what failed of every step, and `gone` when nothing
// of the account is left.
QJsonObject removeUser(const Removal& removal);

} // namespace kovo::hosting
