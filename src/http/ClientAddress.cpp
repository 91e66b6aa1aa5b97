/*
 * Works out the client's address from the peer and the proxy's headers, and the key by which the
 * sign-in throttle counts clients.
 */
#include "http/ClientAddress.h"

#include "common/ConstantTime.h"

#include <QHostAddress>

namespace http {

QString clientAddress(const QHostAddress& peer, QHash<QByteArray, QByteArray>& headers,
                      const QByteArray& proxySecret)
{
    // take() removes the header before any check, so the handler never sees it, whoever the peer
    // is.
    const QByteArray proof = headers.take(QByteArrayLiteral(kProxyHeader));
    const QString peerText = peer.toString();
    if (!peer.isLoopback() || proxySecret.isEmpty() || !kovo::sameSecret(proof, proxySecret))
        return peerText;
    const auto forwarded = headers.constFind(QByteArrayLiteral("x-forwarded-for"));
    if (forwarded == headers.constEnd())
        return peerText;
    const QByteArray& list = forwarded.value();
    return QString::fromLatin1(list.mid(list.lastIndexOf(',') + 1)).trimmed();
}

QString countedClient(const QString& clientAddress)
{
    return QHostAddress(clientAddress).isLoopback() ? QStringLiteral("loopback") : clientAddress;
}

} // namespace http
