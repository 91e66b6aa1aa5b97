#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <initializer_list>

// Lines of the psql scripts that change an account's role and database, and
// the steps that run them. Values arrive only as "\set" variables and reach
// statements through format() with %I and %L; they are checked user names,
// database names of letters, digits and underscores, and generated
// passwords, which hold no quote, backslash, colon or line break.
//
// An account's role can hold locks on itself and its database (an open
// transaction that changes its own password or its database's settings, a
// table it locks), may connect to every database open to it (its own, and
// another account's that lets it in), and gives its databases settings and
// flags that every session there gets. Nothing here waits on those locks
// for more than a few seconds.
namespace kovo::hosting {

// The answer when a statement about the account gave up on a lock it holds.
inline const QString kDatabaseBusy = QStringLiteral("the account's database is busy; try again");

// \set name 'value'
QByteArray sqlSet(const char* name, const QString& value);

// SELECT format('template', :'a', :'b', ...) \gexec
QByteArray sqlExec(const char* statement, std::initializer_list<const char*> variables);

// A new database named by the psql variable `name`, of the role named by
// `owner`, from template0 (which no session can use: template1 is open to
// every role, which could keep the copy from being made or put objects into
// it), and closed to every session until PUBLIC's rights on it are gone: no
// other role gets in in between.
QByteArray createClosedDatabase(const char* name, const char* owner);

// 24 characters of base64url from 18 random bytes: a new role password.
QString randomPassword();

// psql() of a script about an account whose every statement gives up after
// a short wait for a lock; a lock the account held becomes kDatabaseBusy.
// `pinned` as for psqlRun.
QString accountPsql(const QByteArray& script, QByteArray* output = nullptr, const QString& pinned = QString());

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

// The connection options that pin every setting a database or role may be
// given by its owner (those PostgreSQL lists as settable by any user) at the
// value the agent's own sessions have in postgres, where no account sets
// any: for a session of the superuser that enters a database an account
// controls, before the agent's own (sessionOptions). Read from the server,
// so that the list is whole for its version.
QString pinnedSettings(QString* options);

// Runs step with the database taking connections from every role that may
// connect to it: one whose owner set it to refuse them (ALLOW_CONNECTIONS
// false shuts the superuser out too) takes them for the step and refuses
// them again after it. Whoever but a
// superuser holds the database's row meanwhile is ended (EndWatch).
QString withConnectionsAllowed(const QString& database, const std::function<QString()>& step);

// Shuts the account's role out of the cluster, and everyone but the
// superuser out of its databases, with no lock the account can hold: lines
// of the server's rules that reject them (RoleShutOut.h), then the end of
// their sessions, each told to end at once (one in a statement that ignores
// it ends when the statement is over). LOGIN goes too where the role's row
// is free.
QString shutOutRole(const QString& user);

// Whether the role may log in now (false when there is no such role).
QString roleCanLogin(const QString& user, bool* canLogin);

// Gives the role its LOGIN back where it lost it, and takes it and its
// databases out of the server's rules.
QString letRoleIn(const QString& user);

// Removes the account from the cluster: shuts its role out, drops its
// databases, then what the role owns or was granted in each database where
// it has something (dropOwnedIn), then the role, and last its lines in the
// server's rules. Whoever but a superuser blocks a step meanwhile is ended
// (EndWatch). A failure says which step.
QString dropAccountDatabase(const QString& user);

} // namespace kovo::hosting
