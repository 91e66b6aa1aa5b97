#pragma once

#include <QString>

#include <sys/types.h>

namespace kovo::hosting {

// The user last, once nothing else of the account is left: its name and
// uid stay taken until then, so no new account gets either, and a later
// deletion finds the account to finish. A login that root starts past the
// lock (runuser does not look at it) may still be caught by userdel's look
// for processes; ended again, it is tried again.
QString deleteUser(const QString& user, uid_t uid, gid_t gid);

} // namespace kovo::hosting
