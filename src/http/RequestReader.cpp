/*
 * Runs the request reader's state machine. feed buffers bytes until the blank line, parseHead
 * splits the request line and headers, and headComplete judges method, length and sink. store and
 * takeBody then count the body into the sink or the buffer until Content-Length bytes have come.
 * fail moves to Error from any point and drops the buffer and the reader's share of the sink, so
 * later feeds, which return at once in Error, never write to it.
 */
#include "http/RequestReader.h"

#include "http/Limits.h"

#include <QList>
#include <QUrl>
#include <QUrlQuery>

#include <utility>

namespace http {

namespace {

constexpr QByteArrayView kHeadEnd("\r\n\r\n");

} // namespace

RequestReader::RequestReader(BodyLimits limits) : m_limits(std::move(limits)) {}

void RequestReader::fail(int status, const char* text)
{
    m_state = State::Error;
    m_errorStatus = status;
    m_errorText = QString::fromLatin1(text);
    m_buf.clear();
    m_request.sink.reset();
}

Response RequestReader::errorAnswer() const
{
    // fail copied the refusal's status into m_errorStatus, but the refusal's own headers and body
    // are what get written.
    return m_refusal ? *m_refusal : Response::text(m_errorText, m_errorStatus);
}

RequestReader::State RequestReader::feed(QByteArrayView bytes)
{
    switch (m_state) {
    case State::RequestLine:
    case State::Headers: {
        m_buf.append(bytes);
        // The blank line may straddle two pieces: search from just before
        // what was searched last time.
        const qsizetype from = qMax<qsizetype>(0, m_scanned - (kHeadEnd.size() - 1));
        const qsizetype end = m_buf.indexOf(kHeadEnd, from);
        if (end < 0) {
            // Any LF past the last search ends the request line; this only tracks progress, and
            // the line is judged in parseHead.
            if (m_state == State::RequestLine && m_buf.indexOf('\n', m_scanned) >= 0)
                m_state = State::Headers;
            m_scanned = m_buf.size();
            if (m_buf.size() > kMaxHeaderBytes)
                fail(400, "Header too large");
            return m_state;
        }
        // A whole head that came in one large piece is held to the same limit.
        if (end > kMaxHeaderBytes) {
            fail(400, "Header too large");
            return m_state;
        }
        if (!parseHead(QByteArrayView(m_buf).first(end))) {
            fail(400, "Bad request");
            return m_state;
        }
        // What is left after the head and its blank line is the start of a body, or bytes of a GET
        // or HEAD that are never used.
        m_buf.remove(0, end + kHeadEnd.size());
        headComplete();
        return m_state;
    }
    case State::Continue:
        store(bytes);
        return m_state;
    case State::Body:
        store(bytes);
        takeBody();
        return m_state;
    case State::Done:
    case State::Error:
        return m_state;
    }
    return m_state;
}

RequestReader::State RequestReader::continueSent()
{
    if (m_state == State::Continue) {
        m_state = State::Body;
        takeBody();
    }
    return m_state;
}

void RequestReader::headComplete()
{
    const QByteArray& method = m_request.method;
    if (method != "GET" && method != "HEAD" && method != "POST") {
        fail(405, "Method not allowed");
        return;
    }
    if (method != "POST") {
        m_buf.clear();
        m_state = State::Done;
        return;
    }
    bool number = false;
    // An empty, missing or non-numeric value such as "12abc" gives 411; "-5" parses and fails as
    // 413 below.
    const qlonglong length =
        m_request.headers.value(QByteArrayLiteral("content-length")).toLongLong(&number, 10);
    if (!number) {
        fail(411, "Content-Length required");
        return;
    }
    // A sink is asked for only for a length it could take.
    if (length >= 0 && length <= m_limits.large && m_limits.sinkFor) {
        BodyTarget target = m_limits.sinkFor(m_request);
        if (target.refusal) {
            m_refusal = std::move(target.refusal);
            fail(m_refusal->status, "Refused");
            return;
        }
        m_request.sink = std::move(target.sink);
    }
    // A sinkFor that gives neither sink nor refusal leaves the normal limit: with 65536 and
    // 268435456, a 1 MB POST passes with a sink and gets 413 without one.
    const qsizetype limit = m_request.sink ? m_limits.large : m_limits.normal;
    if (length < 0 || length > limit) {
        fail(413, "Too large");
        return;
    }
    m_length = qsizetype(length);
    // What came with the head is the body's start; bytes beyond the body
    // are never read.
    store(std::exchange(m_buf, QByteArray()));
    // In Continue, bytes fed are stored, but completion is checked only once continueSent is
    // called.
    if (m_request.headers.value(QByteArrayLiteral("expect")).compare("100-continue",
                                                                      Qt::CaseInsensitive)
        == 0) {
        m_state = State::Continue;
        return;
    }
    m_state = State::Body;
    takeBody();
}

void RequestReader::store(QByteArrayView bytes)
{
    // The room left is m_length - m_received: with length 100 and 90 received, a 30-byte piece
    // keeps 10.
    bytes = bytes.first(qMin(bytes.size(), m_length - m_received));
    if (bytes.isEmpty())
        return;
    m_received += bytes.size();
    if (m_request.sink)
        m_request.sink->write(bytes);
    else
        m_buf.append(bytes);
}

void RequestReader::takeBody()
{
    // A zero-length body finishes at once, calling finish on a sink that got no writes.
    if (m_received < m_length)
        return;
    if (m_request.sink)
        m_request.sink->finish();
    else
        m_request.body = std::exchange(m_buf, QByteArray());
    m_state = State::Done;
}

bool RequestReader::parseHead(QByteArrayView headBytes)
{
    const QList<QByteArray> lines = headBytes.toByteArray().split('\n');
    const QByteArray first = lines.value(0).trimmed();
    // Exactly three parts at single spaces: two spaces in a row fail.
    const qsizetype s1 = first.indexOf(' ');
    const qsizetype s2 = s1 < 0 ? -1 : first.indexOf(' ', s1 + 1);
    // "GET /a HTTP/1.1" passes; "GET /a b HTTP/1.1" or a line without a version fails. The version
    // text itself is not checked.
    if (s1 < 0 || s2 < 0 || first.indexOf(' ', s2 + 1) >= 0)
        return false;
    const QUrl url = QUrl::fromEncoded(first.mid(s1 + 1, s2 - s1 - 1), QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    m_request.method = first.left(s1);
    m_request.path = url.path(QUrl::FullyDecoded);
    const QUrlQuery query(url);
    for (const auto& item : query.queryItems(QUrl::FullyDecoded))
        m_request.query.insert(item.first, item.second);

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        // Lines are split on LF, and trimming removes the CR; names are lower-cased so that a
        // lookup like "content-length" matches any case sent.
        m_request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return true;
}

} // namespace http
