#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>

class QJsonObject;
class QTcpSocket;

namespace http {

struct Response;

// Called at most once, on the event-loop thread, with the final response of
// a deferred answer.
using Completion = std::function<void(const Response&)>;

// What a handler answers. At most one of `stream` and `later` is set.
struct Response {
    int status = 200;
    QByteArray contentType = QByteArrayLiteral("text/html; charset=utf-8");
    QHash<QByteArray, QByteArray> headers; // one value per name
    QByteArray body;
    // Takes over the socket after head and body, which then stays open
    // until the client leaves or the stream closes it; no Content-Length is
    // sent unless `headers` has one. The server drops a client that takes
    // none of the unsent bytes for its send wait.
    std::function<void(QTcpSocket*)> stream;
    // The server writes nothing now and hands this a completion instead.
    std::function<void(Completion)> later;

    static Response html(const QString& s, int status = 200);
    static Response text(const QString& s, int status = 200);
    static Response json(const QJsonObject& o, int status = 200);
    static Response redirect(const QString& location, int status = 303);
};

// The phrase of a status line ("Status" for codes not in the table).
QByteArray reasonPhrase(int status);

// The head of a response as written, blank line included.
QByteArray responseHead(const Response& response);

} // namespace http
