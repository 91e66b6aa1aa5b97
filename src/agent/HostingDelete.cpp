#include "agent/AccountAccess.h"
#include "agent/AccountSql.h"
#include "agent/Accounts.h"
#include "agent/AccountArchive.h"
#include "agent/AccountTraces.h"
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
#include <QFileInfo>
#include <QMutexLocker>

namespace kovo::hosting {

namespace {

// Where deleted accounts leave their archives.
const QString kArchive = QStringLiteral("/var/backups/kovodesk");

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kFolderOwnerOnly = kOwnerOnly | QFileDevice::ExeOwner;

// A deletion under way keeps beside the archives the names of its archive
// and dump, so that one which failed after them (its user kept, say) is
// finished by the next without archiving what is left again: its database
// is gone by then. User names hold no dot.
QString markerPath(const QString& user)
{
    return kArchive + QLatin1Char('/') + user + QStringLiteral(".deleting");
}

// The archive and dump an earlier deletion made, from its marker.
bool readMarker(const QString& user, Removal* removal)
{
    QFile marker(markerPath(user));
    if (!marker.open(QIODevice::ReadOnly))
        return false;
    const QStringList names = QString::fromUtf8(marker.read(4096)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (names.size() != 2)
        return false;
    removal->homeArchive = names.at(0);
    removal->dump = names.at(1);
    return true;
}

bool writeMarker(const Removal& removal)
{
    QFile marker(markerPath(removal.user));
    if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    marker.setPermissions(kOwnerOnly);
    return marker.write((removal.homeArchive + QLatin1Char('\n') + removal.dump + QLatin1Char('\n')).toUtf8()) > 0
           && marker.flush();
}

// userdel: a process of the user is running.
constexpr int kUserdelBusy = 8;
constexpr int kUserdelTries = 20;

// The archive of a home is bounded in time, not by what it holds: an
// account of tens of millions of small files must not keep itself from
// being deleted. Past the bound the deletion goes on with what was archived.
constexpr int kArchiveMs = 3600000;
// What the uid left in shared places, and the home, each in this time; a
// home that takes longer stays, with its user, for a later deletion.
constexpr int kTracesMs = 600000;
constexpr int kHomeMs = 3600000;

// Each bound, shortened for a test by KOVO_AGENT_<NAME>_MS.
int bound(const char* name, int standard)
{
    bool ok = false;
    const int set = qEnvironmentVariableIntValue((QByteArray("KOVO_AGENT_") + name + "_MS").constData(), &ok);
    return ok && set > 0 ? set : standard;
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

// The user goes only once nothing of its uid runs; what the uid left in the
// shared places and its home go first, without the user database's lock
// that userdel holds (every useradd and usermod waits for it). A login that
// root starts past the lock (runuser does not look at it) may still be
// caught by userdel's look for processes; ended again, it is tried again.
QString deleteUser(const Removal& removal)
{
    const QString& user = removal.user;
    QString error = endProcesses(user);
    if (!error.isEmpty())
        return error + QStringLiteral("; the user was kept");
    QStringList errors{removeTraces(removal.uid, bound("TRACES", kTracesMs))};
    error = removeHome(removal.home, removal.uid, bound("HOME", kHomeMs));
    if (!error.isEmpty()) {
        errors << error;
        errors.removeAll(QString());
        return errors.join(QStringLiteral("; "));
    }
    process::Result result;
    for (int attempt = 0; attempt < kUserdelTries; ++attempt) {
        endProcesses(user);
        result = process::run(QStringLiteral("userdel"), {user});
        if (!result.exitedWith(kUserdelBusy))
            break;
    }
    errors << process::failure(QStringLiteral("userdel"), result);
    errors.removeAll(QString());
    return errors.join(QStringLiteral("; "));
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
    UnixUser entry;
    if (!findUser(user, &entry))
        return reply::fail(QStringLiteral("no Kovodesk account named '%1'").arg(user));

    const QString base = QStringLiteral("%1/%2-%3").arg(
        kArchive, user, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    removal->user = user;
    removal->uid = entry.uid;
    removal->gid = entry.gid;
    removal->home = QStringLiteral("/home/") + user;
    removal->homeArchive = base + QStringLiteral("-home.tar.gz");
    removal->dump = base + QStringLiteral("-db.dump");
    removal->saved = readMarker(user, removal);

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
    // Then its site and pools, so no request runs its code; a reload that
    // fails leaves them in place, but the deletion goes on all the same: the
    // files are removed and reloaded again after the archive.
    // A site an earlier deletion removed is not written again.
    if (QFileInfo::exists(sitePath(user)))
        removal->errors << parkSite(user, &removal->parking);
    // Then everything it runs, and what it mounted in its home, which the
    // archive must neither follow nor wait for.
    removal->errors << endProcesses(user) << unmountBelow(removal->home);
    removal->errors.removeAll(QString());
    return std::nullopt;
}

QJsonObject saveAccount(const Removal& removal)
{
    if (removal.saved)
        return reply::ok();
    QDir().mkpath(kArchive);
    QFile::setPermissions(kArchive, kFolderOwnerOnly);
    const HomeArchive archived =
        archiveHome(removal.user, removal.homeArchive, QStringList(), bound("ARCHIVE", kArchiveMs), true);
    if (archived.changed)
        qCWarning(lcAgent, "agent: files of %s changed while they were archived: %s", qUtf8Printable(removal.user),
                  qUtf8Printable(archived.detail));
    if (archived.cutShort)
        qCWarning(lcAgent, "agent: the archive of %s was ended at its time limit", qUtf8Printable(removal.user));
    if (!archived.error.isEmpty())
        return reply::fail(QStringLiteral("could not archive the files, so nothing was deleted: ") + archived.error);
    const QString error = dumpDatabase(removal.user, removal.dump);
    if (!error.isEmpty())
        return reply::fail(QStringLiteral("could not dump the database, so nothing was deleted: ") + error);
    QFile::setPermissions(removal.homeArchive, kOwnerOnly);
    QFile::setPermissions(removal.dump, kOwnerOnly);
    if (!writeMarker(removal))
        return reply::fail(QStringLiteral("could not record the deletion beside the archives, so nothing was deleted"));
    QJsonObject saved = reply::ok();
    if (archived.cutShort)
        saved.insert(QStringLiteral("archiveCutShort"), true);
    return saved;
}

std::optional<QJsonObject> removeShared(Removal* removal, const QJsonObject& saved)
{
    const QString& user = removal->user;
    if (saved.value(QLatin1String("ok")) != QJsonValue(true)) {
        unparkSite(user, removal->parking);
        if (removal->knownLogin)
            restoreLogin(user, removal->login);
        if (removal->roleLogin)
            letRoleIn(user);
        return saved;
    }
    removal->archiveCutShort = saved.value(QLatin1String("archiveCutShort")).toBool();

    // Past this point the account is gone, whatever the steps below give.
    if (quota::enabled())
        quota::setLimit(user, 0);
    const QMutexLocker locker(&webConfigLock());
    const QString php = phpVersion();
    run(QStringLiteral("a2dissite"), {QStringLiteral("-q"), QStringLiteral("kovo-") + user});
    QFile::remove(sitePath(user));
    const QStringList pools = removePools(user);

    // The parked pools were out of PHP-FPM already; a live one (a reload that
    // failed before) goes with the reload of its version.
    removal->errors << reloadWeb(pools.contains(php) ? php : QString());
    for (const QString& version : pools)
        if (version != php)
            run(QStringLiteral("systemctl"), {QStringLiteral("reload"), QStringLiteral("php%1-fpm").arg(version)});
    return std::nullopt;
}

QJsonObject removeUser(const Removal& removal)
{
    // Dropping a database waits for a checkpoint, which may take long.
    QStringList errors = removal.errors;
    const QString dropped = dropAccountDatabase(removal.user);
    const QString deleted = deleteUser(removal);
    errors << dropped << deleted;
    errors.removeAll(QString());
    errors.removeDuplicates();
    QJsonObject result = reply::fromErrors(errors);
    // With its database, role and user gone, nothing is left that a later
    // deletion could remove (a reload that failed is said in the error):
    // only then may the panel forget the account.
    if (dropped.isEmpty() && deleted.isEmpty() && QFile::remove(markerPath(removal.user)))
        result.insert(QStringLiteral("gone"), true);
    result.insert(QStringLiteral("archive"), removal.homeArchive);
    result.insert(QStringLiteral("dump"), removal.dump);
    if (removal.archiveCutShort)
        result.insert(QStringLiteral("archiveCutShort"), true);
    return result;
}

} // namespace kovo::hosting
