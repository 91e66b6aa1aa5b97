// The system administration endpoints: health, the test notification,
// services, security status and actions, updates, backups, quota status.
#include "web/Hosting.h"
#include "web/Reports.h"
#include "web/WebApp.h"

#include "common/Db.h"

#include <QJsonArray>
#include <QThreadPool>

namespace kovo {

namespace {

// Each agent ask's wait, in milliseconds: the first three are the health report's asks, sent
// together.
constexpr int kInfoMs = 2000;
constexpr int kDisksMs = 2000;
constexpr int kServicesMs = 6000;
constexpr int kRestartMs = 35000;
// Shared by security status, update status and backup status.
constexpr int kStatusMs = 30000;
constexpr int kQuotaStatusMs = 15000;
// Updates and restores may run for minutes.
constexpr int kSecurityActionMs = 600000;

// The agent's reply as the answer: 200 when it says ok, else 502.
http::Response asAnswer(const QJsonObject& reply)
{
    // replyOk() reads "ok" as a boolean, so a reply without "ok", or with a non-boolean one,
    // becomes 502.
    return http::Response::json(reply, replyOk(reply) ? 200 : 502);
}

// The health report with the databases' sizes in its PostgreSQL facts.
QJsonObject withDatabases(QJsonObject report, const QJsonArray& sizes)
{
    // A report without a "postgres" object gets one holding only "databases".
    QJsonObject postgres = report.value(QLatin1String("postgres")).toObject();
    postgres.insert(QStringLiteral("databases"), sizes);
    report.insert(QStringLiteral("postgres"), postgres);
    return report;
}

} // namespace

http::Response WebApp::health(const Call& call)
{
    const QString range = call.req.query.value(QStringLiteral("range"), QStringLiteral("24h"));
    QJsonObject report = reports::health(range);
    // reports::health gives an empty object for a range it does not know; that is answered 400
    // without "ok".
    if (report.isEmpty())
        return refusal(QStringLiteral("unknown range"), 400, OkMember::Omitted);
    // Only maintainers may restart services from the page.
    report.insert(QStringLiteral("canRestart"), call.user->isMaintainer());
    report.insert(QStringLiteral("notify"), notify::describe(m_notify));
    // Short requests, sent together; nothing waits for them. Then the
    // databases' sizes, which are measured off the event loop.
    return agentAll(call,
                    {{QStringLiteral("system.info"), {}, kInfoMs},
                     {QStringLiteral("system.disks"), {}, kDisksMs},
                     {QStringLiteral("services.status"), {}, kServicesMs}},
                    [this, report](const QList<QJsonObject>& replies) mutable {
                        // Replies come in the order of the asks: info, disks, services.
                        report.insert(QStringLiteral("system"), replies.at(0));
                        report.insert(QStringLiteral("disks"), replies.at(1));
                        report.insert(QStringLiteral("services"), replies.at(2));
                        // The answer is deferred: it is sent only once the database sizes are
                        // measured, on the SQL threads, with the callback run on m_ctx's thread.
                        http::Response r;
                        r.later = [this, report](http::Completion done) {
                            m_databaseSizes.measure(
                                m_sqlThreads, &m_ctx, [report, done](const QJsonArray& dbs) {
                                    done(http::Response::json(withDatabases(report, dbs)));
                                });
                        };
                        return r;
                    });
}

// Sent on a thread of the pool, never on the event loop: the mail dialogue
// blocks its thread for each wait. One at a time.
http::Response WebApp::notifyTest(const Call& call)
{
    // The flag is read and set on the event loop, so a second request while a send is under way
    // gets 429 with {"ok": false}.
    if (m_notifyTestRunning)
        return refusal(QStringLiteral("a test notification is being sent; try again shortly"), 429);
    m_notifyTestRunning = true;
    notify::Message test;
    test.kind = QStringLiteral("test");
    test.text = QStringLiteral("Test notification");
    // Copied because the lambdas run after this handler returns, and Call holds the request only
    // by reference.
    const int user = call.user->id;
    const QString address = call.req.remoteAddr;
    http::Response r;
    r.later = [this, test, user, address](const http::Completion& done) {
        // The global pool, not m_sqlThreads: the mail dialogue blocks a thread but runs no SQL.
        QThreadPool::globalInstance()->start([this, test, user, address, done] {
            const QJsonArray results = notify::send(m_notify, test);
            // Queued onto m_ctx's thread, so the flag, the audit and the answer are all handled on
            // the event loop.
            QMetaObject::invokeMethod(
                &m_ctx,
                [this, results, user, address, done] {
                    // Cleared before the audit and the answer, so the next test may start as soon
                    // as the results are in.
                    m_notifyTestRunning = false;
                    audit(user, QStringLiteral("notify_test"),
                          QJsonObject{{QStringLiteral("results"), results}}, address);
                    done(http::Response::json(QJsonObject{{QStringLiteral("results"), results}}));
                },
                Qt::QueuedConnection);
        });
    };
    return r;
}

http::Response WebApp::restartService(const Call& call)
{
    const int userId = call.user->id;
    const QString ip = call.req.remoteAddr;
    const QString name = call.field("name");
    return agentLater(
        call, QStringLiteral("services.restart"), QJsonObject{{QStringLiteral("name"), name}},
        kRestartMs, [this, userId, ip, name](const QJsonObject& reply) {
            // Audited whatever the outcome, with the agent's "ok" exactly as it came.
            audit(userId, QStringLiteral("service_restart"),
                  QJsonObject{{QStringLiteral("name"), name},
                              {QStringLiteral("ok"), reply.value(QLatin1String("ok"))}},
                  ip);
            // The panel's own connection went with the old server.
            if (replyOk(reply) && name.startsWith(QLatin1String("postgresql")))
                db::ensure(true);
            return asAnswer(reply);
        });
}

http::Response WebApp::securityStatus(const Call& call)
{
    const QString ip = call.req.remoteAddr;
    // Tells the page whether to offer the actions; the actions are not checked here.
    const bool canManage = call.user->isMaintainer();
    return agentLater(call, QStringLiteral("security.status"), {}, kStatusMs,
                      [ip, canManage](const QJsonObject& reply) {
                          QJsonObject answer = reply;
                          // The caller's address as the server saw it, added to the agent's reply.
                          answer.insert(QStringLiteral("yourAddress"), ip);
                          answer.insert(QStringLiteral("canManage"), canManage);
                          return asAnswer(answer);
                      });
}

http::Response WebApp::securityAction(const Call& call, const char* request)
{
    const int userId = call.user->id;
    const QString ip = call.req.remoteAddr;
    const QJsonObject args = call.body();
    const QString cmd = QLatin1String(request);
    // For example, "backup.restore" becomes "security_backup_restore"; cmd is copied because
    // replace() changes its string in place.
    const QString auditAction =
        QStringLiteral("security_") + QString(cmd).replace(QLatin1Char('.'), QLatin1Char('_'));
    // A restore writes into a home or a database, also when it fails half-way.
    const bool restore = cmd == QLatin1String("backup.restore");
    return agentLater(call, cmd, args, kSecurityActionMs,
                      [this, userId, ip, auditAction, args, restore](const QJsonObject& reply) {
                          // Usage is refreshed after every restore, whether or not it succeeded.
                          if (restore)
                              hosting::wakeUsage();
                          QJsonObject detail{{QStringLiteral("args"), args},
                                             {QStringLiteral("ok"), reply.value(QLatin1String("ok"))}};
                          // The agent's error goes into the audit only when the reply carries one.
                          if (reply.contains(QLatin1String("error")))
                              detail.insert(QStringLiteral("error"),
                                            reply.value(QLatin1String("error")));
                          audit(userId, auditAction, detail, ip);
                          return asAnswer(reply);
                      });
}

http::Response WebApp::updates(const Call& call)
{
    // asAnswer is used as it is: 200 when the agent says ok, else 502.
    return agentLater(call, QStringLiteral("updates.status"), {}, kStatusMs, asAnswer);
}

http::Response WebApp::backups(const Call& call)
{
    return agentLater(call, QStringLiteral("backup.status"), {}, kStatusMs, asAnswer);
}

// 200 whatever the reply says: the page shows why quotas are off.
http::Response WebApp::quotaStatus(const Call& call)
{
    // The reply is passed through as JSON with status 200 whatever its "ok" says.
    return agentLater(call, QStringLiteral("quota.status"), {}, kQuotaStatusMs,
                      [](const QJsonObject& reply) { return http::Response::json(reply); });
}

} // namespace kovo
