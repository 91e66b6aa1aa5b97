// The system administration endpoints: health, the test notification,
// services, security status and actions, updates, backups, quota status.
#include "web/Reports.h"
#include "web/WebApp.h"

#include "common/AgentClient.h"
#include "common/Db.h"

#include <QJsonDocument>

namespace kovo {

namespace {

constexpr int kInfoMs = 2000;
constexpr int kDisksMs = 2000;
constexpr int kServicesMs = 6000;
constexpr int kRestartMs = 35000;
constexpr int kStatusMs = 30000;
constexpr int kQuotaStatusMs = 15000;
// Updates and restores may run for minutes.
constexpr int kSecurityActionMs = 600000;

// POST /api/security/ACTION: the agent request is the action with "/" as
// ".", the audit action "security_" and the action with "/" as "_".
const QStringList& securityActions()
{
    static const QStringList actions{
        QStringLiteral("firewall/enable"), QStringLiteral("firewall/disable"),
        QStringLiteral("firewall/allow"),  QStringLiteral("firewall/delete"),
        QStringLiteral("fail2ban/enable"), QStringLiteral("fail2ban/unban"),
        QStringLiteral("updates/refresh"), QStringLiteral("updates/install"),
        QStringLiteral("updates/automatic"), QStringLiteral("system/reboot"),
        QStringLiteral("backup/start"),    QStringLiteral("backup/restore"),
    };
    return actions;
}

// GET reads whose answer is the agent's reply as it came.
struct StatusRead {
    const char* which;
    const char* cmd;
    int timeoutMs;
    bool alwaysOk; // 200 whatever the reply says
};

constexpr StatusRead kStatusReads[] = {
    {"updates", "updates.status", kStatusMs, false},
    {"backups", "backup.status", kStatusMs, false},
    {"hosting/quota", "quota.status", kQuotaStatusMs, true},
};

// The agent's reply as the answer: 200 when it says ok, else 502.
http::Response asAnswer(const QJsonObject& reply)
{
    return http::Response::json(reply, replyOk(reply) ? 200 : 502);
}

http::Response notFound()
{
    return http::Response::json(QJsonObject{{QStringLiteral("error"), QStringLiteral("not found")}},
                                404);
}

} // namespace

http::Response WebApp::system(const Call& call, const QString& which)
{
    const int userId = call.user->id;
    const QString ip = call.req.remoteAddr;

    if (which == QLatin1String("health")) {
        const QString range = call.req.query.value(QStringLiteral("range"), QStringLiteral("24h"));
        QJsonObject report = reports::health(range);
        if (report.isEmpty())
            return http::Response::json(
                QJsonObject{{QStringLiteral("error"), QStringLiteral("unknown range")}}, 400);
        // Short requests, asked while the event loop waits.
        report.insert(QStringLiteral("system"),
                      callAgent(m_agentSocket, QStringLiteral("system.info"), {}, kInfoMs));
        report.insert(QStringLiteral("disks"),
                      callAgent(m_agentSocket, QStringLiteral("system.disks"), {}, kDisksMs));
        report.insert(QStringLiteral("services"), callAgent(m_agentSocket,
                                                            QStringLiteral("services.status"), {},
                                                            kServicesMs));
        report.insert(QStringLiteral("canRestart"), call.user->isMaintainer());
        report.insert(QStringLiteral("notify"), notify::describe(m_notify));
        return http::Response::json(report);
    }

    if (which == QLatin1String("notify/test")) {
        notify::Message test;
        test.kind = QStringLiteral("test");
        test.text = QStringLiteral("Test notification");
        const QJsonArray results = notify::send(m_notify, test);
        audit(userId, QStringLiteral("notify_test"), QJsonObject{{QStringLiteral("results"), results}},
              ip);
        return http::Response::json(QJsonObject{{QStringLiteral("results"), results}});
    }

    if (which == QLatin1String("services/restart")) {
        const QString name = QJsonDocument::fromJson(call.req.body)
                                 .object()
                                 .value(QLatin1String("name"))
                                 .toString();
        return agentLater(
            QStringLiteral("services.restart"), QJsonObject{{QStringLiteral("name"), name}},
            kRestartMs, [this, userId, ip, name](const QJsonObject& reply) {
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

    if (which == QLatin1String("security")) {
        const bool canManage = call.user->isMaintainer();
        return agentLater(QStringLiteral("security.status"), {}, kStatusMs,
                          [ip, canManage](const QJsonObject& reply) {
                              QJsonObject answer = reply;
                              answer.insert(QStringLiteral("yourAddress"), ip);
                              answer.insert(QStringLiteral("canManage"), canManage);
                              return asAnswer(answer);
                          });
    }

    if (which.startsWith(QLatin1String("security/"))) {
        const QString action = which.mid(int(qstrlen("security/")));
        if (!securityActions().contains(action))
            return notFound();
        const QJsonObject args = QJsonDocument::fromJson(call.req.body).object();
        QString cmd = action;
        QString auditAction = QStringLiteral("security_") + action;
        cmd.replace(QLatin1Char('/'), QLatin1Char('.'));
        auditAction.replace(QLatin1Char('/'), QLatin1Char('_'));
        return agentLater(cmd, args, kSecurityActionMs,
                          [this, userId, ip, auditAction, args](const QJsonObject& reply) {
                              QJsonObject detail{{QStringLiteral("args"), args},
                                                 {QStringLiteral("ok"),
                                                  reply.value(QLatin1String("ok"))}};
                              if (reply.contains(QLatin1String("error")))
                                  detail.insert(QStringLiteral("error"),
                                                reply.value(QLatin1String("error")));
                              audit(userId, auditAction, detail, ip);
                              return asAnswer(reply);
                          });
    }

    for (const StatusRead& read : kStatusReads) {
        if (which != QLatin1String(read.which))
            continue;
        const bool alwaysOk = read.alwaysOk;
        return agentLater(QString::fromLatin1(read.cmd), {}, read.timeoutMs,
                          [alwaysOk](const QJsonObject& reply) {
                              return alwaysOk ? http::Response::json(reply) : asAnswer(reply);
                          });
    }
    return notFound();
}

} // namespace kovo
