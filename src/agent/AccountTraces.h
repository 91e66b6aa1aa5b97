#pragma once

#include <QString>

#include <sys/types.h>

// What an account's uid leaves on the host beside its own files, and its
// home itself, removed by root when the account is deleted, once nothing of
// the uid runs. No link is followed and no mount is entered.
namespace kovo::hosting {

// Detaches every mount at or below the folder (a FUSE file system or a bind
// mount the account made there), deepest first. Those that could not go,
// empty when none.
QString unmountBelow(const QString& folder);

// Removes what the uid owns in the places every account may write (/tmp,
// /var/tmp, /dev/shm, /dev/mqueue), in the spools of cron, at and mail, and
// its System V shared memory, queues and semaphores; links themselves, never
// what they name. What failed, empty when all went.
QString removeTraces(uid_t uid, int limitMs);

// Removes the home whole, staying on its file system, without the user
// database's lock. "took too long" when limitMs passed first: what is left
// stays for a later deletion.
QString removeHome(const QString& home, uid_t uid, int limitMs);

} // namespace kovo::hosting
