/*
 * Dispatches each HTTP request of the web app through one static table of rows, each naming a
 * method, an exact path or path prefix, the kind of caller it serves, what the request names, and
 * a handler. WebApp::route asks routes::find for a row, one kind of caller at a time in a fixed
 * order, and looks up the session only after the rows that need none. It then hands the matching
 * row to run. run builds the Call, reads the row's subject into it, refuses a signed-in caller who
 * may not reach that subject, and only then calls the handler. Call parses the JSON body at most
 * once and serves string fields from it.
 */
#include "web/Routes.h"

#include "web/Sessions.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kovo {

namespace {

using routes::Method;
using routes::Route;
using routes::Subject;
using routes::Who;
using Call = WebApp::Call;

// Shared 403 answer, used when a signed-in caller fails the reach test in run and when a customer
// asks for anything with no customer row.
http::Response deny()
{
    return refusal(QStringLiteral("not allowed"), 403, OkMember::Omitted);
}

// A row's handler that is a member taking the call alone.
template <http::Response (WebApp::*member)(const Call&)>
http::Response to(WebApp& app, const Call& call)
{
    // Each instantiation is a plain function with the routes::Handler signature, so a row can name
    // a WebApp member without writing a lambda for it.
    return (app.*member)(call);
}

// The whole table. Within a kind of caller the first matching row wins.
// Under /api/security/, /api/files/, /api/dns/ and /api/hosting/ a last
// prefix row answers any other action as those groups always have.
const Route kRoutes[] = {
    // Before any session lookup.
    {Method::Any, "/static/", true, Who::Anyone, Subject::None, "static",
     [](WebApp& a, const Call& c) { return a.staticFile(c.rest); }},
    {Method::Post, "/api/login", false, Who::Anyone, Subject::None, "login", to<&WebApp::login>},
    {Method::Post, "/api/logout", false, Who::Anyone, Subject::None, "logout",
     to<&WebApp::logout>},
    {Method::Get, "/oauth/google/callback", false, Who::Anyone, Subject::None, "googleCallback",
     to<&WebApp::googleCallback>},

    // The two pages, for everyone.
    {Method::Get, "/login", false, Who::Visitor, Subject::None, "loginPage",
     [](WebApp& a, const Call& c) {
         // Visitor rows get the session if there is one, so a signed-in caller opening /login is
         // sent to / instead.
         return c.user ? http::Response::redirect(QStringLiteral("/"))
                       : a.staticFile(QStringLiteral("login.html"));
     }},
    {Method::Get, "/", false, Who::Visitor, Subject::None, "indexPage",
     [](WebApp& a, const Call& c) {
         // Without a session the index page is never served; the caller is sent to /login.
         return c.user ? a.staticFile(QStringLiteral("index.html"))
                       : http::Response::redirect(QStringLiteral("/login"));
     }},

    // Signed out, outside /api/.
    {Method::Get, "/oauth/google/start", false, Who::SignedOut, Subject::None,
     "googleStartRefused",
     [](WebApp&, const Call&) {
         // Reached only by a signed-out GET, because route answers 401 to every signed-out POST
         // first. Maintainers get the real start through their own row for this path further down.
         return http::Response::text(QStringLiteral("Only maintainers can connect Google."), 403);
     }},

    // Any signed-in login.
    {Method::Post, "/api/password", false, Who::SignedIn, Subject::None, "changePassword",
     to<&WebApp::changePassword>},
    {Method::Get, "/api/me", false, Who::SignedIn, Subject::None, "me",
     [](WebApp& a, const Call& c) { return a.me(*c.user); }},

    // Maintainers: changes.
    {Method::Post, "/api/google/sync", false, Who::Maintainer, Subject::None, "googleSync",
     to<&WebApp::googleSync>},
    {Method::Post, "/api/google/disconnect", false, Who::Maintainer, Subject::None,
     "googleDisconnect",
     to<&WebApp::googleDisconnect>},
    {Method::Post, "/api/services/restart", false, Who::Maintainer, Subject::None,
     "servicesRestart", to<&WebApp::restartService>},
    {Method::Post, "/api/notify/test", false, Who::Maintainer, Subject::None, "notifyTest",
     to<&WebApp::notifyTest>},
    {Method::Post, "/api/security/firewall/enable", false, Who::Maintainer, Subject::None,
     "securityAction",
     [](WebApp& a, const Call& c) { return a.securityAction(c, "firewall.enable"); }},
    {Method::Post, "/api/security/firewall/disable", false, Who::Maintainer, Subject::None,
     "securityAction",
     [](WebApp& a, const Call& c) { return a.securityAction(c, "firewall.disable"); }},
    {Method::Post, "/api/security/firewall/allow", false, Who::Maintainer, Subject::None,
     "securityAction",
     [](WebApp& a, const Call& c) { return a.securityAction(c, "firewall.allow"); }},
    {Method::Post, "/api/security/firewall/delete", false, Who::Maintainer, Subject::None,
     "securityAction",
     [](WebApp& a, const Call& c) { return a.securityAction(c, "firewall.delete"); }},
    {Method::Post, "/api/security/fail2ban/enable", false, Who::Maintainer, Subject::None,
     "securityAction",
     [](WebApp& a, const Call& c) { return a.securityAction(c, "fail2ban.enable"); }},
    {Method::Post, "/api/security/fail2ban/unban", false, Who::Maintainer, Subject::None,
     "securityAction",
     [](WebApp& a, const Call& c) { return a.securityAction(c, "fail2ban.unban"); }},
    {Method::Post, "/api/security/updates/refresh", false, Who::Maintainer, Subject::None,
     "securityAction",
     [](WebApp& a, const Call& c) { return a.securityAction(c, "updates.refresh"); }},
    {Method::Post, "/api/security/updates/install", false, Who::Maintainer, Subject::None,
     "securityAction",
     [](WebApp& a, const Call& c) { return a.securityAction(c, "updates.install"); }},
    {Method::Post, "/api/security/updates/automatic", false, Who::Maintainer, Subject::None,
     "securityAction",
     [](WebApp& a, const Call& c) { return a.securityAction(c, "updates.automatic"); }},
    {Method::Post, "/api/security/system/reboot", false, Who::Maintainer, Subject::None,
     "securityAction",
     [](WebApp& a, const Call& c) { return a.securityAction(c, "system.reboot"); }},
    {Method::Post, "/api/security/backup/start", false, Who::Maintainer, Subject::None,
     "securityAction",
     [](WebApp& a, const Call& c) { return a.securityAction(c, "backup.start"); }},
    {Method::Post, "/api/security/backup/restore", false, Who::Maintainer, Subject::None,
     "securityAction",
     [](WebApp& a, const Call& c) { return a.securityAction(c, "backup.restore"); }},
    {Method::Post, "/api/files/op", false, Who::Maintainer, Subject::BodyAccountAsSent, "files",
     to<&WebApp::filesOp>},
    {Method::Post, "/api/files/upload", false, Who::Maintainer, Subject::QueryAccount, "files",
     to<&WebApp::filesUpload>},
    // A maintainer's POST reaches the file list and downloads as well.
    {Method::Post, "/api/files/list", false, Who::Maintainer, Subject::QueryAccount, "files",
     to<&WebApp::filesList>},
    {Method::Post, "/api/files/download", false, Who::Maintainer, Subject::QueryAccount, "files",
     to<&WebApp::filesDownload>},
    {Method::Post, "/api/dns/record/save", false, Who::Maintainer, Subject::BodyZone, "dnsAction",
     to<&WebApp::dnsSaveRecord>},
    {Method::Post, "/api/dns/record/delete", false, Who::Maintainer, Subject::BodyZone,
     "dnsAction", to<&WebApp::dnsDeleteRecord>},
    {Method::Post, "/api/dns/zone/create", false, Who::Maintainer, Subject::BodyZone, "dnsAction",
     to<&WebApp::dnsCreateZone>},
    {Method::Post, "/api/dns/zone/delete", false, Who::Maintainer, Subject::BodyZone, "dnsAction",
     to<&WebApp::dnsDeleteZone>},
    {Method::Post, "/api/hosting/create", false, Who::Maintainer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::hostingCreate>},
    {Method::Post, "/api/hosting/suspend", false, Who::Maintainer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::hostingSuspend>},
    {Method::Post, "/api/hosting/resume", false, Who::Maintainer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::hostingResume>},
    {Method::Post, "/api/hosting/delete", false, Who::Maintainer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::hostingDelete>},
    {Method::Post, "/api/hosting/keys", false, Who::Maintainer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::hostingKeys>},
    {Method::Post, "/api/hosting/setkeys", false, Who::Maintainer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::hostingSetKeys>},
    {Method::Post, "/api/hosting/dbpassword", false, Who::Maintainer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::hostingDbPassword>},
    {Method::Post, "/api/hosting/login-add", false, Who::Maintainer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::loginAdd>},
    {Method::Post, "/api/hosting/login-remove", false, Who::Maintainer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::loginRemove>},
    {Method::Post, "/api/hosting/limit", false, Who::Maintainer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::hostingLimit>},
    {Method::Post, "/api/hosting/quota-enable", false, Who::Maintainer, Subject::None,
     "hostingAction", to<&WebApp::quotaEnable>},
    // Any other action of the groups above.
    {Method::Post, "/api/security/", true, Who::Maintainer, Subject::None, "securityAction",
     [](WebApp&, const Call&) {
         // Prefix rows sit after the exact rows of their group because the first match wins.
         // Placed earlier, "/api/security/" would shadow every action above it and answer 404 to
         // all of them.
         return refusal(QStringLiteral("not found"), 404, OkMember::Omitted);
     }},
    {Method::Post, "/api/files/", true, Who::Maintainer, Subject::QueryAccount, "files",
     to<&WebApp::filesUnknown>},
    {Method::Post, "/api/dns/", true, Who::Maintainer, Subject::None, "dnsAction",
     to<&WebApp::dnsUnknown>},
    {Method::Post, "/api/hosting/", true, Who::Maintainer, Subject::BodyAccount, "hostingAction",
     to<&WebApp::hostingUnknown>},

    // Maintainers: reads.
    {Method::Get, "/api/overview", false, Who::Maintainer, Subject::None, "overview",
     to<&WebApp::overview>},
    {Method::Get, "/api/sites", false, Who::Maintainer, Subject::None, "sites",
     to<&WebApp::sites>},
    {Method::Get, "/api/visitors", false, Who::Maintainer, Subject::QuerySite, "visitors",
     to<&WebApp::visitors>},
    {Method::Get, "/api/page", false, Who::Maintainer, Subject::QuerySite, "page",
     to<&WebApp::page>},
    {Method::Get, "/api/search", false, Who::Maintainer, Subject::QuerySite, "search",
     to<&WebApp::search>},
    {Method::Get, "/api/health", false, Who::Maintainer, Subject::None, "health",
     to<&WebApp::health>},
    {Method::Get, "/api/files", false, Who::Maintainer, Subject::QueryAccount, "filesList",
     to<&WebApp::filesList>},
    {Method::Get, "/api/files/download", false, Who::Maintainer, Subject::QueryAccount,
     "filesDownload", to<&WebApp::filesDownload>},
    {Method::Get, "/api/dns", false, Who::Maintainer, Subject::None, "dnsOverview",
     to<&WebApp::dnsOverview>},
    {Method::Get, "/api/dns/zone", false, Who::Maintainer, Subject::QueryZone, "dnsZone",
     to<&WebApp::dnsZone>},
    {Method::Get, "/api/backups", false, Who::Maintainer, Subject::None, "backups",
     to<&WebApp::backups>},
    {Method::Get, "/api/updates", false, Who::Maintainer, Subject::None, "updates",
     to<&WebApp::updates>},
    {Method::Get, "/api/security", false, Who::Maintainer, Subject::None, "security",
     to<&WebApp::securityStatus>},
    {Method::Get, "/api/hosting/quota", false, Who::Maintainer, Subject::None, "quotaStatus",
     to<&WebApp::quotaStatus>},
    {Method::Get, "/api/hosting", false, Who::Maintainer, Subject::None, "hostingList",
     to<&WebApp::hostingList>},
    {Method::Get, "/api/live", false, Who::Maintainer, Subject::QuerySite, "live",
     to<&WebApp::live>},
    {Method::Get, "/api/google", false, Who::Maintainer, Subject::None, "googleStatus",
     to<&WebApp::googleStatus>},
    {Method::Get, "/oauth/google/start", false, Who::Maintainer, Subject::None, "googleStart",
     to<&WebApp::googleStart>},

    // Customers: changes, each to what they own.
    {Method::Post, "/api/files/op", false, Who::Customer, Subject::BodyAccountAsSent, "files",
     to<&WebApp::filesOp>},
    {Method::Post, "/api/files/upload", false, Who::Customer, Subject::QueryAccount, "files",
     to<&WebApp::filesUpload>},
    {Method::Post, "/api/hosting/keys", false, Who::Customer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::hostingKeys>},
    {Method::Post, "/api/hosting/setkeys", false, Who::Customer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::hostingSetKeys>},
    {Method::Post, "/api/hosting/dbpassword", false, Who::Customer, Subject::BodyAccount,
     "hostingAction", to<&WebApp::hostingDbPassword>},
    {Method::Post, "/api/dns/record/save", false, Who::Customer, Subject::BodyZone, "dnsAction",
     to<&WebApp::dnsSaveRecord>},
    {Method::Post, "/api/dns/record/delete", false, Who::Customer, Subject::BodyZone,
     "dnsAction", to<&WebApp::dnsDeleteRecord>},

    // Customers: reads, each of what they own.
    {Method::Get, "/api/sites", false, Who::Customer, Subject::None, "sites",
     to<&WebApp::sites>},
    {Method::Get, "/api/visitors", false, Who::Customer, Subject::QuerySite, "visitors",
     to<&WebApp::visitors>},
    {Method::Get, "/api/page", false, Who::Customer, Subject::QuerySite, "page",
     to<&WebApp::page>},
    {Method::Get, "/api/search", false, Who::Customer, Subject::QuerySite, "search",
     to<&WebApp::search>},
    {Method::Get, "/api/live", false, Who::Customer, Subject::QuerySite, "live",
     to<&WebApp::live>},
    {Method::Get, "/api/hosting", false, Who::Customer, Subject::None, "hostingList",
     to<&WebApp::hostingList>},
    {Method::Get, "/api/files", false, Who::Customer, Subject::QueryAccount, "filesList",
     to<&WebApp::filesList>},
    {Method::Get, "/api/files/download", false, Who::Customer, Subject::QueryAccount,
     "filesDownload", to<&WebApp::filesDownload>},
    {Method::Get, "/api/dns", false, Who::Customer, Subject::None, "dnsOverview",
     to<&WebApp::dnsOverview>},
    {Method::Get, "/api/dns/zone", false, Who::Customer, Subject::QueryZone, "dnsZone",
     to<&WebApp::dnsZone>},
};

// The query parameter `site` as an integer; 0 when it is not one.
int siteParameter(const http::Request& req)
{
    // toInt sets this to false for a missing value, for text such as "12a", and for numbers
    // outside int.
    bool number = false;
    const int site = req.query.value(QStringLiteral("site")).toInt(&number, 10);
    // "site=42" gives 42; "site=abc" or no site at all gives 0, and that 0 still goes to maySite.
    return number ? site : 0;
}

// Fills exactly one of account, zone or site, so mayReach and the handler see the same value. A
// body subject parses the JSON body here, and Call caches it for the handler.
void readSubject(Call& c, Subject subject)
{
    switch (subject) {
    case Subject::None:
        break;
    case Subject::BodyAccount:
        // Trimming makes " Bob " and "bob" the same account; the BodyAccountAsSent case below
        // keeps the spaces, so " bob" stays " bob".
        c.account = c.field("username").trimmed().toLower();
        break;
    case Subject::BodyAccountAsSent:
        c.account = c.field("username").toLower();
        break;
    case Subject::QueryAccount:
        c.account = accountInQuery(c.req);
        break;
    case Subject::BodyZone:
        c.zone = c.field("zone").trimmed().toLower();
        break;
    case Subject::QueryZone:
        // Passed on as sent, without trimming or lower-casing, to both mayZone and the handler.
        c.zone = c.req.query.value(QStringLiteral("name"));
        break;
    case Subject::QuerySite:
        c.site = siteParameter(c.req);
        break;
    }
}

// Whether the caller may reach what the call names; a maintainer always may.
bool mayReach(WebApp& app, const Call& c, Subject subject)
{
    // Dereferences c.user, so it may only be called for a call with a user; run checks that first.
    switch (subject) {
    case Subject::None:
        return true;
    case Subject::BodyAccount:
    case Subject::BodyAccountAsSent:
    case Subject::QueryAccount:
        return app.mayAccount(*c.user, c.account);
    case Subject::BodyZone:
    case Subject::QueryZone:
        return app.mayZone(*c.user, c.zone);
    case Subject::QuerySite:
        return app.maySite(*c.user, c.site);
    }
    // Reached only by a Subject value outside the listed cases, which is refused.
    return false;
}

// Compares the exact upper-case method text, so a GET row also answers HEAD but never "get".
bool methodMatches(Method m, const QByteArray& method)
{
    switch (m) {
    case Method::Any:
        return true;
    case Method::Post:
        return method == "POST";
    case Method::Get:
        return method == "GET" || method == "HEAD";
    }
    return false;
}

// The three steps run in this order: build the call, read the subject, test it. The handler
// therefore only ever sees a subject that has already passed the test.
http::Response run(WebApp& app, const Route* row, const http::Request& req,
                   std::optional<WebApp::User> user)
{
    // For a prefix row, the part of the path after the row's path goes to the handler:
    // "/static/app.js" under "/static/" gives "app.js". Exact rows get an empty string.
    Call call(req, std::move(user),
              row->prefix ? req.path.mid(qstrlen(row->path)) : QString());
    readSubject(call, row->subject);
    // Rows run without a session (Anyone, and Visitor when signed out) skip the test. Every such
    // row in the table has Subject::None.
    if (call.user && !mayReach(app, call, row->subject))
        return deny();
    return row->handler(app, call);
}

} // namespace

namespace routes {

// A linear scan in table order. Rows for other kinds of caller or other methods are skipped, so
// the same path may appear once per kind with different handlers.
const Route* find(const QByteArray& method, const QString& path, Who who)
{
    for (const Route& row : kRoutes) {
        if (row.who != who || !methodMatches(row.method, method))
            continue;
        const QLatin1String p(row.path);
        // A prefix row matches any longer path, and an exact row matches only the whole path.
        // "/api/security" therefore never matches the "/api/security/" row.
        if (row.prefix ? path.startsWith(p) : path == p)
            return &row;
    }
    return nullptr;
}

} // namespace routes

// Parsed on the first call and kept for later calls on the same Call. A body that is not valid
// JSON, or not a JSON object, becomes an empty object.
const QJsonObject& WebApp::Call::body() const
{
    if (!m_body)
        m_body = QJsonDocument::fromJson(req.body).object();
    return *m_body;
}

QString WebApp::Call::field(const char* name) const
{
    // A missing key or a value that is not a string reads as an empty string, so handlers cannot
    // tell "absent" from "".
    return body().value(QLatin1String(name)).toString();
}

QString accountInQuery(const http::Request& req)
{
    // Lower-cased but not trimmed; "Bob" and "bob" name the same account.
    return req.query.value(QStringLiteral("user")).toLower();
}

// The order of tests: static files; the same-origin proof of every POST;
// sign-in, sign-out and the Google callback without a session; the pages;
// then by session and role. Signed-out callers get 401 on the API; a
// customer gets "not allowed" for anything outside the customer rows.
http::Response WebApp::route(const http::Request& req)
{
    // A HEAD is not treated as a POST here, so it never needs the same-origin proof.
    const bool post = req.method == "POST";
    // The session-free rows are found before any cookie is read, so sign-in works without a
    // session.
    const routes::Route* row = routes::find(req.method, req.path, Who::Anyone);
    // Static files (the only Method::Any row) are served before the origin test, whatever the
    // method.
    if (row && row->method == Method::Any)
        return run(*this, row, req, std::nullopt);
    // Each remaining POST, including sign-in and sign-out, must pass the proof before anything
    // else is looked up.
    if (post && !sameOrigin(req))
        return refusal(QStringLiteral("forbidden"), 403, OkMember::Omitted);
    if (row)
        return run(*this, row, req, std::nullopt);

    // The session is read only from here on. This lookup also extends the session's expiry.
    const std::optional<User> user = currentUser(req);
    if ((row = routes::find(req.method, req.path, Who::Visitor)))
        return run(*this, row, req, user);
    // A caller without a valid session gets 401 for every POST and every /api/ path. Other paths
    // try the SignedOut rows and otherwise get a plain-text 404.
    if (!user) {
        if (post || req.path.startsWith(QLatin1String("/api/")))
            return refusal(QStringLiteral("not signed in"), 401, OkMember::Omitted);
        if ((row = routes::find(req.method, req.path, Who::SignedOut)))
            return run(*this, row, req, user);
        return http::Response::text(QStringLiteral("Not found"), 404);
    }
    // Role-free rows such as /api/me come before the role rows.
    if ((row = routes::find(req.method, req.path, Who::SignedIn)))
        return run(*this, row, req, user);
    const Who role = user->isMaintainer() ? Who::Maintainer : Who::Customer;
    if ((row = routes::find(req.method, req.path, role)))
        return run(*this, row, req, user);
    // A customer gets 403 even for a path that exists nowhere, so a customer cannot tell a missing
    // endpoint from a forbidden one.
    if (role == Who::Customer)
        return deny();
    // Unmatched maintainer POSTs get the JSON refusal and other methods get a plain-text 404.
    return post ? refusal(QStringLiteral("not found"), 404, OkMember::Omitted)
                : http::Response::text(QStringLiteral("Not found"), 404);
}

} // namespace kovo
