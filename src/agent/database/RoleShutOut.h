#pragma once

#include <QByteArray>
#include <QList>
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

// The text of a pg_hba.conf with the role's lines in the agent's block
// replaced by `lines` (none: taken out, and the block with the last of
// them). The block stands first in the file, whatever rules others put
// where, and opens with copies of the file's rules for the superuser's
// local connections (Debian's "local all postgres peer" when it has none),
// so that the rejects below them never take the superuser's way in.
QByteArray hbaWithLines(const QByteArray& file, const QByteArray& superuser, const QString& role,
                        const QList<QByteArray>& lines);

} // namespace kovo::hosting
