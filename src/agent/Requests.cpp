/*
 * Builds the agent's request table, which maps each request name to its handler, the lane it runs
 * in and whether it runs as the account's user. A few handlers live here. ping and system.info
 * answer on the event loop. restartService tests and restarts a watched service while it holds the
 * web configuration lock. securityStatus bundles two status reports. system.info also starts a
 * background search for places where set-id bits take effect; its state sits behind one mutex, and
 * the next call reads its result.
 */
#include "agent/Requests.h"

#include "agent/files/Files.h"
#include "agent/accounts/Hosting.h"
#include "agent/quota/Quota.h"
#include "agent/Reply.h"
#include "agent/host/Security.h"
#include "agent/web/SiteFiles.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/System.h"
#include "common/Version.h"


#include <QFile>
#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>
#include <QSysInfo>
#include <QThread>
#include <QThreadPool>

namespace kovo::requests {

namespace {

// Time limit on apache2ctl configtest before Apache is restarted.
constexpr int kConfigTestMs = 15000;
// Time limit on the restart command, or on scheduling it when queued; the timeout message states
// the same 30 seconds.
constexpr int kRestartMs = 30000;
// Longest piece of a command's error text that goes into a reply.
constexpr qsizetype kRestartErrorChars = 300;

QJsonObject ping(const QJsonObject&)
{
    return reply::ok(QStringLiteral("version"), QLatin1String(kVersion));
}

// The last search for the places (at the start, then one at a time behind
// system.info): a walk of the host takes longer than the health check may
// wait.
struct Search {
    // Guards both fields below; both setIdNow and the finishing search take it.
    QMutex mutex;
    // True from the start of a search until it stores its result, so at most one search runs at a
    // time.
    bool running = false;
    // The places the last finished search left behind, as keepNosuid returned them.
    QStringList left;
};

Search& search()
{
    // A function-local static, built on first use and shared by every thread.
    static Search one;
    return one;
}

// Where set-id bits take effect: the known places as they are now, and
// what the last search left. Starts the next search, which finds the places
// again and makes them nosuid, when none runs.
QStringList setIdNow(const system::Places& places)
{
    // A fresh look at the known places on every call, taken before the lock.
    QStringList found = system::setIdPlaces(places.known);
    Search& s = search();
    const QMutexLocker lock(&s.mutex);
    found += s.left;
    found.removeDuplicates();
    // A call made during a running search reads only the previous result; the search it starts
    // shows up in a later answer.
    if (!s.running) {
        s.running = true;
        // places is captured by value, so the task keeps its own copy after this call returns.
        QThreadPool::globalInstance()->start([places] {
            QStringList failed;
            const QStringList left = system::keepNosuid(places, &failed);
            for (const QString& place : std::as_const(failed))
                qCWarning(lcAgent, "agent: set-id bits take effect in %s", qUtf8Printable(place));
            Search& done = search();
            // Waits here if setIdNow still holds the lock.
            const QMutexLocker held(&done.mutex);
            done.left = left;
            done.running = false;
        });
    }
    return found;
}

QJsonObject systemInfo(const system::Places& places)
{
    qint64 uptime = 0;
    QFile file(QStringLiteral("/proc/uptime"));
    if (file.open(QIODevice::ReadOnly))
        uptime = qint64(file.readAll().split(' ').value(0).toDouble());
    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("hostname"), QSysInfo::machineHostName()},
        {QStringLiteral("os"), QSysInfo::prettyProductName()},
        {QStringLiteral("kernel"), QSysInfo::kernelVersion()},
        {QStringLiteral("cpus"), QThread::idealThreadCount()},
        {QStringLiteral("uptimeSeconds"), uptime},
        // Where set-id bits of what accounts write would take effect; a
        // folder made since the start is found and mended by the search
        // this starts.
        {QStringLiteral("setIdPlaces"), QJsonArray::fromStringList(setIdNow(places))},
    };
}

QJsonObject restartService(const QStringList& watched, const QJsonObject& args)
{
    const QString unit = args.value(QLatin1String("name")).toString();
    // Only names on the watched list can be restarted; any other name is refused before a program
    // runs.
    if (!watched.contains(unit))
        return reply::fail(QStringLiteral("that service is not on the [health] services list"));
    const bool apache = unit == QLatin1String("apache2") || unit == QLatin1String("httpd");
    const bool own = unit.startsWith(QLatin1String("kovo-"));
    // Apache's files stay as they are while it is tested and restarted.
    const QMutexLocker locker(&hosting::webConfigLock());

    // Apache is restarted only after configtest passes. A failed test returns the end of its error
    // text and leaves the running server alone.
    if (apache) {
        process::Options options;
        options.finishMs = kConfigTestMs;
        const process::Result test =
            process::run(QStringLiteral("apache2ctl"), {QStringLiteral("configtest")}, options);
        if (!test.succeeded()) {
            // right() keeps the end of the output, where the error line is: from 1000 characters
            // only the last 300 remain.
            const QString why = QString::fromUtf8(test.error).trimmed().right(kRestartErrorChars);
            return reply::fail(
                QStringLiteral("Apache's configuration has an error, so it was not restarted: ") +
                why);
        }
    }

    // Apache and our own services restart a second later, after this reply
    // has gone out: restarting them may end the relaying panel or the agent.
    const bool queued = apache || own;
    process::Options options;
    options.finishMs = kRestartMs;
    // When queued, systemd-run only sets a one-second transient timer, so success means the
    // restart was scheduled, not that it worked. --collect lets the unit be removed even if it
    // fails.
    const process::Result restart =
        queued ? process::run(QStringLiteral("systemd-run"),
                              {QStringLiteral("--no-ask-password"), QStringLiteral("--quiet"),
                               QStringLiteral("--collect"), QStringLiteral("--on-active=1"),
                               QStringLiteral("--timer-property=AccuracySec=100ms"),
                               QStringLiteral("systemctl"), QStringLiteral("restart"), unit},
                              options)
               : process::run(QStringLiteral("systemctl"),
                              {QStringLiteral("--no-ask-password"), QStringLiteral("restart"), unit},
                              options);
    // A program that never started has not been slow; it failed.
    if (restart.timedOut)
        return reply::fail(QStringLiteral("restart is taking longer than 30 seconds; check the service"));
    if (!restart.succeeded()) {
        QString detail = QString::fromUtf8(restart.error).trimmed();
        // An exit with no error text still gets a message.
        if (detail.isEmpty())
            detail = QStringLiteral("systemctl failed");
        // Here the start of the text is kept, unlike the configtest path, which keeps the end.
        return reply::fail(detail.left(kRestartErrorChars));
    }
    // queued tells the panel whether the restart is still to come.
    return reply::ok(QStringLiteral("queued"), queued);
}

QJsonObject securityStatus(const QJsonObject&)
{
    // Each nested status keeps its own ok field; the outer ok here is always true.
    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("firewall"), security::firewallStatus(QJsonObject())},
        {QStringLiteral("fail2ban"), security::fail2banStatus(QJsonObject())},
    };
}

} // namespace

// The lambdas capture services, backups, places and program by value, so the table does not need
// the arguments to outlive this call.
QHash<QString, Request> table(const QStringList& services, const backup::Config& backups,
                              const system::Places& places, const QString& program)
{
    // Four entries set asUser: files, hosting.getKeys, hosting.setKeys and backup.restore.
    // hosting.resetDbPassword shares the account's lane but does not set it.
    return {
        {QStringLiteral("ping"), {ping, Place::Loop}},
        {QStringLiteral("system.info"),
         {[places](const QJsonObject&) { return systemInfo(places); }, Place::Loop}},
        {QStringLiteral("system.disks"),
         {[](const QJsonObject&) { return reply::ok(QStringLiteral("disks"), system::disks()); },
          Place::Status}},
        {QStringLiteral("services.status"),
         {[services](const QJsonObject&) {
              return reply::ok(QStringLiteral("services"), system::serviceStatus(services));
          },
          Place::Status}},
        {QStringLiteral("services.restart"),
         {[services](const QJsonObject& args) { return restartService(services, args); }, Place::Services}},
        {QStringLiteral("backup.status"),
         {[backups](const QJsonObject&) { return backup::status(backups); }, Place::Services}},
        {QStringLiteral("backup.start"), {[](const QJsonObject&) { return backup::start(); }, Place::Services}},

        {QStringLiteral("hosting.create"), {hosting::create, Place::AccountState}},
        {QStringLiteral("hosting.suspend"), {hosting::suspend, Place::AccountState}},
        {QStringLiteral("hosting.resume"), {hosting::resume, Place::AccountState}},

        {QStringLiteral("files"),
         {[program](const QJsonObject& args) { return files::command(args, program); }, Place::Account, true}},
        {QStringLiteral("hosting.getKeys"), {hosting::getKeys, Place::Account, true}},
        {QStringLiteral("hosting.setKeys"), {hosting::setKeys, Place::Account, true}},
        {QStringLiteral("backup.restore"),
         {[backups](const QJsonObject& args) { return backup::restore(backups, args); }, Place::Account, true}},
        {QStringLiteral("hosting.resetDbPassword"), {hosting::resetDbPassword, Place::Account}},
        // kovo-collect's switch, which the account's transfers must not hold.
        {QStringLiteral("hosting.dbReadOnly"), {hosting::dbReadOnly, Place::AccountState}},

        {QStringLiteral("hosting.usage"), {hosting::usage, Place::Usage}},

        {QStringLiteral("quota.status"), {quota::status, Place::Host}},
        {QStringLiteral("quota.enable"), {quota::enable, Place::Host}},
        {QStringLiteral("quota.set"), {quota::set, Place::Host}},
        {QStringLiteral("firewall.status"), {security::firewallStatus, Place::Host}},
        {QStringLiteral("firewall.enable"), {security::firewallEnable, Place::Host}},
        {QStringLiteral("firewall.disable"), {security::firewallDisable, Place::Host}},
        {QStringLiteral("firewall.allow"), {security::firewallAllow, Place::Host}},
        {QStringLiteral("firewall.delete"), {security::firewallDelete, Place::Host}},
        {QStringLiteral("fail2ban.status"), {security::fail2banStatus, Place::Host}},
        {QStringLiteral("fail2ban.enable"), {security::fail2banEnable, Place::Host}},
        {QStringLiteral("fail2ban.unban"), {security::fail2banUnban, Place::Host}},
        {QStringLiteral("updates.status"), {security::updatesStatus, Place::Host}},
        {QStringLiteral("updates.refresh"), {security::updatesRefresh, Place::Host}},
        {QStringLiteral("updates.install"), {security::updatesInstall, Place::Host}},
        {QStringLiteral("updates.automatic"), {security::updatesAutomatic, Place::Host}},
        {QStringLiteral("system.reboot"), {security::reboot, Place::Host}},
        {QStringLiteral("security.status"), {securityStatus, Place::Host}},
    };
}

} // namespace kovo::requests
