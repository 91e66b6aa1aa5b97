#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

// What an account's uid leaves on the host beside its own home, found by
// searching rather than in a list of places: every local file system (any
// folder the account could write, or one whose owner let it, may hold its
// files). No link is followed and no mount other than the local file
// systems is entered.
namespace kovo::hosting {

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

} // namespace kovo::hosting
