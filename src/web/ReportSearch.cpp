// The search report, from the stored Search Console data.

#include "web/Reports.h"

#include "web/ReportRange.h"
#include "web/ReportSql.h"
#include "web/ReportTables.h"

#include "common/Db.h"

#include <QSqlQuery>

namespace kovo::reports {

// Returns an empty object for an unknown range name, and {"empty": true} when the site has no
// stored search day. Otherwise the period ends at the newest stored day rather than today, and the
// object holds from, to, totals, series and one member per kSearchLists entry.
QJsonObject search(int siteId, const QString& rangeName)
{
    const tables::SearchRange* range = findByName(tables::kSearchRanges, rangeName);
    if (!range)
        return QJsonObject();

    QDate last;
    {
        QSqlQuery q(db::database());
        if (run(q, QStringLiteral("SELECT max(day) FROM kovo.search_days WHERE site_id = ?"),
                {siteId})
            && q.next())
            last = q.value(0).toDate();
    }
    // last stays invalid both when the query fails and when max(day) is NULL because the site has
    // no rows, so both cases give the "empty" answer.
    if (!last.isValid())
        return QJsonObject{{QStringLiteral("empty"), true}};

    // PostgreSQL's calendar: 3 months before 31 May is 29 February in a leap year.
    QDate first;
    {
        QSqlQuery q(db::database());
        // Both ends are included, which is why "28d" subtracts only 27 days: a last day of 28
        // March gives 1 March, 28 days in all.
        if (run(q, QStringLiteral("SELECT (CAST(? AS date) - CAST(? AS interval))::date"),
                {last, QLatin1String(range->interval)})
            && q.next())
            first = q.value(0).toDate();
    }

    // Bound in this order to the three placeholders of both days and detail: site, first day, last
    // day.
    const QVariantList period{siteId, first, last};
    // The position is weighted by impressions. For example, position 2 with 100 impressions and
    // position 6 with 300 give (200 + 1800) / 400 = 5. nullif turns zero impressions into 0
    // instead of a division error.
    const QString measures = QStringLiteral(
        "sum(clicks), sum(impressions),"
        " coalesce(sum(position * impressions) / nullif(sum(impressions), 0), 0)::float8");
    const QString days =
        QStringLiteral(" FROM kovo.search_days WHERE site_id = ? AND day BETWEEN ? AND ? ");
    const QString detail =
        QStringLiteral(" FROM kovo.search_rows WHERE site_id = ? AND day BETWEEN ? AND ? ");

    QJsonObject totals;
    // An aggregate without GROUP BY yields one row, so sums is empty only after a failure, and
    // then totals lacks these three members.
    const QJsonArray sums = runRows(QStringLiteral("SELECT ") + measures + days, period);
    if (!sums.isEmpty()) {
        const QJsonArray t = sums.at(0).toArray();
        totals.insert(QStringLiteral("clicks"), t.at(0));
        totals.insert(QStringLiteral("impressions"), t.at(1));
        totals.insert(QStringLiteral("position"), t.at(2));
    }
    // Summed from search_rows, separately from the search_days totals above; coalesce gives 0 when
    // there are no detail rows.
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
    // The label is column 1 and the measures are columns 2 to 4, so a tail's "ORDER BY 3 DESC, 2
    // DESC" ranks by impressions, then clicks.
    for (const tables::SearchList& list : tables::kSearchLists)
        out.insert(QLatin1String(list.member),
                   runRows(QStringLiteral("SELECT ") + QLatin1String(list.label)
                               + QStringLiteral(", ") + measures + detail
                               + QStringLiteral("GROUP BY 1 ") + QLatin1String(list.tail),
                           period));
    return out;
}

} // namespace kovo::reports
