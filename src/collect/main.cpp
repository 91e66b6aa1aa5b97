// kovo-collect: follows the access logs into the analytics tables, samples
// the host's health and raises alerts, measures the accounts' usage, and
// runs the maintenance on one thread with four timers; the logs are stored
// and the roll-ups made on threads of their own.

#include "collect/Followers.h"
#include "collect/Health.h"
#include "collect/Maintain.h"
#include "collect/Rollups.h"
#include "collect/Ticks.h"
#include "collect/Traffic.h"

#include "analytics/Ingest.h"
#include "common/Config.h"
#include "common/Db.h"
#include "common/Log.h"
#include "common/Version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QTimer>

namespace {

constexpr int kLogMs = 2000;
constexpr int kMaintainMs = 30000;

} // namespace

int main(int argc, char* argv[])
{
    using namespace kovo;
    log::init();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kovo-collect"));
    QCoreApplication::setApplicationVersion(QLatin1String(kVersion));

    QCommandLineParser parser;
    parser.addHelpOption();
    addConfigOption(parser);
    parser.process(app);
    const QString path = configPath(parser);
    if (path.isEmpty())
        return 1;
    const QSettings cfg(path, QSettings::IniFormat);

    if (!db::open(cfg, QStringLiteral("kovo-collect")))
        return 1;
    if (!db::requireSchema(lcCollect()))
        return 1;

    // Health first, so that a broken analytics set-up still leaves a sample.
    collect::Traffic traffic(QDateTime::currentDateTimeUtc());
    Health health(cfg, traffic);
    QTimer timer;
    collect::every(timer, collect::intervalMs(cfg, "collect/interval_seconds", 30, 1000),
                   [&health] { health.sample(); });
    health.sample();

    // The log threads keep ingestions of their own; this one only checks
    // that the analytics tables are there.
    if (!analytics::Ingest().init()) {
        qCCritical(lcCollect, "analytics tables are missing; run kovo-admin migrate");
        return 1;
    }
    collect::DaysBySite touched;
    collect::Followers followers(touched, traffic);
    QTimer logTimer;
    collect::every(logTimer, kLogMs, [&followers] { followers.start(); });
    followers.start();

    collect::loadGoogle(cfg);

    QSqlDriver* driver = QSqlDatabase::database().driver();
    driver->subscribeToNotification(QStringLiteral("kovo_sync"));
    driver->subscribeToNotification(QStringLiteral("kovo_usage"));
    QObject::connect(driver, &QSqlDriver::notification, driver, [&health](const QString& channel) {
        if (channel == QLatin1String("kovo_sync"))
            collect::syncSearch();
        else if (channel == QLatin1String("kovo_usage"))
            health.measureAccounts();
    });

    QTimer usageTimer;
    collect::every(usageTimer, collect::intervalMs(cfg, "hosting/usage_minutes", 15, 60000),
                   [&health] { health.measureAccounts(); });
    health.measureAccounts();

    collect::Rollups rollups;
    QTimer maintainTimer;
    collect::every(maintainTimer, kMaintainMs, [&] { collect::maintain(touched, rollups); });
    collect::maintain(touched, rollups);

    return app.exec();
}
