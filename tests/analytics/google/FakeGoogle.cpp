#include "FakeGoogle.h"

#include <QJsonDocument>
#include <QMutexLocker>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace kovo::test {

namespace {

const QByteArray kSites = "/webmasters/v3/sites";

QByteArray head(const Answer& a)
{
    return "HTTP/1.1 " + QByteArray::number(a.status)
        + " Fake\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: "
        + QByteArray::number(a.body.size()) + "\r\nConnection: close\r\n\r\n";
}

// Sends the answer from the socket's thread, then closes.
void send(QSslSocket* socket, const Answer& a)
{
    if (a.trickleMs <= 0) {
        socket->write(head(a) + a.body);
        socket->disconnectFromHost();
        return;
    }
    socket->write(head(a));
    auto* timer = new QTimer(socket);
    auto sent = std::make_shared<qsizetype>(0);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, sent, a] {
        if (*sent >= a.body.size()) {
            timer->stop();
            socket->disconnectFromHost();
            return;
        }
        socket->write(a.body.mid((*sent)++, 1));
    });
    timer->start(a.trickleMs);
}

} // namespace

Answer json(const QJsonObject& body, int status)
{
    Answer a;
    a.status = status;
    a.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return a;
}

Answer oauthError(int status, const QString& code, const QString& description)
{
    return json({{"error", code}, {"error_description", description}}, status);
}

Answer apiError(int status, const QString& message)
{
    return json({{"error", QJsonObject{{"code", status}, {"message", message}, {"status", "FAILED"}}}},
                status);
}

QString idToken(const QByteArray& payload)
{
    const auto part = [](const QByteArray& bytes) {
        return QString::fromLatin1(
            bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    return part(R"({"alg":"RS256","typ":"JWT"})") + "." + part(payload) + "." + part("signature");
}

Answer siteList(const QList<QPair<QString, QString>>& entries)
{
    QJsonArray list;
    for (const auto& [url, permission] : entries)
        list.append(QJsonObject{{"siteUrl", url}, {"permissionLevel", permission}});
    return json({{"siteEntry", list}});
}

QHash<QString, QString> formFields(const QByteArray& body)
{
    QHash<QString, QString> fields;
    for (const QByteArray& pair : body.split('&')) {
        const int eq = pair.indexOf('=');
        fields.insert(QUrl::fromPercentEncoding(pair.left(eq)),
                      QUrl::fromPercentEncoding(pair.mid(eq + 1)));
    }
    return fields;
}

FakeGoogle::FakeGoogle(const TlsFiles& tls)
    : m_tls(!tls.cert.isEmpty()), m_thread(tls, [this](QSslSocket* s) { serve(s); })
{
}

analytics::google::Endpoints FakeGoogle::endpoints() const
{
    const QString base = QStringLiteral("%1://127.0.0.1:%2")
                             .arg(m_tls ? "https" : "http")
                             .arg(m_thread.port());
    analytics::google::Endpoints e;
    e.token = base + "/token";
    e.revoke = base + "/revoke";
    e.sites = base + QString::fromLatin1(kSites);
    e.query = e.sites;
    return e;
}

QByteArray FakeGoogle::queryPath(const QByteArray& encodedProperty)
{
    return kSites + "/" + encodedProperty + "/searchAnalytics/query";
}

void FakeGoogle::route(const QByteArray& path, Route answer)
{
    QMutexLocker lock(&m_mutex);
    m_routes.insert(path, std::move(answer));
}

void FakeGoogle::route(const QByteArray& path, const Answer& answer)
{
    route(path, [answer](const HttpRequest&) { return answer; });
}

QList<HttpRequest> FakeGoogle::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

QList<HttpRequest> FakeGoogle::requests(const QByteArray& path) const
{
    QList<HttpRequest> out;
    for (const HttpRequest& r : requests())
        if (r.target.split('?').value(0) == path)
            out.append(r);
    return out;
}

void FakeGoogle::clear()
{
    QMutexLocker lock(&m_mutex);
    m_routes.clear();
    m_requests.clear();
}

Answer FakeGoogle::answerFor(const HttpRequest& request)
{
    Route answer;
    {
        QMutexLocker lock(&m_mutex);
        m_requests.append(request);
        answer = m_routes.value(request.target.split('?').value(0));
    }
    return answer ? answer(request) : apiError(404, "no route for " + request.target);
}

void FakeGoogle::serve(QSslSocket* socket)
{
    auto received = std::make_shared<QByteArray>();
    QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, received] {
        *received += socket->readAll();
        HttpRequest request;
        if (!takeHttpRequest(received.get(), &request))
            return;
        const Answer a = answerFor(request);
        if (a.silent)
            return;
        QTimer::singleShot(a.delayMs, socket, [socket, a] { send(socket, a); });
    });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    if (m_tls)
        socket->startServerEncryption();
}

} // namespace kovo::test
