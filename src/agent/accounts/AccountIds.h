#pragma once

#include "agent/users/UnixUsers.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// The uid and gid a new account gets: above every one this host's agent has
// ever given, so a deleted account's id, and whatever of it another part of
// the system still knows, never passes to a later account.
namespace kovo::hosting {

// Where the highest id given so far is kept.
inline const QString kIdMark = QStringLiteral("/var/lib/kovodesk/account-id-mark");

// Takes the next id, free as a uid and as a gid and above the mark and every
// account-range id in use, and records it before it is used. An error text,
// empty on success.
QString takeAccountId(uid_t* id, const QString& markFile = kIdMark);

// Accounts get no subordinate ids (/etc/subuid, /etc/subgid): processes
// under them in a user namespace of the account's would escape every ending
// by its uid. Takes away those an account was given; usermod's failure,
// empty when it had none or they went.
QString dropSubordinateIds(const UnixUser& account);

// The id that ends the processes of the account's uid (UserProcesses.h):
// above every range that users, the system's services or containers are
// given, one for each account id, so two accounts' ends never share it. It
// is used only when no user or group has it and no subordinate range holds
// it: then nothing but the ender runs with it or owns a file of it. Empty
// with *ender set, or why it cannot be used.
QString enderIdOf(uid_t account, uid_t* ender);

// How many processes (threads counted) one account may run unless [agent]
// account_processes says otherwise: far below the kernel's pid_max, so one
// account's fork storm leaves pids for every other and for its own end.
inline constexpr int kAccountProcesses = 1024;

// The lines of /etc/security/limits.d that bound the processes of every
// uid of the accounts' range: pam_limits applies them to each login, cron
// job and runuser (so the agent's helpers run as an account too), and the
// kernel then refuses a fork of the account past them.
QByteArray processLimits(int processes);

} // namespace kovo::hosting
