/*
 * Signs callers in and out, issues and reads the session cookie, changes passwords, and limits
 * repeated failed sign-ins per client. The cookie holds a random token while the database keeps
 * only its SHA-256. login stores that hash, currentUser hashes the cookie again to find the user,
 * and logout or a password change deletes session rows by hash. Failed sign-ins are counted in a
 * map keyed by client, with a tally per name, so a later success clears only that name's share.
 * currentUser keeps one prepared statement and prepares it again whenever the database connection
 * number changes.
 */
#include "web/Sessions.h"

#include "web/WebApp.h"

#include "http/ClientAddress.h"

#include "common/Db.h"
#include "common/Log.h"
#include "common/Password.h"
#include "common/Random.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QSqlQuery>
#include <QVariant>

namespace kovo {

namespace {

// Number of random bytes behind each session token.
constexpr int kTokenBytes = 32;
// Names are cut to this many characters both in the log line and in the per-name failure key, so
// the two always agree.
constexpr qsizetype kLoggedNameChars = 64;
// The stored user agent is cut to this many bytes before it is decoded.
constexpr qsizetype kUserAgentBytes = 512;

http::Response okAnswer()
{
    return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
}

// The name as the sign-in log line carries it: what fail2ban reads must not
// be steerable by the caller.
QString loggedName(const QString& name)
{
    // Truncates first, then replaces each character outside A–Z, a–z, 0–9, '.', '_', '@' and '-'
    // with '?'. For example "bob smith\n" becomes "bob?smith?", and non-ASCII letters also become
    // '?'.
    QString out = name.left(kLoggedNameChars);
    for (QChar& c : out) {
        const bool plain = (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.')
            || c == QLatin1Char('_') || c == QLatin1Char('@') || c == QLatin1Char('-');
        if (!plain)
            c = QLatin1Char('?');
    }
    return out;
}

// A hash to verify against when the name is unknown, so that an unknown
// name costs the same work as a wrong password. Made once, on first use.
const QString& dummyHash()
{
    // A function-local static, so the hashing runs once even if the first calls arrive together.
    static const QString hash = password::hash(QStringLiteral("no such login, no such password"));
    return hash;
}

QVariant addressOrNull(const QString& address)
{
    // An empty address is bound as a typed SQL NULL, so the ip column gets NULL instead of an
    // empty string passed to the inet cast.
    return address.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(address);
}

// Login names are looked up without regard to case.
QString failureName(const QString& name)
{
    // Both countFailure and clearFailures use this key, so failures recorded as "Alice" are
    // cleared by a success as "alice".
    return name.left(kLoggedNameChars).toLower();
}

} // namespace

QString newToken()
{
    return randomUrlText(kTokenBytes);
}

QByteArray tokenHash(const QString& token)
{
    // Only this digest is stored and compared in the database, so a copy of the sessions table
    // does not hold usable cookie values.
    return QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha256);
}

QString sessionToken(const http::Request& req)
{
    // Returns an empty string when the cookie is missing, which currentUser and logout treat as no
    // session.
    return http::parseCookies(req).value(QLatin1String(kCookie));
}

bool sameOrigin(const http::Request& req)
{
    // The custom header must be exactly "1"; without it every POST is refused, even with a
    // matching Origin.
    if (req.headers.value(QByteArrayLiteral("x-kovo")) != "1")
        return false;
    const QByteArray origin = req.headers.value(QByteArrayLiteral("origin"));
    // With no Origin header, the custom header alone is enough.
    if (origin.isEmpty())
        return true;
    return origin.endsWith("://" + req.headers.value(QByteArrayLiteral("host")));
}

QByteArray WebApp::sessionCookie(const QString& token, int maxAgeSeconds) const
{
    // Max-Age 0 with an empty token is how logout removes the cookie.
    QByteArray cookie = QByteArray(kCookie) + '=' + token.toLatin1()
        + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + QByteArray::number(maxAgeSeconds);
    if (m_secureCookie)
        cookie += "; Secure";
    return cookie;
}

std::optional<WebApp::User> WebApp::currentUser(const http::Request& req)
{
    const QString token = sessionToken(req);
    if (token.isEmpty())
        return std::nullopt;
    // Looked up and renewed in one statement: the expiry slides forward with
    // every request of a valid session. The renewal is committed without
    // waiting for the disk: lost in a crash, a session only ends a little
    // earlier, and every request would otherwise wait for a flush.
    if (!m_sessionLookup || m_sessionLookupOn != db::connectionNumber()) {
        // A prepared query belongs to the connection it was prepared on, so a new connection
        // number means preparing it again.
        m_sessionLookup = std::make_unique<QSqlQuery>();
        // The third argument of set_config limits the setting to this statement's transaction.
        // kSessionValidSql supplies the remaining WHERE conditions, and RETURNING yields a row
        // only when a session was actually renewed.
        m_sessionLookup->prepare(
            QStringLiteral(
                "WITH relaxed AS (SELECT set_config('synchronous_commit', 'off', true)) "
                "UPDATE kovo.sessions s SET expires_at = now() + make_interval(hours => ?) "
                "FROM kovo.users u, relaxed WHERE u.id = s.user_id AND s.token_hash = ? AND ")
            + QLatin1String(kSessionValidSql)
            + QStringLiteral(" RETURNING u.id, u.username, u.role"));
        m_sessionLookupOn = db::connectionNumber();
    }
    QSqlQuery& q = *m_sessionLookup;
    // Bound in placeholder order, hours and then hash, again on every call because the query is
    // reused.
    q.addBindValue(m_sessionHours);
    q.addBindValue(tokenHash(token));
    // A database error reads the same as an unknown or expired token: no user.
    const bool found = db::exec(q) && q.next();
    const std::optional<User> user = found ? std::optional<User>(User{
                                                 q.value(0).toInt(), q.value(1).toString(),
                                                 q.value(2).toString()})
                                           : std::nullopt;
    // Releases the result so that the next request can execute the same prepared query.
    q.finish();
    return user;
}

bool WebApp::tooManyFailures(const QString& client)
{
    // Forwards to the overload that takes the map and the time, with the real map and clock.
    return tooManyFailures(m_failures, client, QDateTime::currentDateTimeUtc());
}

bool WebApp::tooManyFailures(QHash<QString, Failures>& failures, const QString& client,
                             const QDateTime& nowUtc)
{
    const auto it = failures.find(client);
    if (it == failures.end())
        return false;
    // The window runs from the first failure, not the latest. Once it has passed, the whole entry,
    // per-name tallies included, is dropped and the client starts again from zero.
    if (it->since.secsTo(nowUtc) > kFailureWindowMinutes * 60) {
        failures.erase(it);
        return false;
    }
    // Reached only inside the window; the client is refused once its count reaches kMaxFailures.
    return it->count >= kMaxFailures;
}

void WebApp::countFailure(QHash<QString, Failures>& failures, const QString& client,
                          const QString& name, const QDateTime& nowUtc)
{
    // Creates a zero entry for a new client.
    Failures& f = failures[client];
    // Sets the window start only on the first failure, so later failures never extend it.
    if (f.count == 0)
        f.since = nowUtc;
    ++f.count;
    ++f.byName[failureName(name)];
}

void WebApp::clearFailures(QHash<QString, Failures>& failures, const QString& client,
                           const QString& name)
{
    const auto it = failures.find(client);
    if (it == failures.end())
        return;
    // Subtracts only this name's share. With 5 failures, 3 as "bob" and 2 as "eve", a success as
    // bob leaves 2. An unknown name takes 0.
    it->count -= it->byName.take(failureName(name));
    if (it->count <= 0)
        failures.erase(it);
}

http::Response WebApp::login(const Call& call)
{
    const http::Request& req = call.req;
    const QString address = req.remoteAddr;
    const QString client = http::countedClient(address);
    // Checked before the body or the database is read; the log line has "?" for the name because
    // the name has not been read yet.
    if (tooManyFailures(client)) {
        qCWarning(lcWeb, "login failed for ? from %s", qUtf8Printable(address));
        return refusal(QStringLiteral("Too many failed attempts. Try again in a few minutes."), 429,
                       OkMember::Omitted);
    }
    // The name is trimmed but the password is used exactly as sent.
    const QString name = call.field("username").trimmed();
    const QString password = call.field("password");

    QSqlQuery find;
    find.prepare(QStringLiteral("SELECT id, password_hash FROM kovo.users "
                                "WHERE lower(username) = lower(?) AND NOT disabled"));
    find.addBindValue(name);
    // Fetched before the query, so the one-time cost of making the hash falls on the first attempt
    // whatever its outcome.
    const QString& dummy = dummyHash();
    const bool found = db::exec(find) && find.next();
    const QString stored = found ? find.value(1).toString() : dummy;
    // Runs on every path, against the stored hash or the dummy one.
    const bool verified = password::verify(password, stored);

    // Unknown names and wrong passwords get the same log line, the same count, the same audit
    // entry and the same answer.
    if (!found || !verified) {
        qCWarning(lcWeb, "login failed for %s from %s", qUtf8Printable(loggedName(name)),
                 qUtf8Printable(address));
        countFailure(m_failures, client, name, QDateTime::currentDateTimeUtc());
        audit(std::nullopt, QStringLiteral("login_failed"),
              QJsonObject{{QStringLiteral("username"), name.left(kLoggedNameChars)}}, address);
        return refusal(QStringLiteral("Wrong user name or password."), 401, OkMember::Omitted);
    }

    // The query is still positioned on the row found above.
    const int userId = find.value(0).toInt();
    clearFailures(m_failures, client, name);
    // Expired sessions are removed on each successful sign-in; the result is not checked.
    db::execText(QStringLiteral("DELETE FROM kovo.sessions WHERE expires_at < now()"));

    // The session and the user's last sign-in are stored together.
    const QString token = newToken();
    db::Transaction t;
    if (!t.begin())
        return refusal(QStringLiteral("server error"), 500, OkMember::Omitted);
    QSqlQuery& insert = t.query();
    insert.prepare(QStringLiteral(
        "INSERT INTO kovo.sessions (token_hash, user_id, expires_at, ip, user_agent) "
        "VALUES (?, ?, now() + make_interval(hours => ?), CAST(? AS inet), ?)"));
    insert.addBindValue(tokenHash(token));
    insert.addBindValue(userId);
    insert.addBindValue(m_sessionHours);
    insert.addBindValue(addressOrNull(address));
    insert.addBindValue(QString::fromUtf8(
        req.headers.value(QByteArrayLiteral("user-agent")).left(kUserAgentBytes)));
    QSqlQuery& last = t.query();
    last.prepare(QStringLiteral("UPDATE kovo.users SET last_login_at = now() WHERE id = ?"));
    last.addBindValue(userId);
    // A failure of either statement, or of the commit, gives 500 and sets no cookie.
    if (!db::exec(insert) || !db::exec(last) || !t.commit())
        return refusal(QStringLiteral("server error"), 500, OkMember::Omitted);
    audit(userId, QStringLiteral("login"), QJsonObject(), address);

    http::Response r = okAnswer();
    // The cookie lifetime matches the first expiry stored: with m_sessionHours at 12, Max-Age is
    // 43200 seconds.
    r.headers.insert(QByteArrayLiteral("Set-Cookie"), sessionCookie(token, m_sessionHours * 3600));
    return r;
}

http::Response WebApp::logout(const Call& call)
{
    const http::Request& req = call.req;
    const QString token = sessionToken(req);
    // Without a token there is nothing to delete; the cookie is still cleared below.
    if (!token.isEmpty()) {
        // Looked up before the delete, while the session still exists, so the audit entry can name
        // the user.
        const std::optional<User> user = currentUser(req);
        QSqlQuery drop;
        drop.prepare(QStringLiteral("DELETE FROM kovo.sessions WHERE token_hash = ?"));
        drop.addBindValue(tokenHash(token));
        // The result is ignored; the caller is answered as signed out either way.
        db::exec(drop);
        endRevokedStreams();
        if (user)
            audit(user->id, QStringLiteral("logout"), QJsonObject(), req.remoteAddr);
    }
    http::Response r = okAnswer();
    r.headers.insert(QByteArrayLiteral("Set-Cookie"), sessionCookie(QString(), 0));
    return r;
}

http::Response WebApp::changePassword(const Call& call)
{
    // Only reachable through a SignedIn row, so a user is present.
    const User& user = *call.user;
    const QString current = call.field("current");
    const QString next = call.field("new");
    const auto refuse = [](const char* text, int status = 400) {
        return refusal(QString::fromLatin1(text), status);
    };

    QSqlQuery find;
    find.prepare(QStringLiteral("SELECT password_hash FROM kovo.users WHERE id = ?"));
    find.addBindValue(user.id);
    // A wrong current password, a missing user and a database error all give the same 400 answer.
    if (!db::exec(find) || !find.next() || !password::verify(current, find.value(0).toString()))
        return refuse("the current password is not right");
    // The length is counted in QChar units.
    if (next.size() < password::kMinChars)
        return refuse("the new password needs at least 12 characters");

    // The new hash and the end of the other browsers' sessions together:
    // until the hash is stored, they stay signed in.
    db::Transaction t;
    if (!t.begin())
        return refuse("server error", 500);
    QSqlQuery& store = t.query();
    store.prepare(QStringLiteral("UPDATE kovo.users SET password_hash = ? WHERE id = ?"));
    store.addBindValue(password::hash(next));
    store.addBindValue(user.id);
    // Exactly one row must change; otherwise the answer is a server error.
    if (!db::exec(store) || store.numRowsAffected() != 1)
        return refuse("server error", 500);
    QSqlQuery& others = t.query();
    // Every session of this user except the one making the request is deleted, found by hashing
    // the request's own cookie again.
    others.prepare(QStringLiteral("DELETE FROM kovo.sessions WHERE user_id = ? AND token_hash <> ?"));
    others.addBindValue(user.id);
    others.addBindValue(tokenHash(sessionToken(call.req)));
    if (!db::exec(others) || !t.commit())
        return refuse("server error", 500);
    endRevokedStreams();
    audit(user.id, QStringLiteral("password_change"), QJsonObject(), call.req.remoteAddr);
    return okAnswer();
}

} // namespace kovo
