#include "agent/AccountSql.h"
#include "agent/Accounts.h"
#include "agent/Commands.h"
#include "agent/Hosting.h"
#include "agent/Quota.h"
#include "agent/Reply.h"
#include "agent/SiteFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>

namespace kovo::hosting {

namespace {

// Where deleted accounts leave their archives.
const QString kArchive = QStringLiteral("/var/backups/kovodesk");

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kFolderOwnerOnly = kOwnerOnly | QFileDevice::ExeOwner;

// About five seconds for killed processes to be reaped.
constexpr int kKillRounds = 50;
constexpr unsigned long kKillPauseMs = 100;

// The site and pool stay live through the archive step, so PHP workers, cron
// jobs or SSH sessions may have started since the first pkill; userdel refuses
// while any process of the user is left. pkill fails once none matches.
void endProcesses(const QString& user)
{
    for (int round = 0; round < kKillRounds; ++round) {
        if (!run(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-u"), user}).isEmpty())
            return;
        QThread::msleep(kKillPauseMs);
    }
}

} // namespace

QJsonObject remove(const QJsonObject& args)
{
    QString user;
    QString error = checkExisting(args, &user);
    if (!error.isEmpty())
        return reply::fail(error);
    if (args.value(QLatin1String("confirm")).toString() != user)
        return reply::fail(QStringLiteral("type the account name to confirm"));

    QDir().mkpath(kArchive);
    QFile::setPermissions(kArchive, kFolderOwnerOnly);
    const QString base = QStringLiteral("%1/%2-%3").arg(
        kArchive, user, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    const QString homeArchive = base + QStringLiteral("-home.tar.gz");
    const QString dump = base + QStringLiteral("-db.dump");

    run(QStringLiteral("pkill"), {QStringLiteral("-u"), user});
    error = run(QStringLiteral("tar"), {QStringLiteral("-czf"), homeArchive, QStringLiteral("-C"),
                                        QStringLiteral("/home"), user});
    if (!error.isEmpty())
        return reply::fail(QStringLiteral("could not archive the files, so nothing was deleted: ") + error);
    error = run(QStringLiteral("runuser"),
                {QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"),
                 QStringLiteral("pg_dump"), QStringLiteral("-Fc"), user},
                QByteArray(), nullptr, dump);
    if (!error.isEmpty())
        return reply::fail(QStringLiteral("could not dump the database, so nothing was deleted: ") + error);
    QFile::setPermissions(homeArchive, kOwnerOnly);
    QFile::setPermissions(dump, kOwnerOnly);

    // Past this point the account is gone, whatever the steps below give.
    if (quota::enabled())
        quota::setLimit(user, 0);
    const QString php = phpVersion();
    run(QStringLiteral("a2dissite"), {QStringLiteral("-q"), QStringLiteral("kovo-") + user});
    QFile::remove(sitePath(user));
    if (!php.isEmpty()) {
        QFile::remove(poolPath(php, user));
        QFile::remove(parkedPoolPath(php, user));
    }

    QStringList errors;
    errors << reloadWeb(php);
    errors << psql(dropScript(user));
    endProcesses(user);
    errors << run(QStringLiteral("userdel"), {QStringLiteral("--remove"), user});

    QJsonObject result = reply::fromErrors(errors);
    result.insert(QStringLiteral("archive"), base + QStringLiteral("-*"));
    return result;
}

} // namespace kovo::hosting
