/*
 * Replaces a site's search-engine statistics for a span of days with those of a JSON document,
 * inside one transaction. The earliest and latest day among the document's totals bound the
 * deletes from kovo.search_days and kovo.search_rows for the site and engine. Each total is then
 * inserted on its own, and the detail rows go in multi-row statements of up to 500. Values come
 * from each item's keys array and its clicks, impressions and position fields, and missing or
 * malformed numbers are stored as 0. Any failed step returns one error message with *ok false and
 * no commit.
 */
#include "analytics/SearchImport.h"

#include "analytics/SqlText.h"
#include "common/Db.h"

#include <QJsonArray>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <climits>
#include <cmath>

namespace kovo::analytics {

namespace {

// An index past the end of keys gives an undefined value, so the key reads as an empty string.
QString key(const QJsonObject& item, int index)
{
    return item.value(QLatin1String("keys")).toArray().at(index).toString();
}

// Only whole numbers within int range count: 12.0 gives 12, while 3.5, a string or 3e10 give 0.
int count(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    if (d != std::floor(d) || d < double(INT_MIN) || d > double(INT_MAX))
        return 0;
    return int(d);
}

double position(const QJsonValue& value)
{
    return value.isDouble() ? value.toDouble() : 0.0;
}

// Keeps only the decoded path of an address, so one with a host, a query and the path /a%20b gives
// "/a b".
QString pagePath(const QString& address)
{
    return QUrl(address, QUrl::TolerantMode).path(QUrl::FullyDecoded);
}

// The queries are the transaction's (Transaction::query()).
bool clearRange(QSqlQuery& q, const QString& table, int siteId, const QString& engine,
                const QString& first, const QString& last)
{
    // The table name is joined into the text, so it must be one of the fixed names passed below.
    // BETWEEN includes both ends of the span.
    q.prepare(QStringLiteral("DELETE FROM ") + table
              + QStringLiteral(" WHERE site_id = ? AND engine = ? AND day BETWEEN CAST(? AS date) "
                               "AND CAST(? AS date)"));
    q.addBindValue(siteId);
    q.addBindValue(engine);
    q.addBindValue(first);
    q.addBindValue(last);
    return db::exec(q);
}

bool insertRows(QSqlQuery& q, int siteId, const QString& engine, const QJsonArray& rows,
                qsizetype from, qsizetype to)
{
    QString text = QStringLiteral("INSERT INTO kovo.search_rows VALUES ");
    // One tuple of ten placeholders per row, bound below in the same order. Over
    // importSearchData's loop, 1200 rows make statements of 500, 500 and 200 rows.
    for (qsizetype i = from; i < to; ++i) {
        if (i > from)
            text += QLatin1String(", ");
        // A country key with no matching alpha3 makes the subquery, and so the stored country,
        // NULL.
        text += QLatin1String("(?, ?, CAST(? AS date), ?, ?, (SELECT alpha2 FROM "
                              "kovo.country_codes WHERE alpha3 = ?), ?, ?, ?, ?)");
    }
    q.prepare(text);
    for (qsizetype i = from; i < to; ++i) {
        const QJsonObject row = rows.at(i).toObject();
        q.addBindValue(siteId);
        q.addBindValue(engine);
        q.addBindValue(sqlText(key(row, 0)));
        q.addBindValue(sqlText(key(row, 1)));
        q.addBindValue(sqlText(pagePath(key(row, 2))));
        // Lowercased before the alpha3 match in the subquery.
        q.addBindValue(sqlText(key(row, 3).toLower()));
        q.addBindValue(sqlText(key(row, 4).toLower()));
        q.addBindValue(count(row.value(QLatin1String("clicks"))));
        q.addBindValue(count(row.value(QLatin1String("impressions"))));
        q.addBindValue(position(row.value(QLatin1String("position"))));
    }
    return db::exec(q);
}

} // namespace

QString importSearchData(int siteId, const QString& engineName, const QJsonObject& document,
                         bool* ok)
{
    // Detail rows per insert statement.
    constexpr int kRows = 500;
    *ok = false;
    const QJsonArray totals = document.value(QLatin1String("totals")).toArray();
    const QJsonArray rows = document.value(QLatin1String("rows")).toArray();
    // Without totals there is no span of days to replace, so nothing is touched.
    if (totals.isEmpty())
        return QStringLiteral("no daily totals in the data");
    const QString engine = sqlText(engineName);

    // Text order of "yyyy-MM-dd" is date order.
    QString first = QStringLiteral("9999");
    QString last = QStringLiteral("");
    for (const QJsonValue& total : totals) {
        const QString day = sqlText(key(total.toObject(), 0));
        if (day < first)
            first = day;
        if (day > last)
            last = day;
    }

    const QString failed = QStringLiteral("database error while storing");
    db::Transaction transaction;
    // Deleting the span first makes an import of the same days replace them rather than add to
    // them.
    if (!transaction.begin()
        || !clearRange(transaction.query(), QStringLiteral("kovo.search_days"), siteId, engine, first,
                    last)
        || !clearRange(transaction.query(), QStringLiteral("kovo.search_rows"), siteId, engine,
                       first, last))
        return failed;

    QSqlQuery& day = transaction.query();
    day.prepare(
        QStringLiteral("INSERT INTO kovo.search_days VALUES (?, ?, CAST(? AS date), ?, ?, ?)"));
    for (const QJsonValue& value : totals) {
        const QJsonObject total = value.toObject();
        day.addBindValue(siteId);
        day.addBindValue(engine);
        day.addBindValue(sqlText(key(total, 0)));
        day.addBindValue(count(total.value(QLatin1String("clicks"))));
        day.addBindValue(count(total.value(QLatin1String("impressions"))));
        day.addBindValue(position(total.value(QLatin1String("position"))));
        if (!db::exec(day))
            return failed;
    }

    QSqlQuery& batch = transaction.query();
    // The last batch ends at rows.size() rather than at from + kRows.
    for (qsizetype from = 0; from < rows.size(); from += kRows) {
        if (!insertRows(batch, siteId, engine, rows, from, qMin(rows.size(), from + kRows)))
            return failed;
    }

    if (!transaction.commit())
        return failed;
    *ok = true;
    // Counts the document's totals and rows, all of which were inserted once the commit succeeded.
    return QStringLiteral("%1 days (%2 to %3), %4 detail rows")
        .arg(totals.size())
        .arg(first, last)
        .arg(rows.size());
}

} // namespace kovo::analytics
