#pragma once

#include <QString>

#include <sys/stat.h>

// What an account's deletion could not archive, kept as it was where no
// account reaches it, so that the deletion needs nothing from the data: a
// database under a name no account has, the superuser's and closed to every
// connection; a home moved within its file system into root's own folder.
namespace kovo::hosting {

// Root's folder (0700) of kept homes, beside the homes. The search for a
// deleted uid's files never enters it.
inline const QString kKeptHomes = QStringLiteral("/home/.kovo-kept");

// "<user>__kept_<stamp>": the name a database, its role and a home are kept
// under. Account names hold no underscore.
QString keptName(const QString& user, const QString& stamp);
// Whether the name is one the user's deletion kept something under.
bool isKeptOf(const QString& name, const QString& user);

// Renames the database, gives it to the superuser, makes it no template and
// closes it to connections, ending the sessions in it, in one transaction: a failure
// leaves it as it was. The role's objects in it stay the role's.
QString keepDatabase(const QString& database, const QString& name);

// Moves the home into kKeptHomes under the name and gives the folder itself
// to root (0700); what it holds stays as it was. *before is the folder's
// status for giveHomeBack.
QString keepHome(const QString& home, const QString& name, struct stat* before);
// Puts a kept home back, as it was before keepHome.
void giveHomeBack(const QString& name, const QString& home, const struct stat& before);

} // namespace kovo::hosting
