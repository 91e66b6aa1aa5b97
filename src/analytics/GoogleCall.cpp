/*
 * Wraps one HTTP exchange with Google. call() refuses any address that is neither HTTPS nor plain
 * HTTP to this machine. It builds a net::Request with the given idle limit and the fixed kTotalMs,
 * adds the Content-Type and Bearer headers only when they are non-empty, and waits on net::fetch.
 * The answer's top-level JSON object is kept whatever the outcome. On failure, failure() picks the
 * text in this order: Google's error message, error_description, the idle or total timeout, then
 * the transport's own error text. form() and encoded() build the URL-encoded bodies that token
 * requests carry.
 */
#include "analytics/GoogleCall.h"
#include "analytics/Google.h"

#include "common/HttpCall.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QUrl>

namespace kovo::analytics::google {

namespace {

// The client secret and the tokens travel in these requests: HTTPS, or
// plain HTTP to this machine (a test server); no other scheme.
bool allowed(const QUrl& url)
{
    if (url.scheme() == QLatin1String("https"))
        return true;
    const QString host = url.host();
    // "localhost" is matched by name because QHostAddress cannot parse a host name: it would give
    // a null address, which is not loopback.
    return url.scheme() == QLatin1String("http")
        && (host == QLatin1String("localhost") || QHostAddress(host).isLoopback());
}

QString failure(const QJsonObject& body, const net::Response& response, int idleMs)
{
    const QJsonValue error = body.value(QLatin1String("error"));
    // An error object without a message must not read as success.
    const QString message = error.toObject().value(QLatin1String("message")).toString();
    if (error.isObject() && !message.isEmpty())
        return message;
    const QString description = body.value(QLatin1String("error_description")).toString();
    if (!description.isEmpty())
        return description;
    if (response.timedOut)
        return QStringLiteral("%1 sent no data for %2 seconds")
            .arg(response.url.host(), QString::number(idleMs / 1000.0));
    if (response.tooSlow)
        return QStringLiteral("%1 took longer than %2 seconds to answer")
            .arg(response.url.host())
            .arg(kTotalMs / 1000);
    return response.errorText;
}

} // namespace

Reply call(const QByteArray& verb, const QUrl& url, const QByteArray& body,
           const QByteArray& contentType, const QString& bearer, int idleMs)
{
    Reply result;
    if (!allowed(url)) {
        result.error = QStringLiteral("%1 is not an HTTPS address")
                           .arg(url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemovePort
                                                    | QUrl::RemovePath | QUrl::RemoveQuery
                                                    | QUrl::RemoveFragment));
        return result;
    }
    net::Request request;
    request.method = verb;
    request.url = url;
    request.body = body;
    request.idleMs = idleMs;
    request.totalMs = kTotalMs;
    if (!contentType.isEmpty())
        request.headers.append({"Content-Type", contentType});
    if (!bearer.isEmpty())
        request.headers.append({"Authorization", "Bearer " + bearer.toUtf8()});
    const net::Response response = net::fetch(request);

    result.status = response.status;
    // A body that is not JSON, or whose top level is an array, leaves json empty while status is
    // still set.
    result.json = QJsonDocument::fromJson(response.body).object();
    if (!response.ok())
        result.error = failure(result.json, response, idleMs);
    return result;
}

QByteArray encoded(const QString& text)
{
    return QUrl::toPercentEncoding(text);
}

QByteArray form(const QList<QPair<QString, QString>>& fields)
{
    QByteArray body;
    for (const auto& [name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        // Fields keep the caller's order and a trailing "&" never appears.
        body += encoded(name) + '=' + encoded(value);
    }
    return body;
}

} // namespace kovo::analytics::google
