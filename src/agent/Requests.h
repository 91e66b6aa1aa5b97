#pragma once

#include "agent/backup/Backup.h"
#include "common/WritablePlaces.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

// What each request of the agent runs and where. The event loop runs no
// program and no SQL: it reads, dispatches and answers. Everything else runs
// in a lane, a queue served in order on a thread of its own.
namespace kovo::requests {

enum class Place {
    // On the event loop: reads of the agent's own state and of /proc only.
    Loop,
    // The account's lane: its file manager, keys, restores and database
    // password, and a deletion's long steps. The account can hold what runs
    // there, and holds only its own requests.
    Account,
    // The account's state lane: creation, suspension, resumption, a
    // deletion's first step and the database's read-only switch. Apart from
    // the account's lane, so that none of them waits behind a request the
    // account holds there.
    AccountState,
    // Host-wide concerns that may run long or wait for the package manager's
    // lock: quotas, firewall, fail2ban, updates, reboot, security status.
    Host,
    // Restarting a service (which may wait for the web configuration) and
    // the backups: host-wide, short.
    Services,
    // The disks and the services' states, each read bounded in time: never
    // behind a restart, so the health page is answered meanwhile.
    Status,
    // Disk usage: one walk of every home at a time; a request that comes
    // during a walk takes that walk's answer.
    Usage,
};

using Handler = std::function<QJsonObject(const QJsonObject&)>;

struct Request {
    Handler handler;
    Place place = Place::Loop;
    // Runs a program as the account's user: refused while the account is
    // suspended or being deleted, also at its turn in the lane.
    bool asUser = false;
};

// Every request but the deletion, which the agent runs in steps. program is
// the agent's own (hosting::ownProgram), run again as the account for its
// file helper;
// places are those accounts can write (system.info says which are not nosuid).
QHash<QString, Request> table(const QStringList& services, const backup::Config& backups,
                              const system::Places& places, const QString& program);

} // namespace kovo::requests
