/*
 * Loads a DB-IP country CSV into kovo.geo_country and answers which country an address belongs to.
 * updateGeoIp reads a file or downloads this month's gzip, rejects data that fails to read or is
 * too short, parses each line into a Range, and inserts the ranges in batches of up to 1000 inside
 * one transaction that also records the month that geoIpIsStale later compares against.
 * CountryLookup only queries after check() has found rows. It caches each answer by address text,
 * and prefetch sends addresses not yet known as array parameters, up to 1000 per statement.
 */
#include "analytics/GeoIp.h"

#include "common/Db.h"
#include "common/Gzip.h"
#include "common/HttpCall.h"
#include "common/Log.h"
#include "common/StoredSettings.h"

#include <QDate>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSet>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

namespace kovo::analytics {

namespace {

const char kDefaultServer[] = "https://download.db-ip.com";
// %1 receives the current month as yyyy-MM, so the file name changes each month.
const char kPath[] = "/free/dbip-country-lite-%1.csv.gz";
// Data with fewer lines than this is refused before the table is truncated.
constexpr int kMinLines = 1000;
// Caps the CountryLookup cache; on reaching it the whole cache is cleared rather than trimmed.
constexpr int kMaxCountries = 200000; // remembered by a lookup
// Each prefetch statement binds at most this many addresses in one array parameter.
constexpr int kLookups = 1000; // addresses per statement of a prefetch

QString currentMonth()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM"));
}

// Waits in a nested event loop so the caller's timers and notifications go on.
// A stalled server must not hold the caller for ever; the wait is reset by
// every byte that arrives, so a slow but moving download still completes.
QByteArray download(int idleMs, QString* error)
{
    // An absent or empty setting both fall back to the default server.
    QString server = db::storedSetting(QStringLiteral("geoip_server")).value_or(QString());
    if (server.isEmpty())
        server = QLatin1String(kDefaultServer);
    while (server.endsWith(QLatin1Char('/')))
        server.chop(1);
    net::Request request;
    request.url = QUrl(server + QString::fromLatin1(kPath).arg(currentMonth()));
    request.idleMs = idleMs;
    request.totalMs = kGeoIpTotalMs;
    const net::Response response = net::fetch(request);
    // A stall is checked before overall slowness, so a download that did both reports the stall;
    // kGeoIpIdleMs gives "no data for 60 seconds".
    if (response.timedOut)
        *error = QStringLiteral("no data for %1 seconds").arg(idleMs / 1000);
    else if (response.tooSlow)
        *error = QStringLiteral("the download took longer than %1 seconds").arg(kGeoIpTotalMs / 1000);
    else if (!response.ok())
        *error = response.errorText;
    return response.ok() ? response.body : QByteArray();
}

// Fields keep the raw CSV bytes; the addresses are only turned into inet values by the database on
// insert.
struct Range {
    QByteArray from;
    QByteArray to;
    QByteArray country;
};

// One accepted line of the CSV, or false for a line to skip.
bool parseLine(const QByteArray& raw, Range* range)
{
    // Trimming removes the '\r' of CRLF line endings, which would otherwise make the country field
    // three bytes long.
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
    // Ranges with the code "ZZ" are not stored, so those addresses get no country.
    if (range->country == "ZZ")
        return false;
    range->from = line.left(c1);
    range->to = line.mid(c1 + 1, c2 - c1 - 1);
    return true;
}

// Placeholder groups for a multi-row VALUES list, three binds per row; rows=2 gives two groups
// joined by ", ". The 40 characters reserved per row roughly match one group's length.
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

// The query is the transaction's (Transaction::query()).
bool insertRanges(QSqlQuery& q, const QList<Range>& ranges)
{
    // The whole batch is one statement. Rows that conflict with stored ones are skipped instead of
    // failing the batch.
    q.prepare(QStringLiteral("INSERT INTO kovo.geo_country (ip_from, ip_to, country) VALUES ")
              + groups(int(ranges.size())) + QStringLiteral(" ON CONFLICT DO NOTHING"));
    // The bind order must follow the group order: from, to, country for each row in turn.
    for (const Range& r : ranges) {
        q.addBindValue(QString::fromLatin1(r.from));
        q.addBindValue(QString::fromLatin1(r.to));
        q.addBindValue(QString::fromLatin1(r.country));
    }
    return db::exec(q);
}

// The country of the address `a` in a statement.
QString countryOf(const char* a)
{
    // Takes the one range with the greatest ip_from at or below the address, and keeps its country
    // only when ip_to reaches the address. An address falling in a gap between ranges therefore
    // yields NULL. Both %1 are replaced with the same alias.
    return QStringLiteral("(SELECT country FROM (SELECT country, ip_to FROM kovo.geo_country "
                          "WHERE ip_from <= %1 ORDER BY ip_from DESC LIMIT 1) g WHERE ip_to >= %1)")
        .arg(QLatin1String(a));
}

} // namespace

bool geoIpIsStale()
{
    const std::optional<QString> month = db::storedSetting(QStringLiteral("geoip_month"));
    // A missing setting counts as stale as well as one naming another month.
    return !month || *month != currentMonth();
}

QString updateGeoIp(const QString& file, bool* ok, int idleMs)
{
    constexpr int kRows = 1000;
    *ok = false;

    QByteArray data;
    QString error;
    // An empty name means download then gunzip. Otherwise readMaybeGzip handles both plain and
    // gzip files.
    if (file.isEmpty()) {
        data = download(idleMs, &error);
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
        // Clearing leaves too few lines to pass the kMinLines check, so the existing table is
        // kept.
        data.clear();
    }

    // The empty element after a final newline fails parseLine and is skipped.
    const QList<QByteArray> lines = data.split('\n');
    data.clear();
    if (lines.size() < kMinLines)
        return QStringLiteral("that does not look like a DB-IP country file");

    const QString failed = QStringLiteral("database error while loading");
    db::Transaction transaction;
    // The truncate comes after begin, and geoip_month is written only after every batch succeeds.
    // A load that fails partway therefore does not advance the month.
    if (!transaction.begin() || !db::execText(QStringLiteral("TRUNCATE kovo.geo_country")))
        return failed;

    qint64 stored = 0;
    QSqlQuery& insert = transaction.query();
    QList<Range> ranges;
    ranges.reserve(kRows);
    // Lines are taken kRows at a time; skipped lines make a batch smaller. An empty batch is
    // skipped, since groups(0) would leave VALUES with nothing after it.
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
            return failed;
        // Counts rows sent, including any the conflict clause dropped.
        stored += ranges.size();
    }

    if (!db::setStoredSetting(transaction.query(), QStringLiteral("geoip_month"), currentMonth())
        || !transaction.commit())
        return failed;
    *ok = true;
    return QStringLiteral("loaded %1 country ranges (IP data by DB-IP, CC BY 4.0)").arg(stored);
}


// Must run before country() or prefetch() can return anything. A failed statement also leaves
// m_haveTable false.
void CountryLookup::check()
{
    QSqlQuery q(db::database());
    m_haveTable = db::execText(QStringLiteral("SELECT EXISTS (SELECT 1 FROM kovo.geo_country)"), &q)
        && q.next() && q.value(0).toBool();
}

QString CountryLookup::country(const QString& ip)
{
    if (!m_haveTable || ip.isEmpty())
        return QString();
    // A cached empty string is returned as well; it means a range lookup found no country for the
    // address.
    const auto known = m_countries.constFind(ip);
    if (known != m_countries.constEnd())
        return *known;

    QSqlQuery q(db::database());
    // The address is cast once in a derived table so that countryOf can refer to it twice as "a".
    q.prepare(QStringLiteral("SELECT ") + countryOf("a")
              + QStringLiteral(" FROM (SELECT CAST(? AS inet) AS a) u"));
    q.addBindValue(ip);
    if (!db::exec(q))
        return QString();
    // No row or a NULL country both become an empty code, which is then cached.
    const QString code = q.next() ? q.value(0).toString() : QString();
    remember(ip, code);
    return code;
}

void CountryLookup::prefetch(const QStringList& addresses)
{
    if (!m_haveTable)
        return;
    // Collects addresses that are non-empty, not cached and not repeated, keeping their first
    // order.
    const auto unknownAddresses = [&] {
        QStringList unknown;
        QSet<QString> seen;
        for (const QString& ip : addresses) {
            if (!ip.isEmpty() && !m_countries.contains(ip) && !seen.contains(ip)) {
                seen.insert(ip);
                unknown.append(ip);
            }
        }
        return unknown;
    };
    QStringList unknown = unknownAddresses();
    // Forgetting happens now or not at all: the addresses of these lines must
    // all stay known while their rows are made.
    if (m_countries.size() + unknown.size() > kMaxCountries) {
        m_countries.clear();
        unknown = unknownAddresses();
    }
    // 2500 unknown addresses give three statements of 1000, 1000 and 500.
    for (qsizetype from = 0; from < unknown.size(); from += kLookups) {
        const QStringList some = unknown.mid(from, kLookups);
        QSqlQuery q(db::database());
        // WITH ORDINALITY and ORDER BY i return the rows in array order, so codes[i] belongs to
        // some[i].
        q.prepare(QStringLiteral("SELECT ") + countryOf("a")
                  + QStringLiteral(" FROM unnest(CAST(? AS inet[])) WITH ORDINALITY AS u(a, i) "
                                   "ORDER BY i"));
        // The addresses hold only hex digits, dots and colons.
        q.addBindValue(QLatin1Char('{') + some.join(QLatin1Char(',')) + QLatin1Char('}'));
        // On failure, earlier chunks stay cached and this chunk and later ones stay unknown.
        if (!db::exec(q))
            return;
        QStringList codes;
        while (q.next())
            codes.append(q.value(0).toString());
        // Without one code per address the rows cannot be paired, so nothing from this chunk is
        // kept.
        if (codes.size() != some.size())
            return;
        for (qsizetype i = 0; i < some.size(); ++i)
            m_countries.insert(some.at(i), codes.at(i));
    }
}

void CountryLookup::remember(const QString& ip, const QString& code)
{
    // The check runs before the insert, so the cache can hold kMaxCountries + 1 entries before the
    // next call clears it.
    if (m_countries.size() > kMaxCountries)
        m_countries.clear();
    m_countries.insert(ip, code);
}

} // namespace kovo::analytics
