#pragma once

// One HTTP exchange that blocks its caller: the webhook, Apache's status
// page, the GeoIP download and the Google calls.

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

namespace kovo::net {

// No bound on the size of an answer.
constexpr qint64 kUnbounded = -1;

struct Request {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers; // in order, Content-Type among them
    QByteArray body;                              // not sent with GET
    int idleMs = 0;              // abandoned when no data moved this long; 0: never
    int totalMs = 0;             // abandoned when the whole answer takes longer; 0: never
    qint64 maxBody = kUnbounded; // abandoned once the answer's body is longer
    bool keepBody = true;        // false: the body is read and dropped as it arrives
    bool followRedirects = true; // false: a redirect is the answer
};

struct Response {
    int status = 0; // of the last answer (after redirects); 0 when there was none
    QByteArray body; // empty when abandoned or not kept
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;  // Qt's, which may quote the whole URL
    QString tlsProblem; // the first certificate problem, if any
    QUrl url;           // where the answer came from, after redirects
    bool timedOut = false; // the idle limit passed
    bool tooSlow = false;  // the total limit passed (data still moving)
    bool tooLarge = false; // the body passed maxBody
    bool ok() const
    {
        return error == QNetworkReply::NoError;
    }
};

// Sends the request and waits for the whole answer in a nested event loop,
// so the caller's timers, sockets and notifications go on meanwhile. Qt
// follows redirects, but never from HTTPS to plain HTTP, and refuses
// certificates the system does not trust.
Response fetch(const Request& request);

} // namespace kovo::net
