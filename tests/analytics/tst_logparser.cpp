/*
 * Tests for parseCombined, which turns one access-log line in combined or common format into an
 * optional LogLine, and for splitLines, which cuts a buffer into lines. line() builds a standard
 * log line from three replaceable pieces: time, request and tail. describe() turns a parse result
 * into one pipe-joined text, and expect() builds that same text with defaults that match line().
 * Each slot pair changes one piece and keeps the others at their defaults, so a failing row points
 * at one part of the parser. Most slots either expect the line to be rejected or compare
 * individual fields.
 */
#include "analytics/LogParser.h"

#include <QTest>

using kovo::analytics::LogLine;
using kovo::analytics::parseCombined;

// Every field of a parsed line in one text, so that a table row states the
// whole expected result; "rejected" when the parser gives nothing.
static QString describe(const std::optional<LogLine>& l)
{
    // A nullopt result is shown as the single word rejected, which the shape rows use as their
    // expected text.
    if (!l)
        return "rejected";
    // The time is printed only if it is valid and in UTC. Otherwise the text says bad time, so a
    // result in local time fails the comparison even when its instant is right. Method and target
    // are read as Latin-1, and referrer and user agent as UTF-8.
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
        .arg(l->ip, l->at.isValid() && l->at.timeSpec() == Qt::UTC ? l->at.toString(Qt::ISODate) : "bad time",
             QString::fromLatin1(l->method), QString::fromLatin1(l->target), QString::number(l->status),
             QString::number(l->bytes), QString::fromUtf8(l->referrer), QString::fromUtf8(l->userAgent),
             QString::number(l->responseUs));
}

// A combined line around the given time text, request line and tail; a
// null argument takes the usual value.
static QByteArray line(QByteArray time = {}, QByteArray request = {}, QByteArray tail = {})
{
    // isNull tells a defaulted argument apart from an explicit empty one. QByteArray("") is empty
    // but not null, so the empty time row really builds a line with empty brackets.
    if (time.isNull())
        time = "10/Oct/2000:13:55:36 -0700";
    if (request.isNull())
        request = "\"GET /a?b=1 HTTP/1.1\"";
    if (tail.isNull())
        tail = "200 2326 \"https://ref.example/\" \"Mozilla/5.0 (X11)\" 512";
    // The fixed layout is: address, two identity dashes, the bracketed time, the quoted request
    // and then the tail, each separated by one space.
    return "203.0.113.9 - - [" + time + "] " + request + " " + tail;
}

// These three constants must match the text inside line()'s defaults, because expect() uses them
// as the usual values.
static const QString kIp = "203.0.113.9";
static const QString kRef = "https://ref.example/";
static const QString kUa = "Mozilla/5.0 (X11)";

// The expected description of line(); a null argument takes the usual value.
static QString expect(QString at = {}, QString method = {}, QString target = {}, QString status = {},
                      QString bytes = {}, QString referrer = {}, QString ua = {}, QString us = {})
{
    // Worked time: 13:55:36 at -0700 is 20:55:36 in UTC. A response time of -1 means none was
    // read.
    const QStringList usual{kIp, "2000-10-10T20:55:36Z", "GET", "/a?b=1", "200", "2326", kRef, kUa, "512"};
    // The address is never overridden, because expect() has no parameter for it.
    QStringList parts{kIp, at, method, target, status, bytes, referrer, ua, us};
    for (int i = 0; i < parts.size(); ++i) {
        // Only null entries take the usual value, so passing "" asks for an empty field, as the
        // common-format row does for referrer and user agent.
        if (parts[i].isNull())
            parts[i] = usual[i];
    }
    return parts.join('|');
}

class TestLogParser : public QObject {
    Q_OBJECT
private slots:
    void shapes_data();
    void shapes();
    void times_data();
    void times();
    void requestLines_data();
    void requestLines();
    void quotedFields_data();
    void quotedFields();
    void numbers_data();
    void numbers();
    void splitLines_data();
    void splitLines();
};

void TestLogParser::shapes_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("expected");

    QTest::newRow("combined with response time") << line() << expect();
    // Without the last number the line still parses, with a response time of -1.
    QTest::newRow("combined without response time")
        << line({}, {}, "200 2326 \"https://ref.example/\" \"Mozilla/5.0 (X11)\"")
        << expect({}, {}, {}, {}, {}, {}, {}, "-1");
    // Common format: with no quoted fields, referrer and user agent are empty, not missing.
    QTest::newRow("common log format") << line({}, {}, "200 2326") << expect({}, {}, {}, {}, {}, "", "", "-1");
    // A final CR, or CR plus LF, is stripped before the fields are read, so the 512 is still taken
    // as the response time.
    QTest::newRow("final CR keeps the response time") << line() + "\r" << expect();
    QTest::newRow("final CRLF keeps the response time") << line() + "\r\n" << expect();
    QTest::newRow("final CR after the size") << line({}, {}, "200 2326\r") << expect({}, {}, {}, {}, {}, "", "", "-1");
    QTest::newRow("final CR after the user agent")
        << line({}, {}, "200 2326 \"https://ref.example/\" \"Mozilla/5.0 (X11)\"\r")
        << expect({}, {}, {}, {}, {}, {}, {}, "-1");
    // Runs of spaces, including leading and trailing ones, act as single separators.
    QTest::newRow("extra spaces between fields")
        << QByteArray("  203.0.113.9   -  -   [10/Oct/2000:13:55:36 -0700]   \"GET /a?b=1 HTTP/1.1\"   200   2326"
                      "   \"https://ref.example/\"   \"Mozilla/5.0 (X11)\"   512   ")
        << expect();
    // The two fields after the address are skipped whatever they contain.
    QTest::newRow("identity fields are dropped whatever they hold")
        << QByteArray("203.0.113.9 ident frank [10/Oct/2000:13:55:36 -0700] \"GET /a?b=1 HTTP/1.1\" 200 2326 "
                      "\"https://ref.example/\" \"Mozilla/5.0 (X11)\" 512")
        << expect();
    // The address is not validated, and each byte is kept as one Latin-1 character.
    QTest::newRow("address is not checked, bytes read as Latin-1")
        << QByteArray("host\xe9 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.1\" 200 1")
        << QStringList{QString("host") + QChar(0xe9), "2000-10-10T20:55:36Z", "GET", "/", "200", "1", "", "", "-1"}.join('|');
    QTest::newRow("IPv6 address")
        << QByteArray("2001:db8::1 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.1\" 200 1")
        << QStringList{"2001:db8::1", "2000-10-10T20:55:36Z", "GET", "/", "200", "1", "", "", "-1"}.join('|');
    // Only spaces separate fields: with tabs instead, the line is rejected.
    QTest::newRow("tab-separated fields") << QByteArray(line()).replace(' ', '\t') << "rejected";
    QTest::newRow("empty line") << QByteArray() << "rejected";
    QTest::newRow("blank line") << QByteArray("   \r") << "rejected";
    QTest::newRow("no time") << QByteArray("203.0.113.9 - - \"GET / HTTP/1.1\" 200 1") << "rejected";
    QTest::newRow("time without closing bracket")
        << QByteArray("203.0.113.9 - - [10/Oct/2000:13:55:36 -0700 \"GET / HTTP/1.1\" 200 1") << "rejected";
    QTest::newRow("line ends after the time") << QByteArray("203.0.113.9 - - [10/Oct/2000:13:55:36 -0700]")
                                              << "rejected";
    // With one identity field missing, the third field is no longer the bracketed time, and the
    // line is rejected.
    QTest::newRow("missing identity fields shift the bracket")
        << QByteArray("203.0.113.9 - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.1\" 200 1") << "rejected";
}

void TestLogParser::shapes()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, expected);
    QCOMPARE(describe(parseCombined(line)), expected);
}

void TestLogParser::times_data()
{
    QTest::addColumn<QByteArray>("time");
    // The time text is put into the default line, so only its parsing varies between rows.
    QTest::addColumn<QString>("at"); // UTC, or "rejected"

    // UTC is the local time minus the offset: 13:55:36 minus -07:00 gives 20:55:36.
    QTest::newRow("west of UTC") << QByteArray("10/Oct/2000:13:55:36 -0700") << "2000-10-10T20:55:36Z";
    QTest::newRow("east of UTC") << QByteArray("10/Oct/2000:01:00:00 +0200") << "2000-10-09T23:00:00Z";
    QTest::newRow("UTC") << QByteArray("01/Jan/2024:00:00:00 +0000") << "2024-01-01T00:00:00Z";
    // Worked case: 12:00 at -05:30 becomes 17:30 in UTC.
    QTest::newRow("half-hour offset west") << QByteArray("10/Oct/2000:12:00:00 -0530") << "2000-10-10T17:30:00Z";
    QTest::newRow("quarter-hour offset east") << QByteArray("10/Oct/2000:12:00:00 +0545") << "2000-10-10T06:15:00Z";
    // Offsets up to sixteen hours either way are accepted. One minute more, or 99 hours, makes the
    // line rejected.
    QTest::newRow("plus 16 hours") << QByteArray("10/Oct/2000:12:00:00 +1600") << "2000-10-09T20:00:00Z";
    QTest::newRow("minus 16 hours") << QByteArray("10/Oct/2000:12:00:00 -1600") << "2000-10-11T04:00:00Z";
    QTest::newRow("plus 14 hours") << QByteArray("10/Oct/2000:12:00:00 +1400") << "2000-10-09T22:00:00Z";
    QTest::newRow("plus 16:01") << QByteArray("10/Oct/2000:12:00:00 +1601") << "rejected";
    QTest::newRow("minus 16:01") << QByteArray("10/Oct/2000:12:00:00 -1601") << "rejected";
    QTest::newRow("offset 99 hours") << QByteArray("10/Oct/2000:12:00:00 +9900") << "rejected";
    // Only a minus byte means west: any other byte in the sign position is read as east, so x0100
    // gives 11:00 in UTC.
    QTest::newRow("any sign byte but - is east") << QByteArray("10/Oct/2000:12:00:00 x0100") << "2000-10-10T11:00:00Z";
    QTest::newRow("across the year end") << QByteArray("31/Dec/1999:23:30:00 -0100") << "2000-01-01T00:30:00Z";
    QTest::newRow("leap day") << QByteArray("29/Feb/2024:12:00:00 +0000") << "2024-02-29T12:00:00Z";
    // Impossible dates are rejected, as are day 0 and year 0.
    QTest::newRow("no leap day") << QByteArray("29/Feb/2023:12:00:00 +0000") << "rejected";
    QTest::newRow("31 February") << QByteArray("31/Feb/2024:12:00:00 +0000") << "rejected";
    QTest::newRow("day 0") << QByteArray("00/Oct/2000:12:00:00 +0000") << "rejected";
    QTest::newRow("year 0") << QByteArray("10/Oct/0000:12:00:00 +0000") << "rejected";
    // Month names must match exactly, in this letter case.
    QTest::newRow("month in lower case") << QByteArray("10/oct/2000:13:55:36 -0700") << "rejected";
    QTest::newRow("unknown month") << QByteArray("10/Okt/2000:13:55:36 -0700") << "rejected";
    // The time text needs at least 26 bytes. Bytes after those are ignored, and the separators
    // between its parts are not checked, as the next rows show.
    QTest::newRow("25 bytes") << QByteArray("10/Oct/2000:13:55:36 -070") << "rejected";
    QTest::newRow("empty") << QByteArray("") << "rejected";
    QTest::newRow("bytes after column 25 ignored") << QByteArray("10/Oct/2000:13:55:36 -0700 PDT") << "2000-10-10T20:55:36Z";
    QTest::newRow("separators not checked") << QByteArray("10-Oct-2000 13.55.36_-0700") << "2000-10-10T20:55:36Z";
    // An out-of-range time of day gives midnight of that date: 10 Oct 00:00 at +0200 becomes 9 Oct
    // 22:00 in UTC.
    QTest::newRow("hour 24 gives midnight of that date")
        << QByteArray("10/Oct/2000:24:00:00 +0200") << "2000-10-09T22:00:00Z";
    QTest::newRow("minute 60 gives midnight") << QByteArray("10/Oct/2000:13:60:00 +0000") << "2000-10-10T00:00:00Z";
    QTest::newRow("second 60 gives midnight") << QByteArray("10/Oct/2000:13:00:60 +0000") << "2000-10-10T00:00:00Z";
    // A time part that does not convert counts as zero, so xx:55:36 becomes 00:55:36.
    QTest::newRow("hour that does not convert counts as 0")
        << QByteArray("10/Oct/2000:xx:55:36 +0000") << "2000-10-10T00:55:36Z";
    // A leading space in the day field is accepted as day 5.
    QTest::newRow("day with a leading space") << QByteArray(" 5/Oct/2000:13:55:36 +0000") << "2000-10-05T13:55:36Z";
    // Worked case: the sign byte is +, then -100 is read as its own signed value of minus one
    // hour. 12:00 minus minus one hour gives 13:00 in UTC.
    QTest::newRow("offset with its own sign") << QByteArray("10/Oct/2000:12:00:00 +-100") << "2000-10-10T13:00:00Z";
}

void TestLogParser::times()
{
    QFETCH(QByteArray, time);
    QFETCH(QString, at);
    const std::optional<LogLine> l = parseCombined(line(time));
    if (at == "rejected") {
        QVERIFY(!l);
        return;
    }
    QVERIFY(l);
    // QDateTime equality compares instants across time specs, so the UTC spec needs its own check.
    QCOMPARE(l->at.timeSpec(), Qt::UTC);
    QCOMPARE(l->at, QDateTime::fromString(at, Qt::ISODate));
}

void TestLogParser::requestLines_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("method"); // "rejected" when the line is
    QTest::addColumn<QString>("target");

    // The request line is split on single spaces: the first part is the method, the second the
    // target, and anything after them is ignored.
    QTest::newRow("method, target, protocol") << QByteArray("\"POST /api/x?y=%20z HTTP/2.0\"") << "POST" << "/api/x?y=%20z";
    QTest::newRow("parts after the protocol ignored") << QByteArray("\"GET /a HTTP/1.1 junk\"") << "GET" << "/a";
    // Each single space ends a part, so a double space leaves an empty target before /a.
    QTest::newRow("two spaces give an empty target") << QByteArray("\"GET  /a HTTP/1.1\"") << "GET" << "";
    QTest::newRow("one word") << QByteArray("\"GET\"") << "GET" << "";
    QTest::newRow("no protocol") << QByteArray("\"GET /a\"") << "GET" << "/a";
    // An empty quoted request line is accepted, with an empty method and target.
    QTest::newRow("empty request line") << QByteArray("\"\"") << "" << "";
    QTest::newRow("leading space gives an empty method") << QByteArray("\" /a\"") << "" << "/a";
    // A backslash escape keeps the next byte and drops the backslash. So \x16 becomes the letters
    // x16, and nothing is converted from hex.
    QTest::newRow("escaped quote inside") << QByteArray("\"GET /a\\\"b HTTP/1.1\"") << "GET" << "/a\"b";
    QTest::newRow("binary junk") << QByteArray("\"\\x16\\x03\\x01\"") << "x16x03x01" << "";
    // Without both quotes around the request, the line is rejected.
    QTest::newRow("no closing quote") << QByteArray("\"GET /a HTTP/1.1") << "rejected" << "";
    QTest::newRow("not quoted") << QByteArray("GET /a HTTP/1.1") << "rejected" << "";
    QTest::newRow("single quote char only") << QByteArray("\"") << "rejected" << "";
}

void TestLogParser::requestLines()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, method);
    QFETCH(QString, target);
    // The closing quote check must not be fooled by later quotes: the tail
    // here has none.
    const std::optional<LogLine> l = parseCombined(line({}, request, "200 5"));
    if (method == "rejected") {
        QVERIFY(!l);
        return;
    }
    QVERIFY(l);
    QCOMPARE(QString::fromLatin1(l->method), method);
    QCOMPARE(QString::fromLatin1(l->target), target);
    // The status still reads as 200, showing the parser resumed right after the closing quote.
    QCOMPARE(l->status, 200);
}

void TestLogParser::quotedFields_data()
{
    QTest::addColumn<QByteArray>("tail"); // after the request line
    QTest::addColumn<QString>("referrer");
    QTest::addColumn<QString>("userAgent");
    QTest::addColumn<qint64>("responseUs");

    // A field that is exactly one dash becomes empty, while any other text, even "--", is kept.
    QTest::newRow("both given") << QByteArray("200 1 \"https://r.example/\" \"UA/1\" 7") << "https://r.example/" << "UA/1" << 7LL;
    QTest::newRow("both -") << QByteArray("200 1 \"-\" \"-\" 7") << "" << "" << 7LL;
    QTest::newRow("both empty") << QByteArray("200 1 \"\" \"\" 7") << "" << "" << 7LL;
    QTest::newRow("- with more text is kept") << QByteArray("200 1 \"--\" \"- \" 7") << "--" << "- " << 7LL;
    // An unquoted dash is not taken as the referrer. Both quoted fields are then left empty, but
    // the last field still gives the response time.
    QTest::newRow("bare - referrer is not consumed")
        << QByteArray("200 1 - \"UA/1\" 512") << "" << "" << 512LL;
    // Inside quotes, a backslash escapes a quote or a backslash, and the escaping backslash is
    // removed.
    QTest::newRow("escaped quotes and backslash")
        << QByteArray("200 1 \"-\" \"say \\\"hi\\\" \\\\o/\" 7") << "" << "say \"hi\" \\o/" << 7LL;
    QTest::newRow("escaped hex keeps letters and digits")
        << QByteArray("200 1 \"\\x41\\x42\" \"UA\" 7") << "x41x42" << "UA" << 7LL;
    QTest::newRow("spaces and tabs inside quotes")
        << QByteArray("200 1 \"a b\tc\" \"Mozilla/5.0 (X11; Linux)\" 7") << "a b\tc" << "Mozilla/5.0 (X11; Linux)" << 7LL;
    // An unterminated quoted field leaves that field and everything after it empty, with no
    // response time.
    QTest::newRow("unterminated referrer")
        << QByteArray("200 1 \"https://r.example/ \\\"UA/1\\\" 7") << "" << "" << -1LL;
    QTest::newRow("unterminated user agent")
        << QByteArray("200 1 \"https://r.example/\" \"UA/1 7") << "https://r.example/" << "" << -1LL;
    // A final backslash, or an escaped final quote, leaves the field unterminated and so empty.
    QTest::newRow("backslash as the last byte")
        << QByteArray("200 1 \"https://r.example/\" \"UA/1\\") << "https://r.example/" << "" << -1LL;
    QTest::newRow("escaped closing quote runs to the end")
        << QByteArray("200 1 \"https://r.example/\" \"UA/1\\\"") << "https://r.example/" << "" << -1LL;
    // The size field swallows what sticks to it; the next quoted field is
    // then taken for the referrer.
    QTest::newRow("quote right after the size") << QByteArray("200 1\"r\" \"UA\" 7") << "UA" << "" << 7LL;
    // The user agent is stored as raw bytes, and the test decodes them as UTF-8 for the
    // comparison.
    QTest::newRow("UTF-8 user agent kept as bytes")
        << QByteArray("200 1 \"-\" \"Caf\xc3\xa9/1.0\" 7") << "" << "Caf\u00e9/1.0" << 7LL;
}

void TestLogParser::quotedFields()
{
    QFETCH(QByteArray, tail);
    QFETCH(QString, referrer);
    QFETCH(QString, userAgent);
    QFETCH(qint64, responseUs);
    // Only the tail varies here. The default time and request line stay the same.
    const std::optional<LogLine> l = parseCombined(line({}, {}, tail));
    QVERIFY(l);
    QCOMPARE(QString::fromUtf8(l->referrer), referrer);
    QCOMPARE(QString::fromUtf8(l->userAgent), userAgent);
    QCOMPARE(l->responseUs, responseUs);
}

void TestLogParser::numbers_data()
{
    QTest::addColumn<QByteArray>("tail"); // after the request line
    // -1000 marks rejection, because -1 and -5 are valid parsed statuses.
    QTest::addColumn<int>("status");      // -1000: line rejected
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("responseUs");

    const QByteArray q = " \"-\" \"UA\"";
    QTest::newRow("plain") << "404 0" + q + " 1500" << 404 << 0LL << 1500LL;
    // A dash status rejects the line, while a dash size below is read as 0.
    QTest::newRow("status -") << "-" + QByteArray(" 12") + q << -1000 << 0LL << -1LL;
    QTest::newRow("status missing at the end") << QByteArray("") << -1000 << 0LL << -1LL;
    QTest::newRow("status not a number") << "2x0 12" + q << -1000 << 0LL << -1LL;
    // The status must fit in 32 bits: 4294967296 rejects the line. A sign is accepted, and the
    // value is not range-checked.
    QTest::newRow("status beyond 32 bits") << "4294967296 12" + q << -1000 << 0LL << -1LL;
    QTest::newRow("status with a sign, no range check") << "+999 12" + q << 999 << 12LL << -1LL;
    QTest::newRow("negative status") << "-5 12" + q << -5 << 12LL << -1LL;
    QTest::newRow("size -") << "304 -" + q + " 9" << 304 << 0LL << 9LL;
    // A size that is not a number becomes 0, but the line is kept.
    QTest::newRow("size not a number") << "200 12kB" + q << 200 << 0LL << -1LL;
    // Sizes are 64-bit, so 8589934592 survives.
    QTest::newRow("size beyond 32 bits") << "200 8589934592" + q << 200 << 8589934592LL << -1LL;
    QTest::newRow("size missing") << QByteArray("200") << 200 << 0LL << -1LL;
    // The response time is read only from a last field made of plain digits. A unit, a sign, a
    // decimal point, a trailing word or a trailing dash each give -1.
    QTest::newRow("time followed by a word") << "200 1" + q + " 512 ms" << 200 << 1LL << -1LL;
    QTest::newRow("decimal time") << "200 1" + q + " 12.5" << 200 << 1LL << -1LL;
    QTest::newRow("signed time") << "200 1" + q + " +512" << 200 << 1LL << -1LL;
    QTest::newRow("time with unit") << "200 1" + q + " 512us" << 200 << 1LL << -1LL;
    // Earlier non-numeric fields are skipped, and only the last field counts.
    QTest::newRow("last of several fields") << "200 1" + q + " 12.5 host.example 777" << 200 << 1LL << 777LL;
    QTest::newRow("trailing - after the time") << "200 1" + q + " 512 -" << 200 << 1LL << -1LL;
    QTest::newRow("trailing spaces") << "200 1" + q + " 512   " << 200 << 1LL << 512LL;
    QTest::newRow("time 0") << "200 1" + q + " 0" << 200 << 1LL << 0LL;
    // The largest qint64 is kept exactly. One digit string beyond 64 bits gives 0, not -1.
    QTest::newRow("largest 64-bit time") << "200 1" + q + " 9223372036854775807" << 200 << 1LL << 9223372036854775807LL;
    QTest::newRow("time beyond 64 bits") << "200 1" + q + " 99999999999999999999" << 200 << 1LL << 0LL;
    // Leading zeros are accepted, so 0042 is read as 42.
    QTest::newRow("time with a leading zero") << "200 1" + q + " 0042" << 200 << 1LL << 42LL;
}

void TestLogParser::numbers()
{
    QFETCH(QByteArray, tail);
    QFETCH(int, status);
    QFETCH(qint64, bytes);
    QFETCH(qint64, responseUs);
    const std::optional<LogLine> l = parseCombined(line({}, {}, tail));
    if (status == -1000) {
        QVERIFY(!l);
        return;
    }
    QVERIFY(l);
    QCOMPARE(l->status, status);
    QCOMPARE(l->bytes, bytes);
    QCOMPARE(l->responseUs, responseUs);
}

void TestLogParser::splitLines_data()
{
    QTest::addColumn<QByteArray>("text");
    // The expected lines are whatever QByteArray::split gives, including for empty input and for a
    // trailing feed.
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one line, no feed") << QByteArray("a b c");
    QTest::newRow("final feed") << QByteArray("one\ntwo\n");
    // Only the LF byte splits. A CR stays at the end of its line.
    QTest::newRow("blank lines and CR") << QByteArray("\n\nx\r\n\n");
    // The size is given explicitly because the literal holds a NUL, which must stay an ordinary
    // byte inside the first line.
    QTest::newRow("NUL inside") << QByteArray("a\0b\nc", 5);
}

// The same lines as QByteArray::split, without copying the text.
void TestLogParser::splitLines()
{
    QFETCH(QByteArray, text);
    const QList<QByteArray> lines = kovo::analytics::splitLines(text);
    // QList<QByteArray> equality compares the content of the lines, not where they are stored.
    QCOMPARE(lines, text.split('\n'));
    for (const QByteArray& line : lines) {
        // Each line must point inside text's own buffer. A copy would live in a separate
        // allocation and fail these bounds checks.
        QVERIFY(line.constData() >= text.constData());
        QVERIFY(line.constData() + line.size() <= text.constData() + text.size());
    }
}

// Runs the log parser tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestLogParser)
#include "tst_logparser.moc"
