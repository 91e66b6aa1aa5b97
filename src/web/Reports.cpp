#include "web/Reports.h"

#include "common/Db.h"
#include "common/Log.h"
#include "web/ReportTables.h"

#include <QByteArrayList>
#include <QDateTime>
#include <QHash>
#include <QPair>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariantList>

#include <cstddef>
#include <iterator>

namespace kovo::reports {

namespace {

// ---- statements over the raw hits ----

// The page report works the visitor rules out once per report, into the
// temporary table page_hits, and reads everything else from there: the
// period holds up to millions of hits, and each pass over them costs more
// than all the report's lists together. The rules are those of
// kovo.rollup_day, applied to the whole period (tst_reports_page proves them
// equal on shared fixtures):
// - a scanner asked for a hidden path or a probe word, or for five distinct
//   paths answered 404 (crawlers' hits included);
// - a person has a hit without a crawler name, is no scanner, and among
//   those hits sent the beacon, loaded a style sheet, script or font (200 or
//   304), or arrived on a page from outside;
// - a counted view is a GET of a page answered 2xx whose visitor has a hit
//   without a crawler name and is a person or, with includeUnverified, no
//   scanner.
// The table holds three kinds of rows (part):
// - "view": a counted view of the path (at, visitor number, visit, country,
//   device, referrer, kind);
// - "visit": the visits with a counted view of the path (visits), per kind
//   and source of their first counted view (ties broken by id);
// - "timing": one row with the beacon seconds of the path's viewers (secs)
//   and the number of their visits that sent them (timed), and the summed
//   response times of the path's GETs (waited) and their number (answers).
// It lasts as long as the report's transaction.

// The rules' two path tests, once per distinct path of the period (a test
// per hit costs more than the rest of the report): the probe paths and the
// style sheet, script and font paths, as array texts. $1 site, $2 start,
// $3 end (exclusive).
const QString kPagePaths = QStringLiteral(
    "SELECT coalesce(array_agg(path) FILTER (WHERE path ~* '/\\.(?!well-known/)|phpinfo"
    "|dockerfile|/@fs/|/credentials|/actuator|phpunit|/cgi-bin/'), '{}')::text,"
    " coalesce(array_agg(path) FILTER (WHERE path ~* '\\.(css|js|mjs|woff2?)$'), '{}')::text"
    " FROM (SELECT DISTINCT path FROM kovo.hits WHERE site_id = $1 AND at >= $2 AND at < $3) d");

// The grouping of the period's hits is most of the report's work. It runs
// on equal slices of the period, each grouped on its own: the server spreads
// the slices over its parallel workers. Nothing is merged across slices in
// the grouping itself: what follows sums per visitor and per visit anyway,
// so a visitor or visit cut by a slice boundary still counts once.
constexpr int kPageSlices = 32;

// g's grouping of one slice: $8 holds the slice boundaries, slice i runs
// from element i to element i + 1 (exclusive). Per visitor and visit:
// signs in bits (1 a hit without a crawler name, 2 a probe ($6 the probe
// paths), 4 a person's sign among hits without a crawler name ($7 the asset
// paths)), the 404 answers and the first view as [epoch seconds, id]
// (float8 keeps both exact and in order: microseconds for centuries around
// now, ids below 2^53).
// Each hit of the path ($5) keeps a row of its own with what the report
// reads of it; the other hits of the visit share a row with those columns
// NULL.
const char kPageSlice[] = R"(
        SELECT visitor, session_id,
               CASE WHEN path = $5 THEN id END AS hit,
               CASE WHEN path = $5 THEN at END AS at,
               CASE WHEN path = $5 THEN method END AS method,
               CASE WHEN path = $5 THEN is_page AND method = 'GET' AND status BETWEEN 200 AND 299
                    END AS view,
               CASE WHEN path = $5 THEN country::text END AS country,
               CASE WHEN path = $5 THEN device END AS device,
               CASE WHEN path = $5 THEN referrer END AS referrer,
               CASE WHEN path = $5 THEN source_kind END AS kind,
               CASE WHEN path = $5 THEN engaged_secs END AS secs,
               CASE WHEN path = $5 THEN response_us END AS response,
               bit_or(CASE WHEN bot IS NULL THEN 1 ELSE 0 END
                      | CASE WHEN path = ANY ($6::text[]) THEN 2 ELSE 0 END
                      | CASE WHEN bot IS NULL
                                  AND (method = 'BEACON'
                                       OR (NOT is_page AND status IN (200, 304)
                                           AND path = ANY ($7::text[]))
                                       OR (is_page AND source_kind NOT IN ('direct', 'internal')))
                             THEN 4 ELSE 0 END) AS signs,
               count(*) FILTER (WHERE status = 404)::integer AS missing,
               min(ARRAY[date_part('epoch', at), id])
                   FILTER (WHERE is_page AND method = 'GET' AND status BETWEEN 200 AND 299)
                   AS first
        FROM kovo.hits
        WHERE site_id = $1 AND at >= ($8::timestamptz[])[%1] AND at < ($8::timestamptz[])[%2]
        GROUP BY visitor, session_id, hit, 4, 5, 6, 7, 8, 9, 10, 11, 12)";

// Parameters: $1 site, $2 start, $3 end (exclusive), $4 includeUnverified,
// $5 path, $6 and $7 the path lists of kPagePaths, $8 the slice boundaries.
// - g: the slices' rows;
// - v: the visitors whose views count, and whether they have one (viewer);
//   the distinct missing paths are counted only for visitors with five 404s;
//   each gets a number of this report (vid): the lists count distinct
//   visitors, and numbers sort faster than the identities;
// - c: the rows of those visitors, with the number as their visitor.
// A visit's first view is read back by its id. The transaction turns nested
// loops off: the CTEs' row estimates are guesses, and a nested loop over a
// CTE re-reads it for every outer row.
// Created by the statement itself: an INSERT never runs in parallel.
QByteArray pageHitsStatement()
{
    QStringList slices;
    for (int i = 1; i <= kPageSlices; ++i)
        slices.append(QString::fromLatin1(kPageSlice).arg(i).arg(i + 1));
    const QString sql = QStringLiteral(R"(
CREATE TEMP TABLE page_hits ON COMMIT DROP AS
WITH g AS MATERIALIZED ()") + slices.join(QStringLiteral("\n        UNION ALL"))
        + QStringLiteral(R"(
), v AS MATERIALIZED (
    SELECT visitor, bool_or(first IS NOT NULL) AS viewer, row_number() OVER () AS vid
    FROM g
    GROUP BY visitor
    HAVING bit_or(signs) & 3 = 1 AND (bit_or(signs) & 4 <> 0 OR $4)
       AND NOT (sum(missing) >= 5
                AND (SELECT count(DISTINCT m.path) FROM kovo.hits m
                     WHERE m.visitor = g.visitor AND m.site_id = $1 AND m.at >= $2
                       AND m.at < $3 AND m.status = 404) >= 5)
), c AS MATERIALIZED (
    SELECT v.vid AS visitor, g.session_id, g.at, g.method, g.view, g.country, g.device, g.referrer,
           g.kind, g.secs, g.first, v.viewer
    FROM g JOIN v ON v.visitor = g.visitor
)
SELECT 'view' AS part, at, visitor, session_id, country, device, referrer, kind,
       NULL::text AS source, NULL::bigint AS visits, NULL::float8 AS secs, NULL::bigint AS timed,
       NULL::numeric AS waited, NULL::numeric AS answers
FROM c
WHERE view
UNION ALL
SELECT 'visit', NULL, NULL, NULL, NULL, NULL, NULL, source_kind, source, count(*), NULL, NULL,
       NULL, NULL
FROM kovo.hits
WHERE id = ANY (ARRAY(SELECT (min(first))[2]::bigint FROM c
                      GROUP BY session_id HAVING bool_or(view)))
GROUP BY source_kind, source
UNION ALL
SELECT 'timing', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, t.secs, t.timed, r.waited,
       r.answers
FROM (SELECT sum(secs::float8) AS secs, count(DISTINCT session_id) AS timed FROM c
      WHERE viewer AND method = 'BEACON') t,
     (SELECT sum(response) FILTER (WHERE method = 'GET') AS waited,
             count(response) FILTER (WHERE method = 'GET') AS answers FROM g) r
)");
    return sql.toUtf8();
}

const QByteArray kPageHits = pageHitsStatement();

// For the report's transaction: the aggregates of the chain outgrow the
// default working memory; compiling it to machine code costs more than
// running it; the planner's default cost of starting workers keeps the
// slices in one process, and its default of two workers leaves most of the
// machine idle (the cost of passing rows stays: without it the planner
// sends every hit to the leader ungrouped); the leader only collects: the
// grouped rows are its work, and while it groups a slice of its own the
// workers wait on their full queues (with no worker started it still runs
// everything itself); nested loops: see pageHitsStatement().
const char* const kPageSettings[] = {
    "SET LOCAL work_mem = '64MB'",
    "SET LOCAL jit = off",
    "SET LOCAL parallel_setup_cost = 0",
    "SET LOCAL max_parallel_workers_per_gather = 8",
    "SET LOCAL parallel_leader_participation = off",
    "SET LOCAL enable_nestloop = off",
};

// Views, visitors, seconds per timed visit, response time.
const QString kTiming = QStringLiteral(
    "SELECT count(*) FILTER (WHERE part = 'view'),"
    " count(DISTINCT visitor) FILTER (WHERE part = 'view'),"
    " (sum(secs) / nullif(sum(timed), 0))::float8,"
    " (sum(waited) / nullif(sum(answers), 0) / 1000.0)::float8"
    " FROM pg_temp.page_hits");

// Views per bucket: $1 start, $2 end, $3 step. A view's bucket is the last
// bucket start at or before it.
const QString kSeries = QStringLiteral(
    "SELECT extract(epoch FROM g.b)::bigint, count(p.i)"
    " FROM generate_series($1::timestamptz, $2::timestamptz - $3::interval, $3::interval)"
    "      WITH ORDINALITY AS g(b, i)"
    " LEFT JOIN (SELECT width_bucket(at, ARRAY(SELECT generate_series($1::timestamptz,"
    "                                 $2::timestamptz - $3::interval, $3::interval))) AS i"
    "            FROM pg_temp.page_hits WHERE part = 'view') p ON p.i = g.i"
    " GROUP BY g.b ORDER BY g.b");

// The page's lists.
struct PageList {
    const char* member;
    const char* sql;
};

const PageList kPageLists[] = {
    {"sources",
     "SELECT kind, coalesce(source, ''), sum(visits)::bigint FROM pg_temp.page_hits"
     " WHERE part = 'visit' GROUP BY 1, 2 ORDER BY 3 DESC LIMIT 15"},
    {"referrers",
     "SELECT referrer, count(*) FROM pg_temp.page_hits"
     " WHERE part = 'view' AND kind NOT IN ('direct', 'internal') AND referrer IS NOT NULL"
     " GROUP BY 1 ORDER BY 2 DESC LIMIT 15"},
    {"countries",
     "SELECT coalesce(country, ''), count(DISTINCT visitor) FROM pg_temp.page_hits"
     " WHERE part = 'view' GROUP BY 1 ORDER BY 2 DESC LIMIT 15"},
    {"devices",
     "SELECT device, count(DISTINCT visitor) FROM pg_temp.page_hits"
     " WHERE part = 'view' GROUP BY 1 ORDER BY 2 DESC"},
};

// A page-hit row: id, epoch, path, status, country, kind, source, device,
// browser, os, bot, loadedAssets (the visitor ever fetched a style sheet,
// script or font of the site, whatever the answer).
const QString kPageViewColumns = QStringLiteral(
    "h.id, extract(epoch FROM h.at)::bigint, h.path, h.status, h.country, h.source_kind,"
    " h.source, h.device, h.browser, h.os, h.bot,"
    " EXISTS (SELECT 1 FROM kovo.hits a WHERE a.visitor = h.visitor AND a.site_id = h.site_id"
    " AND NOT a.is_page AND a.path ~* '\\.(css|js|mjs|woff2?)$')");
constexpr int kPageViewValues = 12;

// ---- helpers ----

// Prepares the text, binds the values in order and runs it; a failure is
// logged as "sql: ..." and leaves the query without rows.
bool run(QSqlQuery& q, const QString& sql, const QVariantList& values)
{
    if (!q.prepare(sql)) {
        qCWarning(lcDb, "sql: %s", qUtf8Printable(q.lastError().text()));
        return false;
    }
    for (const QVariant& v : values)
        q.addBindValue(v);
    return kovo::db::exec(q);
}

// The rows of a run query, each an array of its first `columns` values
// (all when negative). SQL NULL arrives as its type's null value, which
// becomes 0, false or "" here, not JSON null.
QJsonArray jsonRows(QSqlQuery& q, int columns = -1)
{
    QJsonArray out;
    while (q.next()) {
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
    QSqlQuery q;
    return run(q, sql, values) ? jsonRows(q) : QJsonArray();
}

// An instant as the server reads it, exactly.
QByteArray timestampText(const QDateTime& at)
{
    return at.toUTC().toString(Qt::ISODateWithMs).toUtf8();
}

// The report's transaction with pg_temp.page_hits filled; false after a
// logged failure.
bool buildPageHits(kovo::db::Transaction& transaction, int siteId, const Range& range,
                   const QString& path, bool includeUnverified)
{
    // Values travel as C strings: a NUL would cut the path short and report
    // another one. No stored path holds one.
    if (path.contains(QChar(0))) {
        qCWarning(lcDb, "sql: a path with a NUL character");
        return false;
    }
    if (!transaction.begin())
        return false;
    for (const char* setting : kPageSettings)
        if (!kovo::db::execText(QLatin1String(setting)))
            return false;
    QSqlQuery& paths = transaction.query();
    if (!run(paths, kPagePaths, {siteId, range.from, range.to}) || !paths.next())
        return false;

    QByteArrayList bounds;
    const qint64 span = range.from.msecsTo(range.to);
    for (int i = 0; i <= kPageSlices; ++i)
        bounds.append('"' + timestampText(range.from.addMSecs(span * i / kPageSlices)) + '"');
    kovo::db::Params values;
    values.add(QByteArray::number(siteId));
    values.add(timestampText(range.from));
    values.add(timestampText(range.to));
    values.add(includeUnverified ? "true" : "false");
    values.add(path.toUtf8());
    values.add(paths.value(0).toString().toUtf8());
    values.add(paths.value(1).toString().toUtf8());
    values.add('{' + bounds.join(',') + '}');
    return kovo::db::execParams(kPageHits, values);
}

// One statement of a transaction whose failure (logged) leaves the
// transaction usable for the next: its rows, or none.
QJsonArray partRows(kovo::db::Transaction& transaction, const QString& sql,
                    const QVariantList& values)
{
    if (!kovo::db::execText(QStringLiteral("SAVEPOINT part")))
        return QJsonArray();
    QSqlQuery& q = transaction.query();
    if (!run(q, sql, values)) {
        kovo::db::execText(QStringLiteral("ROLLBACK TO SAVEPOINT part"));
        return QJsonArray();
    }
    return jsonRows(q);
}

QJsonArray pageViewRows(const QString& sql, const QVariantList& values)
{
    QSqlQuery q;
    return run(q, sql, values) ? jsonRows(q, kPageViewValues) : QJsonArray();
}

template <typename Table, std::size_t N>
const Table* findByName(const Table (&table)[N], const QString& name)
{
    for (const Table& entry : table)
        if (name == QLatin1String(entry.name))
            return &entry;
    return nullptr;
}

// ---- visitors ----

// One index descent per day of the period: the roll-up key runs (site, day,
// scope, dim, key), so a range of days would read every scope and family of
// those days. Parameters: site, scope, first day, end day (exclusive), dim.
const QString kRollupWhere = QStringLiteral(
    " FROM kovo.rollup WHERE site_id = ? AND scope = ?"
    " AND day = ANY (ARRAY(SELECT generate_series(?::date, ?::date - 1, interval '1 day')::date))"
    " AND dim = ? ");

// One roll-up family summed over the period and grouped by key.
QJsonArray rollupList(const QVariantList& params, const char* columns, const char* dim,
                      const char* tail)
{
    return runRows(QStringLiteral("SELECT ") + QLatin1String(columns) + kRollupWhere
                       + QStringLiteral("GROUP BY key ") + QLatin1String(tail),
                   params + QVariantList{QString::fromLatin1(dim)});
}

QJsonArray hourSeries(const QVariantList& params, const Range& range)
{
    QHash<int, QJsonArray> byHour;
    for (const QJsonValue row : rollupList(params, "key, sum(n1)::bigint, sum(n2)::bigint",
                                           "hour", "")) {
        const QJsonArray r = row.toArray();
        byHour.insert(r.at(0).toString().toInt(), r);
    }
    QJsonArray series;
    const qint64 from = range.from.toSecsSinceEpoch();
    for (int h = 0; h < 24; ++h) {
        const QJsonArray r = byHour.value(h);
        series.append(QJsonArray{from + h * 3600, r.isEmpty() ? 0 : r.at(1).toInteger(),
                                 r.isEmpty() ? 0 : r.at(2).toInteger()});
    }
    return series;
}

QJsonArray daySeries(const QVariantList& params, const Range& range)
{
    QHash<QDate, QPair<qint64, qint64>> byDay;
    QSqlQuery q;
    if (run(q,
            QStringLiteral("SELECT day, coalesce(sum(n1) FILTER (WHERE key = 'visitors'), 0)::bigint,"
                           " coalesce(sum(n1) FILTER (WHERE key = 'pageviews'), 0)::bigint")
                + kRollupWhere + QStringLiteral("GROUP BY day"),
            params + QVariantList{QStringLiteral("totals")})) {
        while (q.next())
            byDay.insert(q.value(0).toDate(), {q.value(1).toLongLong(), q.value(2).toLongLong()});
    }
    QJsonArray series;
    for (QDate d = range.from.date(); d < range.to.date(); d = d.addDays(1)) {
        const QPair<qint64, qint64> n = byDay.value(d);
        series.append(QJsonArray{d.startOfDay().toSecsSinceEpoch(), n.first, n.second});
    }
    return series;
}

// ---- health ----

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
                series[i].append(numberOrNull(q.value(i + 1)));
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
        {QStringLiteral("cpu"), numberOrNull(q.value(1))},
        {QStringLiteral("iowait"), numberOrNull(q.value(2))},
        {QStringLiteral("load"),
         QJsonArray{q.value(3).toDouble(), q.value(4).toDouble(), q.value(5).toDouble()}},
        {QStringLiteral("memTotalKb"), q.value(6).toLongLong()},
        {QStringLiteral("memAvailKb"), q.value(7).toLongLong()},
    };
    int column = 8;
    for (const char* name : tables::kLatestNullable)
        out.insert(QLatin1String(name), numberOrNull(q.value(column++)));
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
    // Only databases this role may connect to: the size of another one
    // would fail the whole statement.
    QJsonArray databases;
    QSqlQuery d;
    if (d.exec(QStringLiteral("SELECT datname, pg_database_size(oid) FROM pg_database"
                              " WHERE NOT datistemplate AND has_database_privilege(oid, 'CONNECT')"
                              " ORDER BY 2 DESC LIMIT %1")
                   .arg(tables::kDatabaseLimit))) {
        while (d.next())
            databases.append(QJsonObject{{QStringLiteral("name"), d.value(0).toString()},
                                         {QStringLiteral("size"), d.value(1).toLongLong()}});
    }
    out.insert(QStringLiteral("databases"), databases);
    return out;
}

} // namespace

std::optional<Range> rangeFor(const QString& name, const QDate& today)
{
    const tables::DayRange* r = findByName(tables::kDayRanges, name);
    if (!r)
        return std::nullopt;
    // Whole calendar days in local time: every bound is a local midnight,
    // also across a daylight-saving change.
    return Range{today.addDays(r->firstDay).startOfDay(), today.addDays(r->endDay).startOfDay(),
                 QLatin1String(r->bucket)};
}

std::optional<Range> rangeFor(const QString& name)
{
    return rangeFor(name, QDate::currentDate());
}

QJsonValue numberOrNull(const QVariant& v)
{
    if (v.isNull())
        return QJsonValue(QJsonValue::Null);
    return v.toDouble();
}

QJsonObject visitors(int siteId, const QString& rangeName, bool includeUnverified)
{
    const std::optional<Range> range = rangeFor(rangeName);
    return range ? visitors(siteId, *range, includeUnverified) : QJsonObject();
}

QJsonObject visitors(int siteId, const Range& range, bool includeUnverified)
{
    const QVariantList params{siteId,
                              includeUnverified ? QStringLiteral("all") : QStringLiteral("people"),
                              range.from.date(), range.to.date()};

    QHash<QString, QPair<qint64, double>> totals;
    for (const QJsonValue row :
         rollupList(params, "key, sum(n1)::bigint, sum(x)::float8", "totals", "")) {
        const QJsonArray r = row.toArray();
        totals.insert(r.at(0).toString(), {r.at(1).toInteger(), r.at(2).toDouble()});
    }
    const auto total = [&](const char* key) { return totals.value(QLatin1String(key)).first; };
    const qint64 visits = total("visits");
    const double visitSeconds = totals.value(QStringLiteral("visits")).second;

    QJsonObject out{
        {QStringLiteral("from"), range.from.toSecsSinceEpoch()},
        {QStringLiteral("to"), range.to.toSecsSinceEpoch()},
        {QStringLiteral("bucket"), range.bucket},
        {QStringLiteral("totals"),
         QJsonObject{
             {QStringLiteral("visitors"), total("visitors")},
             {QStringLiteral("visits"), visits},
             {QStringLiteral("pageviews"), total("pageviews")},
             {QStringLiteral("bounceRate"), visits > 0 ? double(total("bounces")) / visits : 0.0},
             {QStringLiteral("avgVisitSeconds"), visits > 0 ? visitSeconds / visits : 0.0},
             {QStringLiteral("unverifiedVisitors"), total("unverified")},
             {QStringLiteral("botRequests"), total("bot_requests")},
             {QStringLiteral("requests"), total("requests")},
             {QStringLiteral("scanners"), total("scanners")},
         }},
        {QStringLiteral("series"), range.bucket == QLatin1String("hour")
                                       ? hourSeries(params, range)
                                       : daySeries(params, range)},
    };
    for (const tables::RollupList& list : tables::kRollupLists)
        out.insert(QLatin1String(list.member),
                   rollupList(params, list.columns, list.dim, list.tail));
    return out;
}

QJsonObject page(int siteId, const QString& rangeName, const QString& path,
                 bool includeUnverified)
{
    const std::optional<Range> range = rangeFor(rangeName);
    return range ? page(siteId, *range, path, includeUnverified) : QJsonObject();
}

QJsonObject page(int siteId, const Range& range, const QString& path, bool includeUnverified)
{
    if (path.isEmpty())
        return QJsonObject();
    const QString step = QStringLiteral("1 ") + range.bucket;

    qint64 rawFrom = 0;
    {
        QSqlQuery q;
        if (run(q,
                QStringLiteral(
                    "SELECT extract(epoch FROM min(at))::bigint FROM kovo.hits WHERE site_id = ?"),
                {siteId})
            && q.next())
            rawFrom = q.value(0).toLongLong();
    }

    QJsonObject out{
        {QStringLiteral("path"), path},
        {QStringLiteral("bucket"), range.bucket},
        {QStringLiteral("rawFrom"), rawFrom},
    };
    // Without the table every part counts as failed; the build logged why.
    kovo::db::Transaction transaction;
    const bool built =
        buildPageHits(transaction, siteId, range, path, includeUnverified);
    const auto part = [&](const QString& sql, const QVariantList& values) {
        return built ? partRows(transaction, sql, values) : QJsonArray();
    };
    const QJsonArray timing = part(kTiming, {});
    if (!timing.isEmpty()) {
        const QJsonArray t = timing.at(0).toArray();
        out.insert(QStringLiteral("views"), t.at(0));
        out.insert(QStringLiteral("visitors"), t.at(1));
        out.insert(QStringLiteral("avgSeconds"), t.at(2));
        out.insert(QStringLiteral("avgResponseMs"), t.at(3));
    }
    out.insert(QStringLiteral("series"), part(kSeries, {range.from, range.to, step}));
    for (const PageList& list : kPageLists)
        out.insert(QLatin1String(list.member), part(QLatin1String(list.sql), {}));
    // Read only: ending it drops the table; a failed commit changes nothing.
    if (built)
        transaction.commit();
    return out;
}

QJsonObject liveSnapshot(int siteId)
{
    qint64 browsers = 0;
    qint64 crawlers = 0;
    QSqlQuery q;
    if (run(q,
            QStringLiteral("SELECT count(DISTINCT visitor) FILTER (WHERE bot IS NULL),"
                           " count(DISTINCT visitor) FILTER (WHERE bot IS NOT NULL)"
                           " FROM kovo.hits WHERE site_id = ? AND is_page"
                           " AND at > now() - interval '5 minutes'"),
            {siteId})
        && q.next()) {
        browsers = q.value(0).toLongLong();
        crawlers = q.value(1).toLongLong();
    }
    return QJsonObject{
        {QStringLiteral("browsers"), browsers},
        {QStringLiteral("crawlers"), crawlers},
        {QStringLiteral("recent"),
         pageViewRows(QStringLiteral("SELECT * FROM (SELECT ") + kPageViewColumns
                          + QStringLiteral(" FROM kovo.hits h WHERE h.site_id = ? AND h.is_page"
                                           " ORDER BY h.id DESC LIMIT 30) r ORDER BY 1"),
                      {siteId})},
    };
}

QJsonArray pageViewsSince(int siteId, qint64 afterId, int limit)
{
    return pageViewRows(QStringLiteral("SELECT ") + kPageViewColumns
                            + QStringLiteral(" FROM kovo.hits h WHERE h.site_id = ? AND h.id > ?"
                                             " AND h.is_page ORDER BY h.id LIMIT ?"),
                        {siteId, afterId, limit});
}

QJsonArray sites()
{
    QJsonArray out;
    // Directly and silently: a failure only gives the empty list.
    QSqlQuery q;
    if (!q.exec(QStringLiteral("SELECT id, host, name FROM kovo.sites ORDER BY name")))
        return out;
    while (q.next())
        out.append(QJsonObject{{QStringLiteral("id"), q.value(0).toInt()},
                               {QStringLiteral("host"), q.value(1).toString()},
                               {QStringLiteral("name"), q.value(2).toString()}});
    return out;
}

QJsonObject search(int siteId, const QString& rangeName)
{
    const tables::SearchRange* range = findByName(tables::kSearchRanges, rangeName);
    if (!range)
        return QJsonObject();

    QDate last;
    {
        QSqlQuery q;
        if (run(q, QStringLiteral("SELECT max(day) FROM kovo.search_days WHERE site_id = ?"),
                {siteId})
            && q.next())
            last = q.value(0).toDate();
    }
    if (!last.isValid())
        return QJsonObject{{QStringLiteral("empty"), true}};

    // PostgreSQL's calendar: 3 months before 31 May is 29 February in a leap year.
    QDate first;
    {
        QSqlQuery q;
        if (run(q, QStringLiteral("SELECT (CAST(? AS date) - CAST(? AS interval))::date"),
                {last, QLatin1String(range->interval)})
            && q.next())
            first = q.value(0).toDate();
    }

    const QVariantList period{siteId, first, last};
    const QString measures = QStringLiteral(
        "sum(clicks), sum(impressions),"
        " coalesce(sum(position * impressions) / nullif(sum(impressions), 0), 0)::float8");
    const QString days =
        QStringLiteral(" FROM kovo.search_days WHERE site_id = ? AND day BETWEEN ? AND ? ");
    const QString detail =
        QStringLiteral(" FROM kovo.search_rows WHERE site_id = ? AND day BETWEEN ? AND ? ");

    QJsonObject totals;
    const QJsonArray sums = runRows(QStringLiteral("SELECT ") + measures + days, period);
    if (!sums.isEmpty()) {
        const QJsonArray t = sums.at(0).toArray();
        totals.insert(QStringLiteral("clicks"), t.at(0));
        totals.insert(QStringLiteral("impressions"), t.at(1));
        totals.insert(QStringLiteral("position"), t.at(2));
    }
    const QJsonArray detailClicks =
        runRows(QStringLiteral("SELECT coalesce(sum(clicks), 0)") + detail, period);
    if (!detailClicks.isEmpty())
        totals.insert(QStringLiteral("detailClicks"), detailClicks.at(0).toArray().at(0));

    QJsonObject out{
        {QStringLiteral("from"), first.toString(Qt::ISODate)},
        {QStringLiteral("to"), last.toString(Qt::ISODate)},
        {QStringLiteral("totals"), totals},
        {QStringLiteral("series"),
         runRows(QStringLiteral("SELECT to_char(day, 'YYYY-MM-DD'), clicks, impressions") + days
                     + QStringLiteral("ORDER BY day"),
                 period)},
    };
    for (const tables::SearchList& list : tables::kSearchLists)
        out.insert(QLatin1String(list.member),
                   runRows(QStringLiteral("SELECT ") + QLatin1String(list.label)
                               + QStringLiteral(", ") + measures + detail
                               + QStringLiteral("GROUP BY 1 ") + QLatin1String(list.tail),
                           period));
    return out;
}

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

QJsonArray openAlerts()
{
    return alertRows(Alerts::Open);
}

} // namespace kovo::reports
