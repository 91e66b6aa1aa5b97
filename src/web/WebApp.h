#pragma once

#include "http/Request.h"
#include "http/Response.h"
#include "web/DnsSettings.h"

#include "analytics/Google.h"
#include "common/Notify.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QSettings;
class QSqlQuery;

namespace kovo {

// kovo-web's one application object: the request shell, the route table and
// every handler. Handlers live in one file per endpoint group.
class WebApp {
public:
    // The signed-in login.
    struct User {
        int id = 0;
        QString username;
        QString role; // "maintainer"; anything else counts as a customer
        bool isMaintainer() const { return role == QLatin1String("maintainer"); }
    };
    // Sign-in failures of one client.
    struct Failures {
        int count = 0;
        QDateTime since; // UTC, first failure of the current window
        QHash<QString, int> byName; // of count, per login name tried (lower case)
    };
    // What a route's handler is given.
    struct Call {
        const http::Request& req;
        std::optional<User> user;
        QString rest; // the path after a prefix route's prefix
    };
    // One open live-feed stream.
    struct LiveClient {
        QPointer<QTcpSocket> sock; // null once the socket is deleted
        int siteId = 0;
        qint64 lastId = 0; // the newest page-view hit already sent
        int userId = 0;    // the login that opened it
    };

    explicit WebApp(const QSettings& cfg);
    ~WebApp();
    WebApp(const WebApp&) = delete;
    WebApp& operator=(const WebApp&) = delete;

    // The server's handler: database check, route, security headers.
    http::Response handle(const http::Request& req);
    // The security headers on an answer, or on a deferred answer once made.
    static http::Response secured(http::Response r, bool isStatic);
    // The route table (Routes.cpp).
    http::Response route(const http::Request& req);
    // Where a file upload's body goes, judged by the head alone: a new
    // transfer file, only for a signed-in caller with the same-origin proof
    // who may reach the account; null for anything else (FilesEndpoints.cpp).
    std::shared_ptr<http::BodySink> uploadSink(const http::Request& req);

    // --- shell (WebApp.cpp)
    http::Response staticFile(const QString& name) const;
    http::Response me(const User& user) const;
    // The signed-in user and the panel's version, as /api/me gives them.
    static QJsonObject identity(const User& user);

    // --- sessions (Sessions.cpp)
    QByteArray sessionCookie(const QString& token, int maxAgeSeconds) const;
    std::optional<User> currentUser(const http::Request& req);
    bool tooManyFailures(const QString& client);
    // The throttle's rule on a table of failures at a given time: whether
    // the client is locked (a window over forgets the client), one more
    // failure counted against a login name, and a sign-in that succeeded,
    // which forgets only the failures against its own name.
    static bool tooManyFailures(QHash<QString, Failures>& failures, const QString& client,
                                const QDateTime& nowUtc);
    static void countFailure(QHash<QString, Failures>& failures, const QString& client,
                             const QString& name, const QDateTime& nowUtc);
    static void clearFailures(QHash<QString, Failures>& failures, const QString& client,
                              const QString& name);
    http::Response login(const http::Request& req);
    http::Response logout(const http::Request& req);
    http::Response changePassword(const http::Request& req, const User& user);

    // --- audit trail and ownership (Audit.cpp)
    void audit(std::optional<int> userId, const QString& action, const QJsonObject& detail,
               const QString& ip);
    bool mayAccount(const User& user, const QString& username);
    bool maySite(const User& user, int siteId);
    bool mayZone(const User& user, const QString& zone);

    // --- agent requests without blocking the event loop (AgentCalls.cpp)
    http::Response agentLater(const QString& cmd, const QJsonObject& args, int timeoutMs,
                              std::function<http::Response(const QJsonObject&)> then);

    // --- reports (ReportEndpoints.cpp)
    http::Response sites(const Call& call);
    http::Response report(const Call& call, const QString& which);

    // --- live feed (LiveEndpoints.cpp)
    http::Response live(const Call& call);
    void pushNewHits(int siteId);
    void heartbeat();

    // --- Google (GoogleEndpoints.cpp)
    http::Response googleStart(const User& user);
    http::Response googleCallback(const http::Request& req);
    http::Response googleStatus();
    http::Response googleSync(const http::Request& req, const User& user);
    http::Response googleDisconnect(const http::Request& req, const User& user);

    // --- overview (OverviewEndpoint.cpp)
    http::Response overview(const Call& call);

    // --- system administration (SystemEndpoints.cpp)
    http::Response system(const Call& call, const QString& which);

    // --- hosting accounts (HostingEndpoints.cpp)
    http::Response hostingAction(const http::Request& req, const User& user,
                                 const QString& action);
    http::Response hostingList(const User& user);

    // --- file manager (FilesEndpoints.cpp)
    http::Response filesAction(const http::Request& req, const User& user,
                               const QString& action);

    // --- DNS (DnsEndpoints.cpp)
    http::Response dnsOverview(const User& user);
    http::Response dnsZone(const http::Request& req);
    http::Response dnsAction(const http::Request& req, const User& user, const QString& action);

private:
    QString m_agentSocket;
    QString m_transferDir;
    bool m_secureCookie = true;
    int m_sessionHours = 12;
    QHash<QString, Failures> m_failures;
    mutable QHash<QString, QByteArray> m_staticFiles; // name -> contents
    analytics::google::Client m_google;
    notify::Config m_notify;
    dns::Config m_dns;
    QHash<QString, QDateTime> m_oauthStates;
    QList<LiveClient> m_live;
    // Context of every slot and queued call made for the application, so
    // that they end with it.
    QObject m_ctx;
    QTimer m_heartbeat;
    // The session lookup runs on every request: prepared once per
    // database connection (the number it was prepared on).
    std::unique_ptr<QSqlQuery> m_sessionLookup;
    int m_sessionLookupOn = -1;
};

// The live feed's limits: open streams per login and in all, and the
// output a stream may leave unsent before it is dropped.
constexpr int kMaxLivePerLogin = 8;
constexpr int kMaxLiveStreams = 64;
constexpr qint64 kMaxLiveUnsentBytes = 1 << 20;

// The answer of a route whose endpoints have not landed yet.
http::Response notYetServed();

// A refusal: {"ok": false, "error": error} with that status.
http::Response refused(const QString& error, int status);
// Whether an agent reply says it succeeded.
bool replyOk(const QJsonObject& reply);
// A refusal carrying a failed agent reply's error, as 502.
http::Response agentFailed(const QJsonObject& reply);

// The query parameter `site` as an integer; 0 when it is not one.
int siteParameter(const http::Request& req);

} // namespace kovo
