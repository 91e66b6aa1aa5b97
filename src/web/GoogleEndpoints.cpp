// The Google connection: connect flow, status, sync request and disconnect.
// The connect flow and the status land with their own change; until then
// those routes answer "not found".
#include "web/WebApp.h"

#include <QSqlQuery>

namespace kovo {

http::Response WebApp::googleStart(const User&)
{
    return notYetServed();
}

http::Response WebApp::googleCallback(const http::Request&)
{
    return notYetServed();
}

http::Response WebApp::googleStatus()
{
    return notYetServed();
}

// The collector runs the Search Console sync when the notification arrives.
http::Response WebApp::googleSync(const http::Request& req, const User& user)
{
    QSqlQuery notify;
    notify.exec(QStringLiteral("NOTIFY kovo_sync"));
    audit(user.id, QStringLiteral("google_sync"), QJsonObject(), req.remoteAddr);
    return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
}

// Revokes the stored token when there is one and forgets the connection.
http::Response WebApp::googleDisconnect(const http::Request& req, const User& user)
{
    analytics::google::disconnect(m_google);
    audit(user.id, QStringLiteral("google_disconnect"), QJsonObject(), req.remoteAddr);
    return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
}

} // namespace kovo
