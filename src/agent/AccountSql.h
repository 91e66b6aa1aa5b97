#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <initializer_list>

// Lines of the psql scripts that change an account's role and database, and
// the steps that run them. Values arrive only as "\set" variables and reach
// statements through format() with %I and %L; they are checked user names,
// database names of letters, digits and underscores, and generated
// passwords, which hold no quote, backslash, colon or line break.
//
// An account's role can hold locks on itself and its database (an open
// transaction that changes its own password or its database's settings, a
// table it locks), and may connect to every database open to all. Nothing
// here waits on those locks for more than a few seconds.
namespace kovo::hosting {

// The answer when a statement about the account gave up on a lock it holds.
inline const QString kDatabaseBusy = QStringLiteral("the account's database is busy; try again");

// \set name 'value'
QByteArray sqlSet(const char* name, const QString& value);

// SELECT format('template', :'a', :'b', ...) \gexec
QByteArray sqlExec(const char* statement, std::initializer_list<const char*> variables);

// 24 characters of base64url from 18 random bytes: a new role password.
QString randomPassword();

// psql() of a script about an account whose every statement gives up after
// a short wait for a lock; a lock the account held becomes kDatabaseBusy.
QString accountPsql(const QByteArray& script, QByteArray* output = nullptr);

// The most connections an account's role may hold at once, for the roles
// made from now on and for those brought in line by limitConnections.
// Read from the agent's configuration at its start.
void setConnectionLimit(int limit);
int connectionLimit();

// Gives every account's role that has another limit the current one, so
// that a change of the setting holds for the accounts made before it. A role
// whose lock is held keeps its old limit until the next start. The roles
// left as they were, or psql's failure, for a warning.
QString limitConnections();

// Takes LOGIN from the account's role and ends its sessions in every
// database, so that its locks go with them: sessions end first, then LOGIN
// goes with a short wait, tried again a few times (the account may connect
// again meanwhile), and the sessions opened meanwhile end too.
QString shutOutRole(const QString& user);

// Whether the role may log in now (false when there is no such role).
QString roleCanLogin(const QString& user, bool* canLogin);

// Whether the cluster has a database of the name.
QString databaseExists(const QString& name, bool* exists);

// Gives the role its LOGIN back.
QString letRoleIn(const QString& user);

// Removes the account from the cluster: shuts its role out, drops its
// database, then what the role owns or was granted in every other
// database, then the role. A failure says which step.
QString dropAccountDatabase(const QString& user);

} // namespace kovo::hosting
