/*
 * Reads and upserts rows of kovo.settings through prepared queries; the two-argument setter makes
 * a query on database() and hands it to the query overload.
 */
#include "common/StoredSettings.h"

#include "common/Db.h"

#include <QSqlQuery>
#include <QVariant>

namespace kovo::db {

std::optional<QString> storedSetting(const QString& key)
{
    // Without an idle connection the read is skipped, and the result looks the same as a missing
    // key.
    if (!connectionIdle())
        return std::nullopt;
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT value FROM kovo.settings WHERE key = ?"));
    q.addBindValue(key);
    if (!q.exec() || !q.next())
        return std::nullopt;
    return q.value(0).toString();
}

bool setStoredSetting(const QString& key, const QString& value)
{
    QSqlQuery q(database());
    return setStoredSetting(q, key, value);
}

bool setStoredSetting(QSqlQuery& query, const QString& key, const QString& value)
{
    // A second write of the same key updates its value instead of failing on the key.
    query.prepare(QStringLiteral("INSERT INTO kovo.settings VALUES (?, ?) "
                                 "ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
    query.addBindValue(key);
    query.addBindValue(value);
    return exec(query);
}

} // namespace kovo::db
