#pragma once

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

// Account deletion, in four steps: its long parts, which touch only the
// account (its processes, the archive of its home, the dump of its database;
// then its database and role, its user, group and home, whose removal grows
// with its files), run where they hold no other account's requests, and the
// step between, which writes shared files (sites, pools, reloads, quotas),
// runs on the agent's event-loop thread.
struct Removal {
    QString user;
    QString homeArchive;
    QString dump;
    // The lock and expiry before the deletion, given back when it is refused.
    LoginState login;
    bool knownLogin = false;
    // Whether the role could log in before, for the same.
    bool roleLogin = false;
    // What failed of removeShared's steps, for the reply.
    QStringList errors;
};
// Checks the request and shuts the account out; a reply when that refuses
// it, nothing when the deletion goes on with *removal.
std::optional<QJsonObject> beginRemoval(const QJsonObject& args, Removal* removal);
// Ends the account's processes, archives its home and dumps its database:
// ok, or the refusal.
QJsonObject saveAccount(const Removal& removal);
// With saveAccount's reply: gives the lock back when it refused (nothing is
// deleted; that is the request's reply), else removes what the account
// shares with others and gives nothing: removeUser follows.
std::optional<QJsonObject> removeShared(Removal* removal, const QJsonObject& saved);
// Drops the database and role, then removes the user, its group and its
// home: the request's reply, with what failed of every step.
QJsonObject removeUser(const Removal& removal);

} // namespace kovo::hosting
