#pragma once

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The read-only queries behind the panel's visitors, page, live, search,
// health and alert views. They run on the connection of db::database(),
// check no permissions, and fail soft: a failed statement empties only its
// own part of a report (logged as "sql: ..."), and an unknown range name
// gives an empty object without any query. Run as work of SqlThreads, the
// statements of the visitors, page, live and search reports and of the
// database sizes start only while its time is not spent.
namespace kovo::reports {

// The period of the visitors and page reports, in local time.
struct Range {
    QDateTime from; // first instant
    QDateTime to;   // first instant after the period
    QString bucket; // "hour" or "day"
};

// `today`, `yesterday`, `7d`, `30d` or `90d`, counted in local days back
// from today (the clock is read at each call); no value for any other text.
std::optional<Range> rangeFor(const QString& name);
// The same, counted from the given local date.
std::optional<Range> rangeFor(const QString& name, const QDate& today);

// Totals, series and ranked lists of one site from the daily roll-ups; the
// scope "all" with includeUnverified, else "people".
QJsonObject visitors(int siteId, const QString& rangeName, bool includeUnverified);
QJsonObject visitors(int siteId, const Range& range, bool includeUnverified);

// Everything about one path over a period, from the raw hits; empty for an
// unknown range or an empty path.
QJsonObject page(int siteId, const QString& rangeName, const QString& path,
                 bool includeUnverified);
QJsonObject page(int siteId, const Range& range, const QString& path, bool includeUnverified);

// Visitors with page hits in the last five minutes (`browsers`,
// `crawlers`) and the 30 newest page hits, oldest first (`recent`).
QJsonObject liveSnapshot(int siteId);

// The site's page hits after afterId, in id order, at most limit.
QJsonArray pageViewsSince(int siteId, qint64 afterId, int limit);

// Every analytics site as {id, host, name}, ordered by name.
QJsonArray sites();

// Search-engine numbers of one site: `28d`, `3m`, `6m`, `12m` or `16m` back
// from the newest stored search day; {"empty": true} without search data.
QJsonObject search(int siteId, const QString& rangeName);

// Host history in buckets (`1h`, `6h`, `24h`, `7d`, `30d`), the latest
// sample, recent alerts and PostgreSQL facts but the databases' sizes.
QJsonObject health(const QString& range);

// The health report's `databases`: the sizes of the databases the role may
// connect to, largest first, at most 20. It takes as long as the databases
// have files (seconds when an account's session holds very many temporary
// tables), so the panel runs it off its event loop; a database not measured
// within its bound is left out, and so are those left once the work's time
// is spent.
QJsonArray databaseSizes();

// Open alerts, newest first, at most 50.
QJsonArray openAlerts();

} // namespace kovo::reports
