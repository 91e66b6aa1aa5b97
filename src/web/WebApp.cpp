/*
 * Forms the request shell around the routes. handle() answers 503 when the database is down
 * (static files excepted), otherwise routes the request, then puts the security headers on the
 * answer through secured(), which wraps a deferred answer so that it gets the headers once it is
 * made. The constructor reads the settings, subscribes the default connection to "kovo_hits"
 * notices so that each notice drives pushNewHits(), and starts the live feed's heartbeat. Static
 * files are read from compiled-in resources and cached by name.
 */
#include "web/WebApp.h"

#include "common/AgentProtocol.h"
#include "common/Db.h"
#include "common/Version.h"

#include <QFile>
#include <QJsonObject>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>

namespace kovo {

namespace {

// The live feed's heartbeat interval.
constexpr int kHeartbeatMs = 20000;
constexpr char kStaticPrefix[] = "/static/";

struct ContentType {
    const char* ending;
    const char* type;
};

// By the name's ending, compared case-sensitively; anything else is HTML.
constexpr ContentType kContentTypes[] = {
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
};

struct SecurityHeader {
    const char* name;
    const char* value;
};

constexpr SecurityHeader kSecurityHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

// Every answer that passes the shell carries these, replacing a handler's
// own; files under /static/ may be cached, nothing else.
void decorate(http::Response& r, bool isStatic)
{
    // insert() replaces a header the handler set under the same name.
    for (const SecurityHeader& h : kSecurityHeaders)
        r.headers.insert(QByteArray(h.name), QByteArray(h.value));
    // Static answers get no Cache-Control at all.
    if (!isStatic)
        r.headers.insert(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
}

} // namespace

http::Response refusal(const QString& error, int status, OkMember ok)
{
    QJsonObject body{{QStringLiteral("error"), error}};
    // With OkMember::Omitted the body holds only "error".
    if (ok == OkMember::False)
        body.insert(QStringLiteral("ok"), false);
    return http::Response::json(body, status);
}

http::Response databaseUnreachable()
{
    return refusal(QStringLiteral("PostgreSQL is not reachable; Kovodesk will reconnect "
                                  "when it is back"),
                   503, OkMember::Omitted);
}

bool replyOk(const QJsonObject& reply)
{
    return reply.value(QLatin1String("ok")).toBool();
}

http::Response agentFailed(const QJsonObject& reply)
{
    // A reply without an "error" text yields an empty error message, still 502 with {"ok": false}.
    return refusal(reply.value(QLatin1String("error")).toString(), 502);
}

WebApp::WebApp(const QSettings& cfg)
    : m_agentSocket(
        cfg.value(QStringLiteral("agent/socket"), QLatin1String(kDefaultAgentSocket))
            .toString()),
      m_transferDir(cfg.value(QStringLiteral("files/transfer_dir"),
                              QStringLiteral("/var/lib/kovodesk/transfer"))
                        .toString()),
      m_secureCookie(cfg.value(QStringLiteral("web/secure_cookie"), true).toBool()),
      m_sessionHours(cfg.value(QStringLiteral("web/session_hours"), 12).toInt()),
      m_google(analytics::google::clientFrom(cfg)),
      m_notify(notify::load(cfg)),
      m_dns(dns::load(cfg))
{
    // Tests set it low.
    bool number = false;
    // Read as text and then parsed, so a value that is missing, not a number, zero or negative
    // keeps kReportMs.
    const int reportMs = cfg.value(QStringLiteral("web/report_ms")).toString().toInt(&number, 10);
    if (number && reportMs > 0)
        m_reportMs = reportMs;
    // The default connection: notices reach only the connection that subscribed.
    QSqlDriver* driver = QSqlDatabase::database().driver();
    driver->subscribeToNotification(QStringLiteral("kovo_hits"));
    QObject::connect(driver, &QSqlDriver::notification, &m_ctx,
                     [this](const QString& channel, QSqlDriver::NotificationSource,
                            const QVariant& payload) {
                         // Other channels are ignored; the payload is taken as the site id, and a
                         // payload that is not a number gives 0.
                         if (channel == QLatin1String("kovo_hits"))
                             pushNewHits(payload.toInt());
                     });
    QObject::connect(&m_heartbeat, &QTimer::timeout, &m_ctx, [this] { heartbeat(); });
    m_heartbeat.start(kHeartbeatMs);
}

WebApp::~WebApp() = default;

http::Response WebApp::handle(const http::Request& req)
{
    const bool isStatic = req.path.startsWith(QLatin1String(kStaticPrefix));
    http::Response r;
    // Static files are served even while the database is down; every other request first makes
    // sure of a connection.
    if (!isStatic && !db::ensure(false)) {
        r = databaseUnreachable();
    } else {
        r = route(req);
    }
    return secured(std::move(r), isStatic);
}

http::Response WebApp::secured(http::Response r, bool isStatic)
{
    // A deferred answer has no body yet, so decorating it now would be lost; the wrapper decorates
    // whatever the handler finally sends.
    if (r.later) {
        // A deferred answer gets the same headers when it is finally made.
        r.later = [later = std::move(r.later), isStatic](http::Completion done) {
            later([done = std::move(done), isStatic](const http::Response& final) {
                // Copied because the final answer arrives as a const reference.
                http::Response copy = final;
                decorate(copy, isStatic);
                done(copy);
            });
        };
    } else {
        decorate(r, isStatic);
    }
    return r;
}

http::Response WebApp::staticFile(const QString& name) const
{
    // A name with a slash or a leading dot is refused without touching the resources, so only
    // files directly under :/web/ can be served.
    if (name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        return http::Response::text(QStringLiteral("Not found"), 404);
    // The files are compiled in and never change: each is read (and the
    // style sheet decompressed) once. Only names that exist are kept.
    auto cached = m_staticFiles.constFind(name);
    if (cached == m_staticFiles.cend()) {
        // Names that fail to open are not cached, so each such request tries the resource again.
        QFile file(QStringLiteral(":/web/") + name);
        if (!file.open(QIODevice::ReadOnly))
            return http::Response::text(QStringLiteral("Not found"), 404);
        cached = m_staticFiles.insert(name, file.readAll());
    }
    http::Response r;
    r.body = *cached;
    // The loop does not stop at a match: when several endings match, the last one wins; with no
    // match the content type stays as the response sets it by default.
    for (const ContentType& c : kContentTypes) {
        if (name.endsWith(QLatin1String(c.ending)))
            r.contentType = QByteArray(c.type);
    }
    return r;
}

QJsonObject WebApp::identity(const User& user)
{
    return QJsonObject{
        {QStringLiteral("user"),
         QJsonObject{{QStringLiteral("name"), user.username}, {QStringLiteral("role"), user.role}}},
        {QStringLiteral("version"), QLatin1String(kVersion)},
    };
}

http::Response WebApp::me(const User& user) const
{
    return http::Response::json(identity(user));
}

} // namespace kovo
