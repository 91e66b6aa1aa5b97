#pragma once

#include <QString>

// What a role has in one database goes in transactions of a bounded number
// of objects each: another account may name it in a policy on each of tens
// of thousands of tables, and a single DROP OWNED locks them all at once
// and runs out of the server's lock table, which every session shares.
namespace kovo::hosting {

// Entered with the superuser's pinned settings (pinnedSettings): the role's
// policies there lose it (one that named it alone goes), what it owns there
// passes to the database's owner when that is an account (no superuser), so
// that the owner's objects built on it stay; then REASSIGN OWNED (there) and
// DROP OWNED take what is left and its rights. In a database its deletion
// kept (kept, the superuser's), what it owns passes to the superuser, so
// the data stays whole and nothing of the role is left. The failure, or
// empty.
QString dropOwnedIn(const QString& user, const QString& database, const QString& pinned, bool kept = false);

} // namespace kovo::hosting
