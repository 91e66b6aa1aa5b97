/*
 * Reads the [dns] settings into a Config and supplies the host-name check that the DNS code uses.
 * load() keeps each nameserver that hostName() accepts and, when no hostmaster is set, derives one
 * from the first nameserver's parent domain. It takes the server addresses from the interfaces
 * when their keys are absent, and it clamps the TTL.
 */
#include "web/DnsSettings.h"

#include "web/DnsTypes.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSettings>

namespace kovo::dns {

namespace {

constexpr qsizetype kMaxNameChars = 253;

bool isPrivate(const QHostAddress& a)
{
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        return a.isInSubnet(QHostAddress(QStringLiteral("10.0.0.0")), 8)
            || a.isInSubnet(QHostAddress(QStringLiteral("172.16.0.0")), 12)
            || a.isInSubnet(QHostAddress(QStringLiteral("192.168.0.0")), 16);
    }
    return a.isUniqueLocalUnicast();
}

} // namespace

QString hostName(const QString& text, bool allowWildcard)
{
    // Each label is 1 to 63 characters long, starts and ends with a letter, digit or "_", and has
    // "-" only inside.
    static const QRegularExpression label(
        QStringLiteral("^[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?$"));
    QString name = text.trimmed().toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (name.isEmpty() || name.size() > kMaxNameChars)
        return QString();
    // Empty parts are kept so that "a..b" fails on its empty label. "*" passes only as the first
    // label, so "a.*.example.com" fails.
    const QStringList labels = name.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    for (qsizetype i = 0; i < labels.size(); ++i) {
        if (i == 0 && allowWildcard && labels.at(i) == QLatin1String("*"))
            continue;
        if (!label.match(labels.at(i)).hasMatch())
            return QString();
    }
    return name;
}

QString defaultAddress(QAbstractSocket::NetworkLayerProtocol family)
{
    QString fallback;
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        if (a.protocol() != family || a.isLoopback() || a.isLinkLocal() || a.isSiteLocal())
            continue;
        // isGlobal() also counts RFC 1918 addresses and IPv6 unique local addresses as global, so
        // isPrivate() sets them apart; the first address left is returned.
        if (a.isGlobal() && !isPrivate(a))
            return a.toString();
        // Only IPv4 keeps the first other address as a fallback, so a host whose only IPv6 address
        // is fd00::1 gets no IPv6 default.
        if (family == QAbstractSocket::IPv4Protocol && fallback.isEmpty())
            fallback = a.toString();
    }
    return fallback;
}

Config load(const QSettings& settings)
{
    Config c;
    const QVariant servers = settings.value(QStringLiteral("dns/nameservers"));
    const QStringList entries = servers.typeId() == QMetaType::QStringList
        ? servers.toStringList()
        : servers.toString().split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& entry : entries) {
        const QString name = hostName(entry, false);
        if (!name.isEmpty())
            c.nameservers.append(name);
    }
    c.hostmaster = hostName(settings.value(QStringLiteral("dns/hostmaster")).toString(), false);
    if (c.hostmaster.isEmpty() && !c.nameservers.isEmpty()) {
        const QString& first = c.nameservers.constFirst();
        const qsizetype dot = first.indexOf(QLatin1Char('.'));
        // With ns1.example.com as the first nameserver, the hostmaster becomes
        // hostmaster.example.com.
        c.hostmaster = QStringLiteral("hostmaster.") + (dot < 0 ? QString() : first.mid(dot + 1));
    }
    // A key that is present but empty is used as it is; only an absent key makes the address come
    // from the interfaces.
    c.ipv4 = settings.contains(QStringLiteral("dns/server_ipv4"))
        ? settings.value(QStringLiteral("dns/server_ipv4")).toString()
        : defaultAddress(QAbstractSocket::IPv4Protocol);
    c.ipv6 = settings.contains(QStringLiteral("dns/server_ipv6"))
        ? settings.value(QStringLiteral("dns/server_ipv6")).toString()
        : defaultAddress(QAbstractSocket::IPv6Protocol);
    // A non-numeric value reads as 0 and is raised to 60, as is 30; 700000 is lowered to 604800.
    c.ttl = qBound(kMinTtl, settings.value(QStringLiteral("dns/default_ttl"), kDefaultTtl).toInt(),
                   kMaxTtl);
    return c;
}

} // namespace kovo::dns
