/*
 * Connects the panel to Google's Search Console API through OAuth. clientFrom builds the client
 * from settings: id, secret, a redirect URI under the public URL, and optional endpoint overrides.
 * authUrl gives the consent page address carrying the caller's state. connect then trades the
 * returned code for tokens, stores the refresh token with the account's e-mail, and hands the
 * access token to mapProperties. disconnect revokes the stored refresh token, if any, and forgets
 * the connection.
 */
#include "analytics/Google.h"

#include "analytics/GoogleCall.h"
#include "analytics/GoogleStore.h"
#include "common/Config.h"

#include <QJsonDocument>
#include <QSettings>
#include <QUrl>

namespace kovo::analytics::google {

namespace {

const char kAuthUrl[] = "https://accounts.google.com/o/oauth2/v2/auth";
const char kScopes[] = "openid email https://www.googleapis.com/auth/webmasters.readonly";
// Without web/public_url, the panel on this machine at its default port.
const char kDefaultPublicUrl[] = "http://127.0.0.1:8095";
// Appended to the public URL to make the redirect URI. The same URI is sent by authUrl and
// connect, and the code exchange relies on the two matching.
const char kCallbackPath[] = "/oauth/google/callback";

// What may stand unencoded in a query value besides letters, digits and
// - . _ ~ ("&", "=", "+" and "#" may not: they would end or change it).
const QByteArray kQueryValueSafe = QByteArrayLiteral("!$'()*,;:@/?");

// The configuration keys of the endpoint addresses; an empty value keeps
// Google's own.
struct EndpointKey {
    const char* key;
    // A pointer to the member of Endpoints that a non-empty setting replaces.
    QString Endpoints::*field;
};
const EndpointKey kEndpointKeys[] = {
    {"google/token_url", &Endpoints::token},
    {"google/revoke_url", &Endpoints::revoke},
    {"google/sites_url", &Endpoints::sites},
    {"google/query_url", &Endpoints::query},
};

// A missing key yields an empty string, which callers treat as unset.
QString trimmedValue(const QSettings& settings, const char* key)
{
    return settings.value(QLatin1String(key)).toString().trimmed();
}

// The e-mail address in an identity token's payload. The token comes
// straight from Google's token endpoint over TLS, so its signature is not
// checked.
QString emailOf(const QString& idToken)
{
    // The token is dot-separated and the payload is the second part; with fewer than two parts
    // there is no e-mail.
    const QStringList parts = idToken.split(QLatin1Char('.'));
    if (parts.size() < 2)
        return QString();
    // Any invalid base64url character gives an empty result instead of a partial payload.
    const auto payload = QByteArray::fromBase64Encoding(
        parts.at(1).toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!payload)
        return QString();
    // A payload that is not a JSON object, or has no "email", yields an empty string.
    return QJsonDocument::fromJson(payload.decoded)
        .object()
        .value(QLatin1String("email"))
        .toString();
}

} // namespace

Client clientFrom(const QSettings& settings)
{
    Client client;
    client.id = trimmedValue(settings, "google/client_id");
    client.secret = trimmedValue(settings, "google/client_secret");
    client.redirectUri =
        publicUrl(settings, QLatin1String(kDefaultPublicUrl)) + QLatin1String(kCallbackPath);
    // Each endpoint keeps its default unless its setting is non-empty after trimming.
    for (const EndpointKey& e : kEndpointKeys) {
        const QString address = trimmedValue(settings, e.key);
        if (!address.isEmpty())
            client.endpoints.*e.field = address;
    }
    return client;
}

QString authUrl(const Client& client, const QString& state)
{
    const QPair<QString, QString> items[] = {
        {QStringLiteral("client_id"), client.id},
        {QStringLiteral("redirect_uri"), client.redirectUri},
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("scope"), QLatin1String(kScopes)},
        {QStringLiteral("access_type"), QStringLiteral("offline")},
        {QStringLiteral("prompt"), QStringLiteral("consent")},
        {QStringLiteral("state"), state},
    };
    QByteArray query;
    for (const auto& [name, value] : items) {
        query += query.isEmpty() ? '?' : '&';
        query += name.toLatin1() + '=' + QUrl::toPercentEncoding(value, kQueryValueSafe);
    }
    return QLatin1String(kAuthUrl) + QString::fromLatin1(query);
}

// Returns the token call's error text or a fixed message on failure. Otherwise it returns whatever
// mapProperties returns for the fresh access token.
QString connect(const Client& client, const QString& code, int idleMs)
{
    const Reply token =
        call("POST", QUrl(client.endpoints.token),
             form({{QStringLiteral("code"), code},
                   {QStringLiteral("client_id"), client.id},
                   {QStringLiteral("client_secret"), client.secret},
                   {QStringLiteral("redirect_uri"), client.redirectUri},
                   {QStringLiteral("grant_type"), QStringLiteral("authorization_code")}}),
             kFormType, QString(), idleMs);
    if (!token.error.isEmpty())
        return token.error;
    const QString refreshToken = token.json.value(QLatin1String("refresh_token")).toString();
    if (refreshToken.isEmpty())
        return QStringLiteral("Google did not return a refresh token");
    // An absent or unreadable identity token gives an empty e-mail, which is stored without
    // complaint.
    const QString email = emailOf(token.json.value(QLatin1String("id_token")).toString());
    // The connection is stored before mapProperties runs, so it remains even if mapping fails.
    if (!storeConnection(email, refreshToken))
        return QStringLiteral("could not store the connection");
    return mapProperties(client, token.json.value(QLatin1String("access_token")).toString(),
                         idleMs);
}

void disconnect(const Client& client, int idleMs)
{
    const QString refreshToken = storedRefreshToken();
    // A revoke is attempted only when a token is stored, and its reply is ignored. The connection
    // is forgotten whatever the outcome.
    if (!refreshToken.isEmpty())
        call("POST", QUrl(client.endpoints.revoke), form({{QStringLiteral("token"), refreshToken}}),
             kFormType, QString(), idleMs);
    forgetConnection();
}

} // namespace kovo::analytics::google
