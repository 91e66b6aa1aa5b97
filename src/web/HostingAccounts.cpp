// Hosting accounts: the list, and create, suspend, resume, delete, SSH keys
// and database password through the agent, with the panel's own records
// kept in step.
#include "web/Hosting.h"

#include "web/Dns.h"

#include "common/Db.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QVariant>

#include <iterator>

namespace kovo {

namespace {

constexpr int kCreateMs = 180000;
constexpr int kSuspendMs = 60000;
constexpr int kDeleteMs = 1800000;

// What the panel waits for a deletion, shortened for a test by
// KOVO_WEB_DELETE_MS. The agent goes on past it; see hostingDelete.
int deleteWaitMs()
{
    bool ok = false;
    const int set = qEnvironmentVariableIntValue("KOVO_WEB_DELETE_MS", &ok);
    return ok && set > 0 ? set : kDeleteMs;
}

// The agent's answers that say how a deletion the panel stopped waiting
// for ended: still under way, or done (the agent removes the account's
// user last, so no user of the name means nothing of it is left).
const QString kNoAnswer = QStringLiteral("agent did not answer");
const QString kNoAccount = QStringLiteral("no Kovodesk account named");

// The agent requests answered by handing back the agent's own reply.
struct KeyAction {
    const char* cmd;
    const char* bodyMember; // copied into the arguments when the body has it
    const char* audit;      // none when null
    const char* detailMember; // from the reply, besides `ok`
};

constexpr KeyAction kGetKeys{"hosting.getKeys", nullptr, nullptr, nullptr};
constexpr KeyAction kSetKeys{"hosting.setKeys", "keys", "hosting_keys", "count"};
constexpr KeyAction kResetDbPassword{"hosting.resetDbPassword", nullptr, "hosting_db_password",
                                     nullptr};

// The stored account that already has the name or the domain, as
// "name, domain"; empty when none (or when the lookup failed).
QString takenBy(const QString& username, const QString& domain)
{
    QSqlQuery q;
    // A site answers for its domain and its www. name.
    q.prepare(QStringLiteral("SELECT username, domain FROM kovo.accounts "
                             "WHERE username = ? OR domain IN (lower(?), 'www.' || lower(?)) "
                             "OR 'www.' || domain = lower(?) LIMIT 1"));
    q.addBindValue(username);
    q.addBindValue(domain);
    q.addBindValue(domain);
    q.addBindValue(domain);
    if (!db::exec(q) || !q.next())
        return QString();
    return QStringLiteral("%1, %2").arg(q.value(0).toString(), q.value(1).toString());
}

// The new account with its site (an existing one of that host is reused)
// and the site's access log, in one statement: all of it or nothing.
bool recordAccount(const QString& username, const QString& domain, const QString& accessLog,
                   const QString& phpVersion)
{
    QSqlQuery q;
    q.prepare(QStringLiteral(
        "WITH s AS (INSERT INTO kovo.sites (host, name) VALUES (?, ?) "
        "ON CONFLICT (host) DO UPDATE SET host = EXCLUDED.host RETURNING id), "
        "l AS (INSERT INTO kovo.log_sources (site_id, path) SELECT id, ? FROM s "
        "ON CONFLICT (path) DO NOTHING) "
        "INSERT INTO kovo.accounts (username, domain, site_id, php_version) "
        "SELECT ?, ?, id, NULLIF(?, '') FROM s"));
    q.addBindValue(domain);
    q.addBindValue(domain);
    q.addBindValue(accessLog);
    q.addBindValue(username);
    q.addBindValue(domain);
    q.addBindValue(phpVersion);
    return db::exec(q);
}

// The new account's DNS zone, marked as the account's: "created", the zone
// store's refusal, or empty when the server keeps no PowerDNS tables.
QString accountZone(const dns::Config& settings, const QString& domain, const QString& username)
{
    if (!dns::available())
        return QString();
    const QString error = dns::createZone(settings, domain, true, username);
    return error.isEmpty() ? QStringLiteral("created") : error;
}

// The panel's records of a deleted account: its row (its customer links
// go with it), the DNS zone made for it, the log sources of its site, the
// customer logins that were linked to it and now have no account, and its
// open usage alerts. The site and its hits stay, and so does a zone made
// apart from the account. False when the records stay as they were.
bool forgetAccount(const QString& username)
{
    const bool zones = dns::available();
    db::Transaction t;
    if (!t.begin())
        return false;
    if (zones) {
        QSqlQuery& domain = t.query();
        domain.prepare(QStringLiteral("SELECT domain FROM kovo.accounts WHERE username = ?"));
        domain.addBindValue(username);
        if (!db::exec(domain))
            return false;
        const QString name = domain.next() ? domain.value(0).toString() : QString();
        if (!name.isEmpty() && !dns::deleteAccountZone(t.query(), username, name))
            return false;
    }
    QSqlQuery& gone = t.query();
    gone.prepare(QStringLiteral(
        "WITH a AS (DELETE FROM kovo.accounts WHERE username = ? RETURNING id, site_id), "
        "l AS (DELETE FROM kovo.log_sources WHERE site_id IN (SELECT site_id FROM a)) "
        "SELECT x.user_id FROM kovo.account_access x JOIN a ON a.id = x.account_id"));
    gone.addBindValue(username);
    if (!db::exec(gone))
        return false;
    QList<int> linked;
    while (gone.next())
        linked.append(gone.value(0).toInt());
    for (int userId : linked) {
        if (!hosting::dropUnlinkedLogin(t.query(), userId))
            return false;
    }
    QSqlQuery& alerts = t.query();
    alerts.prepare(QStringLiteral("UPDATE kovo.alerts SET closed_at = now() "
                                  "WHERE kind IN ('quota', 'dbquota') AND subject = ? "
                                  "AND closed_at IS NULL"));
    alerts.addBindValue(username);
    return db::exec(alerts) && t.commit();
}

bool beingDeleted(const QString& username)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT 1 FROM kovo.accounts WHERE username = ? AND status = 'deleting'"));
    q.addBindValue(username);
    return db::exec(q) && q.next();
}

bool markDeleting(const QString& username)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("UPDATE kovo.accounts SET status = 'deleting' WHERE username = ?"));
    q.addBindValue(username);
    return db::exec(q);
}

// The answer when the agent did its part and the panel's records could not
// follow: the database's message is in the log.
http::Response notRecorded(const QString& what)
{
    return refusal(QStringLiteral("%1; see the kovo-web log").arg(what), 500);
}

// The account list's statement. The database size is the collector's last
// measure: the cluster's own takes as long as the account has relations.
constexpr char kListSql[] =
    "SELECT a.username, a.domain, a.status, a.php_version, a.site_id, "
    "extract(epoch FROM a.created_at)::bigint, extract(epoch FROM a.suspended_at)::bigint, "
    "a.db_used_bytes, "
    "a.disk_used_bytes, a.disk_limit_mb, extract(epoch FROM a.disk_checked_at)::bigint, "
    "a.db_limit_mb, a.db_readonly, "
    "(SELECT coalesce(json_agg(u.username ORDER BY u.username), '[]') "
    "FROM kovo.account_access x JOIN kovo.users u ON u.id = x.user_id "
    "WHERE x.account_id = a.id)::text "
    "FROM kovo.accounts a "
    "WHERE ? OR a.id IN (SELECT account_id FROM kovo.account_access WHERE user_id = ?) "
    "ORDER BY a.domain";

// The members of the list's columns 5 to 12, in column order; NULL gives null.
constexpr const char* kNullableMembers[] = {
    "siteId", "created", "suspended", "dbSize", "diskUsed",
    "diskLimitMb", "diskChecked", "dbLimitMb",
};

QJsonValue integerOrNull(const QVariant& v)
{
    return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(v.toLongLong());
}

// Suspend or resume through the agent; the account's status follows only
// what the agent did: after a failure or no answer the account may well
// still be live.
http::Response changeStatus(WebApp& app, const WebApp::Call& call, const char* action,
                            const char* statement)
{
    if (!hosting::accountId(call.account))
        return hosting::noSuchAccount();
    // Half deleted, it is neither suspended nor resumed: only deleted again.
    if (beingDeleted(call.account))
        return refusal(QStringLiteral("its deletion did not finish: delete it again"), 409);
    const int userId = call.user->id;
    const QString ip = call.req.remoteAddr;
    const QString username = call.account;
    const QString name = QLatin1String(action);
    return app.agentLater(
        call, QStringLiteral("hosting.") + name, hosting::agentArgs(call), kSuspendMs,
        [&app, userId, ip, username, name, statement](const QJsonObject& reply) {
            app.audit(userId, QStringLiteral("hosting_") + name,
                      hosting::detail(username, reply, {"ok"}), ip);
            if (!replyOk(reply))
                return agentFailed(reply);
            QSqlQuery q;
            q.prepare(QLatin1String(statement));
            q.addBindValue(username);
            if (!db::exec(q))
                return notRecorded(QStringLiteral("the account was %1 on the server but its status could not be "
                                                  "recorded")
                                       .arg(name == QLatin1String("suspend") ? QStringLiteral("suspended")
                                                                            : QStringLiteral("resumed")));
            return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
        });
}

// A request whose answer is the agent's own reply.
http::Response keyRequest(WebApp& app, const WebApp::Call& call, const KeyAction& k)
{
    if (!hosting::accountId(call.account))
        return hosting::noSuchAccount();
    QJsonObject args = hosting::agentArgs(call);
    if (k.bodyMember)
        hosting::copyMembers(args, call.body(), {k.bodyMember});
    const int userId = call.user->id;
    const QString ip = call.req.remoteAddr;
    const QString username = call.account;
    return app.agentLater(call, QLatin1String(k.cmd), args, hosting::kShortMs,
                          [&app, userId, ip, username, k](const QJsonObject& reply) {
                              if (k.audit) {
                                  QJsonObject d = hosting::detail(username, reply, {"ok"});
                                  if (k.detailMember)
                                      hosting::copyMembers(d, reply, {k.detailMember});
                                  app.audit(userId, QLatin1String(k.audit), d, ip);
                              }
                              return replyOk(reply) ? http::Response::json(reply)
                                                    : agentFailed(reply);
                          });
}

} // namespace

namespace hosting {

// Copies the named members that `from` has into `to`.
void copyMembers(QJsonObject& to, const QJsonObject& from, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const QString key = QLatin1String(name);
        if (from.contains(key))
            to.insert(key, from.value(key));
    }
}

// An audit detail: the account's name and what the agent's reply says.
QJsonObject detail(const QString& username, const QJsonObject& reply,
                   std::initializer_list<const char*> members)
{
    QJsonObject d{{QStringLiteral("username"), username}};
    copyMembers(d, reply, members);
    return d;
}

QJsonObject agentArgs(const WebApp::Call& call)
{
    QJsonObject args;
    if (call.body().contains(QLatin1String("username")))
        args.insert(QStringLiteral("username"), call.account);
    return args;
}

// The collector measures every account again when it hears this.
void wakeUsage()
{
    db::execText(QStringLiteral("NOTIFY kovo_usage"));
}

// The id of the account row with that name; nothing when there is none or
// the lookup failed.
std::optional<int> accountId(const QString& username)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT id FROM kovo.accounts WHERE username = ?"));
    q.addBindValue(username);
    if (!db::exec(q) || !q.next())
        return std::nullopt;
    return q.value(0).toInt();
}

http::Response noSuchAccount()
{
    return refusal(QStringLiteral("no such account"), 404);
}

bool dropUnlinkedLogin(QSqlQuery& q, int userId)
{
    q.prepare(QStringLiteral(
        "DELETE FROM kovo.users u WHERE u.id = ? AND u.role = 'customer' "
        "AND NOT EXISTS (SELECT 1 FROM kovo.account_access x WHERE x.user_id = u.id)"));
    q.addBindValue(userId);
    return db::exec(q);
}

} // namespace hosting

http::Response WebApp::hostingCreate(const Call& call)
{
    const QJsonObject& body = call.body();
    const QString username = call.account;
    const int userId = call.user->id;
    const QString ip = call.req.remoteAddr;
    QJsonObject args = hosting::agentArgs(call);
    // As the agent takes it: lower case first, then one "www." dropped.
    QString checked = call.field("domain").trimmed().toLower();
    if (checked.startsWith(QLatin1String("www.")))
        checked.remove(0, 4);
    const QString taken = takenBy(username, checked);
    if (!taken.isEmpty())
        return refusal(QStringLiteral("an account already uses that name or domain (%1)")
                           .arg(taken),
                       400);
    hosting::copyMembers(args, body, {"domain", "sshKey"});
    return agentLater(
        call, QStringLiteral("hosting.create"), args, kCreateMs,
        [this, userId, ip, username](const QJsonObject& reply) {
            audit(userId, QStringLiteral("hosting_create"),
                  hosting::detail(username, reply, {"domain", "ok", "error"}), ip);
            if (!replyOk(reply))
                return agentFailed(reply);
            const QString domain = reply.value(QLatin1String("domain")).toString();
            if (!recordAccount(username, domain,
                               reply.value(QLatin1String("accessLog")).toString(),
                               reply.value(QLatin1String("phpVersion")).toString()))
                return refusal(QStringLiteral("the account was made on the server but could "
                                              "not be recorded; see the kovo-web log"),
                               500);
            return http::Response::json(QJsonObject{
                {QStringLiteral("ok"), true},
                {QStringLiteral("username"), username},
                {QStringLiteral("domain"), domain},
                {QStringLiteral("dbPassword"), reply.value(QLatin1String("dbPassword"))},
                {QStringLiteral("dns"), accountZone(m_dns, domain, username)},
            });
        });
}

http::Response WebApp::hostingSuspend(const Call& call)
{
    return changeStatus(*this, call, "suspend",
                        "UPDATE kovo.accounts SET status = 'suspended', suspended_at = now() "
                        "WHERE username = ?");
}

http::Response WebApp::hostingResume(const Call& call)
{
    return changeStatus(*this, call, "resume",
                        "UPDATE kovo.accounts SET status = 'active', suspended_at = NULL "
                        "WHERE username = ?");
}

http::Response WebApp::hostingDelete(const Call& call)
{
    if (!hosting::accountId(call.account))
        return hosting::noSuchAccount();
    const QString username = call.account;
    const int userId = call.user->id;
    const QString ip = call.req.remoteAddr;
    const bool begun = beingDeleted(username);
    QJsonObject args = hosting::agentArgs(call);
    hosting::copyMembers(args, call.body(), {"confirm"});
    return agentLater(
        call, QStringLiteral("hosting.delete"), args, deleteWaitMs(),
        [this, userId, ip, username, begun](const QJsonObject& reply) {
            audit(userId, QStringLiteral("hosting_delete"),
                  hosting::detail(username, reply,
                                  {"ok", "gone", "archive", "dump", "archiveCutShort", "keptHome", "keptDatabase",
                                   "error"}),
                  ip);
            const QString error = reply.value(QLatin1String("error")).toString();
            // A deletion begun before whose user is gone ended while the
            // panel was not waiting: nothing of it is left.
            const bool endedMeanwhile = begun && error.startsWith(kNoAccount);
            // With `archive` the agent has begun removing the account, and
            // without an answer it may have: it is forgotten once the agent
            // says all of it went, else a later deletion removes what is
            // left or learns that it went.
            // Records that could not follow are said: a deletion the panel
            // has not forgotten is marked, so that the next one forgets it.
            if (reply.value(QLatin1String("gone")).toBool() || endedMeanwhile) {
                if (!forgetAccount(username)) {
                    markDeleting(username);
                    return notRecorded(QStringLiteral("the account was deleted on the server but the panel could "
                                                      "not forget it"));
                }
                endRevokedStreams();
            } else if (reply.contains(QLatin1String("archive")) || error == kNoAnswer) {
                if (!markDeleting(username))
                    return notRecorded(QStringLiteral("the account's deletion began on the server but could not "
                                                      "be recorded"));
            }
            if (endedMeanwhile)
                return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
            if (!replyOk(reply))
                return agentFailed(reply);
            QJsonObject deleted{{QStringLiteral("ok"), true},
                                {QStringLiteral("archive"), reply.value(QLatin1String("archive"))},
                                {QStringLiteral("dump"), reply.value(QLatin1String("dump"))}};
            // An archive ended at its time limit, and what could not be
            // archived, kept aside on the server as it was.
            for (const char* kept : {"archiveCutShort", "keptHome", "keptDatabase"})
                if (reply.contains(QLatin1String(kept)))
                    deleted.insert(QLatin1String(kept), reply.value(QLatin1String(kept)));
            return http::Response::json(deleted);
        });
}

http::Response WebApp::hostingKeys(const Call& call)
{
    return keyRequest(*this, call, kGetKeys);
}

http::Response WebApp::hostingSetKeys(const Call& call)
{
    return keyRequest(*this, call, kSetKeys);
}

http::Response WebApp::hostingDbPassword(const Call& call)
{
    return keyRequest(*this, call, kResetDbPassword);
}

http::Response WebApp::hostingUnknown(const Call& call)
{
    if (!hosting::accountId(call.account))
        return hosting::noSuchAccount();
    return refusal(QStringLiteral("not found"), 404);
}

http::Response WebApp::hostingList(const Call& call)
{
    const User& user = *call.user;
    const bool manage = user.isMaintainer();
    QJsonArray accounts;
    QSqlQuery q;
    q.prepare(QLatin1String(kListSql));
    q.addBindValue(manage);
    q.addBindValue(user.id);
    if (db::exec(q)) {
        while (q.next()) {
            QJsonObject a{
                {QStringLiteral("username"), q.value(0).toString()},
                {QStringLiteral("domain"), q.value(1).toString()},
                {QStringLiteral("status"), q.value(2).toString()},
                {QStringLiteral("php"), q.value(3).toString()},
                {QStringLiteral("dbReadOnly"), q.value(12).toBool()},
            };
            for (int i = 0; i < int(std::size(kNullableMembers)); ++i)
                a.insert(QLatin1String(kNullableMembers[i]), integerOrNull(q.value(4 + i)));
            if (manage)
                a.insert(QStringLiteral("logins"),
                         QJsonDocument::fromJson(q.value(13).toString().toUtf8()).array());
            accounts.append(a);
        }
    }
    return http::Response::json(
        QJsonObject{{QStringLiteral("accounts"), accounts}, {QStringLiteral("canManage"), manage}});
}

} // namespace kovo
