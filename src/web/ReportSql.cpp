/*
 * Runs the reports' statements as prepared queries with positional values and turns their rows
 * into JSON arrays. runRows() chains run() and jsonRows() on a fresh query over db::database().
 */
#include "web/ReportSql.h"

#include "web/SqlThreads.h"

#include "common/Db.h"
#include "common/Log.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace kovo::reports {

bool run(QSqlQuery& q, const QString& sql, const QVariantList& values)
{
    // Checked before anything is prepared: while sqlTimeSpent() is true, no statement runs and the
    // caller gets false, the same as for a failure.
    if (sqlTimeSpent())
        return false;
    if (!q.prepare(sql)) {
        qCWarning(lcDb, "sql: %s", qUtf8Printable(q.lastError().text()));
        return false;
    }
    for (const QVariant& v : values)
        q.addBindValue(v);
    return kovo::db::exec(q);
}

QJsonArray jsonRows(QSqlQuery& q, int columns)
{
    QJsonArray out;
    while (q.next()) {
        // The column count is read only when a row exists, so a query without rows never touches
        // its record.
        const int n = columns < 0 ? q.record().count() : columns;
        QJsonArray row;
        for (int i = 0; i < n; ++i)
            row.append(QJsonValue::fromVariant(q.value(i)));
        out.append(row);
    }
    return out;
}

QJsonArray runRows(const QString& sql, const QVariantList& values)
{
    QSqlQuery q(kovo::db::database());
    return run(q, sql, values) ? jsonRows(q) : QJsonArray();
}

} // namespace kovo::reports
