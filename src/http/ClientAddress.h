#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

class QHostAddress;

namespace http {

// The header by which the reverse proxy proves itself; never passed on.
constexpr char kProxyHeader[] = "x-kovo-proxy";

// The client's address: the last X-Forwarded-For entry when the peer is a
// loopback address and sent the proxy's secret (compared in constant time),
// else the peer itself. Takes the proxy header out of `headers` in every
// case; an empty secret trusts nobody.
QString clientAddress(const QHostAddress& peer, QHash<QByteArray, QByteArray>& headers,
                      const QByteArray& proxySecret);

} // namespace http
