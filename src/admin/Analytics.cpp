// The commands of kovo-admin that run the analytics engine: log and
// search-data imports, roll-ups and the GeoIP table.

#include "Commands.h"

#include "analytics/GeoIp.h"
#include "analytics/Ingest.h"
#include "analytics/LogParser.h"
#include "analytics/SearchImport.h"
#include "common/Db.h"
#include "common/Gzip.h"
#include "common/Log.h"

#include <QDate>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlQuery>
#include <QVariant>

namespace kovo::admin {

namespace {

// The file's bytes (decompressed for ".gz"), or nothing after a critical
// line naming the file: a damaged archive is not imported in part.
bool readInput(const QString& path, QByteArray* data)
{
    QString error;
    *data = readMaybeGzip(path, &error);
    if (error.isEmpty())
        return true;
    qCCritical(lcAdmin, "cannot read %s: %s", qUtf8Printable(path), qUtf8Printable(error));
    data->clear();
    return false;
}

} // namespace

int importLog(const Call& call)
{
    constexpr int kChunkLines = 5000; // one transaction and one notification each
    analytics::Ingest ingest;
    if (!ingest.init())
        return 1;
    const QString host = call.args.at(1).toLower();
    QSet<QDate> days;
    bool allRead = true;
    for (qsizetype i = 2; i < call.args.size(); ++i) {
        const QString& file = call.args.at(i);
        QByteArray data;
        allRead = readInput(file, &data) && allRead;
        // Views into data, which stays until the file is done.
        const QList<QByteArray> lines = analytics::splitLines(data);
        analytics::Ingest::Result sum;
        for (qsizetype from = 0; from < lines.size(); from += kChunkLines) {
            const analytics::Ingest::Result r = ingest.ingest(call.siteId, host,
                                                              lines.mid(from, kChunkLines));
            sum.lines += r.lines;
            sum.stored += r.stored;
            sum.skipped += r.skipped;
            days.unite(r.days);
        }
        printLine(QStringLiteral("%1: %2 lines, %3 stored, %4 not log entries")
                      .arg(file)
                      .arg(sum.lines)
                      .arg(sum.stored)
                      .arg(sum.skipped));
    }
    const int rolled = analytics::Ingest::rollup(call.siteId, days);
    printLine(QStringLiteral("rolled up %1 days").arg(rolled));
    return allRead && rolled == days.size() ? 0 : 1;
}

int importGsc(const Call& call)
{
    QByteArray data;
    readInput(call.args.at(2), &data);
    // Anything but a JSON object is an empty document, which the import refuses.
    const QJsonObject document = QJsonDocument::fromJson(data).object();
    bool ok = false;
    const QString result = analytics::importSearchData(call.siteId, QStringLiteral("google"),
                                                       document, &ok);
    printLine(call.args.at(1) + QStringLiteral(": ") + result);
    return ok ? 0 : 1;
}

int rollup(const Call& call)
{
    QSqlQuery q;
    q.prepare(
        QStringLiteral("SELECT DISTINCT at::date FROM kovo.hits WHERE site_id = ? ORDER BY 1"));
    q.addBindValue(call.siteId);
    if (!db::exec(q))
        return 1;
    QSet<QDate> days;
    while (q.next())
        days.insert(q.value(0).toDate());
    // A failed day is logged and the others still run; the count is of the
    // days that were rolled up.
    const int done = analytics::Ingest::rollup(call.siteId, days);
    printLine(QStringLiteral("%1: rolled up %2 days").arg(call.args.at(1)).arg(done));
    return done == days.size() ? 0 : 1;
}

int geoipUpdate(const Call& call)
{
    bool ok = false;
    printLine(analytics::updateGeoIp(call.args.size() > 1 ? call.args.at(1) : QString(), &ok));
    return ok ? 0 : 1;
}

} // namespace kovo::admin
