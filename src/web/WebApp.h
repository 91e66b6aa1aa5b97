#pragma once

#include "http/Request.h"
#include "http/RequestReader.h"
#include "http/Response.h"
#include "web/Allowance.h"
#include "web/DatabaseSizes.h"
#include "web/DnsSettings.h"
#include "web/SqlThreads.h"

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

// Agent calls that one account (or, for calls naming none, one login) may
// have waiting at once; more are refused with 429.
constexpr int kMaxAgentCallsWaiting = 8;

// The live feed's limits: open streams per login, per account (its customer
// logins together: the account whose site the stream shows), of all
// customers together (the rest is kept for maintainers) and in all, and the
// output a stream may leave unsent before it is dropped.
constexpr int kMaxLivePerLogin = 8;
constexpr int kMaxLivePerAccount = 8;
constexpr int kMaxLiveCustomerStreams = 48;
constexpr int kMaxLiveStreams = 64;
constexpr qint64 kMaxLiveUnsentBytes = 1 << 20;

// Reports (and live views' snapshots) under way per login and in all; more
// are refused with 429. The time each may take unless [web] report_ms says
// otherwise, past which it is answered 504; the threads for SQL off the
// event loop: every report in all, and a few more for the live feed's new
// hits and the health report's database sizes.
constexpr int kMaxReportsPerLogin = 4;
constexpr int kMaxReports = 12;
constexpr int kReportMs = 30000;
constexpr int kSqlThreads = kMaxReports + 4;

// File transfers, uploads and downloads alike: under way per account (its
// customers', and apart from them its maintainers'), per customer login (its
// accounts together), of all customers together (the rest is kept for
// maintainers) and in all, and the space a transfer must leave free on the
// transfer folder's file system.
constexpr int kMaxUploadsPerAccount = 4;
constexpr int kMaxUploadsPerLogin = 4;
constexpr int kMaxCustomerUploads = 12;
constexpr int kMaxUploads = 16;
constexpr int kMaxDownloadsPerAccount = kMaxUploadsPerAccount;
constexpr int kMaxDownloadsPerLogin = kMaxUploadsPerLogin;
constexpr int kMaxCustomerDownloads = kMaxCustomerUploads;
constexpr int kMaxDownloads = kMaxUploads;
constexpr qint64 kTransferReserveBytes = qint64(1) << 30;

// Every refusal of kovo-web: {"error": text} with its status. Endpoints
// whose answers say "ok" (hosting, files, DNS changes, ...) refuse with
// {"ok": false} as well.
enum class OkMember { False, Omitted };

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
    // What a route's handler is given. The row's subject (the account, zone
    // or site the request names) is read once, here, so that the ownership
    // test and the handler see the same value.
    struct Call {
        Call(const http::Request& request, std::optional<User> caller, QString restOfPath)
            : req(request), user(std::move(caller)), rest(std::move(restOfPath))
        {
        }
        const http::Request& req;
        std::optional<User> user;
        QString rest; // the path after a prefix route's prefix
        QString account; // lower case; empty unless the row names an account
        QString zone;    // empty unless the row names a zone
        int site = 0;    // 0 unless the row names a site (or it is not a number)

        // The JSON body as an object (empty when it is not one), parsed once.
        const QJsonObject& body() const;
        // A member of the body as text; empty when absent or not text.
        QString field(const char* name) const;

    private:
        mutable std::optional<QJsonObject> m_body;
    };
    // One open live-feed stream.
    struct LiveClient {
        QPointer<QTcpSocket> sock; // null once the socket is deleted
        int siteId = 0;
        qint64 lastId = 0; // the newest page-view hit already sent
        int userId = 0;    // the login that opened it
        QByteArray session; // the token hash of the session that opened it
        // Its places among the login's streams and, for a customer, the
        // account's; given back when it is let go.
        Allowance::Ticket byLogin;
        Allowance::Ticket byAccount;
    };
    // A site's new page hits for the streams at one place: the newest hit
    // sent with them and the event that carries them.
    struct NewHits {
        qint64 lastId = 0;
        QByteArray event;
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
    // who may reach the account; none for anything else; a refusal when the
    // account, the customer's login, the customers or the panel have too
    // many uploads under way, or when the body would eat into the disk's
    // reserve (FilesEndpoints.cpp).
    http::BodyTarget uploadSink(const http::Request& req);
    // Whether a transfer of `bytes` more leaves the transfer folder's file
    // system its reserve, counting what transfers under way may still write
    // as taken; true when the folder cannot be looked at (the transfer then
    // fails on its file).
    bool roomFor(qint64 bytes) const;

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
    http::Response login(const Call& call);
    http::Response logout(const Call& call);
    http::Response changePassword(const Call& call);

    // --- audit trail and ownership (Audit.cpp)
    void audit(std::optional<int> userId, const QString& action, const QJsonObject& detail,
               const QString& ip);
    bool mayAccount(const User& user, const QString& username);
    bool maySite(const User& user, int siteId);
    bool mayZone(const User& user, const QString& zone);

    // --- agent requests without blocking the event loop (AgentCalls.cpp)
    // One short request: what it asks and how long each wait may take.
    struct AgentAsk {
        QString cmd;
        QJsonObject args;
        int timeoutMs = 0;
    };
    // The key under which an account's places are counted: its customers'
    // or its maintainers' (which customers never use).
    static QString accountPlaceKey(const QString& account, bool maintainer);
    // A place among the agent calls waiting for the call's account (its
    // customers' or its maintainers'), or for its login when it names none;
    // null when all are taken.
    Allowance::Ticket agentPlace(const Call& call);
    // The request in a place of the call's (429 when none is left; 403 for
    // a customer of a suspended account). `then` turns the reply into the
    // answer on the event-loop thread, also when the browser has gone.
    http::Response agentLater(const Call& call, const QString& cmd, const QJsonObject& args,
                              int timeoutMs,
                              std::function<http::Response(const QJsonObject&)> then);
    // The same in a place already held: the next call of a chain.
    http::Response agentLater(Allowance::Ticket place, const QString& cmd,
                              const QJsonObject& args, int timeoutMs,
                              std::function<http::Response(const QJsonObject&)> then);
    // Short requests sent together in one place of the call's; `then` gets
    // their replies, in order, once every one has come (or failed), and may
    // answer with a deferred answer of its own. With no place left each
    // reply is the refusal, and `then` answers at once.
    http::Response agentAll(const Call& call, const QList<AgentAsk>& asks,
                            std::function<http::Response(const QList<QJsonObject>&)> then);
    // The answer when the caller has no place left.
    static http::Response tooManyWaiting();

    // --- reports (ReportEndpoints.cpp)
    // A report made by `report` off the event loop, in a place of the
    // caller's login (429 when it has none left, or nobody has), answered
    // by `answer` on the event loop; 504 when it takes longer than its time.
    // `ok`: whether its refusals carry {"ok": false}.
    http::Response reportLater(const Call& call, std::function<QJsonObject()> report,
                               std::function<http::Response(const QJsonObject&)> answer,
                               OkMember ok = OkMember::Omitted);
    http::Response sites(const Call& call);
    http::Response visitors(const Call& call);
    http::Response page(const Call& call);
    http::Response search(const Call& call);

    // --- live feed (LiveEndpoints.cpp)
    http::Response live(const Call& call);
    // Reads the site's new page hits off the event loop for its streams and
    // sends them; one reading per site at a time.
    void pushNewHits(int siteId);
    void sendNewHits(int siteId, const QHash<qint64, NewHits>& events);
    void heartbeat();
    // Ends the streams (of the site, when one is given) whose session has
    // ended or whose login may no longer see the site; one query for them
    // all. Run before every send, and at once by whatever ends sessions or
    // takes an account from a login.
    void endRevokedStreams(std::optional<int> siteId = std::nullopt);

    // --- Google (GoogleEndpoints.cpp)
    http::Response googleStart(const Call& call);
    http::Response googleCallback(const Call& call);
    http::Response googleStatus(const Call& call);
    http::Response googleSync(const Call& call);
    http::Response googleDisconnect(const Call& call);

    // --- overview (OverviewEndpoint.cpp)
    http::Response overview(const Call& call);

    // --- system administration (SystemEndpoints.cpp)
    http::Response health(const Call& call);
    http::Response notifyTest(const Call& call);
    http::Response restartService(const Call& call);
    http::Response securityStatus(const Call& call);
    // A security action: the agent request `request` with the body as its
    // arguments, audited as "security_" and the request with "_" for ".".
    http::Response securityAction(const Call& call, const char* request);
    http::Response updates(const Call& call);
    http::Response backups(const Call& call);
    http::Response quotaStatus(const Call& call);

    // --- hosting accounts (HostingAccounts.cpp)
    http::Response hostingList(const Call& call);
    http::Response hostingCreate(const Call& call);
    http::Response hostingSuspend(const Call& call);
    http::Response hostingResume(const Call& call);
    http::Response hostingDelete(const Call& call);
    http::Response hostingKeys(const Call& call);
    http::Response hostingSetKeys(const Call& call);
    http::Response hostingDbPassword(const Call& call);
    // Any other POST under /api/hosting/.
    http::Response hostingUnknown(const Call& call);

    // --- customer logins of an account (HostingLogins.cpp)
    http::Response loginAdd(const Call& call);
    http::Response loginRemove(const Call& call);

    // --- limits and hard quotas (HostingLimits.cpp)
    http::Response hostingLimit(const Call& call);
    http::Response quotaEnable(const Call& call);

    // --- file manager (FilesEndpoints.cpp)
    http::Response filesList(const Call& call);
    http::Response filesOp(const Call& call);
    http::Response filesUpload(const Call& call);
    http::Response filesDownload(const Call& call);
    // Any other POST under /api/files/.
    http::Response filesUnknown(const Call& call);

    // --- DNS (DnsEndpoints.cpp)
    http::Response dnsOverview(const Call& call);
    http::Response dnsZone(const Call& call);
    http::Response dnsSaveRecord(const Call& call);
    http::Response dnsDeleteRecord(const Call& call);
    http::Response dnsCreateZone(const Call& call);
    http::Response dnsDeleteZone(const Call& call);
    // Any other POST under /api/dns/.
    http::Response dnsUnknown(const Call& call);

private:
    QString m_agentSocket;
    QString m_transferDir;
    // Transfers under way, per account (see accountPlaceKey) and in all,
    // and customers' per login and of all customers.
    Allowance m_uploads{kMaxUploadsPerAccount, kMaxUploads};
    Allowance m_uploadsByLogin{kMaxUploadsPerLogin, kMaxCustomerUploads};
    Allowance m_downloads{kMaxDownloadsPerAccount, kMaxDownloads};
    Allowance m_downloadsByLogin{kMaxDownloadsPerLogin, kMaxCustomerDownloads};
    // What transfers under way may still write (uploads their rest,
    // downloads in the agent their largest size); shared with them, which
    // may outlive this.
    std::shared_ptr<qint64> m_unwritten = std::make_shared<qint64>(0);
    bool m_secureCookie = true;
    int m_sessionHours = 12;
    QHash<QString, Failures> m_failures;
    mutable QHash<QString, QByteArray> m_staticFiles; // name -> contents
    analytics::google::Client m_google;
    notify::Config m_notify;
    bool m_notifyTestRunning = false; // one test notification at a time
    dns::Config m_dns;
    QHash<QString, QDateTime> m_oauthStates;
    QList<LiveClient> m_live;
    Allowance m_agentCalls{kMaxAgentCallsWaiting};
    Allowance m_liveByLogin{kMaxLivePerLogin, kMaxLiveStreams};
    Allowance m_liveByAccount{kMaxLivePerAccount, kMaxLiveCustomerStreams};
    // Per site: hit notices so far, and whether another reading of new hits
    // is due once the one under way ends (present while one is).
    QHash<int, quint64> m_hitNotices;
    QHash<int, bool> m_pushAgain;
    // Reports under way, per login and in all, and the time each may take.
    Allowance m_reports{kMaxReportsPerLogin, kMaxReports};
    int m_reportMs = kReportMs;
    // The health report's database sizes, measured off the event loop.
    DatabaseSizes m_databaseSizes;
    // Context of every slot and queued call made for the application, so
    // that they end with it.
    QObject m_ctx;
    // After m_ctx: ends first, waiting for the work whose results go there.
    SqlThreads m_sqlThreads{kSqlThreads};
    QTimer m_heartbeat;
    // The session lookup runs on every request: prepared once per
    // database connection (the number it was prepared on).
    std::unique_ptr<QSqlQuery> m_sessionLookup;
    int m_sessionLookupOn = -1;
};

http::Response refusal(const QString& error, int status, OkMember ok = OkMember::False);
// 503 while the database cannot be reached.
http::Response databaseUnreachable();
// Whether an agent reply says it succeeded.
bool replyOk(const QJsonObject& reply);
// A refusal carrying a failed agent reply's error, as 502.
http::Response agentFailed(const QJsonObject& reply);

// The query parameter `user` as the account it names (lower case).
QString accountInQuery(const http::Request& req);

} // namespace kovo
