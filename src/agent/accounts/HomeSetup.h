#pragma once

#include <QString>

#include <sys/types.h>

// A new account's home made ready by root: its folders, start page and SSH
// key, owners and modes. Root never follows a link there: a path that is a
// link is refused or replaced, never changed through.
namespace kovo::hosting {

// home exists (useradd made it); uid and gid are the account's, webGid
// Apache's group. The error text, empty on success.
QString setUpHome(const QString& home, const QString& domain, const QString& key, uid_t uid, gid_t gid,
                  gid_t webGid);

} // namespace kovo::hosting
