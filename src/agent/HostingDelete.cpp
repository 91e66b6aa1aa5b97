#include "agent/AccountAccess.h"
#include "agent/AccountSql.h"
#include "agent/Accounts.h"
#include "agent/AccountArchive.h"
#include "agent/Commands.h"
#include "agent/Hosting.h"
#include "agent/Quota.h"
#include "agent/Reply.h"
#include "agent/SiteFiles.h"
#include "agent/UnixUsers.h"
#include "common/Log.h"
#include "common/Process.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace kovo::hosting {

namespace {

// Where deleted accounts leave their archives.
const QString kArchive = QStringLiteral("/var/backups/kovodesk");

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kFolderOwnerOnly = kOwnerOnly | QFileDevice::ExeOwner;

// userdel: a process of the user is running.
constexpr int kUserdelBusy = 8;
constexpr int kUserdelTries = 20;

// A process that writes in the home must not keep its account from going.
QString archiveWholeHome(const QString& user, const QString& archive)
{
    const HomeArchive archived = archiveHome(user, archive);
    if (archived.changed)
        qCWarning(lcAgent, "agent: files of %s changed while they were archived: %s", qUtf8Printable(user),
                  qUtf8Printable(archived.detail));
    return archived.error;
}

// The account's pool, live or parked, goes from every installed PHP version:
// a pool that names a deleted user stops its PHP-FPM at the next start. The
// versions whose live pool went, oldest first.
QStringList removePools(const QString& user)
{
    QStringList removed;
    for (const QString& version : phpVersions()) {
        if (QFile::remove(poolPath(version, user)))
            removed << version;
        QFile::remove(parkedPoolPath(version, user));
    }
    return removed;
}

// userdel holds the user database's lock while it removes the home, and
// every useradd and usermod waits for it meanwhile: the home's files go
// first, without the lock. Only a folder of the user's own, which userdel
// would remove; find follows no link and stays on the home's file system.
void emptyHome(const QString& user)
{
    UnixUser entry;
    struct stat st {};
    if (!findUser(user, &entry) || !entry.home.startsWith(QLatin1Char('/'))
        || ::lstat(QFile::encodeName(entry.home).constData(), &st) != 0 || !S_ISDIR(st.st_mode)
        || st.st_uid != entry.uid)
        return;
    run(QStringLiteral("find"), {entry.home, QStringLiteral("-xdev"), QStringLiteral("-mindepth"),
                                 QStringLiteral("1"), QStringLiteral("-delete")});
}

// A login that root starts past the lock (runuser does not look at it) may
// be caught by userdel's look for processes; ended again, it is tried again.
QString deleteUser(const QString& user)
{
    endProcesses(user);
    emptyHome(user);
    process::Result result;
    for (int attempt = 0; attempt < kUserdelTries; ++attempt) {
        endProcesses(user);
        result = process::run(QStringLiteral("userdel"), {QStringLiteral("--remove"), user});
        if (!result.exitedWith(kUserdelBusy))
            break;
    }
    return process::failure(QStringLiteral("userdel"), result);
}

} // namespace

std::optional<QJsonObject> beginRemoval(const QJsonObject& args, Removal* removal)
{
    QString user;
    QString error = checkExisting(args, &user);
    if (!error.isEmpty())
        return reply::fail(error);
    if (args.value(QLatin1String("confirm")).toString() != user)
        return reply::fail(QStringLiteral("type the account name to confirm"));

    const QString base = QStringLiteral("%1/%2-%3").arg(
        kArchive, user, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    removal->user = user;
    removal->homeArchive = base + QStringLiteral("-home.tar.gz");
    removal->dump = base + QStringLiteral("-db.dump");

    // Shut out first: no login, cron job or session may start while the
    // account is taken apart. A refusal later gives the lock back.
    removal->knownLogin = findLoginState(user, &removal->login);
    error = lockUser(user);
    if (!error.isEmpty())
        return reply::fail(QStringLiteral("could not lock the user, so nothing was deleted: ") + error);
    // Its sessions, and the locks they hold, go before its database is dumped.
    roleCanLogin(user, &removal->roleLogin);
    error = shutOutRole(user);
    if (!error.isEmpty()) {
        if (removal->knownLogin)
            restoreLogin(user, removal->login);
        return reply::fail(QStringLiteral("could not shut the database role out, so nothing was deleted: ")
                           + error);
    }
    return std::nullopt;
}

QJsonObject saveAccount(const Removal& removal)
{
    endProcesses(removal.user);
    QDir().mkpath(kArchive);
    QFile::setPermissions(kArchive, kFolderOwnerOnly);
    QString error = archiveWholeHome(removal.user, removal.homeArchive);
    if (!error.isEmpty())
        return reply::fail(QStringLiteral("could not archive the files, so nothing was deleted: ") + error);
    error = dumpDatabase(removal.user, removal.dump);
    if (!error.isEmpty())
        return reply::fail(QStringLiteral("could not dump the database, so nothing was deleted: ") + error);
    QFile::setPermissions(removal.homeArchive, kOwnerOnly);
    QFile::setPermissions(removal.dump, kOwnerOnly);
    return reply::ok();
}

std::optional<QJsonObject> removeShared(Removal* removal, const QJsonObject& saved)
{
    const QString& user = removal->user;
    if (saved.value(QLatin1String("ok")) != QJsonValue(true)) {
        if (removal->knownLogin)
            restoreLogin(user, removal->login);
        if (removal->roleLogin)
            letRoleIn(user);
        return saved;
    }

    // Past this point the account is gone, whatever the steps below give.
    if (quota::enabled())
        quota::setLimit(user, 0);
    const QString php = phpVersion();
    run(QStringLiteral("a2dissite"), {QStringLiteral("-q"), QStringLiteral("kovo-") + user});
    QFile::remove(sitePath(user));
    const QStringList pools = removePools(user);

    removal->errors << reloadWeb(php);
    // Older versions keep a removed pool running until they reload.
    for (const QString& version : pools)
        if (version != php)
            run(QStringLiteral("systemctl"), {QStringLiteral("reload"), QStringLiteral("php%1-fpm").arg(version)});
    return std::nullopt;
}

QJsonObject removeUser(const Removal& removal)
{
    // Dropping a database waits for a checkpoint, which may take long.
    const QStringList errors{dropAccountDatabase(removal.user), deleteUser(removal.user)};
    QJsonObject result = reply::fromErrors(removal.errors + errors);
    result.insert(QStringLiteral("archive"), removal.homeArchive);
    result.insert(QStringLiteral("dump"), removal.dump);
    return result;
}

} // namespace kovo::hosting
