#pragma once

// Inside the Google client only: one HTTP exchange with Google and the
// encodings its requests use.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

class QUrl;

namespace kovo::analytics::google {

struct Reply {
    int status = 0; // HTTP status; 0 when there was no response
    QJsonObject json; // the body's top-level object; empty when it is none
    QString error; // empty when the call succeeded
};

// Sends one request and waits for the whole answer in a nested event loop,
// giving up when no data has moved for `idleMs` or after kTotalMs in all
// (Google.h). An empty content type or bearer token adds no header. On
// failure the error is Google's own message when the body has one, else what
// went wrong on the way.
Reply call(const QByteArray& verb, const QUrl& url, const QByteArray& body,
           const QByteArray& contentType, const QString& bearer, int idleMs);

// Every byte but ASCII letters, digits and - . _ ~ percent-encoded (UTF-8).
QByteArray encoded(const QString& text);

// name=value pairs joined by "&", both sides encoded as above, in order.
QByteArray form(const QList<QPair<QString, QString>>& fields);

inline constexpr char kFormType[] = "application/x-www-form-urlencoded";

} // namespace kovo::analytics::google
