#pragma once

#include <QString>
#include <QStringList>

// Shutting an account's role and databases out of the cluster without a
// lock the account can hold: lines of the server's pg_hba.conf that reject
// them, in a block of the agent's own, and a reload. ALTER ROLE ... NOLOGIN
// would wait on the role's row, which the account's own open transaction
// can hold for as long as its statement ignores its end.
namespace kovo::hosting {

// Rejects every connection of the role, and every connection to the
// databases (anyone's but the superuser's, whose lines come first), then
// reloads the server, waits until new connections follow the file, and ends
// those that came before and had not logged in (PendingLogins.h).
QString rejectInHba(const QString& role, const QStringList& databases);

// Takes the role's lines out again (none there is no failure), and reloads.
QString admitInHba(const QString& role);

} // namespace kovo::hosting
