// The Google connection: connect flow, status, sync request and disconnect.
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

http::Response WebApp::googleDisconnect(const http::Request&, const User&)
{
    return notYetServed();
}

} // namespace kovo
