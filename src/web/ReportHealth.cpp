// The health report and the alert lists.

#include "web/Reports.h"

#include "web/ReportRange.h"
#include "web/ReportSql.h"
#include "web/ReportTables.h"
#include "web/SqlThreads.h"

#include "common/Db.h"

#include <QSqlQuery>
#include <QStringList>

#include <algorithm>
#include <iterator>

namespace kovo::reports {

namespace {

// pg_database_size reads every file of the database, which an account's
// sessions may make very many of: one database may take this long, all of
// them together the time of the work they run in (SqlThreads).
constexpr char kSizeTimeout[] = "SET statement_timeout = '10s'";

// JSON null for SQL NULL, else the value as a double.
QJsonValue doubleOrNull(const QVariant& v)
{
    if (v.isNull())
        return QJsonValue(QJsonValue::Null);
    return v.toDouble();
}

// The only two conditions of the alert lists; fixed text, never input.
enum class Alerts { Open, OpenOrRecentlyClosed };

QJsonArray alertRows(Alerts which)
{
    const QString condition = which == Alerts::Open
        ? QStringLiteral("closed_at IS NULL")
        : QStringLiteral("closed_at IS NULL OR closed_at > now() - interval '7 days'");
    QSqlQuery q;
    QJsonArray out;
    // Unprepared and unchecked, like the other small parts of the health
    // report: a failure logs nothing and leaves its part empty.
    if (!q.exec(QStringLiteral("SELECT kind, subject, message, extract(epoch FROM opened_at)::bigint,"
                               " extract(epoch FROM closed_at)::bigint FROM kovo.alerts WHERE ")
                + condition + QStringLiteral(" ORDER BY opened_at DESC LIMIT %1").arg(tables::kAlertLimit)))
        return out;
    while (q.next()) {
        QJsonObject alert{{QStringLiteral("kind"), q.value(0).toString()},
                          {QStringLiteral("subject"), q.value(1).toString()},
                          {QStringLiteral("message"), q.value(2).toString()},
                          {QStringLiteral("since"), q.value(3).toLongLong()}};
        if (!q.value(4).isNull())
            alert.insert(QStringLiteral("closed"), q.value(4).toLongLong());
        out.append(alert);
    }
    return out;
}

QJsonObject history(const tables::HealthRange& range)
{
    QStringList aggregates;
    for (const tables::HealthSeries& s : tables::kHealthSeries)
        aggregates.append(QLatin1String(s.aggregate));
    const QString sql =
        QStringLiteral("WITH s AS (SELECT *, date_bin(?::interval, at, 'epoch') AS b"
                       " FROM kovo.host_samples WHERE at >= now() - ?::interval)"
                       " SELECT extract(epoch FROM g.b)::bigint, ")
        + aggregates.join(QStringLiteral(", "))
        + QStringLiteral(" FROM generate_series(date_bin(?::interval, now() - ?::interval, 'epoch'),"
                         " now(), ?::interval) AS g(b)"
                         " LEFT JOIN s ON s.b = g.b GROUP BY g.b ORDER BY g.b");
    const QString step = QLatin1String(range.step);
    const QString span = QLatin1String(range.span);
    constexpr int kCount = int(std::size(tables::kHealthSeries));
    QJsonArray t;
    QJsonArray series[kCount];
    QSqlQuery q;
    if (run(q, sql, {step, span, step, span, step})) {
        while (q.next()) {
            t.append(q.value(0).toLongLong());
            for (int i = 0; i < kCount; ++i)
                series[i].append(doubleOrNull(q.value(i + 1)));
        }
    }
    QJsonObject out{{QStringLiteral("t"), t}};
    for (int i = 0; i < kCount; ++i)
        out.insert(QLatin1String(tables::kHealthSeries[i].name), series[i]);
    return out;
}

// Of the two newest samples the newest with a CPU share, else the newest;
// the very newest may lack the rates its first tick had nothing to compute
// from. Empty when there are no samples.
QJsonObject latestSample()
{
    QSqlQuery q;
    if (!q.exec(QStringLiteral(
            "SELECT extract(epoch FROM at)::bigint, cpu_pct, iowait_pct, load1, load5, load15,"
            " mem_total_kb, mem_avail_kb, swap_total_kb, swap_free_kb, net_rx_bps, net_tx_bps,"
            " disk_read_bps, disk_write_bps, cpu_temp_c, pg_connections, pg_tps, apache_rps,"
            " apache_bps, apache_busy, apache_slots, at"
            " FROM (SELECT * FROM kovo.host_samples ORDER BY at DESC LIMIT 2) t"
            " ORDER BY cpu_pct IS NULL, at DESC LIMIT 1"))
        || !q.next())
        return QJsonObject();
    QJsonObject out{
        {QStringLiteral("at"), q.value(0).toLongLong()},
        {QStringLiteral("cpu"), doubleOrNull(q.value(1))},
        {QStringLiteral("iowait"), doubleOrNull(q.value(2))},
        {QStringLiteral("load"),
         QJsonArray{q.value(3).toDouble(), q.value(4).toDouble(), q.value(5).toDouble()}},
        {QStringLiteral("memTotalKb"), q.value(6).toLongLong()},
        {QStringLiteral("memAvailKb"), q.value(7).toLongLong()},
    };
    int column = 8;
    for (const char* name : tables::kLatestNullable)
        out.insert(QLatin1String(name), doubleOrNull(q.value(column++)));
    return out;
}

QJsonObject postgresFacts()
{
    QJsonObject out;
    QSqlQuery q;
    if (q.exec(QStringLiteral("SELECT current_setting('server_version'),"
                              " current_setting('max_connections')::integer,"
                              " extract(epoch FROM pg_postmaster_start_time())::bigint"))
        && q.next()) {
        out.insert(QStringLiteral("version"), q.value(0).toString());
        out.insert(QStringLiteral("maxConnections"), q.value(1).toInt());
        out.insert(QStringLiteral("since"), q.value(2).toLongLong());
    }
    return out;
}

} // namespace

QJsonObject health(const QString& range)
{
    const tables::HealthRange* r = findByName(tables::kHealthRanges, range);
    if (!r)
        return QJsonObject();
    const QJsonObject latest = latestSample();
    return QJsonObject{
        {QStringLiteral("range"), range},
        {QStringLiteral("history"), history(*r)},
        {QStringLiteral("latest"), latest.isEmpty() ? QJsonValue(QJsonValue::Null) : latest},
        {QStringLiteral("alerts"), alertRows(Alerts::OpenOrRecentlyClosed)},
        {QStringLiteral("postgres"), postgresFacts()},
    };
}

QJsonArray databaseSizes()
{
    // Only databases this role may connect to: the size of another one
    // would fail. Each is measured alone and bounded, so that one the cluster
    // is slow to measure leaves out only itself.
    const QSqlDatabase connection = db::database();
    QSqlQuery list(connection);
    if (!db::execText(QLatin1String(kSizeTimeout))
        || !list.exec(QStringLiteral("SELECT datname, oid FROM pg_database"
                                     " WHERE NOT datistemplate"
                                     " AND has_database_privilege(oid, 'CONNECT')")))
        return QJsonArray();
    QSqlQuery size(connection);
    size.prepare(QStringLiteral("SELECT pg_database_size(?::oid)"));
    QList<QPair<qint64, QString>> sizes;
    while (list.next() && !sqlTimeSpent()) {
        size.addBindValue(list.value(1).toLongLong());
        if (db::exec(size) && size.next() && !size.value(0).isNull())
            sizes.append({size.value(0).toLongLong(), list.value(0).toString()});
    }
    std::stable_sort(sizes.begin(), sizes.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    QJsonArray out;
    for (const auto& [bytes, name] : sizes.mid(0, tables::kDatabaseLimit))
        out.append(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("size"), bytes}});
    return out;
}

QJsonArray openAlerts()
{
    return alertRows(Alerts::Open);
}

} // namespace kovo::reports
