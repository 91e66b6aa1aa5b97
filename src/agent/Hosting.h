#pragma once

#include "agent/UnixUsers.h"

#include <QJsonObject>
#include <QString>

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

// Account deletion, in three steps: its long part, which touches only the
// account (its processes, the archive of its home, the dump of its
// database), runs where it holds no other account's requests, and the steps
// that write shared files (the user database, sites, pools, reloads, quotas)
// run on the agent's event-loop thread.
struct Removal {
    QString user;
    QString homeArchive;
    QString dump;
    // The lock and expiry before the deletion, given back when it is refused.
    LoginState login;
    bool knownLogin = false;
};
// Checks the request and shuts the account out; a reply when that refuses
// it, nothing when the deletion goes on with *removal.
std::optional<QJsonObject> beginRemoval(const QJsonObject& args, Removal* removal);
// Ends the account's processes, archives its home and dumps its database:
// ok, or the refusal.
QJsonObject saveAccount(const Removal& removal);
// With saveAccount's reply: gives the lock back when it refused (nothing is
// deleted), else removes everything of the account. The request's reply.
QJsonObject finishRemoval(const Removal& removal, const QJsonObject& saved);

} // namespace kovo::hosting
