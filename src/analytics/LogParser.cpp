#include "analytics/LogParser.h"

#include <QDate>
#include <QTime>

#include <cstring>
#include <limits>

namespace kovo::analytics {

namespace {

constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr qsizetype kTimeTextMin = 26;       // "10/Oct/2000:13:55:36 -0700"
constexpr qint64 kMaxOffsetSecs = 16 * 3600; // either way, inclusive
constexpr qint64 kUnixEpochJulianDay = 2440588;

bool allDigits(QByteArrayView v)
{
    for (const char c : v) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Plain digit strings are the rule; anything else goes through Qt's own
// conversion (surrounding white space, a sign, overflow).
template <typename Int>
Int toNumber(QByteArrayView v, bool* ok)
{
    // digits10 digits always fit, whatever they are.
    if (!v.isEmpty() && v.size() <= std::numeric_limits<Int>::digits10 && allDigits(v)) {
        Int n = 0;
        for (const char c : v)
            n = Int(n * 10 + (c - '0'));
        *ok = true;
        return n;
    }
    if constexpr (sizeof(Int) == sizeof(int))
        return v.toInt(ok, 10);
    else
        return v.toLongLong(ok, 10);
}

void skipSpaces(QByteArrayView line, qsizetype& pos)
{
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
}

// Only the space byte separates fields; a tab belongs to the field.
QByteArrayView token(QByteArrayView line, qsizetype& pos)
{
    skipSpaces(line, pos);
    const qsizetype start = pos;
    while (pos < line.size() && line[pos] != ' ')
        ++pos;
    return line.sliced(start, pos - start);
}

// A double-quoted field starting exactly at pos; a backslash takes the next
// byte literally. Nothing when pos is not on a quote (pos unchanged) or the
// field runs to the end of the line (pos at the end).
std::optional<QByteArray> quoted(QByteArrayView line, qsizetype& pos)
{
    const qsizetype n = line.size();
    if (pos >= n || line[pos] != '"')
        return std::nullopt;
    const char* data = line.data();
    const qsizetype start = pos + 1;
    const void* close = std::memchr(data + start, '"', size_t(n - start));
    const qsizetype closeAt = close ? static_cast<const char*>(close) - data : n;
    if (close && !std::memchr(data + start, '\\', size_t(closeAt - start))) {
        pos = closeAt + 1;
        return QByteArray(data + start, closeAt - start);
    }
    QByteArray out;
    out.reserve(n - start);
    qsizetype i = start;
    while (i < n) {
        const char c = data[i];
        if (c == '\\' && i + 1 < n) {
            out.append(data[i + 1]);
            i += 2;
        } else if (c == '"') {
            pos = i + 1;
            return out;
        } else {
            out.append(c);
            ++i;
        }
    }
    pos = n;
    return std::nullopt;
}

// A fixed column of the time text; one that does not convert counts as 0.
int column(QByteArrayView text, qsizetype from, qsizetype length)
{
    bool ok = false;
    const int v = toNumber<int>(text.sliced(from, length), &ok);
    return ok ? v : 0;
}

// "10/Oct/2000:13:55:36 -0700" by fixed columns; separators are not checked.
// The offset is applied by plain arithmetic, so every offset up to 16 hours
// works whatever the time-zone database allows.
QDateTime parseTime(QByteArrayView text)
{
    if (text.size() < kTimeTextMin)
        return QDateTime();
    const int day = column(text, 0, 2);
    const QByteArrayView name = text.sliced(3, 3);
    int month = 0;
    for (int m = 0; m < 12; ++m) {
        if (name == QByteArrayView(kMonths[m], 3)) {
            month = m + 1;
            break;
        }
    }
    const int year = column(text, 7, 4);
    if (!QDate::isValid(year, month, day))
        return QDateTime();
    int hour = column(text, 12, 2);
    int minute = column(text, 15, 2);
    int second = column(text, 18, 2);
    if (!QTime::isValid(hour, minute, second, 0))
        hour = minute = second = 0;
    const qint64 sign = text[21] == '-' ? -1 : 1;
    const qint64 offset = sign * (qint64(column(text, 22, 2)) * 3600 + column(text, 24, 2) * 60);
    if (offset < -kMaxOffsetSecs || offset > kMaxOffsetSecs)
        return QDateTime();
    const qint64 days = QDate(year, month, day).toJulianDay() - kUnixEpochJulianDay;
    const qint64 secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    return QDateTime::fromMSecsSinceEpoch(secs * 1000, Qt::UTC);
}

} // namespace

std::optional<LogLine> parseCombined(QByteArrayView line)
{
    // A log copied from another system may still carry its CR.
    while (!line.isEmpty() && (line.back() == '\r' || line.back() == '\n'))
        line.chop(1);

    qsizetype pos = 0;
    const QByteArrayView ip = token(line, pos);
    token(line, pos); // remote log name
    token(line, pos); // authenticated user
    skipSpaces(line, pos);
    if (pos >= line.size() || line[pos] != '[')
        return std::nullopt;
    const qsizetype close = line.indexOf(']', pos);
    if (close < 0)
        return std::nullopt;
    const QDateTime at = parseTime(line.sliced(pos + 1, close - pos - 1));
    pos = close + 1;
    skipSpaces(line, pos);
    std::optional<QByteArray> request = quoted(line, pos);
    if (!request || !at.isValid())
        return std::nullopt;

    bool ok = false;
    const int status = toNumber<int>(token(line, pos), &ok);
    if (!ok)
        return std::nullopt;

    LogLine out;
    out.ip = QString::fromLatin1(ip);
    out.at = at;
    out.status = status;
    const qint64 bytes = toNumber<qint64>(token(line, pos), &ok);
    out.bytes = ok ? bytes : 0;

    // Parts of the request line split at every single space: "GET  /" has an
    // empty target. The protocol and anything after it are not kept.
    const qsizetype space1 = request->indexOf(' ');
    if (space1 < 0) {
        out.method = std::move(*request);
    } else {
        out.method = request->left(space1);
        const qsizetype space2 = request->indexOf(' ', space1 + 1);
        out.target = request->mid(space1 + 1, space2 < 0 ? -1 : space2 - space1 - 1);
    }

    skipSpaces(line, pos);
    if (std::optional<QByteArray> referrer = quoted(line, pos); referrer && *referrer != "-")
        out.referrer = std::move(*referrer);
    skipSpaces(line, pos);
    if (std::optional<QByteArray> agent = quoted(line, pos); agent && *agent != "-")
        out.userAgent = std::move(*agent);

    // The response time is the last field, when it is nothing but digits.
    QByteArrayView last;
    for (QByteArrayView field = token(line, pos); !field.isEmpty(); field = token(line, pos))
        last = field;
    if (!last.isEmpty() && allDigits(last)) {
        const qint64 us = toNumber<qint64>(last, &ok);
        out.responseUs = ok ? us : 0;
    }
    return out;
}

QList<QByteArray> splitLines(const QByteArray& text)
{
    QList<QByteArray> lines;
    lines.reserve(text.count('\n') + 1);
    const char* const end = text.constData() + text.size();
    const char* start = text.constData();
    for (;;) {
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', size_t(end - start)));
        const char* stop = feed ? feed : end;
        lines.append(QByteArray::fromRawData(start, stop - start));
        if (!feed)
            return lines;
        start = feed + 1;
    }
}

} // namespace kovo::analytics
