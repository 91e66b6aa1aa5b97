#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>

namespace http {

// Where a body goes instead of memory: written piece by piece as it arrives.
// A sink that cannot store the bytes notes that for the handler and takes
// the rest unstored, so the client still gets the handler's answer.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual void write(QByteArrayView bytes) = 0;
    // The body's last byte has been written.
    virtual void finish() = 0;
};

// One parsed request, as a handler sees it.
struct Request {
    QByteArray method;                    // as sent; only GET, HEAD and POST reach a handler
    QString path;                         // fully percent-decoded
    QHash<QString, QString> query;        // fully decoded; the last of a repeated name wins
    QHash<QByteArray, QByteArray> headers; // lower-case names, trimmed values; the last line wins
    QByteArray body;                      // POST only: exactly Content-Length bytes, unless
    std::shared_ptr<BodySink> sink;       // ...they went here (then `body` stays empty)
    QString remoteAddr;                   // the peer, or the trusted proxy's client
};

// The cookies of the request's Cookie header, not decoded; the last of a
// repeated name wins.
QHash<QString, QString> parseCookies(const Request& request);

// The fields of an application/x-www-form-urlencoded body, every value of a
// repeated name kept in order.
QHash<QString, QStringList> parseForm(const QByteArray& body);

} // namespace http
