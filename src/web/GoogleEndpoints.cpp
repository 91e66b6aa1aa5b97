// The Google connection: connect flow, status, sync request and disconnect.
#include "web/WebApp.h"

#include "common/Db.h"
#include "web/Sessions.h"

#include <QJsonArray>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <iterator>

namespace kovo {

namespace {

// Each OAuth state is accepted for ten minutes after googleStart issues it. googleCallback
// compares the stored expiry with the current UTC time.
constexpr qint64 kStateSeconds = 600;
// Only the first 300 characters of a failure message go into the audit detail, while the redirect
// back to the front-end carries the whole message.
constexpr int kAuditedErrorChars = 300;

QJsonValue textOf(const QVariant& v)
{
    // A NULL column becomes a default-constructed QString rather than the variant's own
    // conversion.
    return v.isNull() ? QString() : v.toString();
}

// A page that sends the browser on to the front-end at once.
http::Response returnPage(const QString& target)
{
    // The target sits inside the content attribute, so it is HTML-escaped. The zero delay sends
    // the browser on at once.
    return http::Response::html(
        QStringLiteral("<!doctype html><meta charset=utf-8><meta http-equiv=refresh content=\"0;url=")
        + target.toHtmlEscaped()
        + QStringLiteral("\"><title>Kovodesk</title><p>Returning to Kovodesk\u2026"));
}

// The collector runs the Search Console sync when it hears this.
void wakeSync()
{
    db::execText(QStringLiteral("NOTIFY kovo_sync"));
}

} // namespace

http::Response WebApp::googleStart(const Call& call)
{
    const User& user = *call.user;
    if (!m_google.configured())
        return http::Response::text(
            QStringLiteral(
                "Add client_id and client_secret under [google] in the config file first."),
            400);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Expired states are pruned on every start, so flows that were begun and never finished do not
    // pile up in the map.
    for (auto it = m_oauthStates.begin(); it != m_oauthStates.end();)
        it = it.value() < now ? m_oauthStates.erase(it) : std::next(it);
    const QString state = newToken();
    // The new token maps to its expiry time. googleCallback looks it up by the state query value
    // that Google sends back.
    m_oauthStates.insert(state, now.addSecs(kStateSeconds));
    audit(user.id, QStringLiteral("google_connect_started"), QJsonObject(), QString());
    return http::Response::redirect(analytics::google::authUrl(m_google, state));
}

http::Response WebApp::googleCallback(const Call& call)
{
    const http::Request& req = call.req;
    // Taken out whatever it holds: each state serves once.
    const QString state = req.query.value(QStringLiteral("state"));
    // A missing state yields a default, invalid QDateTime, so the expiry check below fails for it.
    const QDateTime expiry = m_oauthStates.take(state);
    const bool valid = !state.isEmpty() && expiry.isValid()
        && expiry > QDateTime::currentDateTimeUtc();

    QString message;
    const QString error = req.query.value(QStringLiteral("error"));
    // The state is checked first, so Google's error is reported and the code is exchanged only for
    // a state that is valid and unexpired.
    if (!valid)
        message = QStringLiteral("This sign-in link expired or was already used. Please try again.");
    else if (!error.isEmpty())
        message = QStringLiteral("Google sign-in was cancelled (") + error + QStringLiteral(").");
    else
        message = analytics::google::connect(m_google, req.query.value(QStringLiteral("code")));

    // An empty message from connect counts as success: the sync is woken and the user returns to
    // the search page.
    if (message.isEmpty()) {
        wakeSync();
        // No user id is passed here, unlike googleStart, which audits with the signed-in user's
        // id.
        audit(std::nullopt, QStringLiteral("google_connected"), QJsonObject(), req.remoteAddr);
        return returnPage(QStringLiteral("/#/search"));
    }
    audit(std::nullopt, QStringLiteral("google_connect_failed"),
          QJsonObject{{QStringLiteral("error"), message.left(kAuditedErrorChars)}}, req.remoteAddr);
    // The message is percent-encoded so that it survives as a query value inside the front-end's
    // hash route.
    return returnPage(QStringLiteral("/#/search?google_error=")
                      + QString::fromLatin1(QUrl::toPercentEncoding(message)));
}

http::Response WebApp::googleStatus(const Call&)
{
    // "connected" starts as false and is overwritten only when an account row is read.
    QJsonObject out{
        {QStringLiteral("configured"), m_google.configured()},
        {QStringLiteral("redirectUri"), m_google.redirectUri},
        {QStringLiteral("connected"), false},
    };
    QSqlQuery account;
    account.prepare(QStringLiteral(
        "SELECT account_email, extract(epoch FROM last_sync_at)::bigint, last_result "
        "FROM kovo.engine_accounts WHERE engine = 'google'"));
    // Only the first google row is read. A failed query leaves the status as not connected.
    if (db::exec(account) && account.next()) {
        out.insert(QStringLiteral("connected"), true);
        out.insert(QStringLiteral("email"), textOf(account.value(0)));
        // The last sync time is sent in epoch seconds, or null when no sync has been recorded.
        out.insert(QStringLiteral("lastSync"), account.value(1).isNull()
                                                   ? QJsonValue()
                                                   : QJsonValue(account.value(1).toLongLong()));
        out.insert(QStringLiteral("lastResult"), textOf(account.value(2)));
    }
    QJsonArray properties;
    QSqlQuery linked;
    linked.prepare(QStringLiteral(
        "SELECT s.name, p.property FROM kovo.search_properties p "
        "JOIN kovo.sites s ON s.id = p.site_id WHERE p.engine = 'google' ORDER BY s.name"));
    if (db::exec(linked)) {
        while (linked.next())
            properties.append(QJsonArray{linked.value(0).toString(), linked.value(1).toString()});
    }
    out.insert(QStringLiteral("properties"), properties);
    return http::Response::json(out);
}

http::Response WebApp::googleSync(const Call& call)
{
    // The reply does not wait for the collector: it only signals the collector and confirms the
    // request.
    wakeSync();
    audit(call.user->id, QStringLiteral("google_sync"), QJsonObject(), call.req.remoteAddr);
    return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
}

// Revokes the stored token when there is one and forgets the connection.
http::Response WebApp::googleDisconnect(const Call& call)
{
    analytics::google::disconnect(m_google);
    audit(call.user->id, QStringLiteral("google_disconnect"), QJsonObject(), call.req.remoteAddr);
    return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
}

} // namespace kovo
