#include "common/HttpCall.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>

namespace kovo::net {

Response fetch(const Request& request)
{
    QNetworkRequest out(request.url);
    out.setTransferTimeout(request.idleMs);
    if (!request.followRedirects)
        out.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : request.headers)
        out.setRawHeader(name, value);

    QNetworkAccessManager network;
    QNetworkReply* reply = request.method == "GET"
                               ? network.get(out)
                               : network.sendCustomRequest(out, request.method, request.body);
    Response response;
    qint64 received = 0;
    // Read as it arrives, so a bound or a dropped body holds no more than one
    // read in memory.
    const auto take = [&] {
        const QByteArray data = reply->readAll();
        received += data.size();
        if (request.maxBody != kUnbounded && received > request.maxBody) {
            response.tooLarge = true;
            reply->abort();
        } else if (request.keepBody) {
            response.body += data;
        }
    };
    QObject::connect(reply, &QIODevice::readyRead, reply, take);
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [&response](const QList<QSslError>& errors) {
                         if (!errors.isEmpty() && response.tlsProblem.isEmpty())
                             response.tlsProblem = errors.first().errorString();
                     });
    // The idle limit alone lets an answer that trickles in last for ever.
    QTimer total;
    total.setSingleShot(true);
    total.setTimerType(Qt::PreciseTimer);
    QObject::connect(&total, &QTimer::timeout, reply, [&response, reply] {
        response.tooSlow = true;
        reply->abort();
    });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) {
        if (request.totalMs > 0)
            total.start(request.totalMs);
        loop.exec();
    }
    total.stop();
    if (reply->isOpen() && !response.tooLarge && !response.tooSlow)
        take();

    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.error = reply->error();
    response.url = reply->url();
    if (response.error != QNetworkReply::NoError) {
        response.errorText = reply->errorString();
        // Nothing but the two time limits and the size bound abort a reply.
        response.timedOut = response.error == QNetworkReply::OperationCanceledError
            && !response.tooLarge && !response.tooSlow;
    }
    // An abandoned answer has no body.
    if (response.timedOut || response.tooLarge || response.tooSlow)
        response.body.clear();
    delete reply;
    return response;
}

} // namespace kovo::net
