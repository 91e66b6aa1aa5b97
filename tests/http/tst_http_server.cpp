#include "http/Limits.h"
#include "http/Server.h"
#include "support/RawHttp.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using kovo::test::HttpAnswer;
using kovo::test::RawHttp;

namespace {

// Counts the bytes of a body given to it and notes its end.
class Counter : public http::BodySink {
public:
    void write(QByteArrayView bytes) override { count += bytes.size(); }
    void finish() override { finished = true; }
    qint64 count = 0;
    bool finished = false;
};

// What the handler saw, as JSON, so the client side can check it.
http::Response echo(const http::Request& r)
{
    QJsonObject headers;
    for (auto it = r.headers.cbegin(); it != r.headers.cend(); ++it)
        headers.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
    const auto* counted = dynamic_cast<const Counter*>(r.sink.get());
    return http::Response::json(QJsonObject{
        {"method", QString::fromLatin1(r.method)},
        {"path", r.path},
        {"body", QString::fromLatin1(r.body)},
        {"sunk", counted && counted->finished ? counted->count : -1},
        {"remote", r.remoteAddr},
        {"headers", headers},
    });
}

QByteArray postHead(const char* path, qsizetype length)
{
    return "POST " + QByteArray(path) + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(length)
        + "\r\n\r\n";
}

// A handler whose answer is deferred: the completion lands in `pending`.
std::function<http::Response(const http::Request&)> deferInto(http::Completion& pending)
{
    return [&pending](const http::Request&) {
        http::Response r;
        r.later = [&pending](http::Completion done) { pending = std::move(done); };
        return r;
    };
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A handler of streams, each socket noted in `streamed`: /idle sends nothing
// after its start, /trickle a little every 50 ms, and any other path writes
// more whenever some has gone, without end.
std::function<http::Response(const http::Request&)> streams(QPointer<QTcpSocket>& streamed)
{
    return [&streamed](const http::Request& r) {
        http::Response answer = http::Response::text("start\n");
        if (r.path == "/idle") {
            answer.stream = [&streamed](QTcpSocket* s) { streamed = s; };
        } else if (r.path == "/trickle") {
            answer.stream = [&streamed](QTcpSocket* s) {
                streamed = s;
                auto* tick = new QTimer(s);
                QObject::connect(tick, &QTimer::timeout, s, [s] { s->write(QByteArray(100, 't')); });
                tick->start(50);
            };
        } else {
            answer.stream = [&streamed](QTcpSocket* s) {
                streamed = s;
                const auto more = [s] {
                    while (s->bytesToWrite() < (1 << 20))
                        s->write(QByteArray(1 << 18, 'm'));
                };
                QObject::connect(s, &QIODevice::bytesWritten, s, more);
                more();
            };
        }
        return answer;
    };
}

} // namespace

class TestHttpServer : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void protocolErrors_data();
    void protocolErrors();
    void headLimitOverTheWire();
    void bodyLimitAndPermission();
    void continueBeforeBody();
    void headGetsTheHeadOfGet();
    void proxyHeaderOverTheWire();
    void deferredAnswer();
    void deferredClientLeft();
    void nestedLoopClientLeft();
    void streamStaysOpen();
    void bytesAfterTheRequestAreIgnored();
    void idleFloodDoesNotStopServing();
    void longestQuietGoesFirst();
    void busyConnectionsAreKept();
    void headTimeLimit();
    void bodyWaitLimit();
    void bodyTimeLimit_data();
    void bodyTimeLimit();
    void stalledAnswerIsClosed();
    void slowReaderIsClosed_data();
    void slowReaderIsClosed();
    void outOfDescriptors();

private:
    quint16 port() const { return m_server->port(); }
    // A fresh server with these limits on its connections.
    void serve(const http::ConnectionLimits& limits);
    std::function<http::Response(const http::Request&)> m_handler;
    std::unique_ptr<http::Server> m_server;
    // The sinks the server was given, in order.
    QList<std::weak_ptr<Counter>> m_sinks;
};

void TestHttpServer::init()
{
    m_handler = echo;
    serve(http::ConnectionLimits());
}

void TestHttpServer::serve(const http::ConnectionLimits& limits)
{
    m_server.reset();
    m_sinks.clear();
    m_server = std::make_unique<http::Server>(
        [this](const http::Request& r) { return m_handler(r); }, nullptr, http::kMaxBodyBytes,
        limits);
    m_server->allowLargeBodies(
        http::kMaxUploadBytes, [this](const http::Request& r) -> std::shared_ptr<http::BodySink> {
            if (r.path != QLatin1String("/upload"))
                return nullptr;
            auto sink = std::make_shared<Counter>();
            m_sinks.append(sink);
            return sink;
        });
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
}

void TestHttpServer::cleanup()
{
    m_server.reset();
}

void TestHttpServer::protocolErrors_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("two spaces") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << 400
                                << QByteArray("Bad request");
    QTest::newRow("lower-case method") << QByteArray("get / HTTP/1.1\r\n\r\n") << 405
                                       << QByteArray("Method not allowed");
    QTest::newRow("delete") << QByteArray("DELETE / HTTP/1.1\r\n\r\n") << 405
                            << QByteArray("Method not allowed");
    QTest::newRow("no length") << QByteArray("POST / HTTP/1.1\r\n\r\n") << 411
                               << QByteArray("Content-Length required");
    QTest::newRow("chunked")
        << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
        << 411 << QByteArray("Content-Length required");
    QTest::newRow("negative") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n") << 413
                              << QByteArray("Too large");
}

void TestHttpServer::protocolErrors()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    bool called = false;
    m_handler = [&called](const http::Request& r) {
        called = true;
        return echo(r);
    };
    const HttpAnswer a = kovo::test::exchange(port(), request);
    QVERIFY(a.closed);
    QCOMPARE(a.status, status);
    QCOMPARE(a.body, body);
    QCOMPARE(a.header("content-type"), QByteArray("text/plain; charset=utf-8"));
    QCOMPARE(a.header("connection"), QByteArray("close"));
    QVERIFY(!called);
}

void TestHttpServer::headLimitOverTheWire()
{
    QByteArray head = "GET /edge HTTP/1.1\r\nX-Fill: ";
    head += QByteArray(http::kMaxHeaderBytes - head.size(), 'a');

    RawHttp waiting(port());
    waiting.send(head);
    QVERIFY(waiting.stillOpenAfter(300));
    waiting.send("\r\n\r\n");
    QCOMPARE(waiting.answer().status, 200);

    RawHttp over(port());
    over.send(head);
    QVERIFY(over.stillOpenAfter(300));
    over.send("b");
    const HttpAnswer a = over.answer();
    QCOMPARE(a.status, 400);
    QCOMPARE(a.body, QByteArray("Header too large"));
}

void TestHttpServer::bodyLimitAndPermission()
{
    const auto post = [](const char* path, qsizetype size) {
        return "POST " + QByteArray(path) + " HTTP/1.1\r\nContent-Length: "
            + QByteArray::number(size) + "\r\n\r\n" + QByteArray(size, 'x');
    };
    HttpAnswer a = kovo::test::exchange(port(), post("/form", http::kMaxBodyBytes));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json().value("body").toString().size(), http::kMaxBodyBytes);

    a = kovo::test::exchange(port(), post("/form", http::kMaxBodyBytes + 1));
    QCOMPARE(a.status, 413);
    QCOMPARE(a.body, QByteArray("Too large"));

    a = kovo::test::exchange(port(), post("/upload", 1 << 20));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json().value("sunk").toInteger(), 1 << 20);
    QCOMPARE(a.json().value("body").toString(), QString());
    // The server lets go of the sink once the handler has returned.
    QCOMPARE(m_sinks.size(), 1);
    QVERIFY(m_sinks.at(0).expired());

    a = kovo::test::exchange(port(), "POST /upload HTTP/1.1\r\nContent-Length: "
                                         + QByteArray::number(http::kMaxUploadBytes + 1)
                                         + "\r\n\r\n");
    QCOMPARE(a.status, 413);
}

void TestHttpServer::continueBeforeBody()
{
    RawHttp client(port());
    client.send("POST /c HTTP/1.1\r\nExpect: 100-CONTINUE\r\nContent-Length: 4\r\n\r\n");
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
    QCOMPARE(client.receivedAfter(5000, interim.size()), interim);
    client.send("bodyEXTRA");
    const HttpAnswer a = client.answer();
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json().value("body").toString(), QString("body"));
    QCOMPARE(a.raw.count("100 Continue"), 1);

    // A refused POST gets its refusal instead of the interim line.
    const HttpAnswer refused = kovo::test::exchange(
        port(), "POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 99999\r\n\r\n");
    QCOMPARE(refused.status, 413);
    QVERIFY(!refused.raw.contains("100 Continue"));
}

void TestHttpServer::headGetsTheHeadOfGet()
{
    m_handler = [](const http::Request&) { return http::Response::text("twelve bytes"); };
    const HttpAnswer get = kovo::test::exchange(port(), "GET /h HTTP/1.1\r\n\r\n");
    const HttpAnswer head = kovo::test::exchange(port(), "HEAD /h HTTP/1.1\r\n\r\n");
    QCOMPARE(get.body, QByteArray("twelve bytes"));
    QCOMPARE(head.header("content-length"), QByteArray("12"));
    QCOMPARE(head.headerLines, get.headerLines);
    QVERIFY(head.body.isEmpty());
    QVERIFY(head.closed);
}

void TestHttpServer::proxyHeaderOverTheWire()
{
    const QByteArray request = "GET / HTTP/1.1\r\nX-Kovo-Proxy: pw\r\n"
                               "X-Forwarded-For: 10.9.8.7,  192.0.2.55 \r\n\r\n";
    // Without a secret nobody is believed, and the proof never reaches the handler.
    HttpAnswer a = kovo::test::exchange(port(), request);
    QCOMPARE(a.json().value("remote").toString(), QString("127.0.0.1"));
    QVERIFY(!a.json().value("headers").toObject().contains("x-kovo-proxy"));

    m_server->trustProxy("pw");
    a = kovo::test::exchange(port(), request);
    QCOMPARE(a.json().value("remote").toString(), QString("192.0.2.55"));
    QVERIFY(!a.json().value("headers").toObject().contains("x-kovo-proxy"));
    QVERIFY(a.json().value("headers").toObject().contains("x-forwarded-for"));

    m_server->trustProxy("pw2");
    a = kovo::test::exchange(port(), request);
    QCOMPARE(a.json().value("remote").toString(), QString("127.0.0.1"));
}

void TestHttpServer::deferredAnswer()
{
    http::Completion pending;
    m_handler = deferInto(pending);
    RawHttp client(port());
    client.send("HEAD /later HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(bool(pending));
    QVERIFY(client.stillOpenAfter(100));
    pending(http::Response::text("done", 202));
    pending(http::Response::text("twice", 500)); // a second call writes nothing
    const HttpAnswer a = client.answer();
    QCOMPARE(a.status, 202);
    QCOMPARE(a.header("content-length"), QByteArray("4"));
    QVERIFY(a.body.isEmpty());
}

void TestHttpServer::deferredClientLeft()
{
    http::Completion pending;
    m_handler = deferInto(pending);
    {
        RawHttp client(port());
        client.send("GET /later HTTP/1.1\r\n\r\n");
        QTRY_VERIFY(bool(pending));
        client.close();
    }
    spin(200); // the server sees the close and frees the socket
    pending(http::Response::text("nobody listens"));
    // The server goes on serving.
    m_handler = echo;
    QCOMPARE(kovo::test::exchange(port(), "GET /next HTTP/1.1\r\n\r\n").status, 200);
}

// A handler that waits in a nested event loop (as the webhook test and the
// Google calls do) while its client leaves: the socket is freed meanwhile
// and must not be written to.
void TestHttpServer::nestedLoopClientLeft()
{
    std::unique_ptr<RawHttp> client;
    m_handler = [&client](const http::Request&) {
        client->close();
        spin(300);
        return http::Response::text("too late");
    };
    client = std::make_unique<RawHttp>(port());
    client->send("GET /slow HTTP/1.1\r\n\r\n");
    spin(600);
    client.reset();
    m_handler = echo;
    QCOMPARE(kovo::test::exchange(port(), "GET /next HTTP/1.1\r\n\r\n").status, 200);
}

void TestHttpServer::streamStaysOpen()
{
    QPointer<QTcpSocket> streamed;
    m_handler = [&streamed](const http::Request&) {
        http::Response r = http::Response::text("first\n");
        r.contentType = "text/event-stream";
        r.stream = [&streamed](QTcpSocket* s) { streamed = s; };
        return r;
    };
    RawHttp client(port());
    client.send("GET /events HTTP/1.1\r\n\r\n");
    const QByteArray got = client.receivedAfter(5000, 10);
    QVERIFY(got.contains("first\n"));
    QVERIFY(!got.contains("Content-Length"));
    QVERIFY(client.stillOpenAfter(200));
    QVERIFY(streamed);
    streamed->write("second\n");
    QVERIFY(client.receivedAfter(5000, got.size() + 7).endsWith("second\n"));
    client.close();
    QTRY_VERIFY(!streamed);
}

void TestHttpServer::bytesAfterTheRequestAreIgnored()
{
    int calls = 0;
    m_handler = [&calls](const http::Request& r) {
        ++calls;
        return echo(r);
    };
    const HttpAnswer a = kovo::test::exchange(
        port(), "POST /one HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /two HTTP/1.1\r\n\r\n");
    QCOMPARE(a.json().value("body").toString(), QString("abc"));
    QCOMPARE(a.json().value("path").toString(), QString("/one"));
    QCOMPARE(calls, 1);
}

// More silent connections than the cap allows: the ones that waited
// longest are closed, and a request still gets its answer.
void TestHttpServer::idleFloodDoesNotStopServing()
{
    http::ConnectionLimits limits;
    limits.maxConnections = 8;
    serve(limits);
    std::vector<std::unique_ptr<RawHttp>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<RawHttp>(port()));
        if (i % 2)
            flood.back()->send("GET /half"); // a head begun, never ended
    }
    const auto open = [&flood] {
        int n = 0;
        for (const auto& c : flood)
            n += c->connected() ? 1 : 0;
        return n;
    };
    // However long this busy process takes to see the closes: once down to
    // the cap, nothing more goes.
    QTRY_VERIFY(open() <= limits.maxConnections);
    spin(300);
    QCOMPARE(open(), limits.maxConnections);
    QVERIFY(flood.back()->connected());

    const HttpAnswer a = kovo::test::exchange(port(), "GET /still HTTP/1.1\r\n\r\n", 5000);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json().value("path").toString(), QString("/still"));
}

// At the cap the connection quiet for longest goes, not the oldest one: a
// body still arriving is kept.
void TestHttpServer::longestQuietGoesFirst()
{
    http::ConnectionLimits limits;
    limits.maxConnections = 3;
    serve(limits);
    RawHttp upload(port());
    upload.send(postHead("/upload", 6) + "ab");
    RawHttp quiet(port());
    RawHttp later(port());
    spin(200);
    upload.send("cd");
    spin(100);
    RawHttp fourth(port());
    spin(200);
    QVERIFY(!quiet.connected());
    QVERIFY(later.connected() && fourth.connected() && upload.connected());
    upload.send("ef");
    const HttpAnswer a = upload.answer(5000);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json().value("sunk").toInteger(), 6);
}

// Connections whose handler has the request are never closed for idleness
// nor by time: at the cap with nothing idle a new connection is refused,
// and the pending answers still arrive after every limit has passed.
void TestHttpServer::busyConnectionsAreKept()
{
    http::ConnectionLimits limits;
    limits.maxConnections = 2;
    limits.headMs = 300;
    limits.bodyWaitMs = 300;
    serve(limits);
    QList<http::Completion> pending;
    m_handler = [&pending](const http::Request&) {
        http::Response r;
        r.later = [&pending](http::Completion done) { pending.append(std::move(done)); };
        return r;
    };
    RawHttp one(port());
    one.send("GET /one HTTP/1.1\r\n\r\n");
    RawHttp two(port());
    two.send(postHead("/two", 2) + "ok");
    QTRY_COMPARE(pending.size(), 2);

    // Refused at its accept, with nothing said: not a head's time-out.
    RawHttp refused(port());
    const HttpAnswer r = refused.answer(5000);
    QVERIFY(r.closed);
    QVERIFY(r.raw.isEmpty());
    spin(500); // past both limits
    QVERIFY(one.connected() && two.connected());

    for (const http::Completion& done : std::as_const(pending))
        done(http::Response::text("late"));
    QCOMPARE(one.answer(5000).body, QByteArray("late"));
    QCOMPARE(two.answer(5000).body, QByteArray("late"));
    m_handler = echo;
    QCOMPARE(kovo::test::exchange(port(), "GET /after HTTP/1.1\r\n\r\n", 5000).status, 200);
}

// The head's limit counts from the connection's start: trickling bytes does
// not extend it.
void TestHttpServer::headTimeLimit()
{
    http::ConnectionLimits limits;
    limits.headMs = 600;
    serve(limits);
    bool called = false;
    m_handler = [&called](const http::Request& r) {
        called = true;
        return echo(r);
    };
    RawHttp silent(port());
    RawHttp trickle(port());
    // Sixty bytes, one each 50 ms: three seconds, had the limit not ended it.
    const QByteArray head = "GET /slow HTTP/1.1\r\nX-Pad: " + QByteArray(60, 'a');
    int sent = 0;
    for (; sent < 60 && trickle.connected(); ++sent) {
        trickle.send(head.mid(sent, 1));
        spin(50);
    }
    QVERIFY2(sent < 60, "the head's limit was extended by its bytes");
    const HttpAnswer t = trickle.answer(5000);
    QVERIFY(t.closed);
    QCOMPARE(t.status, 408);
    QCOMPARE(t.body, QByteArray("Request timeout"));
    const HttpAnswer s = silent.answer(5000);
    QVERIFY(s.closed);
    QCOMPARE(s.status, 408);
    QVERIFY(!called);

    // A head that comes in time is served.
    QCOMPARE(kovo::test::exchange(port(), "GET /quick HTTP/1.1\r\n\r\n", 5000).status, 200);
}

// Each wait inside a body has its limit: a body that keeps coming is read
// to its end, one that stalls is closed and its sink let go unfinished.
void TestHttpServer::bodyWaitLimit()
{
    http::ConnectionLimits limits;
    limits.headMs = 400;
    limits.bodyWaitMs = 400;
    serve(limits);
    // The pace is this process's own: on a busy machine it may stall past
    // the wait between bytes, and then the body was not a steady one; it is
    // sent again until one was.
    QElapsedTimer tries;
    tries.start();
    HttpAnswer done;
    qint64 widestGap = 0;
    do {
        RawHttp steady(port());
        steady.send(postHead("/upload", 12));
        QElapsedTimer gap;
        gap.start();
        widestGap = 0;
        for (int i = 0; i < 12; ++i) {
            spin(150); // longer together than both limits
            steady.send("x");
            widestGap = qMax(widestGap, gap.restart());
        }
        done = steady.answer(5000);
    } while (widestGap >= limits.bodyWaitMs - 50 && tries.elapsed() < 120000);
    QVERIFY2(widestGap < limits.bodyWaitMs - 50, "this process never kept a steady pace");
    QCOMPARE(done.status, 200);
    QCOMPARE(done.json().value("sunk").toInteger(), 12);

    const qsizetype sinks = m_sinks.size();
    RawHttp stalled(port());
    stalled.send(postHead("/upload", 100) + "some");
    QTRY_COMPARE(m_sinks.size(), sinks + 1);
    const std::weak_ptr<Counter> sink = m_sinks.at(sinks);
    QVERIFY(stalled.stillOpenAfter(200));
    const HttpAnswer a = stalled.answer(5000);
    QVERIFY(a.closed);
    QCOMPARE(a.status, 408);
    QVERIFY(sink.expired());

    // The same for a body kept in memory.
    RawHttp form(port());
    form.send(postHead("/form", 10) + "abc");
    QCOMPARE(form.answer(5000).status, 408);
}

void TestHttpServer::bodyTimeLimit_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("graceMs");
    QTest::addColumn<int>("windowMs");
    QTest::addColumn<int>("length");  // of the slow body
    QTest::addColumn<int>("atOnce");  // of its bytes sent with the head
    QTest::addColumn<int>("fromMs");  // it is answered this long after the head at the earliest
    QTest::addColumn<int>("untilMs"); // and before this
    for (const char* path : {"/upload", "/form"}) {
        const QByteArray where = path == QByteArrayView("/upload") ? "sink" : "memory";
        // 2 s in all; the window is never over.
        QTest::newRow("trickle, " + where) << QByteArray(path) << 1000 << 60000 << 100 << 1 << 1500
                                           << 10000;
        // 100 s in all, but the rest is due in the first window.
        QTest::newRow("slow tail, " + where)
            << QByteArray(path) << 60000 << 1000 << 4000 << 3900 << 0 << 3000;
    }
}

// A body has the grace and its length at the least rate in all, and must
// bring a window's worth at that rate (or the rest of it) in every window:
// one that keeps that pace is taken; one that trickles in under the wait
// between bytes, or comes at once but for its last bytes and then trickles
// them, is answered 408 when its time or its window is up, its sink gone.
void TestHttpServer::bodyTimeLimit()
{
    QFETCH(QByteArray, path);
    QFETCH(int, graceMs);
    QFETCH(int, windowMs);
    QFETCH(int, length);
    QFETCH(int, atOnce);
    QFETCH(int, fromMs);
    QFETCH(int, untilMs);
    http::ConnectionLimits limits;
    limits.bodyWaitMs = 400;
    limits.bodyGraceMs = graceMs;
    limits.minBodyRate = 100;
    limits.bodyWindowMs = windowMs;
    serve(limits);
    // A body that keeps the pace is taken. The pace is this process's own:
    // on a busy machine it may stall past the wait between bytes, and then
    // the body was not a steady one; it is sent again until one was.
    QElapsedTimer tries;
    tries.start();
    int steadyStatus = 0;
    qint64 widestGap = 0;
    do {
        RawHttp steady(port());
        steady.send(postHead(path.constData(), 300));
        QElapsedTimer gap;
        gap.start();
        widestGap = 0;
        for (int i = 0; i < 6; ++i) {
            spin(250);
            steady.send(QByteArray(50, 'x'));
            widestGap = qMax(widestGap, gap.restart());
        }
        steadyStatus = steady.answer(5000).status;
    } while (widestGap >= limits.bodyWaitMs - 50 && tries.elapsed() < 120000);
    QVERIFY2(widestGap < limits.bodyWaitMs - 50, "this process never kept a steady pace");
    QCOMPARE(steadyStatus, 200);

    const qsizetype sinks = m_sinks.size();
    RawHttp slow(port());
    slow.send(postHead(path.constData(), length) + QByteArray(atOnce, 't'));
    QElapsedTimer since;
    since.start();
    std::weak_ptr<Counter> sink;
    if (path == "/upload") {
        QTRY_COMPARE(m_sinks.size(), sinks + 1);
        sink = m_sinks.at(sinks);
    }
    bool open = true;
    while (open && since.elapsed() < untilMs) {
        slow.send("t");
        open = slow.stillOpenAfter(150);
    }
    qInfo("slow body answered after %lld ms", since.elapsed());
    QVERIFY(!open);
    const HttpAnswer a = slow.answer(1000);
    QVERIFY(a.closed);
    QCOMPARE(a.status, 408);
    QVERIFY(since.elapsed() >= fromMs);
    QVERIFY(since.elapsed() < untilMs);
    QVERIFY(sink.expired());
}

// An answer its client takes nothing of for the send wait is dropped, its
// stream's socket with it; a stream that has nothing to send stays.
void TestHttpServer::stalledAnswerIsClosed()
{
    http::ConnectionLimits limits;
    limits.sendWaitMs = 500;
    serve(limits);
    QPointer<QTcpSocket> streamed;
    m_handler = streams(streamed);

    RawHttp idle(port());
    idle.send("GET /idle HTTP/1.1\r\n\r\n");
    QVERIFY(idle.receivedAfter(5000, 10).contains("start\n"));
    QVERIFY(idle.stillOpenAfter(4 * limits.sendWaitMs));
    QVERIFY(streamed);
    idle.close();
    QTRY_VERIFY(!streamed);

    kovo::test::SilentClient reader(port(), "GET /endless HTTP/1.1\r\n\r\n");
    QVERIFY(reader.ok());
    QTRY_VERIFY(streamed);
    QElapsedTimer since;
    since.start();
    QTRY_VERIFY_WITH_TIMEOUT(!streamed, 20 * limits.sendWaitMs);
    qInfo("unread stream dropped after %lld ms", since.elapsed());
    QTRY_VERIFY(reader.closedByServer());
}

void TestHttpServer::slowReaderIsClosed_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("pauseMs"); // between the client's reads
    QTest::addColumn<bool>("dropped");
    QTest::newRow("slow reader of an endless stream") << QByteArray("/endless") << 50 << true;
    QTest::newRow("quick reader of an endless stream") << QByteArray("/endless") << 1 << false;
    QTest::newRow("slow reader of a trickling stream") << QByteArray("/trickle") << 50 << false;
}

// A client that keeps taking some of an answer, never for as long as the
// send wait, but less than a window's worth at the least rate in a window
// throughout which bytes waited for it, is dropped; one that takes that
// much, or all there is, stays.
void TestHttpServer::slowReaderIsClosed()
{
    QFETCH(QByteArray, path);
    QFETCH(int, pauseMs);
    QFETCH(bool, dropped);
    http::ConnectionLimits limits;
    limits.sendWaitMs = 5000;
    limits.sendWindowMs = 1000;
    limits.minSendRate = 262144;
    serve(limits);
    QPointer<QTcpSocket> streamed;
    m_handler = streams(streamed);
    // This process is the server and the reader: a busy machine that stalls
    // it for a good part of a window stalls the reader's pace too, and then
    // the case runs again until the reader kept it.
    QElapsedTimer tries;
    tries.start();
    for (;;) {
        streamed = nullptr;
        kovo::test::SilentClient reader(port(), "GET " + path + " HTTP/1.1\r\n\r\n");
        QVERIFY(reader.ok());
        QTRY_VERIFY(streamed);
        QElapsedTimer since;
        since.start();
        QElapsedTimer gap;
        gap.start();
        qint64 widestGap = 0;
        qint64 taken = 0;
        while (streamed && since.elapsed() < 4 * limits.sendWindowMs) {
            spin(pauseMs);
            taken += qMax<qint64>(0, reader.take(65536));
            widestGap = qMax(widestGap, gap.restart());
        }
        qInfo("%s after %lld ms, %lld bytes taken, at most %lld ms between reads",
              streamed ? "open" : "dropped", since.elapsed(), taken, widestGap);
        if (!streamed != dropped && widestGap >= limits.sendWindowMs / 4
            && tries.elapsed() < 120000)
            continue;
        QCOMPARE(!streamed, dropped);
        if (dropped)
            QTRY_VERIFY(reader.closedByServer());
        return;
    }
}

// Out of descriptors, accepting fails; once some are free again the
// connections that waited meanwhile are served.
void TestHttpServer::outOfDescriptors()
{
    // Connected by the kernel, not yet accepted: no event loop runs here.
    QList<int> clients;
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        const QByteArray request = "GET /waited HTTP/1.1\r\n\r\n";
        QCOMPARE(::send(fd, request.constData(), size_t(request.size()), 0), request.size());
        clients.append(fd);
    }
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 512;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    QList<int> filler;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd = null; fd >= 0; fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0))
        filler.append(fd);
    const int error = errno;
    spin(500); // accepting fails meanwhile
    for (int fd : std::as_const(filler))
        ::close(fd);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    QCOMPARE(error, EMFILE);

    for (int fd : std::as_const(clients)) {
        QByteArray got;
        QDeadlineTimer deadline(5000);
        for (;;) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer, n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || deadline.hasExpired())
                break;
            spin(20);
        }
        ::close(fd);
        QCOMPARE(kovo::test::parseAnswer(got, true).status, 200);
    }
    QCOMPARE(kovo::test::exchange(port(), "GET /next HTTP/1.1\r\n\r\n", 5000).status, 200);
}

QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_http_server.moc"
