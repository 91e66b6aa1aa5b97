#pragma once

#include <QList>
#include <QString>

#include <sys/types.h>

namespace kovo {

struct UnixUser {
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;
    QString comment; // the GECOS field
    QString home;
};

// Look-ups in the user and group databases (names in the local 8-bit
// encoding), reentrant; false when there is no such entry.
bool findUser(const QString& name, UnixUser* user);
bool findUserById(uid_t uid, UnixUser* user);
bool findGroup(const QString& name, gid_t* gid);

// Whether the user may log in, from the shadow database (root only): the
// password locked (it begins with "!") and the day the account expires, -1
// for never. The password itself is not kept.
struct LoginState {
    bool locked = false;
    long expireDay = -1;
};
bool findLoginState(const QString& name, LoginState* state);

// Every entry of the user database, in its order (one walk at a time).
QList<UnixUser> allUsers();

} // namespace kovo
