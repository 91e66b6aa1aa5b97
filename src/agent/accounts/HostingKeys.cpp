/*
 * Reads and replaces an account's authorized_keys through the agent's own --keys helper, run as
 * that user. setKeys keeps only lines that are neither blank nor comments, and fails the whole
 * request at the first line validKey refuses. It then caps the count and passes the joined keys to
 * the helper as standard input. getKeys returns what the helper prints.
 */
#include "agent/users/Accounts.h"
#include "agent/Commands.h"
#include "agent/accounts/Hosting.h"
#include "agent/accounts/KeysFile.h"
#include "agent/Reply.h"

#include <QStringList>

namespace kovo::hosting {

namespace {

// Counted after blank and # lines are dropped, so the submitted text may have more lines than
// this.
constexpr int kMaxKeys = 50;

QString keysFile(const QString& user)
{
    return QStringLiteral("/home/%1/.ssh/authorized_keys").arg(user);
}

// The file as this program, run again as the account's user: nothing beyond
// that user's rights is reached, and no FIFO, device or link stalls the agent.
QString runKeysHelper(const QString& user, const QString& operation, const QByteArray& input,
                      QByteArray* output = nullptr)
{
    process::Options options;
    options.input = input;
    options.finishMs = kAsUserMs;
    options.maxOutput = kMaxKeyBytes;
    return asUser(user,
                  {ownProgram(), QStringLiteral("--keys"), operation,
                   keysFile(user)},
                  options, output);
}

} // namespace

QJsonObject getKeys(const QJsonObject& args)
{
    QString user;
    const QString check = checkExisting(args, &user);
    if (!check.isEmpty())
        return reply::fail(check);
    QByteArray keys;
    const QString error = runKeysHelper(user, QStringLiteral("read"), QByteArray(), &keys);
    if (!error.isEmpty())
        return reply::fail(error);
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
    // Every key ends in a newline, the last one included. With no keys, the content is a single
    // newline.
    const QByteArray content = (keys.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();

    const QString error = runKeysHelper(user, QStringLiteral("write"), content);
    if (!error.isEmpty())
        return reply::fail(error);
    return reply::ok(QStringLiteral("count"), keys.size());
}

} // namespace kovo::hosting
