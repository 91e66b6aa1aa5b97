// Maintenance: roll-ups every run, and once a day the raw-hit retention, the
// Search Console sync and the GeoIP country table.

#include "collect/Maintain.h"
#include "collect/Rollups.h"

#include "analytics/GeoIp.h"
#include "analytics/Google.h"
#include "common/Db.h"
#include "common/Log.h"
#include "common/StoredSettings.h"

#include <QSqlQuery>
#include <QVariant>

namespace kovo::collect {

namespace {

analytics::google::Client g_google;

void removeOldHits()
{
    const std::optional<QString> setting = db::storedSetting(QStringLiteral("raw_hit_days"));
    const int days = setting ? setting->trimmed().toInt() : 0;
    if (days <= 0)
        return;
    QSqlQuery q;
    q.prepare(QStringLiteral("DELETE FROM kovo.hits WHERE at < now() - make_interval(days => ?)"));
    q.addBindValue(days);
    const int removed = db::exec(q) ? q.numRowsAffected() : -1;
    qCInfo(lcCollect, "collect: removed %d raw hits older than %d days", removed, days);
}

} // namespace

void loadGoogle(const QSettings& settings)
{
    g_google = analytics::google::clientFrom(settings);
}

void syncSearch()
{
    if (!g_google.configured())
        return;
    qCInfo(lcCollect, "collect: google: %s", qUtf8Printable(analytics::google::sync(g_google)));
}

void maintain(DaysBySite& touched, Rollups& rollups)
{
    static QDate lastDay;
    const QDate today = QDate::currentDate();
    QSet<QDate> days{today};
    if (lastDay != today)
        days.insert(today.addDays(-1));

    // The days of the log passes since the last hand-over go along; while
    // the roll-ups of the last run are still busy, all of it waits for the
    // next run (yesterday's last roll-up included).
    DaysBySite work = touched;
    // And the earlier days noted with their hits, also by a run before a restart.
    const DaysBySite noted = pendingDays();
    for (auto it = noted.cbegin(); it != noted.cend(); ++it)
        work[it.key()].unite(it.value());
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT id FROM kovo.sites"));
    if (db::exec(q))
        while (q.next())
            work[q.value(0).toInt()].unite(days);
    touched = rollups.start(work, noted) ? DaysBySite() : work;

    if (lastDay == today)
        return;
    // Set first: a run that starts during the sync or the download below only
    // rolls up.
    lastDay = today;
    removeOldHits();
    syncSearch();
    if (analytics::geoIpIsStale()) {
        bool ok = false;
        qCInfo(lcCollect, "collect: geoip: %s",
               qUtf8Printable(analytics::updateGeoIp(QString(), &ok)));
    }
}

} // namespace kovo::collect
