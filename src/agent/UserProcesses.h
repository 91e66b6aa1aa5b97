#pragma once

#include <QList>

#include <sys/types.h>

// The processes of one account's uid, found and ended from /proc: by real,
// effective, saved or file-system uid, so set-uid programs the account
// started (real uid its own, effective uid root) count as its own.
namespace kovo::hosting {

// The pids of the uid's processes that still run (zombies left out).
QList<pid_t> processesOf(uid_t uid);

// Ends every process of the uid with SIGKILL, until /proc shows none or
// limitMs have passed; how many were left then. A process that has taken on
// the uid signals all the others at once (no fork can slip between), and
// root ends by pid what that cannot reach. Never for a system uid.
int endProcessesOf(uid_t uid, gid_t gid, int limitMs);

} // namespace kovo::hosting
