#include "agent/SiteParking.h"

#include "agent/Accounts.h"
#include "agent/Commands.h"
#include "agent/SiteFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cstdio>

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
// whose pool moved. A pool that stayed where it was is named in *error.
template <typename From, typename To>
QStringList movePools(const QString& user, From from, To to, QString* error)
{
    QStringList moved;
    QStringList stayed;
    for (const QString& version : phpVersions()) {
        if (!QFileInfo::exists(from(version, user)))
            continue;
        // Over a copy an earlier step left there: the one moved is the newer.
        if (::rename(QFile::encodeName(from(version, user)).constData(),
                     QFile::encodeName(to(version, user)).constData())
            == 0)
            moved << version;
        else
            stayed << from(version, user);
    }
    if (!stayed.isEmpty())
        *error = QStringLiteral("cannot move ") + stayed.join(QStringLiteral(", "));
    return moved;
}

// Apache and the newest PHP-FPM, then every other version that changed.
QString reloadAll(const QString& php, const QStringList& versions)
{
    const QString error = reloadWeb(php);
    if (!error.isEmpty())
        return error;
    return reloadOlderPhp(php, versions);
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

QString reloadOlderPhp(const QString& php, const QStringList& versions)
{
    QStringList errors;
    for (const QString& version : versions) {
        if (version == php)
            continue;
        const QString service = QStringLiteral("php%1-fpm").arg(version);
        const QString error = run(QStringLiteral("systemctl"), {QStringLiteral("reload"), service});
        // One that is not running (or not installed as a service) has
        // nothing to let go of.
        if (!error.isEmpty()
            && run(QStringLiteral("systemctl"), {QStringLiteral("is-active"), QStringLiteral("--quiet"), service})
                   .isEmpty())
            errors << error;
    }
    return errors.join(QStringLiteral("; "));
}

QString parkSite(const QString& user, Parking* parking)
{
    const QMutexLocker locker(&webConfigLock());
    parking->site = readSite(user);
    if (!writeSite(user, vhost(user, domainOf(user), false, true).toUtf8()))
        return QStringLiteral("cannot write the Apache site");
    QString error;
    parking->versions = movePools(user, poolPath, parkedPoolPath, &error);
    if (error.isEmpty())
        error = reloadAll(phpVersion(), parking->versions);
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
    QString error;
    const QStringList restored = movePools(user, parkedPoolPath, poolPath, &error);
    if (!error.isEmpty() || !writeSite(user, vhost(user, domainOf(user), !php.isEmpty(), false).toUtf8())) {
        // The old site is whole; the pools wait with it.
        for (const QString& version : restored)
            QFile::rename(poolPath(version, user), parkedPoolPath(version, user));
        return error.isEmpty() ? QStringLiteral("cannot write the Apache site") : error;
    }
    error = reloadAll(php, restored);
    if (!error.isEmpty()) {
        restore(user, before);
        for (const QString& version : restored)
            QFile::rename(poolPath(version, user), parkedPoolPath(version, user));
        reloadAll(php, restored);
    }
    return error;
}

} // namespace kovo::hosting
