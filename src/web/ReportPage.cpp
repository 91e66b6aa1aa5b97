// The page report, from the raw hits.

#include "web/Reports.h"

#include "common/Db.h"
#include "common/Log.h"
#include "web/ReportSql.h"
#include "web/SqlThreads.h"

#include <QByteArrayList>
#include <QSqlQuery>
#include <QStringList>

namespace kovo::reports {

namespace {

// The page report works the visitor rules out once per report, into the
// temporary table page_hits, and reads everything else from there: the
// period holds up to millions of hits, and each pass over them costs more
// than all the report's lists together. The rules are the SQL functions
// that kovo.rollup_day applies per day (kovo.probe_path, asset_path, scanner,
// person_sign, page_view), applied here to the whole period: a counted view
// is a page view whose visitor has a hit without a crawler name, is no
// scanner (crawlers' hits included), and has a person's sign among its hits
// without a crawler name or, with includeUnverified, needs none.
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
    "SELECT coalesce(array_agg(path) FILTER (WHERE kovo.probe_path(path)), '{}')::text,"
    " coalesce(array_agg(path) FILTER (WHERE kovo.asset_path(path)), '{}')::text"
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
               CASE WHEN path = $5 THEN kovo.page_view(is_page, method, status) END AS view,
               CASE WHEN path = $5 THEN country::text END AS country,
               CASE WHEN path = $5 THEN device END AS device,
               CASE WHEN path = $5 THEN referrer END AS referrer,
               CASE WHEN path = $5 THEN source_kind END AS kind,
               CASE WHEN path = $5 THEN engaged_secs END AS secs,
               CASE WHEN path = $5 THEN response_us END AS response,
               bit_or(CASE WHEN bot IS NULL THEN 1 ELSE 0 END
                      | CASE WHEN path = ANY ($6::text[]) THEN 2 ELSE 0 END
                      | CASE WHEN bot IS NULL
                                  AND kovo.person_sign(method, is_page, status,
                                                       path = ANY ($7::text[]), source_kind)
                             THEN 4 ELSE 0 END) AS signs,
               count(*) FILTER (WHERE status = 404)::integer AS missing,
               min(ARRAY[date_part('epoch', at), id])
                   FILTER (WHERE kovo.page_view(is_page, method, status))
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
    HAVING bit_or(signs) & 1 = 1 AND (bit_or(signs) & 4 <> 0 OR $4)
       AND NOT kovo.scanner(bit_or(signs) & 2 <> 0, sum(missing),
                            (SELECT count(DISTINCT m.path) FROM kovo.hits m
                             WHERE m.visitor = g.visitor AND m.site_id = $1 AND m.at >= $2
                               AND m.at < $3 AND m.status = 404))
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
    return !sqlTimeSpent() && kovo::db::execParams(kPageHits, values);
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

} // namespace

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
        QSqlQuery q(kovo::db::database());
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

} // namespace kovo::reports
