#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// The processes of one account's uid, found and ended from /proc: by real,
// effective, saved or file-system uid, so set-uid programs the account
// started (real uid its own, effective uid root) count as its own, and by
// its group, so others' processes running its set-gid programs do too.
namespace kovo::hosting {

// How long an end of an account's processes goes on: processes being torn
// down by the kernel (a core dump) may take a moment after SIGKILL.
inline constexpr int kEndMs = 10000;

// No group: processes are looked for by uid alone.
inline constexpr gid_t kNoGid = gid_t(-1);

// The pids of the processes that have a live thread with the uid as its
// real, effective, saved or file-system uid, or the gid among its four
// gids (another user's process running a set-gid program of the account):
// a process whose first thread has exited shows as a zombie, and counts
// while any other of its threads runs.
QList<pid_t> processesOf(uid_t uid, gid_t gid = kNoGid);

// Ends every process of the uid with SIGKILL, the first kill sent before
// anything is listed, until /proc shows no live thread of it or limitMs
// have passed; how many were left then (-1: /proc could not be
// read, so none could be seen to end). agent is this program's
// path, whose --end helper sends the kill that no process of the uid can
// stop, escape or outrun; root then ends by pid what that cannot reach (a
// process with the uid only as its effective or file-system uid, or with
// the gid). Never for a system uid or group.
int endProcessesOf(uid_t uid, gid_t gid, const QString& agent, int limitMs);

// The --end helper: arguments the account's uid and its ender id
// (AccountIds.h). Takes the ender id as its real and saved uid and as its
// gids, and the account's uid as its effective uid alone, and sends SIGKILL
// to every process it may signal: the kernel lets it reach every process
// whose real or saved uid is the account's, in one step that no fork slips
// past, and lets no process of the account signal, trace or stop it. Run by
// root. The exit code: 0, or 1 with the reason on standard error.
int enderHelper(const QStringList& args);

} // namespace kovo::hosting
