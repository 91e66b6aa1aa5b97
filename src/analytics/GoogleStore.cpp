#include "analytics/GoogleStore.h"

#include "analytics/Google.h"
#include "analytics/GoogleCall.h"
#include "analytics/SqlText.h"
#include "common/Db.h"

#include <QJsonArray>
#include <QMap>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

namespace kovo::analytics::google {

namespace {

const QLatin1String kDomainProperty("sc-domain:");
const QLatin1String kUnverified("siteUnverifiedUser");
const QLatin1String kWww("www.");

QString engine()
{
    return QLatin1String(kEngine);
}

QString withoutWww(const QString& host)
{
    return host.startsWith(kWww) ? host.mid(kWww.size()) : host;
}

// The host a property stands for: a domain property names it, a URL-prefix
// property is an address.
QString hostOf(const QString& property)
{
    const QString host = property.startsWith(kDomainProperty)
        ? property.mid(kDomainProperty.size())
        : QUrl(property).host();
    return withoutWww(host.toLower());
}

// Host to property, from the account's verified properties; a domain
// property covers every address of its host, so it wins over URL prefixes.
QMap<QString, QString> propertiesByHost(const QJsonArray& entries)
{
    QMap<QString, QString> byHost;
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        const QString property = entry.value(QLatin1String("siteUrl")).toString();
        // Properties the account may not use are left out, so no site is linked to them.
        if (entry.value(QLatin1String("permissionLevel")).toString() == kUnverified)
            continue;
        const QString host = hostOf(property);
        if (!byHost.contains(host) || property.startsWith(kDomainProperty))
            byHost.insert(host, property);
    }
    return byHost;
}

// One statement for all sites, so a listing is linked entirely or not at all.
void link(const QMap<QString, QString>& byHost)
{
    if (byHost.isEmpty())
        return;
    QString pairs;
    // One "(?, ?)" per host. They are bound after the engine value, in the map's key order, which
    // is the same order as the loop below.
    for (qsizetype i = 0; i < byHost.size(); ++i)
        pairs += i ? QLatin1String(", (?, ?)") : QLatin1String("(?, ?)");
    QSqlQuery q;
    q.prepare(QStringLiteral("INSERT INTO kovo.search_properties (site_id, engine, property) "
                             "SELECT s.id, ?, p.property FROM kovo.sites s JOIN (VALUES ")
              + pairs
              + QStringLiteral(") AS p (host, property) "
                               "ON p.host = regexp_replace(s.host, '^www\\.', '') "
                               "ON CONFLICT (site_id, engine) "
                               "DO UPDATE SET property = excluded.property"));
    q.addBindValue(engine());
    for (auto it = byHost.cbegin(); it != byHost.cend(); ++it) {
        q.addBindValue(sqlText(it.key()));
        q.addBindValue(sqlText(it.value()));
    }
    db::exec(q);
}

} // namespace

QString storedRefreshToken()
{
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT refresh_token FROM kovo.engine_accounts WHERE engine = ?"));
    q.addBindValue(engine());
    // A failed query and an absent row both give empty, which sync() reads as "not connected".
    if (!db::exec(q) || !q.next())
        return QString();
    return q.value(0).toString();
}

bool storeConnection(const QString& email, const QString& refreshToken)
{
    // Values out of line: Qt's driver writes them into the statement, which
    // the server quotes back in some errors, and the token must not reach
    // the log.
    db::Params values;
    values.add(QByteArrayView(kEngine));
    values.add(sqlText(email).toUtf8());
    values.add(sqlText(refreshToken).toUtf8());
    return db::execParams(
        "INSERT INTO kovo.engine_accounts (engine, account_email, refresh_token) "
        "VALUES ($1, $2, $3) ON CONFLICT (engine) DO UPDATE SET "
        "account_email = excluded.account_email, refresh_token = excluded.refresh_token, "
        "connected_at = now(), last_result = NULL",
        values);
}

void forgetConnection()
{
    db::Transaction transaction;
    if (!transaction.begin())
        return;
    // Both deletes share one transaction, so the links and the account row go together.
    for (const char* table : {"kovo.search_properties", "kovo.engine_accounts"}) {
        QSqlQuery& q = transaction.query();
        q.prepare(QStringLiteral("DELETE FROM %1 WHERE engine = ?").arg(QLatin1String(table)));
        q.addBindValue(engine());
        db::exec(q);
    }
    transaction.commit();
}

void record(const QString& result)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("UPDATE kovo.engine_accounts SET last_sync_at = now(), "
                             "last_result = ? WHERE engine = ?"));
    q.addBindValue(sqlText(result));
    q.addBindValue(engine());
    db::exec(q);
}

QString mapProperties(const Client& client, const QString& accessToken, int idleMs)
{
    const Reply listing = call("GET", QUrl(client.endpoints.sites), QByteArray(), QByteArray(),
                               accessToken, idleMs);
    // On a listing error no link is touched.
    if (!listing.error.isEmpty())
        return listing.error;
    link(propertiesByHost(listing.json.value(QLatin1String("siteEntry")).toArray()));
    return QString();
}

} // namespace kovo::analytics::google
