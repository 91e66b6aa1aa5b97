/*
 * Turns settings into timer intervals and runs periodic work on QTimers, passing over each tick on
 * which the database connection cannot be had.
 */
#include "collect/Ticks.h"

#include "common/Db.h"

#include <QSettings>
#include <QTimer>

#include <limits>
#include <utility>

namespace kovo::collect {

// For example, "0" with unitMs 1000 gives 1000 ms, "abc" gives the default, and a huge value is
// clamped to the largest int.
int intervalMs(const QSettings& settings, const char* key, int defaultUnits, int unitMs)
{
    bool ok = false;
    const qint64 units = settings.value(QLatin1String(key)).toString().trimmed().toLongLong(&ok);
    const qint64 chosen = ok ? qMax<qint64>(units, 1) : defaultUnits;
    return int(qMin<qint64>(chosen * unitMs, std::numeric_limits<int>::max()));
}

void every(QTimer& timer, int ms, std::function<void()> work)
{
    QObject::connect(&timer, &QTimer::timeout, &timer, [work = std::move(work)] {
        if (db::ensure(false))
            work();
    });
    timer.start(ms);
}

} // namespace kovo::collect
