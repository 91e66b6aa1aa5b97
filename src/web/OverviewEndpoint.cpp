// GET /api/overview: the maintainers' first view, polled by the browser.
// Answered once the agent has (without blocking the event loop).
#include "web/WebApp.h"

#include "common/Db.h"
#include "web/Reports.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSqlQuery>
#include <QVariant>

namespace kovo {

namespace {

constexpr int kAgentMs = 2000;

// The newest stored host sample, or null before the collector stored one.
QJsonValue newestSample()
{
    QSqlQuery q;
    // When disk_used_bytes is NULL, used space falls back to total minus available: for example,
    // 100 GB total and 40 GB available give 60 GB.
    q.prepare(QStringLiteral(
        "SELECT extract(epoch FROM at)::bigint, load1, load5, load15, mem_total_kb, "
        "mem_avail_kb, disk_total_bytes, disk_avail_bytes, "
        "coalesce(disk_used_bytes, disk_total_bytes - disk_avail_bytes) "
        "FROM kovo.host_samples ORDER BY at DESC LIMIT 1"));
    // A failed query and an empty host_samples table both give JSON null under "sample".
    if (!db::exec(q) || !q.next())
        return QJsonValue();
    // A NULL in any of these columns reads as 0, not as null.
    return QJsonObject{
        {QStringLiteral("at"), q.value(0).toLongLong()},
        {QStringLiteral("load"),
         QJsonArray{q.value(1).toDouble(), q.value(2).toDouble(), q.value(3).toDouble()}},
        {QStringLiteral("memTotalKb"), q.value(4).toLongLong()},
        {QStringLiteral("memAvailKb"), q.value(5).toLongLong()},
        {QStringLiteral("diskTotal"), q.value(6).toLongLong()},
        {QStringLiteral("diskAvail"), q.value(7).toLongLong()},
        {QStringLiteral("diskUsed"), q.value(8).toLongLong()},
    };
}

} // namespace

http::Response WebApp::overview(const Call& call)
{
    // This dereferences call.user, so the route needs a logged-in caller.
    QJsonObject answer = identity(*call.user);
    // The alerts and the sample are read here on the event loop; only the agent's answer is waited
    // for.
    answer.insert(QStringLiteral("alerts"), reports::openAlerts());
    answer.insert(QStringLiteral("sample"), newestSample());
    // The lambda is mutable so it can add to its own copy of the answer.
    return agentAll(call, {{QStringLiteral("system.info"), QJsonObject(), kAgentMs}},
                    [answer](const QList<QJsonObject>& replies) mutable {
                        // There is one request, so there is one reply, which goes in whatever it
                        // holds.
                        answer.insert(QStringLiteral("agent"), replies.at(0));
                        return http::Response::json(answer);
                    });
}

} // namespace kovo
