// The live visitor feed: a server-sent event stream per open live view, fed
// by the kovo_hits notification and kept open by the heartbeat. Streams are
// capped per login, per account for customers, for customers together and
// in all; one that leaves too much unsent is dropped, and one whose access
// has ended is closed. The snapshot and the new hits, whose time grows with
// the site's hits, are read off the event loop (SqlThreads): a snapshot in a
// report place of the login's, the new hits of one site one reading at a
// time.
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
#include <memory>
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

// Off the event loop: for each place (the newest hit a stream has), the
// page hits after it, at most kPushRows, as one event with the site's
// counts. Streams at the same place get the same rows: read once per place.
// The counts are the same for every listener: read once, and only when
// some place has new rows.
QHash<qint64, WebApp::NewHits> newHits(int siteId, const QList<qint64>& places)
{
    QHash<qint64, WebApp::NewHits> out;
    std::optional<QJsonObject> now;
    for (const qint64 place : places) {
        const QJsonArray rows = reports::pageViewsSince(siteId, place, kPushRows);
        if (rows.isEmpty())
            continue;
        if (!now)
            now = reports::liveSnapshot(siteId);
        out.insert(place,
                   WebApp::NewHits{idOf(rows.last()),
                                   event("hits", QJsonObject{
                                                     {QStringLiteral("hits"), rows},
                                                     {QStringLiteral("browsers"),
                                                      now->value(QLatin1String("browsers"))},
                                                     {QStringLiteral("crawlers"),
                                                      now->value(QLatin1String("crawlers"))},
                                                 })});
    }
    return out;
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
    // Hits announced while the snapshot is read are pushed once the stream
    // has joined.
    const quint64 notices = m_hitNotices.value(siteId);
    return reportLater(
        call, [siteId] { return reports::liveSnapshot(siteId); },
        [this, siteId, userId, session, byLogin, byAccount, notices](const QJsonObject& snapshot) {
            const QJsonArray recent = snapshot.value(QLatin1String("recent")).toArray();
            const qint64 lastId = recent.isEmpty() ? 0 : idOf(recent.last());
            http::Response r;
            r.contentType = QByteArrayLiteral("text/event-stream");
            r.headers.insert(QByteArrayLiteral("X-Accel-Buffering"), QByteArrayLiteral("no"));
            r.body = event("snapshot", snapshot);
            // The places go with the stream; an answer never streamed (a
            // HEAD, a client gone first) gives them back when it is dropped.
            r.stream = [this, siteId, lastId, userId, session, byLogin, byAccount,
                        notices](QTcpSocket* sock) {
                m_live.append(
                    LiveClient{sock, siteId, lastId, userId, session, byLogin, byAccount});
                // Queued: a stream dropped while the list is walked leaves it
                // untouched until the walk is over.
                QObject::connect(
                    sock, &QTcpSocket::disconnected, &m_ctx, [this] { dropClosed(m_live); },
                    Qt::QueuedConnection);
                if (m_hitNotices.value(siteId) != notices)
                    pushNewHits(siteId);
            };
            return r;
        },
        OkMember::False);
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
    ++m_hitNotices[siteId];
    // One reading per site at a time; a notice meanwhile asks for another.
    const auto reading = m_pushAgain.find(siteId);
    if (reading != m_pushAgain.end()) {
        *reading = true;
        return;
    }
    endRevokedStreams(siteId);
    QList<qint64> places;
    for (const LiveClient& c : std::as_const(m_live)) {
        if (c.siteId == siteId && connected(c.sock) && !places.contains(c.lastId))
            places.append(c.lastId);
    }
    if (places.isEmpty())
        return;
    m_pushAgain.insert(siteId, false);
    auto events = std::make_shared<QHash<qint64, NewHits>>();
    m_sqlThreads.run(
        &m_ctx, m_reportMs, [siteId, places, events] { *events = newHits(siteId, places); },
        [this, siteId, events](SqlOutcome outcome) {
            const bool again = m_pushAgain.take(siteId);
            if (outcome == SqlOutcome::Done)
                sendNewHits(siteId, *events);
            else
                qCWarning(lcWeb, "live: the new hits of site %d were not read: %s", siteId,
                          outcome == SqlOutcome::TooLong ? "took too long"
                                                         : "no database connection");
            if (again)
                pushNewHits(siteId);
        });
}

void WebApp::sendNewHits(int siteId, const QHash<qint64, NewHits>& events)
{
    // The buffered writes do not run the event loop, and drops leave the
    // list as it is, so the list cannot change meanwhile. Only pushes move a
    // stream's place, one reading per site at a time: a stream that joined
    // during the reading, at a place not read, waits for the next notice.
    for (LiveClient& c : m_live) {
        if (c.siteId != siteId || !connected(c.sock))
            continue;
        const auto it = events.constFind(c.lastId);
        if (it == events.cend() || it->event.isEmpty())
            continue;
        c.lastId = it->lastId;
        writeOrDrop(c.sock, it->event);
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
