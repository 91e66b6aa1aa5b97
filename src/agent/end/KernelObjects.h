#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

// What a deleted account's uid keeps in the kernel beside its files: mounts
// below its home, System V objects, message queues and keys. Removed by root
// once nothing of the uid runs.
namespace kovo::hosting {

// Detaches every mount at or below the folder (a FUSE file system or a bind
// mount the account made there), deepest first. Those that could not go,
// empty when none.
QString unmountBelow(const QString& folder);

// Removes the uid's System V shared memory, queues and semaphores, its POSIX
// message queues (seen through a mount of its own, whether or not the host
// mounts /dev/mqueue) and its keys with the user keyrings that hold them.
// agent is this program's path, whose --kernel helper does the last two,
// started only once no thread of the uid is left (ended here first), since
// it takes the uid; tried again after another end when it did not finish.
// What failed, empty when all went; keys that another's keyring still holds
// are named in the log.
QString removeKernelObjects(uid_t uid, gid_t gid, const QString& agent);

// The --kernel helper: arguments uid and gid; removes the uid's POSIX
// message queues, then takes the uid and drops its keyrings, and tells on
// standard output the uid's keys that are still held a moment later ("type
// description" each). Run by root in a mount namespace of its own. The exit
// code: 0, or 1 with the reason on standard error.
int kernelHelper(const QStringList& args);

} // namespace kovo::hosting
