#pragma once

#include "common/Process.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The agent's clients of the database server (psql, pg_dump), run as the
// postgres user with the session options the agent relies on.
namespace kovo::hosting {

// The PGOPTIONS of a database session the agent starts; the superuser's come
// after the ones the agent inherited. Connection options take precedence over the settings of the
// database the session enters and of its role, and an account sets those of
// its own database and role as it likes: a search path that finds its own
// functions and operators first, a role to become, read-only transactions,
// time-outs of a millisecond, idle sessions ended at once. Every session sets
// what it relies on itself; the superuser's also searches the catalog alone,
// stays itself and reads no view or foreign table outside the catalog, so
// that nothing an account defined runs with its rights.
// `pinned` (pinnedSettings in AccountSql.h) goes before the agent's own.
enum class Session { Superuser, Account };
QString sessionOptions(Session session, const QString& pinned = QString());

// Runs a client of the database server (psql, pg_dump: `command`, its
// program first) as the postgres user. When the server turns it away,
// which only connections that never log in can make it do to the
// superuser, the other ways into the server are shut (ServerDoors.h), the
// connections waiting there ended and the client run again, the doors
// shut until it is done: what was freed stays free for it.
process::Result runServerClient(const QStringList& command, const process::Options& options);

// The outcome of a psql script: the failure text, empty on success, and the
// SQLSTATE of the error that stopped it, empty when none did. The code and
// not the text tells errors apart: the text is in the server's language.
struct SqlRun {
    QString error;
    QString state;
};

// Runs a script in psql as the postgres user, stopping at the first error,
// with the superuser's session options. Values reach the script only as
// "\set" variables, statements are built with format() and %I/%L, and only
// validated names and generated passwords are set. Catalog relations,
// functions and operators are named with their schema. What the script
// prints goes to *output when given; `pinned` as for sessionOptions.
SqlRun psqlRun(const QByteArray& script, QByteArray* output = nullptr, const QString& pinned = QString());

// The application_name of the superuser's sessions this thread starts from
// now on (empty: psql's own), by which an EndWatch finds them; the one
// before it is returned, to be set again.
QString tagSessions(const QString& tag);
QString psql(const QByteArray& script, QByteArray* output = nullptr);

} // namespace kovo::hosting
