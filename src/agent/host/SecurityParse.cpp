/*
 * Turns the text that sshd, ufw, fail2ban-client and apt print into ports, rule objects, jail
 * figures and package lists, and checks values before they reach a command line. Every function
 * works on strings alone, with no process or file access. Addresses pass a shape pattern first and
 * Qt's parser second, so only plainly written ones survive and the tools get the canonical form.
 */
#include "agent/host/SecurityParse.h"

#include "agent/host/SecurityTables.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace kovo::security {

namespace {

// The whole text must match: a plain "$" would also let a final line feed through.
QRegularExpression whole(const QString& pattern)
{
    // anchoredPattern wraps the pattern so that a match must cover the subject from its first
    // character to its last.
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

// The text after the label up to the end of its line, trimmed; empty when
// the label is missing.
QString labelled(const QString& text, const QString& label)
{
    // Only the first occurrence of the label counts. For example, "Total banned:\t3\n" gives "3".
    // A label on the last line with no line feed after it reads to the end of the text.
    const qsizetype at = text.indexOf(label);
    if (at < 0)
        return QString();
    const qsizetype start = at + label.size();
    const qsizetype end = text.indexOf(QLatin1Char('\n'), start);
    return text.mid(start, end < 0 ? -1 : end - start).trimmed();
}

} // namespace

bool validPort(const QString& port)
{
    // The leading [1-9] refuses "0" and leading zeros like "022". Five digits still allow 99999,
    // which the kMaxPort comparison then rejects.
    static const QRegularExpression digits = whole(QStringLiteral("[1-9][0-9]{0,4}"));
    return digits.match(port).hasMatch() && port.toInt() <= kMaxPort;
}

QStringList portsFromSshd(const QByteArray& output)
{
    QStringList ports;
    // Only lines beginning exactly with "port " count. A bad value on such a line is skipped, and
    // repeated ports are kept.
    for (const QByteArray& line : output.split('\n')) {
        if (!line.startsWith(kSshdPortPrefix))
            continue;
        const QString port = QString::fromLatin1(line.mid(kSshdPortPrefix.size())).trimmed();
        if (validPort(port))
            ports.append(port);
    }
    return ports;
}

bool isSshRule(const QString& to, const QStringList& sshPorts)
{
    static const QRegularExpression portsAt(kRulePortsPattern);
    // A rule to one address or network of this server: what follows it counts.
    const QString first = to.section(QLatin1Char(' '), 0, 0);
    const QString target = plainAddress(first.section(QLatin1Char('/'), 0, 0)).isEmpty()
                               ? to
                               : to.section(QLatin1Char(' '), 1);
    const QRegularExpressionMatch m = portsAt.match(target);
    if (m.hasMatch()) {
        // Each comma item is a single port or a low:high range. For example, "2200:2300" counts as
        // SSH when sshd listens on 2222.
        for (const QString& item : m.captured(1).split(QLatin1Char(','))) {
            const int low = item.section(QLatin1Char(':'), 0, 0).toInt();
            const int high = item.contains(QLatin1Char(':')) ? item.section(QLatin1Char(':'), 1).toInt() : low;
            for (const QString& port : sshPorts)
                if (port.toInt() >= low && port.toInt() <= high)
                    return true;
        }
    }
    // With no port match, the rule still counts as SSH's when it names the OpenSSH profile,
    // "OpenSSH (v6)" included.
    return target.startsWith(kSshProfile);
}

FirewallListing parseUfwStatus(const QString& listing, const QStringList& sshPorts)
{
    static const QRegularExpression rule(kRulePattern);
    FirewallListing parsed;
    // active is set whenever "Status: active" appears anywhere in the listing.
    parsed.active = listing.contains(kUfwActive);
    for (const QString& line : listing.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = rule.match(line);
        // Header, separator and blank lines do not fit the numbered-rule pattern and are skipped.
        if (!m.hasMatch())
            continue;
        const QString to = m.captured(2).trimmed();
        // ufw writes a rule's comment after its source: "Anywhere   # wire guard".
        QString from = m.captured(4);
        QString comment;
        // Only the first " # " splits source from comment, so a comment may itself contain " # ".
        const qsizetype mark = from.indexOf(QStringLiteral(" # "));
        if (mark >= 0) {
            comment = from.mid(mark + 3).trimmed();
            from = from.left(mark).trimmed();
        }
        QJsonObject r{
            {QStringLiteral("number"), m.captured(1).toInt()},
            {QStringLiteral("to"), to},
            {QStringLiteral("action"), m.captured(3)},
            {QStringLiteral("from"), from},
            {QStringLiteral("ssh"), isSshRule(to, sshPorts)},
        };
        if (!comment.isEmpty())
            r.insert(QStringLiteral("comment"), comment);
        parsed.rules.append(r);
    }
    return parsed;
}

QStringList jailNames(const QString& serverStatus)
{
    const qsizetype at = serverStatus.indexOf(kJailListLabel);
    if (at < 0)
        return {};
    QStringList names;
    // For example, "Jail list:\tsshd, kovo-web\n" gives "sshd" and "kovo-web", since trimming
    // removes the tab and the line feed.
    for (const QString& piece : serverStatus.mid(at + kJailListLabel.size()).split(QLatin1Char(','))) {
        const QString name = piece.trimmed();
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

QJsonObject jailStatus(const QString& name, const QString& jailOutput)
{
    QJsonArray banned;
    // A missing label yields an empty list; addresses may be separated by one blank or several.
    for (const QString& address :
         labelled(jailOutput, kBannedLabel).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        banned.append(address);
    return QJsonObject{
        {QStringLiteral("name"), name},
        {QStringLiteral("failed"), labelled(jailOutput, kFailedLabel).toInt()},
        {QStringLiteral("totalBanned"), labelled(jailOutput, kTotalBannedLabel).toInt()},
        {QStringLiteral("banned"), banned},
    };
}

Upgradable parseUpgradable(const QString& aptList)
{
    static const QRegularExpression line(kUpgradablePattern);
    Upgradable found;
    for (const QString& text : aptList.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(text);
        if (!m.hasMatch())
            continue;
        // Only the suites field is searched. For example, "stable-updates,stable-security" counts
        // as a security update.
        const bool security = m.captured(2).contains(kSecuritySuite);
        found.security += security ? 1 : 0;
        // Capture 3 is the candidate version and capture 4 the installed one, so "from" and "to"
        // are taken in the reverse order of their captures.
        found.packages.append(QJsonObject{
            {QStringLiteral("name"), m.captured(1)},
            {QStringLiteral("from"), m.captured(4)},
            {QStringLiteral("to"), m.captured(3)},
            {QStringLiteral("security"), security},
        });
    }
    return found;
}

QStringList rebootPackages(const QByteArray& pkgs)
{
    QStringList names = QString::fromUtf8(pkgs).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    names.removeDuplicates();
    return names;
}

bool automaticOn(const QString& settings)
{
    return QRegularExpression(kAutomaticPattern).match(settings).hasMatch();
}

QByteArray autoUpgradesText(bool on)
{
    // Update-Package-Lists is always "1"; only Unattended-Upgrade follows on. For example,
    // on=false gives two lines, the second ending in "\"0\";".
    return kListsKey + " \"1\";\n" + kUnattendedKey + (on ? " \"1\";\n" : " \"0\";\n");
}

QString lastLines(const QByteArray& text, int count)
{
    const QStringList pieces = QString::fromUtf8(text).split(QLatin1Char('\n'));
    // A text ending in a line feed has an empty last piece, which counts toward count. A count
    // larger than the number of pieces returns everything.
    return pieces.mid(std::max<qsizetype>(0, pieces.size() - count)).join(QLatin1Char('\n'));
}

QString plainAddress(const QString& text)
{
    static const QRegularExpression ipv4 = whole(kIpv4Pattern);
    static const QRegularExpression ipv6 = whole(kIpv6Pattern);
    // Both shape checks run before QHostAddress, so forms it would take, such as "127.1", are
    // refused. A text that fits the loose IPv6 shape but does not parse is still turned away by
    // isNull.
    if (!ipv4.match(text).hasMatch() && !ipv6.match(text).hasMatch())
        return QString();
    const QHostAddress address(text);
    return address.isNull() ? QString() : address.toString();
}

QString ufwSource(const QString& from)
{
    static const QRegularExpression prefixDigits = whole(kPrefixPattern);
    // An empty text and "any" both mean every source.
    if (from.isEmpty() || from == kAnySource)
        return kAnySource;
    const qsizetype slash = from.indexOf(QLatin1Char('/'));
    // With no slash, indexOf gives -1 and left(-1) returns the whole text.
    const QString address = plainAddress(from.left(slash));
    if (address.isEmpty())
        return QString();
    if (slash < 0)
        return address;
    const QString prefix = from.mid(slash + 1);
    const int bits = QHostAddress(address).protocol() == QAbstractSocket::IPv4Protocol ? kIpv4Bits
                                                                                      : kIpv6Bits;
    if (!prefixDigits.match(prefix).hasMatch() || prefix.toInt() > bits)
        return QString();
    const QPair<QHostAddress, int> network = QHostAddress::parseSubnet(address + QLatin1Char('/') + prefix);
    if (network.first.isNull())
        return QString();
    return network.first.toString() + QLatin1Char('/') + QString::number(network.second);
}

bool validJail(const QString& name)
{
    static const QRegularExpression jail = whole(kJailPattern);
    // Only letters, digits, underscore and hyphen, 1 to 64 of them, so a name carries no blank or
    // separator.
    return jail.match(name).hasMatch();
}

} // namespace kovo::security
