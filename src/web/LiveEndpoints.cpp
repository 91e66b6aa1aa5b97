// The live visitor feed: a server-sent event stream per open live view, fed
// by the kovo_hits notification and kept open by the heartbeat.
#include "web/WebApp.h"

#include "web/Reports.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <optional>

namespace kovo {

namespace {

constexpr int kPushRows = 50;
constexpr char kHeartbeat[] = ": ping\n\n";

QByteArray event(const char* name, const QJsonObject& data)
{
    return QByteArrayLiteral("event: ") + name + QByteArrayLiteral("\ndata: ")
        + QJsonDocument(data).toJson(QJsonDocument::Compact) + QByteArrayLiteral("\n\n");
}

// The hit id is the first value of a page-view row.
qint64 idOf(const QJsonValue& row)
{
    return row.toArray().at(0).toInteger();
}

} // namespace

http::Response WebApp::live(const http::Request& req)
{
    const int siteId = siteParameter(req);
    const QJsonObject snapshot = reports::liveSnapshot(siteId);
    const QJsonArray recent = snapshot.value(QLatin1String("recent")).toArray();
    const qint64 lastId = recent.isEmpty() ? 0 : idOf(recent.last());

    http::Response r;
    r.contentType = QByteArrayLiteral("text/event-stream");
    r.headers.insert(QByteArrayLiteral("X-Accel-Buffering"), QByteArrayLiteral("no"));
    r.body = event("snapshot", snapshot);
    r.stream = [this, siteId, lastId](QTcpSocket* sock) {
        m_live.append(LiveClient{sock, siteId, lastId});
        QObject::connect(sock, &QTcpSocket::disconnected, &m_ctx, [this] {
            m_live.erase(std::remove_if(m_live.begin(), m_live.end(),
                                        [](const LiveClient& c) {
                                            return !c.sock
                                                || c.sock->state()
                                                != QAbstractSocket::ConnectedState;
                                        }),
                         m_live.end());
        });
    };
    return r;
}

void WebApp::pushNewHits(int siteId)
{
    // Neither the queries nor the buffered writes run the event loop, so
    // the list cannot change meanwhile.
    // The site's counts are the same for every listener: asked once, and
    // only when some listener has new rows.
    std::optional<QJsonObject> now;
    for (LiveClient& c : m_live) {
        if (c.siteId != siteId || !c.sock)
            continue;
        const QJsonArray rows = reports::pageViewsSince(siteId, c.lastId, kPushRows);
        if (rows.isEmpty())
            continue;
        c.lastId = idOf(rows.last());
        if (!now)
            now = reports::liveSnapshot(siteId);
        c.sock->write(event("hits", QJsonObject{
                                        {QStringLiteral("hits"), rows},
                                        {QStringLiteral("browsers"), now->value(QLatin1String("browsers"))},
                                        {QStringLiteral("crawlers"), now->value(QLatin1String("crawlers"))},
                                    }));
    }
}

void WebApp::heartbeat()
{
    for (const LiveClient& c : m_live) {
        if (c.sock)
            c.sock->write(kHeartbeat);
    }
}

} // namespace kovo
