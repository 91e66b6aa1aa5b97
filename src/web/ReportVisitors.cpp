// The visitors report, from the daily roll-ups.

#include "web/Reports.h"

#include "web/ReportSql.h"
#include "web/ReportTables.h"

#include "common/Db.h"

#include <QHash>
#include <QPair>
#include <QSqlQuery>

namespace kovo::reports {

namespace {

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
    // params carries site, scope, first day and end day, and dim is appended as the fifth value to
    // match kRollupWhere's placeholders. columns and tail are pasted in as text; each caller here
    // passes literals or kRollupLists entries.
    return runRows(QStringLiteral("SELECT ") + QLatin1String(columns) + kRollupWhere
                       + QStringLiteral("GROUP BY key ") + QLatin1String(tail),
                   params + QVariantList{QString::fromLatin1(dim)});
}

// Always returns 24 points [from + h * 3600, n1, n2] for h = 0 to 23. For example, h = 5 gives
// from + 18000. An hour without a roll-up row gets zeros.
QJsonArray hourSeries(const QVariantList& params, const Range& range)
{
    QHash<int, QJsonArray> byHour;
    for (const QJsonValue row : rollupList(params, "key, sum(n1)::bigint, sum(n2)::bigint",
                                           "hour", "")) {
        const QJsonArray r = row.toArray();
        // The hash is indexed by the hour number parsed from the key, so the rows' SQL order does
        // not matter; a repeated hour replaces the earlier row.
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

// One point per local day from range.from up to range.to (exclusive), so "7d" gives 7 points. Each
// day's visitors and pageviews are taken from the "totals" family by key.
QJsonArray daySeries(const QVariantList& params, const Range& range)
{
    QHash<QDate, QPair<qint64, qint64>> byDay;
    QSqlQuery q(db::database());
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
        // A day without a roll-up row gets the default pair, which is 0 visitors and 0 pageviews.
        const QPair<qint64, qint64> n = byDay.value(d);
        // Each point is stamped with that day's local midnight, so the steps follow the calendar
        // rather than a fixed 86400 seconds.
        series.append(QJsonArray{d.startOfDay().toSecsSinceEpoch(), n.first, n.second});
    }
    return series;
}

} // namespace

// An unknown range name gives an empty object; the range is computed against today's local date.
QJsonObject visitors(int siteId, const QString& rangeName, bool includeUnverified)
{
    const std::optional<Range> range = rangeFor(rangeName);
    return range ? visitors(siteId, *range, includeUnverified) : QJsonObject();
}

QJsonObject visitors(int siteId, const Range& range, bool includeUnverified)
{
    // The scope is "people" unless unverified visitors are included, in which case it is "all";
    // the four values follow kRollupWhere's order.
    const QVariantList params{siteId,
                              includeUnverified ? QStringLiteral("all") : QStringLiteral("people"),
                              range.from.date(), range.to.date()};

    // Holds, per roll-up key, the summed n1 count and summed x. Keys absent from the period read
    // as 0 through the default pair.
    QHash<QString, QPair<qint64, double>> totals;
    for (const QJsonValue row :
         rollupList(params, "key, sum(n1)::bigint, sum(x)::float8", "totals", "")) {
        const QJsonArray r = row.toArray();
        totals.insert(r.at(0).toString(), {r.at(1).toInteger(), r.at(2).toDouble()});
    }
    const auto total = [&](const char* key) { return totals.value(QLatin1String(key)).first; };
    const qint64 visits = total("visits");
    const double visitSeconds = totals.value(QStringLiteral("visits")).second;

    // bounceRate is bounces / visits, so 30 of 120 visits gives 0.25, and avgVisitSeconds divides
    // the summed visit seconds the same way. Both are 0 when there are no visits. An "hour" bucket
    // takes the 24-point hour series; every other bucket takes the day series.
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
    // Each kRollupLists entry runs its own query and becomes the member of that name.
    for (const tables::RollupList& list : tables::kRollupLists)
        out.insert(QLatin1String(list.member),
                   rollupList(params, list.columns, list.dim, list.tail));
    return out;
}

} // namespace kovo::reports
