#pragma once

#include <QAbstractSocket>
#include <QString>
#include <QStringList>

class QSettings;

namespace kovo::dns {

// The [dns] settings, read once at start-up and held by value.
struct Config {
    QStringList nameservers; // normalised host names; invalid entries dropped
    QString hostmaster;      // the SOA mailbox in host-name form
    QString ipv4;            // content of default A records, as configured
    QString ipv6;            // content of default AAAA records, as configured
    int ttl = 3600;          // seconds, 60 to 604800
};

Config load(const QSettings& settings);

// A host name trimmed, lower-cased and without one final dot, or the empty
// text when it is not a valid name (labels of letters, digits, "_" and "-",
// at most 253 characters in all); a leading "*" label only when allowed.
QString hostName(const QString& text, bool allowWildcard);

// The first public address of the host's interfaces in the family; for IPv4
// a private one when there is no public one, for IPv6 then nothing.
QString defaultAddress(QAbstractSocket::NetworkLayerProtocol family);

} // namespace kovo::dns
