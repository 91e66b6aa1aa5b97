#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

// What an account's uid leaves on the host beside its own home, and the
// home itself, found by searching rather than in a list of places: every
// local file system (any folder the account could write, or one whose owner
// let it, may hold its files), and the kernel's objects kept by uid. Removed
// by root once nothing of the uid runs. No link is followed and no mount
// other than the local file systems is entered.
namespace kovo::hosting {

// Detaches every mount at or below the folder (a FUSE file system or a bind
// mount the account made there), deepest first. Those that could not go,
// empty when none.
QString unmountBelow(const QString& folder);

// The mount points of the host's local, writable file systems (disks,
// tmpfs), one for each file system and root: never a network or FUSE one,
// whose server could make a walk wait.
QStringList localFileSystems();

// Removes what the uid owns on every local file system: files, links
// themselves (never what they name), folders after what they hold. A folder
// of the uid that still holds another's files is given to root, so nothing
// of the uid is left over them. The walk goes by descriptor, a name at a
// time, so no path is too long; only what is the uid's can fail it, and it
// has no time limit (nothing else waits for it). What failed, empty when
// all went.
QString removeTraces(uid_t uid);

// Removes the uid's System V shared memory, queues and semaphores, its POSIX
// message queues (seen through a mount of its own, whether or not the host
// mounts /dev/mqueue) and its keys with the user keyrings that hold them.
// agent is this program's path, whose --kernel helper does the last two.
// What failed, empty when all went; keys that another's keyring still holds
// are named in the log.
QString removeKernelObjects(uid_t uid, gid_t gid, const QString& agent);

// The --kernel helper: arguments uid and gid; removes the uid's POSIX
// message queues, then takes the uid and drops its keyrings, and tells on
// standard output the uid's keys that are still held a moment later ("type
// description" each). Run by root in a mount namespace of its own. The exit
// code: 0, or 1 with the reason on standard error.
int kernelHelper(const QStringList& args);

// Removes the home whole, staying on its file system, without the user
// database's lock. "took too long" when limitMs passed first: what is left
// stays for a later deletion.
QString removeHome(const QString& home, uid_t uid, int limitMs);

} // namespace kovo::hosting
