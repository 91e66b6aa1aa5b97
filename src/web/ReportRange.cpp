#include "web/Reports.h"

#include "web/ReportRange.h"
#include "web/ReportTables.h"

namespace kovo::reports {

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

} // namespace kovo::reports
