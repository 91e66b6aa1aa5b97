#pragma once

#include <QString>

class QSettings;
class QSqlQuery;

namespace kovo::db {

constexpr int kSchemaVersion = 11;

// Opens Qt's default connection from the [database] settings and sets the
// session time zone. Logs and returns false when the server cannot be reached.
bool open(const QSettings& settings, const QString& applicationName);

// Executes an already prepared and bound query; logs "sql: ..." on failure.
bool exec(QSqlQuery& query);

// Highest applied migration, 0 when there is none (or no table yet).
int schemaVersion();

// True when the default connection is usable afterwards. Reconnects when
// forced or when libpq reports the connection broken, restoring the time
// zone and every notification subscription.
bool ensure(bool force);

// Quotes a name as an SQL identifier.
QString ident(const QString& name);

} // namespace kovo::db
