// The live view: visitors of the last minutes and the newest page hits.

#include "web/Reports.h"

#include "web/ReportSql.h"

#include "common/Db.h"

#include <QSqlQuery>

namespace kovo::reports {

namespace {

// A page-hit row: id, epoch, path, status, country, kind, source, device,
// browser, os, bot, loadedAssets (the visitor ever fetched a style sheet,
// script or font of the site, whatever the answer).
const QString kPageViewColumns = QStringLiteral(
    "h.id, extract(epoch FROM h.at)::bigint, h.path, h.status, h.country, h.source_kind,"
    " h.source, h.device, h.browser, h.os, h.bot,"
    " EXISTS (SELECT 1 FROM kovo.hits a WHERE a.visitor = h.visitor AND a.site_id = h.site_id"
    " AND NOT a.is_page AND kovo.asset_path(a.path))");
constexpr int kPageViewValues = 12;

QJsonArray pageViewRows(const QString& sql, const QVariantList& values)
{
    QSqlQuery q(db::database());
    return run(q, sql, values) ? jsonRows(q, kPageViewValues) : QJsonArray();
}

} // namespace

QJsonObject liveSnapshot(int siteId)
{
    qint64 browsers = 0;
    qint64 crawlers = 0;
    QSqlQuery q(db::database());
    if (run(q,
            QStringLiteral("SELECT count(DISTINCT visitor) FILTER (WHERE bot IS NULL),"
                           " count(DISTINCT visitor) FILTER (WHERE bot IS NOT NULL)"
                           " FROM kovo.hits WHERE site_id = ? AND is_page"
                           " AND at > now() - interval '5 minutes'"),
            {siteId})
        && q.next()) {
        browsers = q.value(0).toLongLong();
        crawlers = q.value(1).toLongLong();
    }
    return QJsonObject{
        {QStringLiteral("browsers"), browsers},
        {QStringLiteral("crawlers"), crawlers},
        {QStringLiteral("recent"),
         pageViewRows(QStringLiteral("SELECT * FROM (SELECT ") + kPageViewColumns
                          + QStringLiteral(" FROM kovo.hits h WHERE h.site_id = ? AND h.is_page"
                                           " ORDER BY h.id DESC LIMIT 30) r ORDER BY 1"),
                      {siteId})},
    };
}

QJsonArray pageViewsSince(int siteId, qint64 afterId, int limit)
{
    return pageViewRows(QStringLiteral("SELECT ") + kPageViewColumns
                            + QStringLiteral(" FROM kovo.hits h WHERE h.site_id = ? AND h.id > ?"
                                             " AND h.is_page ORDER BY h.id LIMIT ?"),
                        {siteId, afterId, limit});
}

} // namespace kovo::reports
