#pragma once

#include <QString>

#include <sys/types.h>

// The FUSE connections an account made: in a user namespace of its own, or
// through fusermount. A process in a request that the account's daemon has
// read waits for the answer and not even SIGKILL ends it, as long as anyone
// (the waiting process itself, with a copy of /dev/fuse) holds the
// connection open; aborting the connection ends every such wait.
namespace kovo::hosting {

// Aborts every FUSE connection whose owner (the user it was mounted for,
// as the kernel holds it) is the uid, through a mount of the fuse control
// file system that is attached nowhere. What failed, empty when all went (none found included).
QString abortFuseOf(uid_t uid);

} // namespace kovo::hosting
