#pragma once

#include <QString>

#include <sys/types.h>

namespace kovo {

struct UnixUser {
    uid_t uid = 0;
    gid_t gid = 0;
    QString comment; // the GECOS field
};

// Look-ups in the user and group databases (names in the local 8-bit
// encoding); false when there is no such entry.
bool findUser(const QString& name, UnixUser* user);
bool findGroup(const QString& name, gid_t* gid);

} // namespace kovo
