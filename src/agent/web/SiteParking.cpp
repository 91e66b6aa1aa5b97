#include "agent/web/SiteParking.h"

#include "agent/users/Accounts.h"
#include "agent/Commands.h"
#include "agent/web/SiteFiles.h"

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
// *took, when given: whether a service may have taken the files (none did
// when Apache's configuration test failed).
QString reloadAll(const QString& php, const QStringList& versions, bool* took = nullptr)
{
    const QString error = reloadWeb(php, took);
    if (!error.isEmpty())
        return error;
    return reloadOlderPhp(php, versions);
}

// The site as it was: an error text, empty when it is.
QString restore(const QString& user, const std::optional<QByteArray>& site)
{
    if (site ? writeSite(user, *site) : (QFile::remove(sitePath(user)) || !QFileInfo::exists(sitePath(user))))
        return QString();
    return QStringLiteral("cannot put back the Apache site");
}

// Puts the site back and moves the pools of the versions back from one
// name to the other after a step that failed, and reloads when a service
// may have taken the files of that step: what could not be put back, empty
// when all was.
template <typename From, typename To>
QString moveBack(const QString& user, const std::optional<QByteArray>& site, const QStringList& versions,
                 From from, To to, bool took)
{
    QStringList errors{restore(user, site)};
    QStringList stayed;
    for (const QString& version : versions)
        if (!QFile::rename(from(version, user), to(version, user)))
            stayed << from(version, user);
    if (!stayed.isEmpty())
        errors << QStringLiteral("cannot move ") + stayed.join(QStringLiteral(", "));
    if (took)
        errors << reloadAll(phpVersion(), versions);
    errors.removeAll(QString());
    return errors.join(QStringLiteral("; "));
}

QString unpark(const QString& user, const Parking& parking, bool took)
{
    return moveBack(user, parking.site, parking.versions, parkedPoolPath, poolPath, took);
}

// A step's error, with what its undoing could not put back.
QString withNotGivenBack(const QString& error, const QString& notGivenBack)
{
    return notGivenBack.isEmpty() ? error : error + QStringLiteral("; not put back: ") + notGivenBack;
}

} // namespace

QString reloadOlderPhp(const QString& php, const QStringList& versions)
{
    QStringList errors;
    for (const QString& version : versions) {
        if (version == php)
            continue;
        const QString service = QStringLiteral("php%1-fpm").arg(version);
        const QString error = reloadPhp(version);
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
    bool took = false;
    if (error.isEmpty())
        error = reloadAll(phpVersion(), parking->versions, &took);
    if (!error.isEmpty())
        error = withNotGivenBack(error, unpark(user, *parking, took));
    return error;
}

QString unparkSite(const QString& user, const Parking& parking)
{
    const QMutexLocker locker(&webConfigLock());
    return unpark(user, parking, true);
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
        QStringList stayed;
        for (const QString& version : restored)
            if (!QFile::rename(poolPath(version, user), parkedPoolPath(version, user)))
                stayed << poolPath(version, user);
        return withNotGivenBack(error.isEmpty() ? QStringLiteral("cannot write the Apache site") : error,
                                stayed.isEmpty() ? QString() : QStringLiteral("cannot move ") + stayed.join(QStringLiteral(", ")));
    }
    bool took = false;
    error = reloadAll(php, restored, &took);
    if (!error.isEmpty())
        error = withNotGivenBack(error, moveBack(user, before, restored, poolPath, parkedPoolPath, took));
    return error;
}

} // namespace kovo::hosting
