/*
 * Reads and replaces an account's ~/.ssh/authorized_keys for the panel. Both requests first
 * resolve the account with checkExisting and stop with its message. Every file step then goes
 * through asUser. setKeys checks the whole text before it touches the disk, and it writes only
 * when every line that is not blank or a comment passes validKey.
 */
#include "agent/Accounts.h"
#include "agent/Commands.h"
#include "agent/Hosting.h"
#include "agent/Reply.h"

#include <QFileInfo>
#include <QStringList>

namespace kovo::hosting {

namespace {

// Checked only after the whole text is parsed, so an invalid line is reported before a count over
// the limit.
constexpr int kMaxKeys = 50;
// Kept as text because it is passed straight to head -c, which returns at most 262144 bytes.
const char kMaxKeyBytes[] = "262144";

QString keysFolder(const QString& user)
{
    return QStringLiteral("/home/%1/.ssh").arg(user);
}

QString keysFile(const QString& user)
{
    return keysFolder(user) + QStringLiteral("/authorized_keys");
}

} // namespace

QJsonObject getKeys(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return reply::fail(check);
    // Stays empty when the file does not exist, so the reply then carries an empty keys text.
    QByteArray keys;
    const QString path = keysFile(user);
    // Read as the account's user, so a link in its home reaches nothing of root's.
    if (QFileInfo::exists(path))
        asUser(user, {QStringLiteral("head"), QStringLiteral("-c"), QLatin1String(kMaxKeyBytes), path},
               QByteArray(), &keys);
    return reply::ok(QStringLiteral("keys"), QString::fromUtf8(keys));
}

QJsonObject setKeys(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return reply::fail(check);
    const QStringList lines = args.value(QLatin1String("keys")).toString().split(QLatin1Char('\n'));
    QStringList keys;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (!validKey(line))
            return reply::fail(
                QStringLiteral("line %1 is not an SSH public key (ssh-ed25519 AAAA… comment)").arg(i + 1));
        keys.append(line);
    }
    if (keys.size() > kMaxKeys)
        return reply::fail(QStringLiteral("at most 50 keys"));
    // Keys are written one per line with a trailing newline; an empty list writes a lone newline,
    // which clears the file.
    const QByteArray content = (keys.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();

    // Written by the account's own processes, so the files are the user's and
    // nothing outside its rights can be reached through a link.
    const QString folder = keysFolder(user);
    const QString path = keysFile(user);
    // Each step runs only if the one before returned no error text, so the first failure ends the
    // chain and is the reply.
    QString error = asUser(user, {QStringLiteral("mkdir"), QStringLiteral("-p"), folder});
    if (error.isEmpty())
        error = asUser(user, {QStringLiteral("chmod"), QStringLiteral("700"), folder});
    if (error.isEmpty())
        error = asUser(user, {QStringLiteral("tee"), path}, content);
    if (error.isEmpty())
        error = asUser(user, {QStringLiteral("chmod"), QStringLiteral("600"), path});
    if (!error.isEmpty())
        return reply::fail(error);
    return reply::ok(QStringLiteral("count"), keys.size());
}

} // namespace kovo::hosting
