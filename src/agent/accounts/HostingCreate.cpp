#include "agent/accounts/AccountAccess.h"
#include "agent/accounts/AccountIds.h"
#include "agent/database/AccountSql.h"
#include "agent/users/Accounts.h"
#include "agent/Commands.h"
#include "agent/database/ServerClient.h"
#include "agent/accounts/HomeSetup.h"
#include "agent/accounts/Hosting.h"
#include "agent/Reply.h"
#include "agent/web/SiteFiles.h"
#include "agent/users/UnixUsers.h"
#include "common/Process.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <functional>
#include <vector>

namespace kovo::hosting {

namespace {

// useradd: the id is not unique.
constexpr int kIdTaken = 4;
constexpr int kIdTries = 10;
// The SQLSTATEs of a role and of a database whose name is taken.
const QLatin1String kDuplicateObject("42710");
const QLatin1String kDuplicateDatabase("42P04");

QByteArray databaseScript(const QString& user, const QString& password)
{
    return sqlSet("u", user) + sqlSet("pw", password)
           + sqlSet("limit", QString::number(connectionLimit()))
           + sqlExec("CREATE ROLE %I LOGIN PASSWORD %L CONNECTION LIMIT %s", {"u", "pw", "limit"})
           + createClosedDatabase("u", "u");
}

// True only when PostgreSQL answered that no role of that name exists; a
// failed question counts as "there is one", so nobody else's role is dropped.
bool roleFree(const QString& user)
{
    QByteArray out;
    const QString error =
        psql(sqlSet("u", user)
                 + "SELECT pg_catalog.count(*) FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) :'u';\n",
             &out);
    return error.isEmpty() && out.trimmed() == "0";
}

// A path taken by anything, a dangling link included.
bool taken(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Whether two sites would answer for one name: each answers for its domain
// and the domain's www. name.
bool sameNames(const QString& one, const QString& two)
{
    const QString www = QStringLiteral("www.");
    return one == two || one == www + two || www + one == two;
}

// Another account whose site answers for a name of the domain; empty when
// none. Sites are written only under the web lock, which the caller holds,
// so two creations of one domain cannot both pass.
QString siteHolder(const QString& domain, const QString& user)
{
    for (const UnixUser& entry : allAccounts())
        if (entry.name != user && QFileInfo::exists(sitePath(entry.name))
            && sameNames(normalDomain(domainOf(entry)), domain))
            return entry.name;
    return QString();
}

// The pool, the site and the reload that makes them live, whole or not at
// all, under the web lock, which nothing else of the creation holds. One
// domain has one account's site.
QString publishSite(const QString& user, const QString& domain, const QString& php)
{
    const QMutexLocker locker(&webConfigLock());
    const QString holder = siteHolder(domain, user);
    if (!holder.isEmpty())
        return QStringLiteral("the domain %1 is in use by the account '%2'").arg(domain, holder);
    const QString name = QStringLiteral("kovo-") + user;
    QString error;
    bool reloaded = false;
    if (!php.isEmpty() && !writePool(php, user)) {
        error = QStringLiteral("cannot write the PHP-FPM pool");
    } else if (!writeSite(user, vhost(user, domain, !php.isEmpty(), false).toUtf8())) {
        error = QStringLiteral("cannot write the Apache site");
    } else {
        error = run(QStringLiteral("a2ensite"), {QStringLiteral("-q"), name});
        if (error.isEmpty()) {
            error = reloadWeb(php);
            reloaded = true;
        }
    }
    if (error.isEmpty())
        return error;
    // Also what a failed write may have left: no pool naming a user that is
    // gone again may stay for PHP-FPM to trip over.
    run(QStringLiteral("a2dissite"), {QStringLiteral("-q"), name});
    QFile::remove(sitePath(user));
    if (!php.isEmpty())
        QFile::remove(poolPath(php, user));
    if (reloaded)
        reloadWeb(php);
    return error;
}

} // namespace

QJsonObject create(const QJsonObject& args)
{
    const QString user = args.value(QLatin1String("username")).toString();
    const QString domain = normalDomain(args.value(QLatin1String("domain")).toString());
    const QString key = args.value(QLatin1String("sshKey")).toString().trimmed();

    if (!validUsername(user))
        return reply::fail(QStringLiteral("username: 3 to 16 lowercase letters and digits, starting "
                                          "with a letter (not a reserved name)"));
    if (domain.isEmpty())
        return reply::fail(QStringLiteral("that is not a valid domain name"));
    UnixUser existing;
    gid_t group = 0;
    if (findUser(user, &existing) || findGroup(user, &group))
        return reply::fail(QStringLiteral("a user or group named '%1' already exists on this server").arg(user));
    const QString site = sitePath(user);
    if (QFileInfo::exists(site))
        return reply::fail(QStringLiteral("an Apache site for '%1' already exists").arg(user));
    // A home left behind by an earlier user would be adopted by the new one and
    // deleted by a rollback's userdel --remove.
    const QString home = QStringLiteral("/home/") + user;
    if (taken(home))
        return reply::fail(QStringLiteral("a folder %1 already exists on this server").arg(home));
    if (!key.isEmpty() && !validKey(key))
        return reply::fail(QStringLiteral("that does not look like one SSH public key (ssh-ed25519 AAAA… comment)"));

    std::vector<std::function<void()>> undo;
    auto rollback = [&undo](const QString& message) {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it)
            (*it)();
        return reply::fail(message);
    };

    // An id above every one given before: nothing a deleted account left
    // (a file, a process, a grant) passes to this one. One that another
    // program gave meanwhile is passed over.
    QString error;
    uid_t id = 0;
    for (int attempt = 0; attempt < kIdTries; ++attempt) {
        error = takeAccountId(&id);
        if (!error.isEmpty())
            return reply::fail(error);
        // useradd gives the user's group the same id when it is free, as
        // it is here: the mark is above every group's id as well.
        const process::Result made = process::run(
            QStringLiteral("useradd"),
            {QStringLiteral("--create-home"), QStringLiteral("--uid"), QString::number(id),
             QStringLiteral("--user-group"), QStringLiteral("--shell"), QStringLiteral("/bin/bash"),
             QStringLiteral("--comment"), kMarker + QLatin1Char(',') + domain,
             // No subordinate ids (see dropSubordinateIds), whatever login.defs says.
             QStringLiteral("--key"), QStringLiteral("SUB_UID_COUNT=0"), QStringLiteral("--key"),
             QStringLiteral("SUB_GID_COUNT=0"), user});
        error = process::failure(QStringLiteral("useradd"), made);
        if (!made.exitedWith(kIdTaken))
            break;
    }
    if (!error.isEmpty())
        return reply::fail(error);
    undo.push_back([user] {
        endProcesses(user);
        run(QStringLiteral("userdel"), {QStringLiteral("--remove"), user});
        run(QStringLiteral("groupdel"), {user});
    });

    UnixUser made;
    gid_t webGroup = 0;
    if (!findUser(user, &made) || !findGroup(QStringLiteral("www-data"), &webGroup))
        return rollback(QStringLiteral("cannot find the new user or the group www-data"));
    error = setUpHome(home, domain, key, made.uid, made.gid, webGroup);
    if (!error.isEmpty())
        return rollback(error);

    const QString password = randomPassword();
    const bool newRole = roleFree(user);
    const SqlRun sql = psqlRun(databaseScript(user, password));
    if (!sql.error.isEmpty()) {
        // The role line may have run before the database line failed; a role
        // that was not there before is this request's own and goes again.
        if (newRole)
            undo.push_back([user] {
                psql(sqlSet("u", user) + sqlExec("DROP ROLE IF EXISTS %I", {"u"}));
            });
        if (sql.state == kDuplicateObject || sql.state == kDuplicateDatabase)
            return rollback(
                QStringLiteral("a PostgreSQL role or database named '%1' already exists").arg(user));
        return rollback(sql.error);
    }
    undo.push_back([user] { dropAccountDatabase(user); });

    const QString php = phpVersion();
    error = publishSite(user, domain, php);
    if (!error.isEmpty())
        return rollback(error);

    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("domain"), domain},
                       {QStringLiteral("phpVersion"), php},
                       {QStringLiteral("dbPassword"), password},
                       {QStringLiteral("accessLog"), QStringLiteral("/var/log/apache2/%1-access.log").arg(domain)}};
}

} // namespace kovo::hosting
