#pragma once

// A stand-in for Google's OAuth and Search Console endpoints on 127.0.0.1:
// it records every request and answers from routes that the test sets, with
// answers shaped like Google's own.

#include "analytics/Google.h"
#include "support/LocalServers.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>

#include <functional>

namespace kovo::test {

using Answer = ServerAnswer;
using Route = std::function<Answer(const HttpRequest&)>;

Answer json(const QJsonObject& body, int status = 200);
// Google's OAuth error ({"error": code, "error_description": text}).
Answer oauthError(int status, const QString& code, const QString& description);
// The Google APIs' error ({"error": {"code", "message", "status"}}).
Answer apiError(int status, const QString& message);

// An identity token whose payload part is `payload` (URL-safe Base64 of it,
// unpadded) between a header and a signature part.
QString idToken(const QByteArray& payload);

// {"siteEntry": [...]} from (siteUrl, permissionLevel) pairs.
Answer siteList(const QList<QPair<QString, QString>>& entries);

// name=value pairs of a form body, decoded.
QHash<QString, QString> formFields(const QByteArray& body);

class FakeGoogle {
public:
    explicit FakeGoogle(const TlsFiles& tls = TlsFiles());

    // /token, /revoke, /webmasters/v3/sites (the list and the queries).
    analytics::google::Endpoints endpoints() const;
    static QByteArray queryPath(const QByteArray& encodedProperty);

    // Answers for an exact path (the query part aside); any other path gets 404.
    void route(const QByteArray& path, Route answer);
    void route(const QByteArray& path, const Answer& answer);
    QList<HttpRequest> requests() const { return m_server.requests(); }
    QList<HttpRequest> requests(const QByteArray& path) const;
    // When each piece of the answers left (HttpServer::sentAt).
    QList<qint64> sentAt() const { return m_server.sentAt(); }
    void clear(); // routes and requests

private:
    Answer answerFor(const HttpRequest& request) const;
    mutable QMutex m_mutex;
    QHash<QByteArray, Route> m_routes;
    HttpServer m_server; // last: stops before the state it uses goes
};

} // namespace kovo::test
