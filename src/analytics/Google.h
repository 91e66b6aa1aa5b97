#pragma once

#include <QString>

class QSettings;

// The panel's connection to one Google account's Search Console data: OAuth
// 2.0 with offline access, the stored connection, the mapping of properties
// to sites and the sync of search data. Every network wait runs a nested
// event loop on the caller's thread, so the program goes on handling its
// timers, notifications and connections meanwhile.
namespace kovo::analytics::google {

// A call is abandoned when no data has moved for kIdleMs, or when it takes
// longer than kTotalMs in all.
constexpr int kIdleMs = 60000;
constexpr int kTotalMs = 300000;

// Where the calls go. Google's own addresses unless the [google] section of
// the configuration names others (token_url, revoke_url, sites_url,
// query_url); tests point them at a server of their own. Plain HTTP is only
// used towards this machine.
struct Endpoints {
    QString token = QStringLiteral("https://oauth2.googleapis.com/token");
    QString revoke = QStringLiteral("https://oauth2.googleapis.com/revoke");
    // The list of the account's Search Console properties.
    QString sites = QStringLiteral("https://www.googleapis.com/webmasters/v3/sites");
    // A query goes to this, "/", the encoded property and "/searchAnalytics/query".
    QString query = QStringLiteral("https://www.googleapis.com/webmasters/v3/sites");
};

struct Client {
    QString id;
    QString secret;
    QString redirectUri;
    Endpoints endpoints;

    bool configured() const { return !id.isEmpty() && !secret.isEmpty(); }
};

// google/client_id and google/client_secret (trimmed), the redirect address
// web/public_url + "/oauth/google/callback", and the endpoint addresses.
Client clientFrom(const QSettings& settings);

// Google's consent page for this client, handing `state` back to the callback.
QString authUrl(const Client& client, const QString& state);

// Exchanges an authorization code, stores the connection and links the
// account's properties to the sites. Empty on success, else a text for people
// (which never carries the client secret or a token). `idleMs` is for tests.
QString connect(const Client& client, const QString& code, int idleMs = kIdleMs);

// Revokes the stored token (when there is one; the outcome is not looked at)
// and forgets the connection and its property links. Imported data stays.
void disconnect(const Client& client, int idleMs = kIdleMs);

// Fetches the linked sites' search data and imports it; the summary is also
// stored as the connection's last result, except "not connected".
QString sync(const Client& client, int idleMs = kIdleMs);

} // namespace kovo::analytics::google
