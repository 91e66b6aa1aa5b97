#include "http/Limits.h"
#include "http/Server.h"
#include "support/RawHttp.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <functional>

using kovo::test::HttpAnswer;
using kovo::test::RawHttp;

namespace {

// What the handler saw, as JSON, so the client side can check it.
http::Response echo(const http::Request& r)
{
    QJsonObject headers;
    for (auto it = r.headers.cbegin(); it != r.headers.cend(); ++it)
        headers.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
    return http::Response::json(QJsonObject{
        {"method", QString::fromLatin1(r.method)},
        {"path", r.path},
        {"body", QString::fromLatin1(r.body)},
        {"remote", r.remoteAddr},
        {"headers", headers},
    });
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

private:
    quint16 port() const { return m_server->port(); }
    std::function<http::Response(const http::Request&)> m_handler;
    std::unique_ptr<http::Server> m_server;
};

void TestHttpServer::init()
{
    m_handler = echo;
    m_server = std::make_unique<http::Server>(
        [this](const http::Request& r) { return m_handler(r); }, nullptr, http::kMaxBodyBytes);
    m_server->allowLargeBodies(http::kMaxUploadBytes, [](const http::Request& r) {
        return r.path == QLatin1String("/upload");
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
    QCOMPARE(a.json().value("body").toString().size(), 1 << 20);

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

QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_http_server.moc"
