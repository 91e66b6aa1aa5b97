#include "agent/accounts/AccountAccess.h"
#include "agent/database/AccountSql.h"
#include "agent/users/Accounts.h"
#include "agent/backup/AccountArchive.h"
#include "agent/database/KeptDatabase.h"
#include "agent/end/KeptHome.h"
#include "agent/end/HomeRemoval.h"
#include "agent/end/KernelObjects.h"
#include "agent/end/DeletionRecord.h"
#include "agent/end/TracesWalk.h"
#include "agent/end/UserRemoval.h"
#include "agent/Commands.h"
#include "agent/database/ServerClient.h"
#include "agent/accounts/Hosting.h"
#include "agent/end/Deletion.h"
#include "agent/quota/Quota.h"
#include "agent/Reply.h"
#include "agent/web/SiteFiles.h"
#include "agent/users/UnixUsers.h"
#include "common/Log.h"
#include "common/Process.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

namespace kovo::hosting {

namespace {

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kFolderOwnerOnly = kOwnerOnly | QFileDevice::ExeOwner;

// The archive of a home is bounded in time, not by what it holds: an
// account of tens of millions of small files must not keep itself from
// being deleted. Past the bound the deletion goes on with what was archived.
constexpr int kArchiveMs = 3600000;
// The home in this time; what takes longer stays, with its user, for a later
// deletion. The search of the host's file systems that follows has no bound:
// its time is every account's file count and the host's load, which are not
// this account's, and nothing waits for it.
constexpr int kHomeMs = 3600000;

// Each bound, shortened for a test by KOVO_AGENT_<NAME>_MS.
int bound(const char* name, int standard)
{
    bool ok = false;
    const int set = qEnvironmentVariableIntValue((QByteArray("KOVO_AGENT_") + name + "_MS").constData(), &ok);
    return ok && set > 0 ? set : standard;
}

// A refusal after beginRemoval locked the user: the steps taken given back
// (the site and pools once parked), and what stayed said.
QJsonObject notDeleted(const Removal& removal, bool parked, const QString& error)
{
    const QStringList kept = giveBack(removal.user, removal.roleLogin, parked ? &removal.parking : nullptr, true,
                                      removal.knownLogin ? &removal.login : nullptr);
    return reply::fail(kept.isEmpty() ? error
                                      : error + QStringLiteral("; not given back: ") + kept.join(QStringLiteral("; ")));
}

// Removes what this attempt wrote of the archives after a refusal; what
// stayed, empty when nothing did.
QString removeSaved(const QStringList& files)
{
    QStringList stayed;
    for (const QString& file : files)
        if (!file.isEmpty() && !QFile::remove(file) && QFileInfo::exists(file))
            stayed << file;
    return stayed.isEmpty() ? QString()
                            : QStringLiteral(" (%1 could not be removed)").arg(stayed.join(QStringLiteral(", ")));
}

// The database whose dump the deletion keeps: the account's own, or, where
// a restore stopped part way, the current one under the old name, else the
// restored one. With none of them, empty: there is nothing to save.
QString databaseToKeep(const QString& user, QString* database)
{
    QByteArray name;
    const QString error = psql(
        sqlSet("names", QStringLiteral("{%1,%1__old,%1__restore}").arg(user))
            + "SELECT datname FROM pg_catalog.pg_database "
              "WHERE datname OPERATOR(pg_catalog.=) ANY (:'names'::pg_catalog.text[]) "
              "ORDER BY pg_catalog.array_position(:'names'::pg_catalog.text[], datname::pg_catalog.text) LIMIT 1;\n",
        &name);
    *database = QString::fromUtf8(name.trimmed());
    return error;
}

// Archives the home and dumps the database, once for the uid: ok (with
// archiveCutShort when the archive reached its time limit), or the refusal,
// which leaves none of the files it made. What cannot be archived or dumped,
// whatever the account put there, is kept aside as it is instead, and named
// in the record. A home or database that is not there (removed by an
// earlier deletion whose record went, or by hand) is nothing to save: its
// name is left empty.
QJsonObject saveAccount(Removal* removal)
{
    if (removal->saved)
        return reply::ok();
    QDir().mkpath(kDeletedArchives);
    QFile::setPermissions(kDeletedArchives, kFolderOwnerOnly);
    const QFileInfo home(removal->home);
    if (!home.exists() && !home.isSymLink())
        removal->homeArchive.clear();
    QString database;
    QString error = databaseToKeep(removal->user, &database);
    if (!error.isEmpty())
        return reply::fail(QStringLiteral("could not dump the database, so nothing was deleted: ") + error);
    if (database.isEmpty())
        removal->dump.clear();
    HomeArchive archived;
    if (!removal->homeArchive.isEmpty())
        archived = archiveHome(removal->user, removal->homeArchive, QStringList(), bound("ARCHIVE", kArchiveMs), true);
    if (archived.changed)
        qCWarning(lcAgent, "agent: files of %s changed while they were archived: %s", qUtf8Printable(removal->user),
                  qUtf8Printable(archived.detail));
    if (archived.cutShort)
        qCWarning(lcAgent, "agent: the archive of %s was ended at its time limit", qUtf8Printable(removal->user));
    if (!archived.leased.isEmpty())
        qCWarning(lcAgent, "agent: files of %s under a lease were archived once it broke: %s",
                  qUtf8Printable(removal->user), qUtf8Printable(archived.leased.join(QStringLiteral(", "))));
    if (!archived.error.isEmpty()) {
        qCWarning(lcAgent, "agent: the home of %s is kept aside, it could not be archived: %s",
                  qUtf8Printable(removal->user), qUtf8Printable(archived.error));
        removal->homeArchive.clear();
        removal->keptHome = keptName(removal->user, removal->stamp);
    }
    if (!removal->dump.isEmpty())
        error = dumpDatabase(database, removal->dump, bound("DUMP", process::kFinishMs),
                             bound("DUMP_STALL", kDumpStallMs));
    if (!error.isEmpty()) {
        qCWarning(lcAgent, "agent: the database of %s is kept aside, it could not be dumped: %s",
                  qUtf8Printable(removal->user), qUtf8Printable(error));
        removal->dump.clear();
        removal->keptDatabase = keptName(removal->user, removal->stamp);
        error.clear();
    }
    for (const QString& file : {removal->homeArchive, removal->dump})
        if (!file.isEmpty())
            QFile::setPermissions(file, kOwnerOnly);
    // A refused deletion keeps no archive and gives back what it kept: the
    // next one makes its own.
    const QStringList files{removal->homeArchive, removal->dump};
    if (!writeRecord(*removal))
        return reply::fail(QStringLiteral("could not record the deletion beside the archives, so nothing was deleted")
                           + removeSaved(files));
    struct stat before {};
    if (!removal->keptHome.isEmpty())
        error = keepHome(removal->home, removal->keptHome, &before);
    if (error.isEmpty() && !removal->keptDatabase.isEmpty()) {
        error = keepDatabase(database, removal->keptDatabase);
        if (!error.isEmpty() && !removal->keptHome.isEmpty())
            giveHomeBack(removal->keptHome, removal->home, before);
    }
    if (!error.isEmpty()) {
        QFile::remove(recordPath(*removal));
        return reply::fail(QStringLiteral("could not keep aside what could not be archived, so nothing was deleted")
                           + removeSaved(files) + QStringLiteral(": ") + error);
    }
    QJsonObject saved = reply::ok();
    if (archived.cutShort)
        saved.insert(QStringLiteral("archiveCutShort"), true);
    return saved;
}

// What the account shares with other accounts: its quota, site and pools,
// and the reloads that let them go. Each failure is said; what failed is
// done again by a later deletion.
QStringList removeShared(const QString& user)
{
    QStringList errors;
    if (quota::enabled())
        errors << quota::setLimit(user, 0);
    // Only the site's and pools' files and the reloads under the lock that
    // every account's changes share.
    const QMutexLocker locker(&webConfigLock());
    const QString site = sitePath(user);
    if (QFileInfo::exists(site)) {
        const QString disabled = run(QStringLiteral("a2dissite"), {QStringLiteral("-q"), QStringLiteral("kovo-") + user});
        errors << disabled;
        if (disabled.isEmpty() && !QFile::remove(site))
            errors << QStringLiteral("cannot remove the Apache site");
    }
    // The pool goes from every installed PHP version, live or parked: a pool
    // that names a deleted user stops its PHP-FPM at the next start.
    QStringList removed;
    for (const QString& version : phpVersions()) {
        for (const QString& pool : {poolPath(version, user), parkedPoolPath(version, user)}) {
            if (!QFileInfo::exists(pool))
                continue;
            if (!QFile::remove(pool))
                errors << QStringLiteral("cannot remove %1").arg(pool);
            else if (pool == poolPath(version, user))
                removed << version;
        }
    }
    // Apache and the newest PHP-FPM always: a reload that failed before is
    // made now. A live pool of an older version (a reload that failed
    // before) goes with the reload of its version.
    const QString php = phpVersion();
    errors << reloadWeb(php) << reloadOlderPhp(php, removed);
    errors.removeAll(QString());
    return errors;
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

    const QDateTime now = QDateTime::currentDateTime();
    const QString base =
        QStringLiteral("%1/%2-%3").arg(kDeletedArchives, user, now.toString(QStringLiteral("yyyyMMdd-HHmmss")));
    removal->stamp = now.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    removal->user = user;
    removal->uid = entry.uid;
    removal->gid = entry.gid;
    removal->home = QStringLiteral("/home/") + user;
    removal->homeArchive = base + QStringLiteral("-home.tar.gz");
    removal->dump = base + QStringLiteral("-db.dump");
    removal->saved = readRecord(removal);

    // Shut out first: no login, cron job or session may start while the
    // account is taken apart. A refusal later gives the lock back.
    removal->knownLogin = findLoginState(user, &removal->login);
    error = lockUser(user);
    if (!error.isEmpty())
        return reply::fail(QStringLiteral("could not lock the user, so nothing was deleted: ") + error);
    // Its sessions, and the locks they hold, go before its database is dumped.
    error = roleCanLogin(user, &removal->roleLogin);
    if (error.isEmpty())
        error = shutOutRole(user);
    if (!error.isEmpty())
        return notDeleted(*removal, false, QStringLiteral("could not shut the database role out, so nothing was deleted: ")
                                        + error);
    // Then its site and pools, so no request runs its code; a reload that
    // fails leaves them in place and is said in the reply: the files are
    // removed and reloaded again after the archive, and the account is not
    // gone before a reload went through. A site an earlier deletion removed
    // is not written again.
    if (QFileInfo::exists(sitePath(user))) {
        error = parkSite(user, &removal->parking);
        if (!error.isEmpty())
            removal->errors << QStringLiteral("the site stayed in service until its removal: ") + error;
    }
    // Then everything it runs, and what it mounted in its home, which the
    // archive must neither follow nor wait for.
    removal->errors << endProcesses(user) << unmountBelow(removal->home);
    removal->errors.removeAll(QString());
    return std::nullopt;
}

QJsonObject finishRemoval(Removal* removal)
{
    const QString& user = removal->user;
    // 1. The home's archive and the database's dump, or what could not be
    // archived kept aside; else nothing is deleted.
    const QJsonObject saved = saveAccount(removal);
    if (saved.value(QLatin1String("ok")) != QJsonValue(true))
        return notDeleted(*removal, true, saved.value(QLatin1String("error")).toString());
    // Past this point the account is being removed: each step below runs
    // whatever the others gave, and says what failed.
    QStringList errors = removal->errors;
    // 2. What it shares with other accounts.
    errors << removeShared(user);
    // 3. Its databases and role (dropping a database waits for a checkpoint).
    errors << dropAccountDatabase(user);
    // 4. What its uid left: only once nothing of it runs, its home, then
    // every local file system, then the kernel's objects.
    const QString ended = endProcesses(user);
    errors << ended;
    if (ended.isEmpty()) {
        // The search would otherwise go on with a home left past its bound.
        bool timedOut = false;
        QString home = removeHome(removal->home, removal->uid, bound("HOME", kHomeMs), &timedOut);
        // Another account renaming in a folder of the home that it may write
        // can fail the removal: what is left goes aside, out of every
        // account's reach, and the deletion goes on.
        if (!home.isEmpty() && !timedOut && removal->keptHome.isEmpty()) {
            struct stat before {};
            const QString name = keptName(user, removal->stamp);
            if (keepHome(removal->home, name, &before).isEmpty()) {
                qCWarning(lcAgent, "agent: what is left of the home of %s is kept aside: %s", qUtf8Printable(user),
                          qUtf8Printable(home));
                removal->keptHome = name;
                home.clear();
            }
        }
        errors << home;
        if (home.isEmpty())
            errors << removeTraces(removal->uid);
        errors << removeKernelObjects(removal->uid, removal->gid, QCoreApplication::applicationFilePath());
    }
    errors.removeAll(QString());
    errors.removeDuplicates();
    // 5. The user and its group, last, only when all the rest went.
    if (errors.isEmpty())
        errors << deleteUser(user, removal->uid, removal->gid);
    errors.removeAll(QString());
    QJsonObject result = reply::fromErrors(errors);
    // Only then may the panel forget the account.
    if (errors.isEmpty() && QFile::remove(recordPath(*removal)))
        result.insert(QStringLiteral("gone"), true);
    result.insert(QStringLiteral("archive"), removal->homeArchive);
    result.insert(QStringLiteral("dump"), removal->dump);
    if (!removal->keptHome.isEmpty())
        result.insert(QStringLiteral("keptHome"), kKeptHomes + QLatin1Char('/') + removal->keptHome);
    if (!removal->keptDatabase.isEmpty())
        result.insert(QStringLiteral("keptDatabase"), removal->keptDatabase);
    if (saved.value(QLatin1String("archiveCutShort")).toBool())
        result.insert(QStringLiteral("archiveCutShort"), true);
    return result;
}

} // namespace kovo::hosting
