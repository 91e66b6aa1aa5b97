#include "analytics/HitRow.h"

#include <QHostAddress>
#include <QUrl>
#include <QUrlQuery>

#include <optional>
#include <utility>

namespace kovo::analytics {

namespace {

constexpr double kMaxEngagedSecs = 21600;

// Whether the text is an IPv4 address written as inet writes it: four
// numbers up to 255 without leading zeros. Most lines carry one, and it is
// its own canonical form.
bool isPlainIpv4(QStringView text)
{
    int dots = 0;
    int digits = 0;
    int value = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('.')) {
            if (digits == 0 || ++dots > 3)
                return false;
            digits = 0;
            value = 0;
        } else if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            if (digits > 0 && value == 0)
                return false; // a leading zero
            value = value * 10 + (c.unicode() - '0');
            if (++digits > 3 || value > 255)
                return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

// The address as PostgreSQL's inet reads it, or empty. Qt also accepts forms
// that inet refuses (a zone suffix, shortened IPv4), so the canonical text is
// bound rather than the log's own.
QString normalisedAddress(const QString& text)
{
    if (isPlainIpv4(text))
        return text;
    QHostAddress address;
    if (text.isEmpty() || !address.setAddress(text))
        return QString();
    address.setScopeId(QString());
    return address.toString();
}

// The time-on-page beacon: "/kovo-b?p=PATH&t=SECONDS". False when the line
// carries no usable measurement and makes no row.
bool readBeacon(HitRow* row)
{
    QUrlQuery query(QString::fromLatin1(row->log.target.mid(8)));
    QString path = query.queryItemValue(QStringLiteral("p"), QUrl::FullyDecoded);
    if (path.size() > kMaxHitPath)
        path.truncate(kMaxHitPath);
    bool number = false;
    double secs = query.queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded).toDouble(&number);
    if (!number)
        secs = 0;
    // The column is a real: a time too small for it (1e-50) would be 0 there.
    const float stored = float(secs);
    if (path.isEmpty() || !(secs > 0 && secs <= kMaxEngagedSecs) || !(stored > 0))
        return false;
    row->path = path;
    row->engagedSecs = secs;
    row->log.method = QByteArrayLiteral("BEACON");
    row->page = false;
    row->log.status = 204;
    return true;
}

// The row's path and page flag from the request target; false for a beacon
// line that makes no row.
bool readTarget(HitRow* row)
{
    const QByteArray& target = row->log.target;
    const qsizetype query = target.indexOf('?');
    const QByteArray pathBytes = query < 0 ? target : target.left(query);
    row->path = QString::fromUtf8(QByteArray::fromPercentEncoding(pathBytes));
    row->page = isPage(row->log.method, row->path);
    return pathBytes != "/kovo-b" || readBeacon(row);
}

} // namespace

LineKind rowFromLine(QByteArrayView line, const QString& siteHost, HitRow* row)
{
    if (line.trimmed().isEmpty())
        return LineKind::Blank;
    std::optional<LogLine> parsed = parseCombined(line);
    // A status the smallint column cannot hold is no status at all.
    if (!parsed || parsed->status < -32768 || parsed->status > 32767)
        return LineKind::NotLogEntry;
    row->log = std::move(*parsed);
    if (!readTarget(row))
        return LineKind::NoRow;
    row->ip = normalisedAddress(row->log.ip);
    row->source = classifySource(row->log.referrer, row->log.target, siteHost);
    row->client = classifyClient(row->log.userAgent);
    return LineKind::Row;
}

QString lineAddress(QByteArrayView line)
{
    QByteArrayView field(line);
    while (field.startsWith(' '))
        field = field.sliced(1);
    const qsizetype space = field.indexOf(' ');
    return normalisedAddress(QString::fromLatin1(space < 0 ? field : field.first(space)));
}

} // namespace kovo::analytics
