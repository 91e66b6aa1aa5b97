// Limits and hard quotas of hosting accounts: the disk and database limits
// saved by the panel, the kernel quota set through the agent, and switching
// hard quotas on (which sends the saved limits).
#include "web/Hosting.h"

#include "common/Db.h"

#include <QJsonArray>
#include <QSqlQuery>
#include <QVariant>

#include <cmath>
#include <memory>
#include <optional>
#include <utility>

namespace kovo {

namespace {

constexpr int kQuotaEnableMs = 1800000;
constexpr int kMaxLimitMb = 104857600;
constexpr char kQuotasOff[] = "hard quotas are off";

// A limit from the body in whole MB into `mb`; absent or null is 0 (no
// limit). A text, a fraction or a number out of range gives the refusal.
QString limitMb(const QJsonObject& body, const char* member, int* mb)
{
    *mb = 0;
    const QJsonValue value = body.value(QLatin1String(member));
    if (value.isUndefined() || value.isNull())
        return {};
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number != std::floor(number))
        return QStringLiteral("the limit must be a whole number of MB");
    if (number < 0 || number > kMaxLimitMb)
        return QStringLiteral("the limit is in MB, from 1 up to %1").arg(kMaxLimitMb);
    *mb = int(number);
    return {};
}

// Sets one limit column of the account; 0 stores NULL (no limit).
bool saveLimit(const char* column, const QString& username, int mb)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("UPDATE kovo.accounts SET %1 = NULLIF(?, 0) WHERE username = ?")
                  .arg(QLatin1String(column)));
    q.addBindValue(mb);
    q.addBindValue(username);
    return db::exec(q);
}

// The limit `member` of the body saved into `column` (its MB into `mb`);
// the refusal when it is not a limit or cannot be saved.
std::optional<http::Response> storeLimit(const QJsonObject& body, const char* member,
                                         const char* column, const QString& username, int* mb)
{
    const QString bad = limitMb(body, member, mb);
    if (!bad.isEmpty())
        return refusal(bad, 400);
    if (!saveLimit(column, username, *mb))
        return refusal(QStringLiteral("could not save the limit"), 500);
    return std::nullopt;
}

// The saved disk limits sent to the kernel once quotas are on.
struct QuotaRound {
    Allowance::Ticket place; // the maintainer's, held by every call of the round
    QJsonObject answer; // quota.enable's reply
    QList<std::pair<QString, int>> pending; // account, MB
    int applied = 0;
    QJsonArray problems;
};

// One quota.set after the other, each a deferred agent call, so that other
// browsers are served meanwhile; then the answer with what was applied.
http::Response applyLimits(WebApp& app, const std::shared_ptr<QuotaRound>& round)
{
    if (round->pending.isEmpty()) {
        QJsonObject answer = round->answer;
        answer.insert(QStringLiteral("applied"), round->applied);
        if (!round->problems.isEmpty())
            answer.insert(QStringLiteral("problems"), round->problems);
        return http::Response::json(answer);
    }
    const auto [name, mb] = round->pending.takeFirst();
    return app.agentLater(
        round->place, QStringLiteral("quota.set"),
        {{QStringLiteral("username"), name}, {QStringLiteral("mb"), mb}}, hosting::kShortMs,
        [&app, round, name = name](const QJsonObject& set) {
            if (replyOk(set))
                ++round->applied;
            else
                round->problems.append(name + QStringLiteral(": ")
                                       + set.value(QLatin1String("error")).toString());
            return applyLimits(app, round);
        });
}

} // namespace

http::Response WebApp::quotaEnable(const Call& call)
{
    const int userId = call.user->id;
    const QString ip = call.req.remoteAddr;
    Allowance::Ticket place = agentPlace(call);
    if (!place)
        return tooManyWaiting();
    return agentLater(
        place, QStringLiteral("quota.enable"), QJsonObject(), kQuotaEnableMs,
        [this, userId, ip, place](const QJsonObject& reply) {
            QJsonObject d;
            hosting::copyMembers(d, reply, {"ok", "error", "fstabBackup"});
            audit(userId, QStringLiteral("quota_enable"), d, ip);
            if (!replyOk(reply))
                return agentFailed(reply);
            // Limits saved while quotas were off reach the kernel now.
            auto round = std::make_shared<QuotaRound>();
            round->place = place;
            round->answer = reply;
            QSqlQuery q;
            q.prepare(QStringLiteral("SELECT username, disk_limit_mb FROM kovo.accounts "
                                     "WHERE disk_limit_mb IS NOT NULL ORDER BY username"));
            if (db::exec(q)) {
                while (q.next())
                    round->pending.append({q.value(0).toString(), q.value(1).toInt()});
            }
            return applyLimits(*this, round);
        });
}

http::Response WebApp::hostingLimit(const Call& call)
{
    if (!hosting::accountId(call.account))
        return hosting::noSuchAccount();
    const QJsonObject& body = call.body();
    const QString username = call.account;
    const int userId = call.user->id;
    const QString ip = call.req.remoteAddr;
    int mb = 0;
    if (body.contains(QLatin1String("dbLimitMb"))) {
        if (const auto refused = storeLimit(body, "dbLimitMb", "db_limit_mb", username, &mb))
            return *refused;
        hosting::wakeUsage();
        audit(userId, QStringLiteral("hosting_db_limit"),
              {{QStringLiteral("username"), username}, {QStringLiteral("dbLimitMb"), mb}}, ip);
        return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
    }
    if (const auto refused = storeLimit(body, "diskLimitMb", "disk_limit_mb", username, &mb))
        return *refused;
    return agentLater(
        call, QStringLiteral("quota.set"),
        {{QStringLiteral("username"), username}, {QStringLiteral("mb"), mb}}, hosting::kShortMs,
        [this, userId, ip, username, mb](const QJsonObject& reply) {
            // The limit is saved whatever the kernel quota did.
            hosting::wakeUsage();
            const bool hard = replyOk(reply);
            audit(userId, QStringLiteral("hosting_limit"),
                  {{QStringLiteral("username"), username},
                   {QStringLiteral("diskLimitMb"), mb},
                   {QStringLiteral("hard"), hard}},
                  ip);
            QJsonObject answer{{QStringLiteral("ok"), true}, {QStringLiteral("hard"), hard}};
            const QString error = reply.value(QLatin1String("error")).toString();
            if (!hard && error != QLatin1String(kQuotasOff))
                answer.insert(QStringLiteral("warning"),
                              QStringLiteral("saved, but the kernel quota was not set: ")
                                  + error);
            return http::Response::json(answer);
        });
}

} // namespace kovo
