#include "agent/AccountSql.h"
#include "agent/Hosting.h"
#include "agent/Quota.h"

#include <QFileInfo>

#include <pwd.h>

namespace kovo::hosting {

namespace {

constexpr int kMaxKeys = 50;
const char kMaxKeyBytes[] = "262144";

QString keysFolder(const QString& user)
{
    return QStringLiteral("/home/%1/.ssh").arg(user);
}

QString keysFile(const QString& user)
{
    return keysFolder(user) + QStringLiteral("/authorized_keys");
}

// Home folders of every account, in the order of the user database.
QStringList accountHomes()
{
    QStringList homes;
    ::setpwent();
    while (const passwd* pw = ::getpwent()) {
        if (QString::fromLocal8Bit(pw->pw_gecos ? pw->pw_gecos : "").startsWith(kMarker))
            homes.append(QString::fromLocal8Bit(pw->pw_dir));
    }
    ::endpwent();
    return homes;
}

} // namespace

QJsonObject getKeys(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return fail(check);
    QByteArray keys;
    const QString path = keysFile(user);
    // Read as the account's user, so a link in its home reaches nothing of root's.
    if (QFileInfo::exists(path))
        asUser(user, {QStringLiteral("head"), QStringLiteral("-c"), QLatin1String(kMaxKeyBytes), path},
               QByteArray(), &keys);
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("keys"), QString::fromUtf8(keys)}};
}

QJsonObject setKeys(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return fail(check);
    const QStringList lines = args.value(QLatin1String("keys")).toString().split(QLatin1Char('\n'));
    QStringList keys;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (!validKey(line))
            return fail(QStringLiteral("line %1 is not an SSH public key (ssh-ed25519 AAAA… comment)").arg(i + 1));
        keys.append(line);
    }
    if (keys.size() > kMaxKeys)
        return fail(QStringLiteral("at most 50 keys"));
    const QByteArray content = (keys.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();

    // Written by the account's own processes, so the files are the user's and
    // nothing outside its rights can be reached through a link.
    const QString folder = keysFolder(user);
    const QString path = keysFile(user);
    QString error = asUser(user, {QStringLiteral("mkdir"), QStringLiteral("-p"), folder});
    if (error.isEmpty())
        error = asUser(user, {QStringLiteral("chmod"), QStringLiteral("700"), folder});
    if (error.isEmpty())
        error = asUser(user, {QStringLiteral("tee"), path}, content);
    if (error.isEmpty())
        error = asUser(user, {QStringLiteral("chmod"), QStringLiteral("600"), path});
    if (!error.isEmpty())
        return fail(error);
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("count"), keys.size()}};
}

QJsonObject resetDbPassword(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return fail(check);
    const QString password = randomPassword();
    const QString error = psql(sqlSet("u", user) + sqlSet("pw", password)
                               + sqlExec("ALTER ROLE %I PASSWORD %L", {"u", "pw"}));
    if (!error.isEmpty())
        return fail(error);
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("dbPassword"), password}};
}

QJsonObject dbReadOnly(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return fail(check);
    const bool readOnly = args.value(QLatin1String("readOnly")).toBool();
    const QByteArray change =
        readOnly ? sqlExec("ALTER DATABASE %I SET default_transaction_read_only = on", {"u"})
                 : sqlExec("ALTER DATABASE %I RESET default_transaction_read_only", {"u"});
    // Open sessions keep the old setting; ending them makes the change hold at once.
    const QString error = psql(sqlSet("u", user) + change
                               + "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                 "WHERE datname = :'u' AND pid <> pg_backend_pid();\n");
    if (!error.isEmpty())
        return fail(error);
    return QJsonObject{{QStringLiteral("ok"), true}};
}

QJsonObject usage(const QJsonObject& /*args*/)
{
    if (quota::enabled())
        return quota::usage(QJsonObject());
    const QStringList homes = accountHomes();
    QJsonObject used;
    if (!homes.isEmpty()) {
        // One du over every home; a missing folder only shortens the list.
        QByteArray out;
        run(QStringLiteral("du"), QStringList{QStringLiteral("-sb")} + homes, QByteArray(), &out);
        for (const QString& line : QString::fromUtf8(out).split(QLatin1Char('\n'))) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            if (fields.size() == 2)
                used.insert(fields.at(1).section(QLatin1Char('/'), -1), QJsonValue(fields.at(0).toLongLong()));
        }
    }
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("usage"), used}};
}

} // namespace kovo::hosting
