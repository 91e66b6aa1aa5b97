// Maintenance: roll-ups every run, and once a day the raw-hit retention (off
// the main thread), the Search Console sync and the GeoIP country table.

#include "collect/Maintain.h"
#include "collect/Rollups.h"

#include "analytics/GeoIp.h"
#include "analytics/Google.h"
#include "common/Db.h"
#include "common/Log.h"
#include "common/StoredSettings.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>
#include <QVariant>

#include <atomic>

namespace kovo::collect {

namespace {

analytics::google::Client g_google;

// Old raw hits go a site at a time, in batches through the (site, at) index,
// each batch a statement of its own within kHitBatchTimeout: however much the
// sites' traffic left, no statement runs long or holds many locks, and one
// that cannot go on gives up. The removal runs on a thread of the pool, on a
// connection of its own, one at a time.
constexpr int kHitBatch = 10000;
constexpr char kHitBatchTimeout[] = "SET statement_timeout = '30s'";
constexpr char kHitConnection[] = "kovo-collect-hits";
std::atomic<bool> g_removingHits{false};

// The server's message on one line, without its severity.
QString failure(const QSqlQuery& query)
{
    const QSqlError error = query.lastError();
    QString text = (error.databaseText().isEmpty() ? error.text() : error.databaseText()).simplified();
    if (text.startsWith(QLatin1String("ERROR: ")))
        text.remove(0, 7);
    return text;
}

// Adds the hits removed to *removed; the error that stopped it, if any.
QString removeHitsOf(int days, qint64* removed)
{
    QSqlQuery sites(db::database());
    if (!db::execText(QLatin1String(kHitBatchTimeout), &sites)
        || !db::execText(QStringLiteral("SELECT id FROM kovo.sites ORDER BY id"), &sites))
        return failure(sites);
    QSqlQuery batch(db::database());
    batch.prepare(QStringLiteral(
        "DELETE FROM kovo.hits WHERE id IN (SELECT id FROM kovo.hits WHERE site_id = ? "
        "AND at < now() - make_interval(days => ?) LIMIT %1)")
                      .arg(kHitBatch));
    while (sites.next()) {
        int affected = kHitBatch;
        while (affected == kHitBatch) {
            batch.addBindValue(sites.value(0).toInt());
            batch.addBindValue(days);
            if (!db::exec(batch))
                return failure(batch);
            affected = batch.numRowsAffected();
            *removed += affected;
        }
    }
    return QString();
}

void removeOldHits()
{
    const std::optional<QString> setting = db::storedSetting(QStringLiteral("raw_hit_days"));
    const int days = setting ? setting->trimmed().toInt() : 0;
    if (days <= 0 || g_removingHits.exchange(true))
        return;
    QThreadPool::globalInstance()->start([days] {
        qint64 removed = 0;
        QString error;
        if (!db::onOwnConnection(QLatin1String(kHitConnection),
                                 [&] { error = removeHitsOf(days, &removed); }))
            error = QStringLiteral("no database connection");
        if (error.isEmpty())
            qCInfo(lcCollect, "collect: removed %lld raw hits older than %d days", removed, days);
        else
            qCWarning(lcCollect, "collect: removed %lld raw hits older than %d days, then stopped: %s",
                      removed, days, qUtf8Printable(error));
        g_removingHits = false;
    });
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
