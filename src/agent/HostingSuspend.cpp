#include "agent/AccountAccess.h"
#include "agent/AccountSql.h"
#include "agent/Accounts.h"
#include "agent/Commands.h"
#include "agent/Hosting.h"
#include "agent/Reply.h"
#include "agent/SiteFiles.h"

#include <QFile>
#include <QFileInfo>

#include <optional>

namespace kovo::hosting {

namespace {

// The site file as it is now; nothing when there is none.
std::optional<QByteArray> readSite(const QString& user)
{
    QFile file(sitePath(user));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Puts the site (and the pool) back as they were before a reload that failed
// and reloads again, so that Apache's files on disk are never ones that it
// cannot load: the next account's reload would fail on them.
void putBack(const QString& user, const std::optional<QByteArray>& before, const QString& poolNow,
             const QString& poolBefore, const QString& php)
{
    if (before)
        writeSite(user, *before);
    else
        QFile::remove(sitePath(user));
    if (!poolNow.isEmpty())
        QFile::rename(poolNow, poolBefore);
    reloadWeb(php);
}

} // namespace

QJsonObject suspend(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return reply::fail(check);
    const QString php = phpVersion();
    const QString domain = domainOf(user);

    const std::optional<QByteArray> before = readSite(user);
    if (!writeSite(user, vhost(user, domain, false, true).toUtf8()))
        return reply::fail(QStringLiteral("cannot write the Apache site"));
    QString parked;
    if (!php.isEmpty()) {
        const QString poolFile = poolPath(php, user);
        if (QFileInfo::exists(poolFile) && QFile::rename(poolFile, parkedPoolPath(php, user)))
            parked = parkedPoolPath(php, user);
    }

    // A site that Apache would not take is put back, and the account stays
    // as it was: never half suspended.
    const QString reload = reloadWeb(php);
    if (!reload.isEmpty()) {
        putBack(user, before, parked, poolPath(php, user), php);
        return reply::fail(reload);
    }
    QStringList errors;
    errors << lockUser(user);
    errors << shutOutRole(user);
    endProcesses(user);
    return reply::fromErrors(errors);
}

QJsonObject resume(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return reply::fail(check);
    const QString php = phpVersion();
    QString restored;
    if (!php.isEmpty()) {
        const QString poolFile = poolPath(php, user);
        const QString parked = parkedPoolPath(php, user);
        if (QFileInfo::exists(parked) && QFile::rename(parked, poolFile))
            restored = poolFile;
    }

    const QString domain = domainOf(user);
    const std::optional<QByteArray> before = readSite(user);
    if (!writeSite(user, vhost(user, domain, !php.isEmpty(), false).toUtf8())) {
        // The old site is whole; the pool waits with it.
        if (!restored.isEmpty())
            QFile::rename(restored, parkedPoolPath(php, user));
        return reply::fail(QStringLiteral("cannot write the Apache site"));
    }

    const QString reload = reloadWeb(php);
    if (!reload.isEmpty()) {
        putBack(user, before, restored, parkedPoolPath(php, user), php);
        return reply::fail(reload);
    }
    QStringList errors;
    errors << unlockUser(user);
    errors << letRoleIn(user);
    return reply::fromErrors(errors);
}

} // namespace kovo::hosting
