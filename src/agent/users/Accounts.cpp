/*
 * Checks user names, SSH key lines and domains against fully anchored regular expressions, and
 * tells hosting accounts apart by the marker at the start of the user's comment field. The domain
 * is the comment's second comma-separated field. checkExisting and allAccounts combine these
 * checks with the user database look-ups.
 */
#include "agent/users/Accounts.h"

#include <QRegularExpression>
#include <QStringList>

namespace kovo::hosting {

namespace {

const char* const kReserved[] = {"root", "admin",    "www",    "postgres", "kovodesk",
                                 "mail", "ftp",      "nobody", "daemon",   "backup"};

// Matches the whole text only: a plain "$" would also accept a final line feed.
QRegularExpression whole(const QString& pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

} // namespace

bool validUsername(const QString& user)
{
    // A lower-case letter followed by 2 to 15 lower-case letters or digits, 3 to 16 characters in
    // all; reserved names are refused even when they match.
    static const QRegularExpression re = whole(QStringLiteral("[a-z][a-z0-9]{2,15}"));
    if (!re.match(user).hasMatch())
        return false;
    for (const char* r : kReserved)
        if (user == QLatin1String(r))
            return false;
    return true;
}

bool validKey(const QString& line)
{
    // A known key type, one space, at least 40 base64 characters with up to three '=', and an
    // optional comment of up to 200 printable ASCII characters after a space.
    static const QRegularExpression re = whole(QStringLiteral(
        "(ssh-ed25519|ssh-rsa|ecdsa-sha2-nistp(256|384|521)|sk-ssh-ed25519@openssh\\.com"
        "|sk-ecdsa-sha2-nistp256@openssh\\.com) [A-Za-z0-9+/]{40,}={0,3}( [ -~]{0,200})?"));
    return re.match(line).hasMatch();
}

QString normalDomain(QString domain)
{
    // The last label must not end in "-" either, like every other label.
    static const QRegularExpression re = whole(QStringLiteral(
        "(?=.{4,253}\\z)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z][a-z0-9-]{0,61}[a-z0-9]"));
    domain = domain.trimmed().toLower();
    if (domain.startsWith(QLatin1String("www.")))
        domain.remove(0, 4);
    return re.match(domain).hasMatch() ? domain : QString();
}

bool isAccount(const UnixUser& entry)
{
    // A prefix test: a comment holding the marker but no comma and no domain still counts as an
    // account.
    return entry.comment.startsWith(kMarker);
}

bool isOurs(const QString& user)
{
    UnixUser entry;
    return findUser(user, &entry) && isAccount(entry);
}

QString checkExisting(const QJsonObject& args, QString* user)
{
    *user = args.value(QLatin1String("username")).toString();
    if (validUsername(*user) && isOurs(*user))
        return QString();
    // Only the first 32 characters of the given name go into the error text.
    return QStringLiteral("no Kovodesk account named '%1'").arg(user->left(32));
}

QString domainOf(const QString& user)
{
    UnixUser entry;
    return findUser(user, &entry) ? domainOf(entry) : QString();
}

QString domainOf(const UnixUser& entry)
{
    const QStringList fields = entry.comment.split(QLatin1Char(','));
    // "Kovodesk account,example.com" gives "example.com"; any later fields are ignored.
    return fields.size() > 1 ? fields.at(1) : QString();
}

QList<UnixUser> allAccounts()
{
    QList<UnixUser> accounts = allUsers();
    // allUsers walks the whole user database on each call.
    accounts.removeIf([](const UnixUser& entry) { return !isAccount(entry); });
    return accounts;
}

} // namespace kovo::hosting
