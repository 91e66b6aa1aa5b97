// Hosting accounts: create, suspend, resume, delete, SSH keys and database
// password through the agent, with the panel's own records kept in step;
// customer logins, limits and hard quotas; the account list.
#include "web/WebApp.h"

#include "web/Dns.h"

#include "common/AgentClient.h"
#include "common/Db.h"
#include "common/Password.h"
#include "common/Random.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QVariant>

#include <initializer_list>
#include <iterator>
#include <optional>

namespace kovo {

namespace {

// Agent timeouts in milliseconds: 180000 is three minutes for creating an account, and each is
// passed to agentLater or callAgent as the wait for the agent's reply.
constexpr int kCreateMs = 180000;
// One minute, shared by suspend and resume.
constexpr int kSuspendMs = 60000;
// Thirty minutes for deleting an account.
constexpr int kDeleteMs = 1800000;
// Fifteen seconds for the quick agent calls: keys, the database password, and each quota.set.
constexpr int kShortMs = 15000;
// Thirty minutes for switching hard quotas on, the same as for a delete.
constexpr int kQuotaEnableMs = 1800000;
// The largest limit limitInRange accepts, in MB, for both the disk and the database limit.
constexpr int kMaxLimitMb = 104857600;
// 15 random bytes: 20 characters of base64url.
constexpr int kLoginPasswordBytes = 15;
// The exact error text of a failed quota.set that the limit action treats as expected, so it adds
// no warning to its answer.
constexpr char kQuotasOff[] = "hard quotas are off";

// The agent requests answered by handing back the agent's own reply.
struct KeyAction {
    // Matched against the request's action by the loop in hostingAction.
    const char* action;
    // The agent command that the request is sent as.
    const char* cmd;
    const char* bodyMember; // copied into the arguments when the body has it
    const char* audit;      // none when null
    const char* detailMember; // from the reply, besides `ok`
};

// "keys" only reads, so it sends no body member and writes no audit; "setkeys" passes the body's
// keys and audits the reply's count; "dbpassword" audits only the name and `ok`.
constexpr KeyAction kKeyActions[] = {
    {"keys", "hosting.getKeys", nullptr, nullptr, nullptr},
    {"setkeys", "hosting.setKeys", "keys", "hosting_keys", "count"},
    {"dbpassword", "hosting.resetDbPassword", nullptr, "hosting_db_password", nullptr},
};

// Copies the named members that `from` has into `to`.
void copyMembers(QJsonObject& to, const QJsonObject& from, std::initializer_list<const char*> names)
{
    // A name the source lacks is skipped rather than inserted as null, so `to` keeps whatever it
    // already had under that key.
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
    // The name goes in first, so a reply member also called "username" would replace it.
    QJsonObject d{{QStringLiteral("username"), username}};
    copyMembers(d, reply, members);
    return d;
}

// The collector measures every account again when it hears this.
void wakeUsage()
{
    // The result of the NOTIFY is not checked, and callers go on either way.
    db::execText(QStringLiteral("NOTIFY kovo_usage"));
}

// The id of the account row with that name; nothing when there is none or
// the lookup failed.
std::optional<int> accountId(const QString& username)
{
    // A database error and a missing row both give nothing, so hostingAction answers 404 "no such
    // account" in either case.
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT id FROM kovo.accounts WHERE username = ?"));
    q.addBindValue(username);
    if (!db::exec(q) || !q.next())
        return std::nullopt;
    return q.value(0).toInt();
}

// The stored account that already has the name or the domain, as
// "name, domain"; empty when none (or when the lookup failed).
QString takenBy(const QString& username, const QString& domain)
{
    // The name is compared as given (hostingAction has already lowercased it), while the domain is
    // lowercased in SQL: "Shop.Example" matches a stored "shop.example". LIMIT 1 reports a single
    // clash even when the name and the domain are held by two different rows.
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT username, domain FROM kovo.accounts "
                             "WHERE username = ? OR domain = lower(?) LIMIT 1"));
    q.addBindValue(username);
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
    // The no-op DO UPDATE makes RETURNING yield the id of an existing site as well; with DO
    // NOTHING, s would be empty on a conflict and the account INSERT would add no row. A log path
    // that is already known is left as it is. NULLIF stores NULL when the PHP version is empty.
    QSqlQuery q;
    q.prepare(QStringLiteral(
        "WITH s AS (INSERT INTO kovo.sites (host, name) VALUES (?, ?) "
        "ON CONFLICT (host) DO UPDATE SET host = EXCLUDED.host RETURNING id), "
        "l AS (INSERT INTO kovo.log_sources (site_id, path) SELECT id, ? FROM s "
        "ON CONFLICT (path) DO NOTHING) "
        "INSERT INTO kovo.accounts (username, domain, site_id, php_version) "
        "SELECT ?, ?, id, NULLIF(?, '') FROM s"));
    // The binds follow the placeholders in order: the site's host and name (both the domain), the
    // log path, then the account's name, domain and PHP version.
    q.addBindValue(domain);
    q.addBindValue(domain);
    q.addBindValue(accessLog);
    q.addBindValue(username);
    q.addBindValue(domain);
    q.addBindValue(phpVersion);
    return db::exec(q);
}

// The new account's DNS zone: "created", the zone store's refusal, or
// empty when the server keeps no PowerDNS tables.
QString accountZone(const dns::Config& settings, const QString& domain)
{
    // With no zone tables the answer's "dns" is an empty string, which is different from a
    // refusal.
    if (!dns::available())
        return QString();
    const QString error = dns::createZone(settings, domain, true);
    // createZone returns an empty string on success and the reason otherwise.
    return error.isEmpty() ? QStringLiteral("created") : error;
}

// The panel's records of a deleted account: its row (its customer links
// go with it), the log sources of its site, the customer logins that were
// linked to it and now have no account, and its open usage alerts. The
// site and its hits stay.
void forgetAccount(const QString& username)
{
    // Every sub-statement of a PostgreSQL statement sees the same snapshot, so the SELECT still
    // finds the account's access rows while the CTE deletes the account; the linked login ids are
    // collected before those links are gone.
    QSqlQuery gone;
    gone.prepare(QStringLiteral(
        "WITH a AS (DELETE FROM kovo.accounts WHERE username = ? RETURNING id, site_id), "
        "l AS (DELETE FROM kovo.log_sources WHERE site_id IN (SELECT site_id FROM a)) "
        "SELECT x.user_id FROM kovo.account_access x JOIN a ON a.id = x.account_id"));
    gone.addBindValue(username);
    QList<int> linked;
    // If the statement fails, `linked` stays empty and no login is removed, but the alerts below
    // are still closed.
    if (db::exec(gone)) {
        while (gone.next())
            linked.append(gone.value(0).toInt());
    }
    // A login is removed only when it is a customer and no access row is left. A customer who is
    // also linked to another account keeps the login, and maintainer logins are never touched.
    for (int userId : linked) {
        QSqlQuery q;
        q.prepare(QStringLiteral(
            "DELETE FROM kovo.users u WHERE u.id = ? AND u.role = 'customer' "
            "AND NOT EXISTS (SELECT 1 FROM kovo.account_access x WHERE x.user_id = u.id)"));
        q.addBindValue(userId);
        db::exec(q);
    }
    // Only open alerts of the two quota kinds whose subject is the account name are closed, with
    // the current time.
    QSqlQuery alerts;
    alerts.prepare(QStringLiteral("UPDATE kovo.alerts SET closed_at = now() "
                                  "WHERE kind IN ('quota', 'dbquota') AND subject = ? "
                                  "AND closed_at IS NULL"));
    alerts.addBindValue(username);
    db::exec(alerts);
}

// A limit from the body: a 32-bit whole number, anything else 0.
int limitMb(const QJsonObject& body, const char* member)
{
    // QJsonValue::toInt gives the default unless the value is a whole number that fits in an int.
    // So "512", 512.5 or an absent member all become 0, which saveLimit stores as no limit.
    return body.value(QLatin1String(member)).toInt(0);
}

bool limitInRange(int mb)
{
    // 0 passes because it means no limit; only negatives and values above kMaxLimitMb fail.
    return mb >= 0 && mb <= kMaxLimitMb;
}

// Sets one limit column of the account; 0 stores NULL (no limit).
bool saveLimit(const char* column, const QString& username, int mb)
{
    QSqlQuery q;
    // A column cannot be a bound placeholder, so it is formatted into the text; both callers pass
    // fixed literals. NULLIF turns the bound 0 into NULL.
    q.prepare(QStringLiteral("UPDATE kovo.accounts SET %1 = NULLIF(?, 0) WHERE username = ?")
                  .arg(QLatin1String(column)));
    q.addBindValue(mb);
    q.addBindValue(username);
    return db::exec(q);
}

const QRegularExpression& loginRule()
{
    // Built once and anchored at both ends: "ab" is too short, "a.b_c" matches, and a space
    // anywhere fails.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9._-]{3,64}$"));
    return re;
}

// The account list's statement. The database size is read only where the
// panel's role may: without CONNECT on an account's database (the agent
// revokes it from PUBLIC) and without pg_read_all_stats, pg_database_size
// would fail the whole list; such a row shows no size instead.
constexpr char kListSql[] =
    "SELECT a.username, a.domain, a.status, a.php_version, a.site_id, "
    "extract(epoch FROM a.created_at)::bigint, extract(epoch FROM a.suspended_at)::bigint, "
    "(SELECT CASE WHEN has_database_privilege(d.oid, 'CONNECT') "
    "OR pg_has_role('pg_read_all_stats', 'USAGE') THEN pg_database_size(d.oid) END "
    "FROM pg_database d WHERE d.datname = a.username), "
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
    // A NULL becomes JSON null, for example "suspended" of an active account; any other value goes
    // out as a 64-bit integer.
    return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(v.toLongLong());
}

} // namespace

http::Response WebApp::hostingAction(const http::Request& req, const User& user,
                                     const QString& action)
{
    // A body that is not a JSON object gives an empty object, so every member reads as absent. The
    // name is trimmed and lowercased: " Alice " becomes "alice".
    const QJsonObject body = QJsonDocument::fromJson(req.body).object();
    const QString username =
        body.value(QLatin1String("username")).toString().trimmed().toLower();
    const int userId = user.id;
    const QString ip = req.remoteAddr;
    // Arguments for the agent: the normalised name when the body names one.
    QJsonObject args;
    // The name is added whenever the member is present, even if it is empty after trimming.
    if (body.contains(QLatin1String("username")))
        args.insert(QStringLiteral("username"), username);

    // Creation runs before the account lookup, because the account does not exist yet.
    if (action == QLatin1String("create")) {
        QString checked = body.value(QLatin1String("domain")).toString().trimmed();
        if (checked.startsWith(QLatin1String("www.")))
            checked.remove(0, 4);
        // Checking first answers a clash with 400 without calling the agent at all.
        const QString taken = takenBy(username, checked);
        if (!taken.isEmpty())
            return refused(QStringLiteral("an account already uses that name or domain (%1)")
                               .arg(taken),
                           400);
        copyMembers(args, body, {"domain", "sshKey"});
        // The callback captures copies of the id, the address and the name, not the request or the
        // user.
        return agentLater(
            QStringLiteral("hosting.create"), args, kCreateMs,
            [this, userId, ip, username](const QJsonObject& reply) {
                // The audit comes before the `ok` check, so failed creations are recorded too.
                audit(userId, QStringLiteral("hosting_create"),
                      detail(username, reply, {"domain", "ok", "error"}), ip);
                if (!replyOk(reply))
                    return agentFailed(reply);
                const QString domain = reply.value(QLatin1String("domain")).toString();
                if (!recordAccount(username, domain,
                                   reply.value(QLatin1String("accessLog")).toString(),
                                   reply.value(QLatin1String("phpVersion")).toString()))
                    return refused(QStringLiteral("the account was made on the server but could "
                                                  "not be recorded; see the kovo-web log"),
                                   500);
                // The zone is made while the answer is built, after the account is recorded; its
                // outcome only fills "dns" and never changes `ok`.
                return http::Response::json(QJsonObject{
                    {QStringLiteral("ok"), true},
                    {QStringLiteral("username"), username},
                    {QStringLiteral("domain"), domain},
                    {QStringLiteral("dbPassword"), reply.value(QLatin1String("dbPassword"))},
                    {QStringLiteral("dns"), accountZone(m_dns, domain)},
                });
            });
    }
    // Handled before the account lookup, because this action names no account.
    if (action == QLatin1String("quota-enable")) {
        return agentLater(
            QStringLiteral("quota.enable"), QJsonObject(), kQuotaEnableMs,
            [this, userId, ip](const QJsonObject& reply) {
                QJsonObject d;
                copyMembers(d, reply, {"ok", "error", "fstabBackup"});
                audit(userId, QStringLiteral("quota_enable"), d, ip);
                if (!replyOk(reply))
                    return agentFailed(reply);
                // Limits saved while quotas were off reach the kernel now.
                QSqlQuery q;
                // The accounts are read after quota.enable has succeeded. If the query fails, the
                // answer still succeeds, with "applied" 0 and no problems.
                q.prepare(QStringLiteral("SELECT username, disk_limit_mb FROM kovo.accounts "
                                         "WHERE disk_limit_mb IS NOT NULL"));
                int applied = 0;
                QJsonArray problems;
                if (db::exec(q)) {
                    while (q.next()) {
                        const QString name = q.value(0).toString();
                        // Each saved limit is sent with its own quota.set in turn, inside this one
                        // callback.
                        const QJsonObject set = callAgent(
                            m_agentSocket, QStringLiteral("quota.set"),
                            {{QStringLiteral("username"), name},
                             {QStringLiteral("mb"), q.value(1).toInt()}},
                            kShortMs);
                        if (replyOk(set))
                            ++applied;
                        else
                            problems.append(name + QStringLiteral(": ")
                                            + set.value(QLatin1String("error")).toString());
                    }
                }
                // The agent's reply is passed on with "applied" added, and "problems" only when
                // there are any.
                QJsonObject answer = reply;
                answer.insert(QStringLiteral("applied"), applied);
                if (!problems.isEmpty())
                    answer.insert(QStringLiteral("problems"), problems);
                return http::Response::json(answer);
            });
    }

    // Every action from here on needs a stored account. A missing one gives 404 before the
    // maintainer check, so a customer naming an unknown account also sees 404.
    const std::optional<int> account = accountId(username);
    if (!account)
        return refused(QStringLiteral("no such account"), 404);

    if (action == QLatin1String("login-add") || action == QLatin1String("login-remove")) {
        // Only maintainers may link or unlink customer logins.
        if (!user.isMaintainer())
            return refused(QStringLiteral("not allowed"), 403);
        // Trimmed but not lowercased; the answer and the audit echo the name as typed.
        const QString login = body.value(QLatin1String("login")).toString().trimmed();
        if (!loginRule().match(login).hasMatch())
            return refused(
                QStringLiteral("login name: 3 to 64 letters, digits, dot, dash or underscore"),
                400);
        QSqlQuery found;
        // The lookup ignores case, so "Bob" finds a stored "bob" and no second login is made.
        found.prepare(QStringLiteral(
            "SELECT id, role FROM kovo.users WHERE lower(username) = lower(?)"));
        found.addBindValue(login);
        // A failed query reads as "no such login": removal answers 404 and adding tries to create
        // the login.
        const bool exists = db::exec(found) && found.next();
        int loginId = exists ? found.value(0).toInt() : 0;
        // A maintainer login cannot be linked or unlinked as a customer, whichever of the two
        // actions is asked for.
        if (exists && found.value(1).toString() != QLatin1String("customer"))
            return refused(QStringLiteral("%1 is a maintainer login; customer access is for "
                                          "customer logins")
                               .arg(login),
                           400);

        if (action == QLatin1String("login-remove")) {
            if (!exists)
                return refused(QStringLiteral("no such login"), 404);
            QSqlQuery unlink;
            unlink.prepare(QStringLiteral(
                "DELETE FROM kovo.account_access WHERE user_id = ? AND account_id = ?"));
            unlink.addBindValue(loginId);
            unlink.addBindValue(*account);
            db::exec(unlink);
            // A customer without any account has nothing to sign in for.
            QSqlQuery drop;
            // The same rule as in forgetAccount: the login goes only when it is a customer with no
            // account left.
            drop.prepare(QStringLiteral(
                "DELETE FROM kovo.users u WHERE u.id = ? AND u.role = 'customer' "
                "AND NOT EXISTS (SELECT 1 FROM kovo.account_access x WHERE x.user_id = u.id)"));
            drop.addBindValue(loginId);
            db::exec(drop);
            audit(userId, QStringLiteral("hosting_login_remove"),
                  {{QStringLiteral("username"), username}, {QStringLiteral("login"), login}}, ip);
            return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
        }

        QString password;
        if (!exists) {
            // Only a new login gets a password. Just its hash is stored, and the plain text is
            // returned once, in this answer.
            password = randomUrlText(kLoginPasswordBytes);
            QSqlQuery add;
            add.prepare(QStringLiteral("INSERT INTO kovo.users (username, password_hash, role) "
                                       "VALUES (?, ?, 'customer') RETURNING id"));
            add.addBindValue(login);
            add.addBindValue(password::hash(password));
            // A failed insert ends the request before any link is made.
            if (!db::exec(add) || !add.next())
                return refused(QStringLiteral("could not create the login"), 500);
            loginId = add.value(0).toInt();
        }
        QSqlQuery link;
        // With ON CONFLICT DO NOTHING, linking a login twice is no error; the answer is still `ok`
        // with "created" false.
        link.prepare(QStringLiteral("INSERT INTO kovo.account_access (user_id, account_id) "
                                    "VALUES (?, ?) ON CONFLICT DO NOTHING"));
        link.addBindValue(loginId);
        link.addBindValue(*account);
        db::exec(link);
        const bool created = !exists;
        audit(userId, QStringLiteral("hosting_login_add"),
              {{QStringLiteral("username"), username},
               {QStringLiteral("login"), login},
               {QStringLiteral("created"), created}},
              ip);
        QJsonObject answer{{QStringLiteral("ok"), true},
                           {QStringLiteral("login"), login},
                           {QStringLiteral("created"), created}};
        if (created)
            answer.insert(QStringLiteral("password"), password);
        return http::Response::json(answer);
    }

    if (action == QLatin1String("suspend") || action == QLatin1String("resume")) {
        // The command is built from the action: "hosting.suspend" or "hosting.resume".
        return agentLater(
            QStringLiteral("hosting.") + action, args, kSuspendMs,
            [this, userId, ip, username, action](const QJsonObject& reply) {
                audit(userId, QStringLiteral("hosting_") + action,
                      detail(username, reply, {"ok"}), ip);
                if (!replyOk(reply))
                    return agentFailed(reply);
                // Only what the agent did: after a failure or no answer the
                // account may well still be live.
                QSqlQuery q;
                // A suspend stamps suspended_at; a resume clears it.
                q.prepare(action == QLatin1String("suspend")
                              ? QStringLiteral("UPDATE kovo.accounts SET status = 'suspended', "
                                               "suspended_at = now() WHERE username = ?")
                              : QStringLiteral("UPDATE kovo.accounts SET status = 'active', "
                                               "suspended_at = NULL WHERE username = ?"));
                q.addBindValue(username);
                db::exec(q);
                return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
            });
    }

    if (action == QLatin1String("delete")) {
        // "confirm" is passed to the agent only when the body has it.
        copyMembers(args, body, {"confirm"});
        return agentLater(
            QStringLiteral("hosting.delete"), args, kDeleteMs,
            [this, userId, ip, username](const QJsonObject& reply) {
                audit(userId, QStringLiteral("hosting_delete"),
                      detail(username, reply, {"ok", "archive", "error"}), ip);
                // With `archive` the agent has begun removing the account.
                if (reply.contains(QLatin1String("archive")))
                    forgetAccount(username);
                if (!replyOk(reply))
                    return agentFailed(reply);
                return http::Response::json(QJsonObject{
                    {QStringLiteral("ok"), true},
                    {QStringLiteral("archive"), reply.value(QLatin1String("archive"))}});
            });
    }

    // An action not in the table falls through to "limit" or to the final 404.
    for (const KeyAction& k : kKeyActions) {
        if (action != QLatin1String(k.action))
            continue;
        // Only "setkeys" names a body member, namely "keys".
        if (k.bodyMember)
            copyMembers(args, body, {k.bodyMember});
        return agentLater(QLatin1String(k.cmd), args, kShortMs,
                          [this, userId, ip, username, k](const QJsonObject& reply) {
                              // "keys" has no audit, so reading the keys leaves no trace.
                              if (k.audit) {
                                  QJsonObject d = detail(username, reply, {"ok"});
                                  if (k.detailMember)
                                      copyMembers(d, reply, {k.detailMember});
                                  audit(userId, QLatin1String(k.audit), d, ip);
                              }
                              // On success the agent's whole reply is the answer.
                              return replyOk(reply) ? http::Response::json(reply)
                                                    : agentFailed(reply);
                          });
    }

    if (action == QLatin1String("limit")) {
        // A database limit takes precedence: a body with both "dbLimitMb" and "diskLimitMb" sets
        // only the database limit.
        if (body.contains(QLatin1String("dbLimitMb"))) {
            const int mb = limitMb(body, "dbLimitMb");
            if (!limitInRange(mb))
                return refused(QStringLiteral("the limit is in MB, from 1 up"), 400);
            if (!saveLimit("db_limit_mb", username, mb))
                return refused(QStringLiteral("could not save the limit"), 500);
            // No agent call is made for a database limit; the collector measuring again is enough.
            wakeUsage();
            audit(userId, QStringLiteral("hosting_db_limit"),
                  {{QStringLiteral("username"), username}, {QStringLiteral("dbLimitMb"), mb}}, ip);
            return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
        }
        // A body without "diskLimitMb" gives 0, which clears the saved limit and sends mb 0 to
        // quota.set.
        const int mb = limitMb(body, "diskLimitMb");
        if (!limitInRange(mb))
            return refused(QStringLiteral("the limit is in MB, from 1 up"), 400);
        // The limit is saved before the agent is asked, so it stays saved even if the kernel quota
        // is not set.
        if (!saveLimit("disk_limit_mb", username, mb))
            return refused(QStringLiteral("could not save the limit"), 500);
        return agentLater(
            QStringLiteral("quota.set"),
            {{QStringLiteral("username"), username}, {QStringLiteral("mb"), mb}}, kShortMs,
            [this, userId, ip, username, mb](const QJsonObject& reply) {
                // The limit is saved whatever the kernel quota did.
                wakeUsage();
                // "hard" is true only when quota.set succeeded; `ok` stays true either way.
                const bool hard = replyOk(reply);
                audit(userId, QStringLiteral("hosting_limit"),
                      {{QStringLiteral("username"), username},
                       {QStringLiteral("diskLimitMb"), mb},
                       {QStringLiteral("hard"), hard}},
                      ip);
                QJsonObject answer{{QStringLiteral("ok"), true}, {QStringLiteral("hard"), hard}};
                const QString error = reply.value(QLatin1String("error")).toString();
                // With quotas off, the answer is `ok` with "hard" false and no warning. Any other
                // failure adds its error text as a warning.
                if (!hard && error != QLatin1String(kQuotasOff))
                    answer.insert(QStringLiteral("warning"),
                                  QStringLiteral("saved, but the kernel quota was not set: ")
                                      + error);
                return http::Response::json(answer);
            });
    }

    // Reached only for an action no branch above handles, and only after the account lookup has
    // succeeded.
    return refused(QStringLiteral("not found"), 404);
}

http::Response WebApp::hostingList(const User& user)
{
    // Maintainers see every account and each one's linked logins; a customer sees only the
    // accounts linked to them.
    const bool manage = user.isMaintainer();
    QJsonArray accounts;
    QSqlQuery q;
    q.prepare(QLatin1String(kListSql));
    // The first placeholder is a bool: when true, every row passes. Otherwise the second binds the
    // user's id to the access links.
    q.addBindValue(manage);
    q.addBindValue(user.id);
    // A failed query gives an empty list with status 200, not an error.
    if (db::exec(q)) {
        while (q.next()) {
            // Columns 0 to 3 and 12 never come back as NULL in this shape: text for the first four
            // and a bool for the read-only flag.
            QJsonObject a{
                {QStringLiteral("username"), q.value(0).toString()},
                {QStringLiteral("domain"), q.value(1).toString()},
                {QStringLiteral("status"), q.value(2).toString()},
                {QStringLiteral("php"), q.value(3).toString()},
                {QStringLiteral("dbReadOnly"), q.value(12).toBool()},
            };
            // kNullableMembers[i] takes column 4 + i: i = 0 gives "siteId" from column 4, and i =
            // 3 gives "dbSize" from column 7.
            for (int i = 0; i < int(std::size(kNullableMembers)); ++i)
                a.insert(QLatin1String(kNullableMembers[i]), integerOrNull(q.value(4 + i)));
            // Column 13 is the JSON text of the sorted login names; an account with no links reads
            // "[]" because of the coalesce.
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
