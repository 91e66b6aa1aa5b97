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

// The client as the sign-in throttle counts it: the address itself, but
// every loopback address (127.0.0.0/8, ::1), straight or forwarded by the
// proxy, is the one local client, whichever of them a local user binds to.
QString countedClient(const QString& clientAddress);

} // namespace http
