/*
 * Runs one sync. sync() requires a configured client and a stored refresh token, trades the token
 * for an access token, refreshes the property links, then reads the linked sites in host order.
 * For each site, syncSite() asks once for daily totals, then pages through detail rows by date,
 * query, page, country and device, and hands both to importSearchData. The per-site lines are
 * joined with "; " and stored through record() as the last result. A failure getting the token or
 * the property listing ends the run early and is stored the same way.
 */
#include "analytics/Google.h"

#include "analytics/GoogleCall.h"
#include "analytics/GoogleStore.h"
#include "analytics/SearchImport.h"
#include "common/Db.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>
#include <QVariant>

namespace kovo::analytics::google {

namespace {

constexpr int kPageRows = 25000; // Search Console's largest page
// 1000000 / 25000 gives the 40 pages.
constexpr int kMaxRows = 1000000; // per site: at most 40 pages
// With newest stored day D, the window starts at D minus 10 days and ends today.
constexpr int kOverlapDays = 10; // recent days change for a while, so they are asked again
constexpr int kFirstMonths = 16; // all that Search Console keeps

const QStringList kTotalsDimensions{QStringLiteral("date")};
const QStringList kDetailDimensions{QStringLiteral("date"), QStringLiteral("query"),
                                    QStringLiteral("page"), QStringLiteral("country"),
                                    QStringLiteral("device")};

struct LinkedSite {
    int id = 0;
    QString property;
    QString host;
    QDate newest; // invalid when no day is stored
};

QString accessToken(const Client& client, int idleMs, QString* error)
{
    // A refresh-token grant, which reads the stored token from the database again at this point.
    const Reply reply =
        call("POST", QUrl(client.endpoints.token),
             form({{QStringLiteral("client_id"), client.id},
                   {QStringLiteral("client_secret"), client.secret},
                   {QStringLiteral("refresh_token"), storedRefreshToken()},
                   {QStringLiteral("grant_type"), QStringLiteral("refresh_token")}}),
             kFormType, QString(), idleMs);
    if (!reply.error.isEmpty()) {
        *error = QStringLiteral("Google refused the stored sign-in (%1). Connect again.")
                     .arg(reply.error);
        return QString();
    }
    const QString token = reply.json.value(QLatin1String("access_token")).toString();
    // An answer without a token must not be recorded as an empty result.
    if (token.isEmpty())
        *error = QStringLiteral("Google returned no access token");
    return token;
}

Reply query(const Client& client, const QString& token, const QString& property,
            const QDate& from, const QDate& to, const QStringList& dimensions, int startRow,
            int idleMs)
{
    // Trailing slashes are trimmed so that a configured ".../sites/" and ".../sites" give the same
    // address.
    QByteArray base = client.endpoints.query.toUtf8();
    while (base.endsWith('/'))
        base.chop(1);
    const QUrl url = QUrl::fromEncoded(base + '/' + encoded(property) + "/searchAnalytics/query");
    const QJsonObject body{
        {QStringLiteral("startDate"), from.toString(Qt::ISODate)},
        {QStringLiteral("endDate"), to.toString(Qt::ISODate)},
        {QStringLiteral("dimensions"), QJsonArray::fromStringList(dimensions)},
        {QStringLiteral("rowLimit"), kPageRows},
        {QStringLiteral("startRow"), startRow},
        {QStringLiteral("dataState"), QStringLiteral("all")},
    };
    return call("POST", url, QJsonDocument(body).toJson(QJsonDocument::Compact),
                "application/json", token, idleMs);
}

// Ordered by host, with the newest stored day of each.
bool linkedSites(QList<LinkedSite>* sites)
{
    QSqlQuery q;
    q.prepare(QStringLiteral(
        "SELECT p.site_id, p.property, s.host, (SELECT max(d.day) FROM kovo.search_days d "
        "WHERE d.site_id = p.site_id AND d.engine = p.engine) "
        "FROM kovo.search_properties p JOIN kovo.sites s ON s.id = p.site_id "
        "WHERE p.engine = ? ORDER BY s.host"));
    q.addBindValue(QLatin1String(kEngine));
    if (!db::exec(q))
        return false;
    while (q.next())
        sites->append({q.value(0).toInt(), q.value(1).toString(), q.value(2).toString(),
                       q.value(3).toDate()});
    return true;
}

// One site's line of the summary.
QString syncSite(const Client& client, const QString& token, const LinkedSite& site, int idleMs)
{
    const QDate today = QDate::currentDate();
    // A site with nothing stored starts 16 months back.
    const QDate from = site.newest.isValid() ? site.newest.addDays(-kOverlapDays)
                                             : today.addMonths(-kFirstMonths);
    const QString prefix = site.host + QLatin1String(": ");

    // A failure in the totals ends the site before any detail page is asked for.
    const Reply totals = query(client, token, site.property, from, today, kTotalsDimensions, 0,
                               idleMs);
    if (!totals.error.isEmpty())
        return prefix + totals.error;

    // A failed page ends the site: importing the pages before it would replace
    // the window's stored rows with part of them.
    QJsonArray rows;
    // startRow runs 0, 25000, ... up to 975000. For 60000 rows the pages hold 25000, 25000 and
    // 10000, and the short third page ends the loop.
    for (int startRow = 0; startRow < kMaxRows; startRow += kPageRows) {
        const Reply page = query(client, token, site.property, from, today, kDetailDimensions,
                                 startRow, idleMs);
        if (!page.error.isEmpty())
            return prefix + page.error;
        const QJsonArray got = page.json.value(QLatin1String("rows")).toArray();
        for (const QJsonValue& row : got)
            rows.append(row);
        if (got.size() < kPageRows)
            break;
    }

    const QJsonArray days = totals.json.value(QLatin1String("rows")).toArray();
    // Without daily totals nothing is imported, even when detail rows came back.
    if (days.isEmpty())
        return prefix + QLatin1String("no new data");
    // The flag is not looked at: the import's text is the site's line either way.
    bool ok = false;
    return prefix
        + importSearchData(site.id, QLatin1String(kEngine),
                           QJsonObject{{QStringLiteral("totals"), days},
                                       {QStringLiteral("rows"), rows}},
                           &ok);
}

} // namespace

QString sync(const Client& client, int idleMs)
{
    // Returned without record(), so the stored last result stays unchanged.
    if (!client.configured() || storedRefreshToken().isEmpty())
        return QStringLiteral("not connected");

    QString summary;
    // summary doubles as the error output and is empty while the token is good.
    const QString token = accessToken(client, idleMs, &summary);
    if (token.isEmpty()) {
        record(summary);
        return summary;
    }
    // The links are refreshed on every sync, so newly verified properties are picked up before the
    // sites are read.
    summary = mapProperties(client, token, idleMs);
    if (!summary.isEmpty()) {
        record(summary);
        return summary;
    }

    QList<LinkedSite> sites;
    QStringList lines;
    if (!linkedSites(&sites))
        lines.append(QStringLiteral("database error while reading the linked sites"));
    for (const LinkedSite& site : sites)
        lines.append(syncSite(client, token, site, idleMs));
    // Lines are empty only when the read succeeded and no site is linked.
    summary = lines.isEmpty() ? QStringLiteral("no Search Console property matches a site here")
                              : lines.join(QLatin1String("; "));
    record(summary);
    return summary;
}

} // namespace kovo::analytics::google
