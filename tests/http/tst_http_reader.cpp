/*
 * Unit tests for the HTTP request reader and its helpers: requests are fed in pieces, and the
 * reader's state, error status and text, and parsed request are checked. The local limits helper
 * builds BodyLimits whose sink factory hands out a Recorder only when large bodies are allowed,
 * counting each call in Sinks. readAll drives one reader through a byte string at a chosen piece
 * size and calls continueSent whenever feed returns Continue, as a connection would. Other tests
 * cover cookie and form parsing, the client address chosen behind a proxy, and the head written
 * for a Response.
 */
#include "http/ClientAddress.h"
#include "http/Limits.h"
#include "http/Request.h"
#include "http/RequestReader.h"
#include "http/Response.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QTest>

#include <memory>

using http::RequestReader;
using State = http::RequestReader::State;

// Registering State lets it be a column type in the QTest data tables and be read back with
// QFETCH.
Q_DECLARE_METATYPE(State)

namespace {

// Records every piece it is given, and how often it was finished.
class Recorder : public http::BodySink {
public:
    // Each piece is kept as its own QByteArray, so tests can check how the body was split and not
    // only its content.
    void write(QByteArrayView bytes) override { pieces.append(bytes.toByteArray()); }
    // A count rather than a flag, so a test can tell one call to finish from several.
    void finish() override { ++finished; }
    QByteArray all() const { return pieces.join(); }
    QList<QByteArray> pieces;
    int finished = 0;
};

// The sinks given out, and the heads they were asked for.
struct Sinks {
    // Shared ownership lets a test inspect each Recorder after handing it to the reader.
    QList<std::shared_ptr<Recorder>> made;
    int asked = 0;
};

// Both caps come from the library's constants, so the tests follow whatever values those hold.
http::BodyLimits limits(bool allowLarge = false, Sinks* sinks = nullptr)
{
    http::BodyLimits l;
    l.normal = http::kMaxBodyBytes;
    l.large = http::kMaxUploadBytes;
    // Every call is counted, refused ones too, so tests can tell whether the reader asked at all.
    // A non-empty body or remoteAddr at the time of the call yields null, so a reader that asked
    // after filling either would get no sink.
    l.sinkFor = [allowLarge, sinks](const http::Request& r) -> std::shared_ptr<http::BodySink> {
        if (sinks)
            ++sinks->asked;
        // The sink is chosen by the head only.
        if (!allowLarge || !r.body.isEmpty() || !r.remoteAddr.isEmpty())
            return nullptr;
        // A new Recorder for each accepted head, noted in sinks->made in the order given out.
        auto sink = std::make_shared<Recorder>();
        if (sinks)
            sinks->made.append(sink);
        return sink;
    };
    return l;
}

// Feeds the request in pieces of `piece` bytes (0: all at once) and
// answers an interim 100 Continue as the connection would.
RequestReader readAll(const QByteArray& bytes, int piece, bool allowLarge = false,
                      int* interims = nullptr)
{
    RequestReader reader(limits(allowLarge));
    // Piece 0 becomes one step of the whole length, at least 1 so the loop always advances. For 10
    // bytes and piece 7 the slices are [0,7) and then [7,10), the second cut by qMin to 3 bytes.
    const int step = piece > 0 ? piece : int(qMax<qsizetype>(1, bytes.size()));
    for (qsizetype at = 0; at < bytes.size(); at += step) {
        // The reader is not fed again before continueSent has answered an interim Continue.
        if (reader.feed(QByteArrayView(bytes).sliced(at, qMin<qsizetype>(step, bytes.size() - at))) == State::Continue) {
            if (interims)
                ++*interims;
            reader.continueSent();
        }
    }
    return reader;
}

// Pads with 'a' so the result is exactly size bytes long with no blank line at its end, letting
// tests put a head right at or one past kMaxHeaderBytes.
QByteArray headOfSize(qsizetype size)
{
    QByteArray head = "GET / HTTP/1.1\r\nX-Fill: ";
    head += QByteArray(size - head.size(), 'a');
    return head;
}

} // namespace

class TestHttpReader : public QObject {
    Q_OBJECT
private slots:
    void outcome_data();
    void outcome();
    void parsedRequest();
    void headLimitEdges();
    void bodyLimitEdges();
    void bodyIntoSink();
    void sinkOnlyForAcceptedHeads();
    void statesInOrder();
    void continueOnlyForAcceptedPosts();
    void cookiesAndForms();
    void proxyRule_data();
    void proxyRule();
    void responseHead();
};

// Every request in one piece, in pieces of 7 and byte by byte must end alike.
void TestHttpReader::outcome_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<State>("state");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");

    // Status and text of ok rows are never compared: outcome checks them only for Error rows.
    const auto ok = [](const char* name, const QByteArray& bytes) {
        QTest::newRow(name) << bytes << State::Done << 0 << QString();
    };
    const auto bad = [](const char* name, const QByteArray& bytes, int status, const char* text) {
        QTest::newRow(name) << bytes << State::Error << status << QString(text);
    };
    ok("get", "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ok("head", "HEAD /a HTTP/1.1\r\n\r\n");
    ok("post", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    ok("post empty", "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    // Only three space-separated parts are required; the version text itself is not checked.
    ok("odd version", "GET / FOO\r\n\r\n");
    // Bytes after a complete GET leave the reader Done rather than in error.
    ok("bytes after get", "GET / HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
    bad("two spaces", "GET  / HTTP/1.1\r\n\r\n", 400, "Bad request");
    bad("two parts", "GET /\r\n\r\n", 400, "Bad request");
    bad("four parts", "GET / HTTP/1.1 x\r\n\r\n", 400, "Bad request");
    bad("empty head", "\r\n\r\n", 400, "Bad request");
    bad("invalid url", "GET http://[::1/ HTTP/1.1\r\n\r\n", 400, "Bad request");
    // Methods are matched case-sensitively, so lower case gives 405, not 400.
    bad("lower-case method", "get / HTTP/1.1\r\n\r\n", 405, "Method not allowed");
    bad("put", "PUT / HTTP/1.1\r\n\r\n", 405, "Method not allowed");
    bad("no length", "POST / HTTP/1.1\r\n\r\n", 411, "Content-Length required");
    bad("length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 411,
        "Content-Length required");
    // A chunked body without Content-Length is refused with 411 like any missing length.
    bad("chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        411, "Content-Length required");
    // A negative length is refused as too large (413), not as a missing one (411).
    bad("negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 413, "Too large");
    bad("length above limit", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413,
        "Too large");
    // Too long a head is refused even before its blank line arrives.
    bad("head too large", headOfSize(http::kMaxHeaderBytes + 1), 400, "Header too large");
}

void TestHttpReader::outcome()
{
    QFETCH(QByteArray, bytes);
    QFETCH(State, state);
    QFETCH(int, status);
    QFETCH(QString, text);
    // Each piece size gets a fresh reader; the result must not depend on where the bytes were
    // split.
    for (int piece : {0, 7, 1}) {
        const RequestReader reader = readAll(bytes, piece);
        QCOMPARE(reader.state(), state);
        if (state == State::Error) {
            QCOMPARE(reader.errorStatus(), status);
            QCOMPARE(reader.errorText(), text);
        }
    }
}

void TestHttpReader::parsedRequest()
{
    // A head with repeated and oddly cased names, padded values, and two malformed lines that have
    // to be dropped.
    const QByteArray bytes = "POST /a%2Fb/c%20d?x=1&y=a+b&x=2&flag&e=%26 HTTP/1.1\r\n"
                             "Host:  example.org  \r\n"
                             "X-Dup: first\r\n"
                             "x-DUP:   second  \r\n"
                             ": no name\r\n"
                             "no colon here\r\n"
                             "Content-Length: 5\r\n\r\nhello world";
    // Pieces of 3 bytes put boundaries inside line breaks and percent escapes.
    const RequestReader reader = readAll(bytes, 3);
    QCOMPARE(reader.state(), State::Done);
    const http::Request& r = reader.request();
    QCOMPARE(r.method, QByteArray("POST"));
    // The path is percent-decoded as a whole, %2F included, so "/a%2Fb/c%20d" becomes "/a/b/c d".
    QCOMPARE(r.path, QString("/a/b/c d"));
    // A repeated query key keeps its last value, and in the query a '+' stays a '+'.
    QCOMPARE(r.query.value("x"), QString("2"));
    QCOMPARE(r.query.value("y"), QString("a+b"));
    QVERIFY(r.query.contains("flag"));
    QCOMPARE(r.query.value("flag"), QString());
    QCOMPARE(r.query.value("e"), QString("&"));
    // Header names are stored lower-cased and values trimmed of surrounding spaces.
    QCOMPARE(r.headers.value("host"), QByteArray("example.org"));
    QCOMPARE(r.headers.value("x-dup"), QByteArray("second"));
    // Host, x-dup and content-length: the duplicate keeps its later value, and the lines with an
    // empty name or no colon are dropped.
    QCOMPARE(r.headers.size(), 3);
    // The body is cut at Content-Length: 5 of "hello world".
    QCOMPARE(r.body, QByteArray("hello"));
}

void TestHttpReader::headLimitEdges()
{
    // Exactly the limit without the blank line: still waiting.
    RequestReader reader(limits());
    QCOMPARE(reader.feed(headOfSize(http::kMaxHeaderBytes)), State::Headers);
    // Its blank line may still come.
    QCOMPARE(reader.feed("\r\n\r\n"), State::Done);

    // One byte more without it: refused.
    RequestReader over(limits());
    over.feed(headOfSize(http::kMaxHeaderBytes));
    // One byte past the limit with no blank line yet is enough to refuse.
    QCOMPARE(over.feed("a"), State::Error);
    QCOMPARE(over.errorText(), QString("Header too large"));

    // A head longer than the limit is refused even when it comes whole.
    const RequestReader whole =
        readAll(headOfSize(http::kMaxHeaderBytes + 1) + "\r\n\r\n", 0);
    QCOMPARE(whole.state(), State::Error);
    QCOMPARE(whole.errorText(), QString("Header too large"));

    // The blank line split over two pieces is found.
    RequestReader split(limits());
    QCOMPARE(split.feed("GET / HTTP/1.1\r\n\r"), State::Headers);
    QCOMPARE(split.feed("\n"), State::Done);
}

void TestHttpReader::bodyLimitEdges()
{
    const auto post = [](qsizetype length) {
        return "POST /up HTTP/1.1\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
    };
    struct Case {
        qsizetype length;
        bool allowLarge;
        State state;
    };
    // Only heads are fed, so accepted lengths wait in Body. Above the normal cap a length is
    // accepted only when a sink may be given for it, and above the upload cap never.
    const Case cases[] = {
        {http::kMaxBodyBytes, false, State::Body},
        {http::kMaxBodyBytes + 1, false, State::Error},
        {http::kMaxBodyBytes + 1, true, State::Body},
        {http::kMaxUploadBytes, true, State::Body},
        {http::kMaxUploadBytes + 1, true, State::Error},
    };
    for (const Case& c : cases) {
        RequestReader reader(limits(c.allowLarge));
        QCOMPARE(reader.feed(post(c.length)), c.state);
        if (c.state == State::Error)
            QCOMPARE(reader.errorStatus(), 413);
    }
    // The body is exactly Content-Length bytes, whatever follows.
    RequestReader reader(limits());
    reader.feed(post(4) + "ab");
    QCOMPARE(reader.state(), State::Body);
    // The missing "cd" completes the body; "EXTRA" is dropped.
    QCOMPARE(reader.feed("cdEXTRA"), State::Done);
    QCOMPARE(reader.request().body, QByteArray("abcd"));
}

// A sink's body passes through as it comes, each piece at once, and is
// never gathered; bytes after it are not passed on.
void TestHttpReader::bodyIntoSink()
{
    // Run without and with Expect: in both the sink receives the bytes that came with the head at
    // once, and in the Expect case before continueSent.
    for (bool expect : {false, true}) {
        Sinks sinks;
        RequestReader reader(limits(true, &sinks));
        const QByteArray head = "POST /up HTTP/1.1\r\n"
            + QByteArray(expect ? "Expect: 100-continue\r\n" : "") + "Content-Length: 10\r\n\r\n";
        State state = reader.feed(head + "ab");
        QCOMPARE(sinks.made.size(), 1);
        const Recorder& sink = *sinks.made.at(0);
        // The request holds the very Recorder that was made, not a copy.
        QCOMPARE(reader.request().sink.get(), &sink);
        QCOMPARE(sink.all(), QByteArray("ab"));
        if (expect) {
            QCOMPARE(state, State::Continue);
            QCOMPARE(reader.continueSent(), State::Body);
        }
        QCOMPARE(reader.feed("cde"), State::Body);
        QCOMPARE(sink.pieces, QList<QByteArray>({"ab", "cde"}));
        // finish waits until all Content-Length bytes have passed.
        QCOMPARE(sink.finished, 0);
        // Only "fghij" completes the 10 bytes; the rest, and "more" after Done, never reach the
        // sink, and finish is not repeated.
        QCOMPARE(reader.feed("fghijEXTRA"), State::Done);
        QCOMPARE(reader.feed("more"), State::Done);
        QCOMPARE(sink.pieces, QList<QByteArray>({"ab", "cde", "fghij"}));
        QCOMPARE(sink.finished, 1);
        // A sink's body is not kept in request().body as well.
        QVERIFY(reader.request().body.isEmpty());
    }

    // An empty body is finished at once.
    Sinks sinks;
    RequestReader empty(limits(true, &sinks));
    QCOMPARE(empty.feed("POST /up HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), State::Done);
    // With a length of 0 the sink is made and finished without any write.
    QCOMPARE(sinks.made.at(0)->finished, 1);
    QVERIFY(sinks.made.at(0)->pieces.isEmpty());
}

// No sink is asked for without a length, for a length beyond the raised
// limit, or for a GET; a refused sink keeps the usual limit.
void TestHttpReader::sinkOnlyForAcceptedHeads()
{
    struct Case {
        QByteArray head;
        bool allowLarge;
        State state;
        int asked;
    };
    // GET, chunked, negative and over-the-upload-cap heads are settled without asking for a sink.
    // With allowLarge false the factory is asked once and refuses: the over-normal head then gets
    // 413, and a 5-byte body is read into memory.
    const Case cases[] = {
        {"GET /up HTTP/1.1\r\nContent-Length: 5\r\n\r\n", true, State::Done, 0},
        {"POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, State::Error, 0},
        {"POST /up HTTP/1.1\r\nContent-Length: -1\r\n\r\n", true, State::Error, 0},
        {"POST /up HTTP/1.1\r\nContent-Length: " + QByteArray::number(http::kMaxUploadBytes + 1)
             + "\r\n\r\n",
         true, State::Error, 0},
        {"POST /up HTTP/1.1\r\nContent-Length: " + QByteArray::number(http::kMaxBodyBytes + 1)
             + "\r\n\r\n",
         false, State::Error, 1},
        {"POST /up HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false, State::Body, 1},
    };
    for (const Case& c : cases) {
        Sinks sinks;
        RequestReader reader(limits(c.allowLarge, &sinks));
        QCOMPARE(reader.feed(c.head), c.state);
        QCOMPARE(sinks.asked, c.asked);
        // The request holds a sink in none of these cases.
        QVERIFY(!reader.request().sink);
    }
}

void TestHttpReader::statesInOrder()
{
    RequestReader reader(limits());
    QCOMPARE(reader.state(), State::RequestLine);
    QCOMPARE(reader.feed("POST /x HT"), State::RequestLine);
    // The Expect value matches case-insensitively ("100-Continue").
    QCOMPARE(reader.feed("TP/1.1\r\nExpect: 100-Continue\r\n"), State::Headers);
    // Continue is reported once the head is complete and its length accepted, before any body
    // byte.
    QCOMPARE(reader.feed("Content-Length: 2\r\n\r\n"), State::Continue);
    QCOMPARE(reader.continueSent(), State::Body);
    QCOMPARE(reader.feed("o"), State::Body);
    QCOMPARE(reader.feed("k"), State::Done);
    QCOMPARE(reader.feed("more"), State::Done);
    QCOMPARE(reader.request().body, QByteArray("ok"));
}

void TestHttpReader::continueOnlyForAcceptedPosts()
{
    int interims = 0;
    // Both name and value in upper case still lead to exactly one interim answer.
    RequestReader accepted = readAll(
        "POST / HTTP/1.1\r\nEXPECT: 100-CONTINUE\r\nContent-Length: 1\r\n\r\nx", 0, false,
        &interims);
    QCOMPARE(accepted.state(), State::Done);
    QCOMPARE(interims, 1);

    interims = 0;
    // A length the reader refuses gets its 413 at once, with no interim Continue first.
    RequestReader refused = readAll(
        "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 70000\r\n\r\n", 0, false,
        &interims);
    QCOMPARE(refused.state(), State::Error);
    QCOMPARE(refused.errorStatus(), 413);
    QCOMPARE(interims, 0);
}

void TestHttpReader::cookiesAndForms()
{
    http::Request r;
    // Spaces around names and values are trimmed, an entry without '=' or with an empty name is
    // dropped, a repeated name keeps its last value, and a value is split at its first '=' only,
    // so b is "x=y".
    r.headers.insert("cookie", "a=1; kovo_session = t1 ;novalue;=skip; a=2;b=x=y");
    const QHash<QString, QString> cookies = http::parseCookies(r);
    QCOMPARE(cookies.value("a"), QString("2"));
    QCOMPARE(cookies.value("kovo_session"), QString("t1"));
    QCOMPARE(cookies.value("b"), QString("x=y"));
    QVERIFY(!cookies.contains("novalue"));
    QCOMPARE(cookies.size(), 3);

    // Unlike the query, '+' becomes a space here, and %2B gives a literal '+'. Empty segments are
    // skipped, repeated keys gather their values in order, a key without '=' gets one empty value,
    // and escapes are decoded as UTF-8.
    const QHash<QString, QStringList> form = http::parseForm("a=1+2&b=%2B&&a=3&c&d=%C3%A4");
    QCOMPARE(form.value("a"), QStringList({"1 2", "3"}));
    QCOMPARE(form.value("b"), QStringList({"+"}));
    QCOMPARE(form.value("c"), QStringList({""}));
    QCOMPARE(form.value("d"), QStringList({QString::fromUtf8("\xc3\xa4")}));
}

void TestHttpReader::proxyRule_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("proof"); // "-": no proxy header
    QTest::addColumn<QByteArray>("forwarded"); // "-": no X-Forwarded-For
    QTest::addColumn<QString>("address");

    // The last entry of the list is taken, trimmed: 198.51.100.7.
    const QByteArray list = "203.0.113.9, 198.51.100.7 ";
    QTest::newRow("trusted") << "127.0.0.1" << QByteArray("s3cret") << QByteArray("s3cret")
                             << list << "198.51.100.7";
    QTest::newRow("trusted ipv6 loopback") << "::1" << QByteArray("s3cret")
                                           << QByteArray("s3cret") << list << "198.51.100.7";
    QTest::newRow("one entry") << "127.0.0.1" << QByteArray("s3cret") << QByteArray("s3cret")
                               << QByteArray(" 2001:db8::1 ") << "2001:db8::1";
    QTest::newRow("no forwarded header") << "127.0.0.1" << QByteArray("s3cret")
                                         << QByteArray("s3cret") << QByteArray("-") << "127.0.0.1";
    // The proof must equal the secret exactly: a different case, a longer proof, an empty one or
    // none at all leaves the peer's own address.
    QTest::newRow("wrong proof") << "127.0.0.1" << QByteArray("s3cret") << QByteArray("s3creT")
                                 << list << "127.0.0.1";
    QTest::newRow("longer proof") << "127.0.0.1" << QByteArray("s3cret")
                                  << QByteArray("s3cret2") << list << "127.0.0.1";
    QTest::newRow("empty proof") << "127.0.0.1" << QByteArray("s3cret") << QByteArray("")
                                 << list << "127.0.0.1";
    QTest::newRow("no proof") << "127.0.0.1" << QByteArray("s3cret") << QByteArray("-") << list
                              << "127.0.0.1";
    // With no secret set, even an empty proof is not believed.
    QTest::newRow("no secret") << "127.0.0.1" << QByteArray() << QByteArray("") << list
                               << "127.0.0.1";
    // A peer that is not loopback keeps its own address even with the right proof.
    QTest::newRow("remote peer") << "192.0.2.4" << QByteArray("s3cret") << QByteArray("s3cret")
                                 << list << "192.0.2.4";
}

void TestHttpReader::proxyRule()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, secret);
    QFETCH(QByteArray, proof);
    QFETCH(QByteArray, forwarded);
    QFETCH(QString, address);
    QHash<QByteArray, QByteArray> headers{{"host", "panel"}};
    // "-" stands for the header being absent from the map.
    if (proof != "-")
        headers.insert(http::kProxyHeader, proof);
    if (forwarded != "-")
        headers.insert("x-forwarded-for", forwarded);
    QCOMPARE(http::clientAddress(QHostAddress(peer), headers, secret), address);
    // clientAddress strips the proxy header from the map it is given in every row, while
    // X-Forwarded-For stays.
    QVERIFY(!headers.contains(http::kProxyHeader));
    QCOMPARE(headers.contains("x-forwarded-for"), forwarded != "-");
}

void TestHttpReader::responseHead()
{
    // The compact JSON {"a":1} is 7 bytes, hence Content-Length: 7 below.
    http::Response r = http::Response::json(QJsonObject{{"a", 1}}, 418);
    r.headers.insert("X-One", "1");
    // Content-Type, Content-Length and Connection: close come first, then the response's own
    // headers.
    QCOMPARE(http::responseHead(r), QByteArray("HTTP/1.1 418 Status\r\n"
                                               "Content-Type: application/json\r\n"
                                               "Content-Length: 7\r\n"
                                               "Connection: close\r\n"
                                               "X-One: 1\r\n\r\n"));
    // A streamed answer has no known length, so its head carries no Content-Length.
    r.stream = [](QTcpSocket*) {};
    QVERIFY(!http::responseHead(r).contains("Content-Length"));
    QCOMPARE(http::reasonPhrase(413), QByteArray("Content Too Large"));
    // A redirect uses 303 with a Location header and a plain-text content type.
    const http::Response moved = http::Response::redirect("/login");
    QCOMPARE(moved.status, 303);
    QCOMPARE(moved.headers.value("Location"), QByteArray("/login"));
    QCOMPARE(moved.contentType, QByteArray("text/plain; charset=utf-8"));
}

// Runs the tests under a QCoreApplication; the .moc include is needed because the Q_OBJECT class
// is declared in this .cpp.
QTEST_GUILESS_MAIN(TestHttpReader)
#include "tst_http_reader.moc"
