#include "agent/SiteParking.h"

#include "agent/Accounts.h"
#include "agent/Commands.h"
#include "agent/SiteFiles.h"
#include "common/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

namespace kovo::hosting {

namespace {

std::optional<QByteArray> readSite(const QString& user)
{
    QFile file(sitePath(user));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Moves the pool of each version from one name to the other; the versions
// whose pool moved.
template <typename From, typename To>
QStringList movePools(const QString& user, From from, To to)
{
    QStringList moved;
    for (const QString& version : phpVersions())
        if (QFileInfo::exists(from(version, user)) && QFile::rename(from(version, user), to(version, user)))
            moved << version;
    return moved;
}

// Apache and the newest PHP-FPM, whose failure is the answer, then every
// other version that changed: an older PHP-FPM that is not running (or not
// installed as a service) has nothing to let go of.
QString reloadAll(const QString& php, const QStringList& versions)
{
    const QString error = reloadWeb(php);
    if (!error.isEmpty())
        return error;
    for (const QString& version : versions) {
        if (version == php)
            continue;
        const QString older =
            run(QStringLiteral("systemctl"), {QStringLiteral("reload"), QStringLiteral("php%1-fpm").arg(version)});
        if (!older.isEmpty())
            qCWarning(lcAgent, "agent: %s", qUtf8Printable(older));
    }
    return QString();
}

void restore(const QString& user, const std::optional<QByteArray>& site)
{
    if (site)
        writeSite(user, *site);
    else
        QFile::remove(sitePath(user));
}

void unpark(const QString& user, const Parking& parking)
{
    restore(user, parking.site);
    for (const QString& version : parking.versions)
        QFile::rename(parkedPoolPath(version, user), poolPath(version, user));
    reloadAll(phpVersion(), parking.versions);
}

} // namespace

QString parkSite(const QString& user, Parking* parking)
{
    const QMutexLocker locker(&webConfigLock());
    parking->site = readSite(user);
    if (!writeSite(user, vhost(user, domainOf(user), false, true).toUtf8()))
        return QStringLiteral("cannot write the Apache site");
    parking->versions = movePools(user, poolPath, parkedPoolPath);
    const QString error = reloadAll(phpVersion(), parking->versions);
    if (!error.isEmpty())
        unpark(user, *parking);
    return error;
}

void unparkSite(const QString& user, const Parking& parking)
{
    const QMutexLocker locker(&webConfigLock());
    unpark(user, parking);
}

QString resumeSite(const QString& user)
{
    const QMutexLocker locker(&webConfigLock());
    const QString php = phpVersion();
    const std::optional<QByteArray> before = readSite(user);
    const QStringList restored = movePools(user, parkedPoolPath, poolPath);
    if (!writeSite(user, vhost(user, domainOf(user), !php.isEmpty(), false).toUtf8())) {
        // The old site is whole; the pools wait with it.
        for (const QString& version : restored)
            QFile::rename(poolPath(version, user), parkedPoolPath(version, user));
        return QStringLiteral("cannot write the Apache site");
    }
    const QString error = reloadAll(php, restored);
    if (!error.isEmpty()) {
        restore(user, before);
        for (const QString& version : restored)
            QFile::rename(poolPath(version, user), parkedPoolPath(version, user));
        reloadAll(php, restored);
    }
    return error;
}

} // namespace kovo::hosting
