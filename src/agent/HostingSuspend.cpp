#include "agent/AccountSql.h"
#include "agent/Hosting.h"

#include <QFile>
#include <QFileInfo>

#include <optional>

namespace kovo::hosting {

namespace {

const QFileDevice::Permissions kSiteMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
const QLatin1String kParked(".suspended");

QString sitePath(const QString& user)
{
    return kSites + QStringLiteral("kovo-") + user + QStringLiteral(".conf");
}

// The site file as it is now; nothing when there is none.
std::optional<QByteArray> readSite(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Puts the site (and the pool) back as they were before a reload that failed
// and reloads again, so that Apache's files on disk are never ones that it
// cannot load: the next account's reload would fail on them.
void putBack(const QString& site, const std::optional<QByteArray>& before, const QString& poolNow,
             const QString& poolBefore, const QString& php)
{
    if (before)
        writeFile(site, *before, kSiteMode);
    else
        QFile::remove(site);
    if (!poolNow.isEmpty())
        QFile::rename(poolNow, poolBefore);
    reloadWeb(php);
}

QJsonObject reply(const QStringList& errors)
{
    QStringList failed;
    for (const QString& e : errors)
        if (!e.isEmpty())
            failed.append(e);
    if (!failed.isEmpty())
        return fail(failed.join(QStringLiteral("; ")));
    return QJsonObject{{QStringLiteral("ok"), true}};
}

} // namespace

QJsonObject suspend(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return fail(check);
    const QString php = phpVersion();
    const QString domain = domainOf(user);
    const QString site = sitePath(user);

    const std::optional<QByteArray> before = readSite(site);
    if (!writeFile(site, vhost(user, domain, false, true).toUtf8(), kSiteMode))
        return fail(QStringLiteral("cannot write the Apache site"));
    QString parked;
    if (!php.isEmpty()) {
        const QString poolFile = poolPath(php, user);
        if (QFileInfo::exists(poolFile) && QFile::rename(poolFile, poolFile + kParked))
            parked = poolFile + kParked;
    }

    QStringList errors;
    errors << reloadWeb(php);
    if (!errors.last().isEmpty())
        putBack(site, before, parked, poolPath(php, user), php);
    errors << run(QStringLiteral("usermod"),
                  {QStringLiteral("--lock"), QStringLiteral("--expiredate"), QStringLiteral("1"), user});
    errors << psql(sqlSet("u", user) + sqlExec("ALTER ROLE %I NOLOGIN", {"u"}));
    run(QStringLiteral("pkill"), {QStringLiteral("-u"), user});
    return reply(errors);
}

QJsonObject resume(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return fail(check);
    const QString php = phpVersion();
    QString restored;
    if (!php.isEmpty()) {
        const QString poolFile = poolPath(php, user);
        if (QFileInfo::exists(poolFile + kParked) && QFile::rename(poolFile + kParked, poolFile))
            restored = poolFile;
    }

    const QString domain = domainOf(user);
    const QString site = sitePath(user);
    const std::optional<QByteArray> before = readSite(site);
    if (!writeFile(site, vhost(user, domain, !php.isEmpty(), false).toUtf8(), kSiteMode))
        return fail(QStringLiteral("cannot write the Apache site"));

    QStringList errors;
    errors << reloadWeb(php);
    if (!errors.last().isEmpty())
        putBack(site, before, restored, restored + kParked, php);
    errors << run(QStringLiteral("usermod"),
                  {QStringLiteral("--unlock"), QStringLiteral("--expiredate"), QString(), user});
    errors << psql(sqlSet("u", user) + sqlExec("ALTER ROLE %I LOGIN", {"u"}));
    return reply(errors);
}

} // namespace kovo::hosting
