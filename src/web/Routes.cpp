#include "web/Routes.h"

#include "web/Sessions.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kovo {

namespace {

using routes::Method;
using routes::Route;
using routes::Who;
using Call = WebApp::Call;

http::Response jsonError(const char* text, int status)
{
    return http::Response::json(
        QJsonObject{{QStringLiteral("error"), QString::fromLatin1(text)}}, status);
}

http::Response deny()
{
    return jsonError("not allowed", 403);
}

QJsonObject bodyObject(const http::Request& req)
{
    return QJsonDocument::fromJson(req.body).object();
}

QString queryUser(const Call& c)
{
    return c.req.query.value(QStringLiteral("user")).toLower();
}

// Customers reach an account only through their own link to it.
http::Response ownFiles(WebApp& app, const Call& c, const QString& account, const QString& action)
{
    return app.mayAccount(*c.user, account) ? app.filesAction(c.req, *c.user, action) : deny();
}

http::Response ownHosting(WebApp& app, const Call& c, const QString& action)
{
    const QString account =
        bodyObject(c.req).value(QLatin1String("username")).toString().trimmed().toLower();
    return app.mayAccount(*c.user, account) ? app.hostingAction(c.req, *c.user, action) : deny();
}

http::Response ownRecord(WebApp& app, const Call& c, const QString& action)
{
    const QString zone = bodyObject(c.req).value(QLatin1String("zone")).toString();
    return app.mayZone(*c.user, zone) ? app.dnsAction(c.req, *c.user, action) : deny();
}

http::Response ownSiteReport(WebApp& app, const Call& c, const QString& which)
{
    if (!app.maySite(*c.user, siteParameter(c.req)))
        return deny();
    return which == QLatin1String("live") ? app.live(c) : app.report(c, which);
}

// The whole table. Within a kind of caller the first matching row wins.
const Route kRoutes[] = {
    // Before any session lookup.
    {Method::Any, "/static/", true, Who::Anyone, "static",
     [](WebApp& a, const Call& c) { return a.staticFile(c.rest); }},
    {Method::Post, "/api/login", false, Who::Anyone, "login",
     [](WebApp& a, const Call& c) { return a.login(c.req); }},
    {Method::Post, "/api/logout", false, Who::Anyone, "logout",
     [](WebApp& a, const Call& c) { return a.logout(c.req); }},
    {Method::Get, "/oauth/google/callback", false, Who::Anyone, "googleCallback",
     [](WebApp& a, const Call& c) { return a.googleCallback(c.req); }},

    // The two pages, for everyone.
    {Method::Get, "/login", false, Who::Visitor, "loginPage",
     [](WebApp& a, const Call& c) {
         return c.user ? http::Response::redirect(QStringLiteral("/"))
                       : a.staticFile(QStringLiteral("login.html"));
     }},
    {Method::Get, "/", false, Who::Visitor, "indexPage",
     [](WebApp& a, const Call& c) {
         return c.user ? a.staticFile(QStringLiteral("index.html"))
                       : http::Response::redirect(QStringLiteral("/login"));
     }},

    // Signed out, outside /api/.
    {Method::Get, "/oauth/google/start", false, Who::SignedOut, "googleStartRefused",
     [](WebApp&, const Call&) {
         return http::Response::text(QStringLiteral("Only maintainers can connect Google."), 403);
     }},

    // Any signed-in login.
    {Method::Post, "/api/password", false, Who::SignedIn, "changePassword",
     [](WebApp& a, const Call& c) { return a.changePassword(c.req, *c.user); }},
    {Method::Get, "/api/me", false, Who::SignedIn, "me",
     [](WebApp& a, const Call& c) { return a.me(*c.user); }},

    // Maintainers: changes.
    {Method::Post, "/api/google/sync", false, Who::Maintainer, "googleSync",
     [](WebApp& a, const Call& c) { return a.googleSync(c.req, *c.user); }},
    {Method::Post, "/api/services/restart", false, Who::Maintainer, "servicesRestart",
     [](WebApp& a, const Call& c) { return a.system(c, QStringLiteral("services/restart")); }},
    {Method::Post, "/api/security/", true, Who::Maintainer, "securityAction",
     [](WebApp& a, const Call& c) { return a.system(c, QStringLiteral("security/") + c.rest); }},
    {Method::Post, "/api/files/", true, Who::Maintainer, "files",
     [](WebApp& a, const Call& c) { return a.filesAction(c.req, *c.user, c.rest); }},
    {Method::Post, "/api/dns/", true, Who::Maintainer, "dnsAction",
     [](WebApp& a, const Call& c) { return a.dnsAction(c.req, *c.user, c.rest); }},
    {Method::Post, "/api/hosting/", true, Who::Maintainer, "hostingAction",
     [](WebApp& a, const Call& c) { return a.hostingAction(c.req, *c.user, c.rest); }},
    {Method::Post, "/api/notify/test", false, Who::Maintainer, "notifyTest",
     [](WebApp& a, const Call& c) { return a.system(c, QStringLiteral("notify/test")); }},
    {Method::Post, "/api/google/disconnect", false, Who::Maintainer, "googleDisconnect",
     [](WebApp& a, const Call& c) { return a.googleDisconnect(c.req, *c.user); }},

    // Maintainers: reads.
    {Method::Get, "/api/overview", false, Who::Maintainer, "overview",
     [](WebApp& a, const Call& c) { return a.overview(c); }},
    {Method::Get, "/api/sites", false, Who::Maintainer, "sites",
     [](WebApp& a, const Call& c) { return a.sites(c); }},
    {Method::Get, "/api/visitors", false, Who::Maintainer, "visitors",
     [](WebApp& a, const Call& c) { return a.report(c, QStringLiteral("visitors")); }},
    {Method::Get, "/api/page", false, Who::Maintainer, "page",
     [](WebApp& a, const Call& c) { return a.report(c, QStringLiteral("page")); }},
    {Method::Get, "/api/search", false, Who::Maintainer, "search",
     [](WebApp& a, const Call& c) { return a.report(c, QStringLiteral("search")); }},
    {Method::Get, "/api/health", false, Who::Maintainer, "health",
     [](WebApp& a, const Call& c) { return a.system(c, QStringLiteral("health")); }},
    {Method::Get, "/api/files", false, Who::Maintainer, "filesList",
     [](WebApp& a, const Call& c) { return a.filesAction(c.req, *c.user, QStringLiteral("list")); }},
    {Method::Get, "/api/files/download", false, Who::Maintainer, "filesDownload",
     [](WebApp& a, const Call& c) {
         return a.filesAction(c.req, *c.user, QStringLiteral("download"));
     }},
    {Method::Get, "/api/dns", false, Who::Maintainer, "dnsOverview",
     [](WebApp& a, const Call& c) { return a.dnsOverview(*c.user); }},
    {Method::Get, "/api/dns/zone", false, Who::Maintainer, "dnsZone",
     [](WebApp& a, const Call& c) { return a.dnsZone(c.req); }},
    {Method::Get, "/api/backups", false, Who::Maintainer, "backups",
     [](WebApp& a, const Call& c) { return a.system(c, QStringLiteral("backups")); }},
    {Method::Get, "/api/updates", false, Who::Maintainer, "updates",
     [](WebApp& a, const Call& c) { return a.system(c, QStringLiteral("updates")); }},
    {Method::Get, "/api/security", false, Who::Maintainer, "security",
     [](WebApp& a, const Call& c) { return a.system(c, QStringLiteral("security")); }},
    {Method::Get, "/api/hosting/quota", false, Who::Maintainer, "quotaStatus",
     [](WebApp& a, const Call& c) { return a.system(c, QStringLiteral("hosting/quota")); }},
    {Method::Get, "/api/hosting", false, Who::Maintainer, "hostingList",
     [](WebApp& a, const Call& c) { return a.hostingList(*c.user); }},
    {Method::Get, "/api/live", false, Who::Maintainer, "live",
     [](WebApp& a, const Call& c) { return a.live(c); }},
    {Method::Get, "/api/google", false, Who::Maintainer, "googleStatus",
     [](WebApp& a, const Call&) { return a.googleStatus(); }},
    {Method::Get, "/oauth/google/start", false, Who::Maintainer, "googleStart",
     [](WebApp& a, const Call& c) { return a.googleStart(*c.user); }},

    // Customers: changes, each to what they own.
    {Method::Post, "/api/files/op", false, Who::Customer, "files",
     [](WebApp& a, const Call& c) {
         const QString account =
             bodyObject(c.req).value(QLatin1String("username")).toString().toLower();
         return ownFiles(a, c, account, QStringLiteral("op"));
     }},
    {Method::Post, "/api/files/upload", false, Who::Customer, "files",
     [](WebApp& a, const Call& c) { return ownFiles(a, c, queryUser(c), QStringLiteral("upload")); }},
    {Method::Post, "/api/hosting/keys", false, Who::Customer, "hostingAction",
     [](WebApp& a, const Call& c) { return ownHosting(a, c, QStringLiteral("keys")); }},
    {Method::Post, "/api/hosting/setkeys", false, Who::Customer, "hostingAction",
     [](WebApp& a, const Call& c) { return ownHosting(a, c, QStringLiteral("setkeys")); }},
    {Method::Post, "/api/hosting/dbpassword", false, Who::Customer, "hostingAction",
     [](WebApp& a, const Call& c) { return ownHosting(a, c, QStringLiteral("dbpassword")); }},
    {Method::Post, "/api/dns/record/save", false, Who::Customer, "dnsAction",
     [](WebApp& a, const Call& c) { return ownRecord(a, c, QStringLiteral("record/save")); }},
    {Method::Post, "/api/dns/record/delete", false, Who::Customer, "dnsAction",
     [](WebApp& a, const Call& c) { return ownRecord(a, c, QStringLiteral("record/delete")); }},

    // Customers: reads, each of what they own.
    {Method::Get, "/api/sites", false, Who::Customer, "sites",
     [](WebApp& a, const Call& c) { return a.sites(c); }},
    {Method::Get, "/api/visitors", false, Who::Customer, "visitors",
     [](WebApp& a, const Call& c) { return ownSiteReport(a, c, QStringLiteral("visitors")); }},
    {Method::Get, "/api/page", false, Who::Customer, "page",
     [](WebApp& a, const Call& c) { return ownSiteReport(a, c, QStringLiteral("page")); }},
    {Method::Get, "/api/search", false, Who::Customer, "search",
     [](WebApp& a, const Call& c) { return ownSiteReport(a, c, QStringLiteral("search")); }},
    {Method::Get, "/api/live", false, Who::Customer, "live",
     [](WebApp& a, const Call& c) { return ownSiteReport(a, c, QStringLiteral("live")); }},
    {Method::Get, "/api/hosting", false, Who::Customer, "hostingList",
     [](WebApp& a, const Call& c) { return a.hostingList(*c.user); }},
    {Method::Get, "/api/files", false, Who::Customer, "filesList",
     [](WebApp& a, const Call& c) { return ownFiles(a, c, queryUser(c), QStringLiteral("list")); }},
    {Method::Get, "/api/files/download", false, Who::Customer, "filesDownload",
     [](WebApp& a, const Call& c) {
         return ownFiles(a, c, queryUser(c), QStringLiteral("download"));
     }},
    {Method::Get, "/api/dns", false, Who::Customer, "dnsOverview",
     [](WebApp& a, const Call& c) { return a.dnsOverview(*c.user); }},
    {Method::Get, "/api/dns/zone", false, Who::Customer, "dnsZone",
     [](WebApp& a, const Call& c) {
         return a.mayZone(*c.user, c.req.query.value(QStringLiteral("name"))) ? a.dnsZone(c.req)
                                                                              : deny();
     }},
};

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

http::Response run(WebApp& app, const Route* row, const http::Request& req,
                   std::optional<WebApp::User> user)
{
    const QString rest = row->prefix ? req.path.mid(qstrlen(row->path)) : QString();
    return row->handler(app, Call{req, std::move(user), rest});
}

} // namespace

namespace routes {

const Route* find(const QByteArray& method, const QString& path, Who who)
{
    for (const Route& row : kRoutes) {
        if (row.who != who || !methodMatches(row.method, method))
            continue;
        const QLatin1String p(row.path);
        if (row.prefix ? path.startsWith(p) : path == p)
            return &row;
    }
    return nullptr;
}

} // namespace routes

// The order of tests: static files; the same-origin proof of every POST;
// sign-in, sign-out and the Google callback without a session; the pages;
// then by session and role. Signed-out callers get 401 on the API; a
// customer gets "not allowed" for anything outside the customer rows.
http::Response WebApp::route(const http::Request& req)
{
    const bool post = req.method == "POST";
    const routes::Route* row = routes::find(req.method, req.path, Who::Anyone);
    if (row && row->method == Method::Any)
        return run(*this, row, req, std::nullopt);
    if (post && !sameOrigin(req))
        return jsonError("forbidden", 403);
    if (row)
        return run(*this, row, req, std::nullopt);

    const std::optional<User> user = currentUser(req);
    if ((row = routes::find(req.method, req.path, Who::Visitor)))
        return run(*this, row, req, user);
    if (!user) {
        if (post || req.path.startsWith(QLatin1String("/api/")))
            return jsonError("not signed in", 401);
        if ((row = routes::find(req.method, req.path, Who::SignedOut)))
            return run(*this, row, req, user);
        return http::Response::text(QStringLiteral("Not found"), 404);
    }
    if ((row = routes::find(req.method, req.path, Who::SignedIn)))
        return run(*this, row, req, user);
    const Who role = user->isMaintainer() ? Who::Maintainer : Who::Customer;
    if ((row = routes::find(req.method, req.path, role)))
        return run(*this, row, req, user);
    if (role == Who::Customer)
        return deny();
    return post ? jsonError("not found", 404)
                : http::Response::text(QStringLiteral("Not found"), 404);
}

} // namespace kovo
