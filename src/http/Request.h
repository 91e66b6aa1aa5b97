#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

namespace http {

// One parsed request, as a handler sees it.
struct Request {
    QByteArray method;                    // as sent; only GET, HEAD and POST reach a handler
    QString path;                         // fully percent-decoded
    QHash<QString, QString> query;        // fully decoded; the last of a repeated name wins
    QHash<QByteArray, QByteArray> headers; // lower-case names, trimmed values; the last line wins
    QByteArray body;                      // POST only: exactly Content-Length bytes
    QString remoteAddr;                   // the peer, or the trusted proxy's client
};

// The cookies of the request's Cookie header, not decoded; the last of a
// repeated name wins.
QHash<QString, QString> parseCookies(const Request& request);

// The fields of an application/x-www-form-urlencoded body, every value of a
// repeated name kept in order.
QHash<QString, QStringList> parseForm(const QByteArray& body);

} // namespace http
