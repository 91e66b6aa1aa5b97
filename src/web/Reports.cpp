#include "web/Reports.h"

#include "common/Db.h"
#include "common/Log.h"
#include "web/ReportTables.h"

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

// The period's hits with the visitor rules of kovo.rollup_day, applied to
// the whole period: h the hits, x the scanners, v the browser visitors with
// their person flag, p the counted page views, s the visits. Parameters:
// site id, start, end (exclusive), includeUnverified. The rules must stay
// the roll-up function's; tst_reports_page proves it on shared fixtures.
const QString kBase = QStringLiteral(R"(
WITH h AS (
    SELECT * FROM kovo.hits WHERE site_id = ? AND at >= ? AND at < ?
), x AS (
    SELECT visitor
    FROM h
    GROUP BY visitor
    HAVING bool_or(path ~* '/\.(?!well-known/)|phpinfo|dockerfile|/@fs/|/credentials|/actuator|phpunit|/cgi-bin/')
        OR count(DISTINCT path) FILTER (WHERE status = 404) >= 5
), v AS (
    SELECT h.visitor,
           x.visitor IS NOT NULL AS scanner,
           x.visitor IS NULL
               AND bool_or(h.method = 'BEACON'
                           OR (NOT h.is_page AND h.status IN (200, 304)
                               AND h.path ~* '\.(css|js|mjs|woff2?)$')
                           OR (h.is_page AND h.source_kind NOT IN ('direct', 'internal')))
               AS person
    FROM h
    LEFT JOIN x ON x.visitor = h.visitor
    WHERE h.bot IS NULL
    GROUP BY h.visitor, x.visitor
), p AS (
    SELECT h.*
    FROM h
    JOIN v ON v.visitor = h.visitor
    WHERE h.is_page AND h.method = 'GET' AND h.status BETWEEN 200 AND 299
      AND (v.person OR (?::boolean AND NOT v.scanner))
), s AS (
    SELECT DISTINCT ON (session_id)
           session_id,
           count(*) OVER w AS pages,
           extract(epoch FROM max(at) OVER w - min(at) OVER w)::float8 AS secs,
           source_kind AS kind, source, search_terms AS terms
    FROM p
    WINDOW w AS (PARTITION BY session_id)
    ORDER BY session_id, at, id
)
)");

// Views, visitors, seconds per timed visit, response time; the path four times.
const QString kTiming = QStringLiteral(
    "SELECT (SELECT count(*) FROM p WHERE path = ?),"
    " (SELECT count(DISTINCT visitor) FROM p WHERE path = ?),"
    " (SELECT sum(engaged_secs::float8) / nullif(count(DISTINCT session_id), 0) FROM h"
    "  WHERE method = 'BEACON' AND path = ? AND visitor IN (SELECT visitor FROM p)),"
    " (SELECT (avg(response_us) / 1000.0)::float8 FROM h"
    "  WHERE path = ? AND method = 'GET' AND response_us IS NOT NULL)");

// Views per bucket; from, to, step, step, path, step.
const QString kSeries = QStringLiteral(
    "SELECT extract(epoch FROM g.b)::bigint, count(p.id)"
    " FROM generate_series(?::timestamptz, ?::timestamptz - ?::interval, ?::interval) AS g(b)"
    " LEFT JOIN p ON p.path = ? AND p.at >= g.b AND p.at < g.b + ?::interval"
    " GROUP BY g.b ORDER BY g.b");

// The page's lists; the path once each.
struct PageList {
    const char* member;
    const char* sql;
};

const PageList kPageLists[] = {
    {"sources",
     "SELECT kind, coalesce(source, ''), count(*) FROM s"
     " WHERE session_id IN (SELECT session_id FROM p WHERE path = ?)"
     " GROUP BY 1, 2 ORDER BY 3 DESC LIMIT 15"},
    {"referrers",
     "SELECT referrer, count(*) FROM p"
     " WHERE path = ? AND source_kind NOT IN ('direct', 'internal') AND referrer IS NOT NULL"
     " GROUP BY 1 ORDER BY 2 DESC LIMIT 15"},
    {"countries",
     "SELECT coalesce(country, ''), count(DISTINCT visitor) FROM p WHERE path = ?"
     " GROUP BY 1 ORDER BY 2 DESC LIMIT 15"},
    {"devices",
     "SELECT device, count(DISTINCT visitor) FROM p WHERE path = ?"
     " GROUP BY 1 ORDER BY 2 DESC"},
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

// A page statement: kBase followed by `sql`, with the base values first.
QJsonArray rows(const QString& sql, const QVariantList& baseParams, const QVariantList& extra)
{
    return runRows(kBase + sql, baseParams + extra);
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

const QString kRollupWhere = QStringLiteral(
    " FROM kovo.rollup WHERE site_id = ? AND scope = ? AND day >= ? AND day < ? AND dim = ? ");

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
    if (!run(q,
             QStringLiteral("SELECT kind, subject, message, extract(epoch FROM opened_at)::bigint,"
                            " extract(epoch FROM closed_at)::bigint FROM kovo.alerts WHERE ")
                 + condition + QStringLiteral(" ORDER BY opened_at DESC LIMIT ?"),
             {tables::kAlertLimit}))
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
    if (!run(q,
             QStringLiteral(
                 "SELECT extract(epoch FROM at)::bigint, cpu_pct, iowait_pct, load1, load5, load15,"
                 " mem_total_kb, mem_avail_kb, swap_total_kb, swap_free_kb, net_rx_bps, net_tx_bps,"
                 " disk_read_bps, disk_write_bps, cpu_temp_c, pg_connections, pg_tps, apache_rps,"
                 " apache_bps, apache_busy, apache_slots, at"
                 " FROM (SELECT * FROM kovo.host_samples ORDER BY at DESC LIMIT 2) t"
                 " ORDER BY cpu_pct IS NULL, at DESC LIMIT 1"),
             {})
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
    if (run(q,
            QStringLiteral("SELECT current_setting('server_version'),"
                           " current_setting('max_connections')::integer,"
                           " extract(epoch FROM pg_postmaster_start_time())::bigint"),
            {})
        && q.next()) {
        out.insert(QStringLiteral("version"), q.value(0).toString());
        out.insert(QStringLiteral("maxConnections"), q.value(1).toInt());
        out.insert(QStringLiteral("since"), q.value(2).toLongLong());
    }
    // Only databases this role may connect to: the size of another one
    // would fail the whole statement.
    QJsonArray databases;
    QSqlQuery d;
    if (run(d,
            QStringLiteral("SELECT datname, pg_database_size(oid) FROM pg_database"
                           " WHERE NOT datistemplate AND has_database_privilege(oid, 'CONNECT')"
                           " ORDER BY 2 DESC LIMIT ?"),
            {tables::kDatabaseLimit})) {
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
    const QVariantList base{siteId, range.from, range.to, includeUnverified};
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
    const QJsonArray timing = rows(kTiming, base, {path, path, path, path});
    if (!timing.isEmpty()) {
        const QJsonArray t = timing.at(0).toArray();
        out.insert(QStringLiteral("views"), t.at(0));
        out.insert(QStringLiteral("visitors"), t.at(1));
        out.insert(QStringLiteral("avgSeconds"), t.at(2));
        out.insert(QStringLiteral("avgResponseMs"), t.at(3));
    }
    out.insert(QStringLiteral("series"),
               rows(kSeries, base, {range.from, range.to, step, step, path, step}));
    for (const PageList& list : kPageLists)
        out.insert(QLatin1String(list.member), rows(QLatin1String(list.sql), base, {path}));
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
    QSqlQuery q;
    if (!run(q, QStringLiteral("SELECT id, host, name FROM kovo.sites ORDER BY name"), {}))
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
