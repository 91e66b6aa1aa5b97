/*
 * Writes audit rows and answers whether a user may reach an account, site or zone. Maintainers
 * always may; others only through a kovo.account_access link to a matching account.
 */
#include "web/WebApp.h"

#include "common/Db.h"

#include <QJsonDocument>
#include <QSqlQuery>
#include <QVariant>

namespace kovo {

namespace {

// Whether the customer has a link to an account that passes the condition
// on `a` (kovo.accounts), with `value` bound to its one placeholder.
bool linked(const WebApp::User& user, const char* condition, const QVariant& value)
{
    QSqlQuery q;
    // The condition is pasted into the SQL, and its one ? comes after x.user_id = ?, so the user
    // id must be bound first.
    q.prepare(QStringLiteral("SELECT 1 FROM kovo.account_access x "
                             "JOIN kovo.accounts a ON a.id = x.account_id "
                             "WHERE x.user_id = ? AND ")
              + QLatin1String(condition) + QStringLiteral(" LIMIT 1"));
    q.addBindValue(user.id);
    q.addBindValue(value);
    return db::exec(q) && q.next();
}

} // namespace

void WebApp::audit(std::optional<int> userId, const QString& action, const QJsonObject& detail,
                   const QString& ip)
{
    QSqlQuery q;
    // NULLIF turns empty text into NULL before the casts, so an empty detail or ip stores NULL
    // instead of failing the cast.
    q.prepare(QStringLiteral("INSERT INTO kovo.audit_log (user_id, action, detail, ip) "
                             "VALUES (?, ?, CAST(NULLIF(?, '') AS jsonb), "
                             "CAST(NULLIF(?, '') AS inet))"));
    // A missing user id is bound as a null integer.
    q.addBindValue(userId ? QVariant(*userId) : QVariant(QMetaType(QMetaType::Int)));
    q.addBindValue(action);
    q.addBindValue(detail.isEmpty()
                       ? QString()
                       : QString::fromUtf8(QJsonDocument(detail).toJson(QJsonDocument::Compact)));
    q.addBindValue(ip);
    // The outcome is not checked, so a failed insert does not stop the caller.
    db::exec(q);
}

bool WebApp::mayAccount(const User& user, const QString& username)
{
    return user.isMaintainer() || linked(user, "a.username = ?", username);
}

bool WebApp::maySite(const User& user, int siteId)
{
    return user.isMaintainer() || linked(user, "a.site_id = ?", siteId);
}

bool WebApp::mayZone(const User& user, const QString& zone)
{
    return user.isMaintainer() || linked(user, "a.domain = lower(?)", zone.trimmed());
}

} // namespace kovo
