#pragma once

#include <QString>

// What an account's deletion could not dump is kept as it was where no
// account reaches it, so that the deletion needs nothing from the data: a
// database under a name no account has, the superuser's and closed to every
// connection. Its home likewise (end/KeptHome.h).
namespace kovo::hosting {

// "<user>__kept_<stamp>": the name a database, its role and a home are kept
// under. Account names hold no underscore.
QString keptName(const QString& user, const QString& stamp);
// Whether the name is one the user's deletion kept something under.
bool isKeptOf(const QString& name, const QString& user);

// Renames the database, gives it to the superuser, makes it no template and
// closes it to connections, ending the sessions in it, in one transaction: a failure
// leaves it as it was. The role's objects in it stay the role's.
QString keepDatabase(const QString& database, const QString& name);

} // namespace kovo::hosting
