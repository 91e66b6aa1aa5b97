#include "analytics/GoogleCall.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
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
    return url.scheme() == QLatin1String("http")
        && (host == QLatin1String("localhost") || QHostAddress(host).isLoopback());
}

QString failure(const QJsonObject& body, QNetworkReply* reply, int idleMs)
{
    const QJsonValue error = body.value(QLatin1String("error"));
    // An error object without a message must not read as success.
    const QString message = error.toObject().value(QLatin1String("message")).toString();
    if (error.isObject() && !message.isEmpty())
        return message;
    const QString description = body.value(QLatin1String("error_description")).toString();
    if (!description.isEmpty())
        return description;
    // Nothing here aborts a reply but the idle limit.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return QStringLiteral("%1 sent no data for %2 seconds")
            .arg(reply->url().host(), QString::number(idleMs / 1000.0));
    return reply->errorString();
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
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setTransferTimeout(idleMs);
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    if (!bearer.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    QNetworkReply* reply = verb == "GET" ? network.get(request)
                                         : network.sendCustomRequest(request, verb, body);

    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();

    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An abandoned reply is closed and has no body.
    if (reply->isOpen())
        result.json = QJsonDocument::fromJson(reply->readAll()).object();
    if (reply->error() != QNetworkReply::NoError)
        result.error = failure(result.json, reply, idleMs);
    delete reply;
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
        body += encoded(name) + '=' + encoded(value);
    }
    return body;
}

} // namespace kovo::analytics::google
