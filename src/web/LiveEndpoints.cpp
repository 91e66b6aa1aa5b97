// The live visitor feed: a server-sent event stream per open live view, fed
// by the kovo_hits notification and kept open by the heartbeat. Streams are
// capped per login, per account for customers, for customers together and
// in all; one that leaves too much unsent is dropped, and one whose access
// has ended is closed.
#include "web/WebApp.h"

#include "web/Reports.h"
#include "web/Sessions.h"

#include "common/Db.h"
#include "common/Log.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <utility>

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

bool connected(const QTcpSocket* sock)
{
    return sock && sock->state() == QAbstractSocket::ConnectedState;
}

// Lets go of the streams whose clients have gone, and so of their places.
void dropClosed(QList<WebApp::LiveClient>& live)
{
    live.erase(std::remove_if(live.begin(), live.end(),
                              [](const WebApp::LiveClient& c) { return !connected(c.sock); }),
               live.end());
}

// The account whose site it is; empty when none is found.
QString accountOfSite(int siteId)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT username FROM kovo.accounts WHERE site_id = ?"));
    q.addBindValue(siteId);
    if (!db::exec(q) || !q.next())
        return QString();
    return q.value(0).toString();
}

// Of the streams given as lists of session hashes (hex) and sites, the
// positions (from 1) of those that may no longer be shown: the session has
// ended, or its login is a customer no longer linked to the site's account.
const QString& revokedSql()
{
    static const QString sql =
        QStringLiteral("SELECT t.n FROM unnest(string_to_array(?, ','), "
                       "string_to_array(?, ',')::int[]) WITH ORDINALITY AS t(session, site, n) "
                       "WHERE NOT EXISTS (SELECT 1 FROM kovo.sessions s "
                       "JOIN kovo.users u ON u.id = s.user_id "
                       "WHERE s.token_hash = decode(t.session, 'hex') AND ")
        + QLatin1String(kSessionValidSql)
        + QStringLiteral(" AND (u.role = 'maintainer' OR EXISTS (SELECT 1 "
                         "FROM kovo.account_access x JOIN kovo.accounts a ON a.id = x.account_id "
                         "WHERE x.user_id = u.id AND a.site_id = t.site)))");
    return sql;
}

http::Response tooManyViews(const char* whose)
{
    return refusal(QStringLiteral("too many live views open") + QLatin1String(whose), 429);
}

// Writes to a stream unless a client that does not read has left more than
// the bound unsent (what the event loop could not hand to the kernel);
// such a stream is dropped instead.
void writeOrDrop(QTcpSocket* sock, const QByteArray& bytes)
{
    const qint64 unsent = sock->bytesToWrite();
    if (unsent <= kMaxLiveUnsentBytes) {
        sock->write(bytes);
        return;
    }
    qCWarning(lcWeb, "live: dropped a stream that does not read (%lld bytes unsent)",
              static_cast<long long>(unsent));
    sock->abort();
}

} // namespace

http::Response WebApp::live(const Call& call)
{
    dropClosed(m_live);
    const int userId = call.user ? call.user->id : 0;
    const QString login = QString::number(userId);
    Allowance::Ticket byLogin = m_liveByLogin.take(login);
    if (!byLogin)
        return tooManyViews(m_liveByLogin.held(login) >= kMaxLivePerLogin ? " for this login" : "");
    // A customer's streams count against the account, whichever of its
    // logins opened them; maintainers keep what customers may not take.
    Allowance::Ticket byAccount;
    if (call.user && !call.user->isMaintainer()) {
        const QString account = accountOfSite(call.site);
        byAccount = m_liveByAccount.take(account);
        if (!byAccount)
            return tooManyViews(
                m_liveByAccount.held(account) >= kMaxLivePerAccount ? " for this account" : "");
    }

    const int siteId = call.site;
    const QByteArray session = tokenHash(sessionToken(call.req));
    const QJsonObject snapshot = reports::liveSnapshot(siteId);
    const QJsonArray recent = snapshot.value(QLatin1String("recent")).toArray();
    const qint64 lastId = recent.isEmpty() ? 0 : idOf(recent.last());

    http::Response r;
    r.contentType = QByteArrayLiteral("text/event-stream");
    r.headers.insert(QByteArrayLiteral("X-Accel-Buffering"), QByteArrayLiteral("no"));
    r.body = event("snapshot", snapshot);
    // The places go with the stream; an answer never streamed (a HEAD, a
    // client gone first) gives them back when it is dropped.
    r.stream = [this, siteId, lastId, userId, session, byLogin, byAccount](QTcpSocket* sock) {
        m_live.append(LiveClient{sock, siteId, lastId, userId, session, byLogin, byAccount});
        // Queued: a stream dropped while the list is walked leaves it
        // untouched until the walk is over.
        QObject::connect(
            sock, &QTcpSocket::disconnected, &m_ctx, [this] { dropClosed(m_live); },
            Qt::QueuedConnection);
    };
    return r;
}

void WebApp::endRevokedStreams(std::optional<int> siteId)
{
    QStringList sessions;
    QStringList sites;
    QList<QPointer<QTcpSocket>> asked;
    for (const LiveClient& c : std::as_const(m_live)) {
        if (!connected(c.sock) || (siteId && c.siteId != *siteId))
            continue;
        sessions << QString::fromLatin1(c.session.toHex());
        sites << QString::number(c.siteId);
        asked << c.sock;
    }
    if (asked.isEmpty())
        return;
    QSqlQuery q;
    q.prepare(revokedSql());
    q.addBindValue(sessions.join(QLatin1Char(',')));
    q.addBindValue(sites.join(QLatin1Char(',')));
    // Unanswered, the streams stay until the next look.
    if (!db::exec(q))
        return;
    while (q.next()) {
        QTcpSocket* sock = asked.value(q.value(0).toInt() - 1);
        if (connected(sock))
            sock->disconnectFromHost();
    }
    dropClosed(m_live);
}

void WebApp::pushNewHits(int siteId)
{
    endRevokedStreams(siteId);
    // Neither the queries nor the buffered writes run the event loop, and
    // drops leave the list as it is, so the list cannot change meanwhile.
    // Streams at the same place get the same rows: asked for and written
    // out once per place. The site's counts are the same for every
    // listener: asked once, and only when some listener has new rows.
    std::optional<QJsonObject> now;
    QHash<qint64, std::pair<qint64, QByteArray>> byPlace; // last id -> new last id, event
    for (LiveClient& c : m_live) {
        if (c.siteId != siteId || !connected(c.sock))
            continue;
        auto it = byPlace.find(c.lastId);
        if (it == byPlace.end()) {
            const QJsonArray rows = reports::pageViewsSince(siteId, c.lastId, kPushRows);
            std::pair<qint64, QByteArray> next{c.lastId, QByteArray()};
            if (!rows.isEmpty()) {
                if (!now)
                    now = reports::liveSnapshot(siteId);
                next = {idOf(rows.last()),
                        event("hits", QJsonObject{
                                          {QStringLiteral("hits"), rows},
                                          {QStringLiteral("browsers"),
                                           now->value(QLatin1String("browsers"))},
                                          {QStringLiteral("crawlers"),
                                           now->value(QLatin1String("crawlers"))},
                                      })};
            }
            it = byPlace.insert(c.lastId, next);
        }
        if (it->second.isEmpty())
            continue;
        c.lastId = it->first;
        writeOrDrop(c.sock, it->second);
    }
}

void WebApp::heartbeat()
{
    endRevokedStreams();
    for (const LiveClient& c : m_live) {
        if (connected(c.sock))
            writeOrDrop(c.sock, QByteArray(kHeartbeat));
    }
}

} // namespace kovo
