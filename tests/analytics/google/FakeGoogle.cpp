/*
 * Answers requests to a local HttpServer as Google's OAuth and Search Console endpoints would, and
 * builds the reply bodies tests give it. Each request reaches answerFor, which strips the query
 * string, looks the path up in a mutex-guarded route table and calls the stored function. A path
 * with no route gets a 404 in the API error shape. route stores a function or a fixed answer per
 * path, requests filters the server's record by the same stripped path, and clear empties both.
 * The free helpers build JSON answers, decode form bodies and make an unsigned three-part identity
 * token.
 */
#include "FakeGoogle.h"

#include <QJsonDocument>
#include <QMutexLocker>
#include <QUrl>

namespace kovo::test {

namespace {

// The Search Console base path is shared by endpoints, where it serves as both the site list and
// the query base, and by queryPath.
const QByteArray kSites = "/webmasters/v3/sites";

} // namespace

Answer json(const QJsonObject& body, int status)
{
    Answer a;
    a.status = status;
    a.contentType = "application/json; charset=UTF-8";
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
    // The header, payload and a literal signature part are each URL-safe Base64 without padding,
    // joined by dots. Nothing is actually signed.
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
        // A pair without '=' gives eq = -1, so both left(-1) and mid(0) return the whole pair as
        // name and as value. An empty body still yields one empty pair.
        const int eq = pair.indexOf('=');
        fields.insert(QUrl::fromPercentEncoding(pair.left(eq)),
                      QUrl::fromPercentEncoding(pair.mid(eq + 1)));
    }
    return fields;
}

FakeGoogle::FakeGoogle(const TlsFiles& tls)
    : m_server(tls, [this](const HttpRequest& r) { return answerFor(r); })
{
}

analytics::google::Endpoints FakeGoogle::endpoints() const
{
    // With an empty path the base is the server root on the loopback host. Sites and query share
    // one base, and queryPath appends the encoded property and the query suffix to it.
    const QString base = m_server.url("127.0.0.1", "");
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
    {
        QMutexLocker lock(&m_mutex);
        m_routes.clear();
    }
    m_server.clearRequests();
}

Answer FakeGoogle::answerFor(const HttpRequest& request) const
{
    Route answer;
    {
        QMutexLocker lock(&m_mutex);
        // The lookup ignores the query string. An unknown path yields an empty std::function,
        // which the next line tests.
        answer = m_routes.value(request.target.split('?').value(0));
    }
    return answer ? answer(request) : apiError(404, "no route for " + request.target);
}

} // namespace kovo::test
