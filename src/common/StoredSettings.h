#pragma once

#include <QString>

#include <optional>

class QSqlQuery;

namespace kovo::db {

// Values kept in the table kovo.settings (visitor secret, GeoIP month and
// server, raw-hit days and whatever `kovo-admin set` writes), read and
// written only here.

// The value of a key; nothing when the key is missing or cannot be read (no
// table yet, for example), without a log line: each caller has its default.
std::optional<QString> storedSetting(const QString& key);

// Stores a value, replacing the key's old one; a failure is logged "sql: ..."
// like exec(). Inside a transaction, pass Transaction::query().
bool setStoredSetting(const QString& key, const QString& value);
bool setStoredSetting(QSqlQuery& query, const QString& key, const QString& value);

} // namespace kovo::db
