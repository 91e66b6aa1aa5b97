#include "analytics/GeoIp.h"

#include "common/Db.h"
#include "common/Gzip.h"
#include "common/Log.h"

#include <QDate>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

namespace kovo::analytics {

namespace {

const char kDefaultServer[] = "https://download.db-ip.com";
const char kPath[] = "/free/dbip-country-lite-%1.csv.gz";
constexpr int kMinLines = 1000;
// A stalled server must not hold the caller for ever; the wait is reset by
// every byte that arrives, so a slow but moving download still completes.
constexpr int kIdleMs = 60000;

QString currentMonth()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM"));
}

QString storedSetting(const QString& key)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT value FROM kovo.settings WHERE key = ?"));
    q.addBindValue(key);
    if (!q.exec() || !q.next())
        return QString();
    return q.value(0).toString();
}

// Waits in a nested event loop so the caller's timers and notifications go on.
QByteArray download(QString* error)
{
    QString server = storedSetting(QStringLiteral("geoip_server"));
    if (server.isEmpty())
        server = QLatin1String(kDefaultServer);
    while (server.endsWith(QLatin1Char('/')))
        server.chop(1);
    const QUrl url(server + QString::fromLatin1(kPath).arg(currentMonth()));

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setTransferTimeout(kIdleMs);
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    QByteArray body;
    if (reply->error() == QNetworkReply::OperationCanceledError) // only the idle limit cancels
        *error = QStringLiteral("no data for %1 seconds").arg(kIdleMs / 1000);
    else if (reply->error() != QNetworkReply::NoError)
        *error = reply->errorString();
    else
        body = reply->readAll();
    delete reply;
    return body;
}

struct Range {
    QByteArray from;
    QByteArray to;
    QByteArray country;
};

// One accepted line of the CSV, or false for a line to skip.
bool parseLine(const QByteArray& raw, Range* range)
{
    const QByteArray line = raw.trimmed();
    const int c1 = line.indexOf(',');
    if (c1 < 0)
        return false;
    const int c2 = line.indexOf(',', c1 + 1);
    if (c2 < 0)
        return false;
    int c3 = line.indexOf(',', c2 + 1);
    if (c3 < 0)
        c3 = int(line.size());
    if (c3 - c2 - 1 != 2)
        return false;
    range->country = line.mid(c2 + 1, 2);
    if (range->country == "ZZ")
        return false;
    range->from = line.left(c1);
    range->to = line.mid(c1 + 1, c2 - c1 - 1);
    return true;
}

QString groups(int rows)
{
    QString text;
    text.reserve(rows * 40);
    for (int i = 0; i < rows; ++i) {
        if (i)
            text += QLatin1String(", ");
        text += QLatin1String("(CAST(? AS inet), CAST(? AS inet), ?)");
    }
    return text;
}

// The query belongs to the caller, so that after a failure it is freed once
// the transaction was rolled back, not while it is aborted.
bool insertRanges(QSqlQuery& q, const QList<Range>& ranges)
{
    q.prepare(QStringLiteral("INSERT INTO kovo.geo_country (ip_from, ip_to, country) VALUES ")
              + groups(int(ranges.size())) + QStringLiteral(" ON CONFLICT DO NOTHING"));
    for (const Range& r : ranges) {
        q.addBindValue(QString::fromLatin1(r.from));
        q.addBindValue(QString::fromLatin1(r.to));
        q.addBindValue(QString::fromLatin1(r.country));
    }
    return db::exec(q);
}

QString loadFailed(QSqlDatabase& db)
{
    db.rollback();
    return QStringLiteral("database error while loading");
}

} // namespace

bool geoIpIsStale()
{
    QSqlQuery q;
    if (!q.exec(QStringLiteral("SELECT value FROM kovo.settings WHERE key = 'geoip_month'"))
        || !q.next())
        return true;
    return q.value(0).toString() != currentMonth();
}

QString updateGeoIp(const QString& file, bool* ok)
{
    constexpr int kRows = 1000;
    *ok = false;

    QByteArray data;
    QString error;
    if (file.isEmpty()) {
        data = download(&error);
        if (!error.isEmpty())
            return QStringLiteral("download failed: ") + error;
        data = gunzip(data, &error);
    } else {
        data = readMaybeGzip(file, &error);
    }
    // Damaged or cut-off gzip data still yields its first lines; loading
    // those would pass a partial table off as this month's.
    if (!error.isEmpty()) {
        qCWarning(lcGeoIp, "geoip: %s: %s",
                  qUtf8Printable(file.isEmpty() ? QStringLiteral("download") : file),
                  qUtf8Printable(error));
        data.clear();
    }

    const QList<QByteArray> lines = data.split('\n');
    data.clear();
    if (lines.size() < kMinLines)
        return QStringLiteral("that does not look like a DB-IP country file");

    QSqlDatabase db = QSqlDatabase::database();
    if (!db::begin())
        return QStringLiteral("database error while loading");
    if (!db::execText(QStringLiteral("TRUNCATE kovo.geo_country")))
        return loadFailed(db);

    qint64 stored = 0;
    QSqlQuery insert;
    QList<Range> ranges;
    ranges.reserve(kRows);
    for (qsizetype start = 0; start < lines.size(); start += kRows) {
        ranges.clear();
        const qsizetype end = qMin(lines.size(), start + kRows);
        for (qsizetype i = start; i < end; ++i) {
            Range r;
            if (parseLine(lines[i], &r))
                ranges.append(r);
        }
        if (ranges.isEmpty())
            continue;
        if (!insertRanges(insert, ranges))
            return loadFailed(db);
        stored += ranges.size();
    }

    QSqlQuery month;
    month.prepare(QStringLiteral("INSERT INTO kovo.settings VALUES ('geoip_month', ?) "
                                 "ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
    month.addBindValue(currentMonth());
    if (!db::exec(month))
        return loadFailed(db);
    if (!db::commit())
        return QStringLiteral("database error while loading");
    *ok = true;
    return QStringLiteral("loaded %1 country ranges (IP data by DB-IP, CC BY 4.0)").arg(stored);
}

} // namespace kovo::analytics
