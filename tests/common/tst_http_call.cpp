// The answer's size and time bounds and the nested event loop of
// kovo::net::fetch; its idle limit, redirects and TLS are tested through its
// callers (notify, Google, GeoIP).

#include "common/HttpCall.h"
#include "support/LocalServers.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

using kovo::test::ServerAnswer;
using kovo::test::HttpRequest;
using kovo::test::HttpServer;

namespace {

// The request (with a 10 s idle limit) to a local server that answers with
// `body`, a byte every trickleMs (0: all at once).
kovo::net::Response fetchAnswer(const QByteArray& body, int trickleMs, kovo::net::Request request)
{
    HttpServer server({}, [&body, trickleMs](const HttpRequest&) {
        ServerAnswer a;
        a.body = body;
        a.trickleMs = trickleMs;
        return a;
    });
    request.url = QUrl(server.url("127.0.0.1", "/answer"));
    request.idleMs = 10000;
    return kovo::net::fetch(request);
}

} // namespace

class TestHttpCall : public QObject {
    Q_OBJECT
private slots:
    void sizeBound_data();
    void sizeBound();
    void totalBound_data();
    void totalBound();
    void eventsGoOnMeanwhile();
};

void TestHttpCall::sizeBound_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("trickleMs");
    QTest::addColumn<qint64>("maxBody");
    QTest::addColumn<bool>("keepBody");
    QTest::addColumn<bool>("tooLarge");
    QTest::addColumn<bool>("kept");

    QTest::newRow("unbounded") << 1000000 << 0 << kovo::net::kUnbounded << true << false << true;
    QTest::newRow("at the bound") << 1000 << 0 << qint64(1000) << true << false << true;
    QTest::newRow("one byte over") << 1001 << 0 << qint64(1000) << true << true << false;
    // A byte every millisecond for 100 s: only a bound checked as the body
    // arrives ends this in time.
    QTest::newRow("over while it trickles") << 100000 << 1 << qint64(100) << true << true << false;
    QTest::newRow("dropped, unbounded") << 1000000 << 0 << kovo::net::kUnbounded << false << false
                                        << false;
    QTest::newRow("dropped, over") << 1001 << 0 << qint64(1000) << false << true << false;
}

void TestHttpCall::sizeBound()
{
    QFETCH(int, size);
    QFETCH(int, trickleMs);
    QFETCH(qint64, maxBody);
    QFETCH(bool, keepBody);
    QFETCH(bool, tooLarge);
    QFETCH(bool, kept);

    QByteArray body(size, 'x');
    for (int i = 0; i < size; i += 97)
        body[i] = char('a' + i % 26);
    kovo::net::Request request;
    request.maxBody = maxBody;
    request.keepBody = keepBody;
    const kovo::net::Response response = fetchAnswer(body, trickleMs, request);

    QCOMPARE(response.tooLarge, tooLarge);
    QCOMPARE(response.ok(), !tooLarge);
    QVERIFY(!response.timedOut);
    QCOMPARE(response.status, 200);
    QCOMPARE(response.body, kept ? body : QByteArray());
}

// An answer that trickles a byte at a time never passes the idle limit; the
// total limit ends it, whether or not its body is kept. Columns: the
// trickle's pace (0: all at once), the limit, and whether the body is kept.
void TestHttpCall::totalBound_data()
{
    QTest::addColumn<int>("trickleMs");
    QTest::addColumn<int>("totalMs");
    QTest::addColumn<bool>("keepBody");

    QTest::newRow("trickling, kept") << 1 << 1500 << true;
    QTest::newRow("trickling, dropped") << 1 << 1500 << false;
    QTest::newRow("at once, kept") << 0 << 1500 << true;
}

void TestHttpCall::totalBound()
{
    QFETCH(int, trickleMs);
    QFETCH(int, totalMs);
    QFETCH(bool, keepBody);

    // Trickled, the body takes 100 s at least: far past the limit, whatever
    // the machine's load.
    const QByteArray body(100000, 'x');
    kovo::net::Request request;
    request.totalMs = totalMs;
    request.keepBody = keepBody;
    QElapsedTimer t;
    t.start();
    const kovo::net::Response response = fetchAnswer(body, trickleMs, request);
    const qint64 took = t.elapsed();
    qInfo("answered after %lld ms", took);

    const bool tooSlow = trickleMs > 0;
    QCOMPARE(response.tooSlow, tooSlow);
    QVERIFY(!response.timedOut);
    QVERIFY(!response.tooLarge);
    QCOMPARE(response.ok(), !tooSlow);
    QCOMPARE(response.status, 200);
    QCOMPARE(response.body, tooSlow || !keepBody ? QByteArray() : body);
    if (tooSlow)
        QVERIFY2(took >= totalMs && took < 60000, qPrintable(QString::number(took)));
}

void TestHttpCall::eventsGoOnMeanwhile()
{
    HttpServer server({}, [](const HttpRequest& r) {
        ServerAnswer a;
        a.body = r.method + ' ' + r.header("X-Test") + ' ' + r.body;
        a.delayMs = 500;
        return a;
    });
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(20);

    kovo::net::Request request;
    request.method = "PUT";
    request.url = QUrl(server.url("127.0.0.1", "/late"));
    request.headers = {{"X-Test", "header"}};
    request.body = "body";
    request.idleMs = 10000;
    const kovo::net::Response response = kovo::net::fetch(request);
    QVERIFY(response.ok());
    QCOMPARE(response.body, QByteArray("PUT header body"));
    QVERIFY2(ticks > 0, "the timer never ran while the call waited");
}

QTEST_GUILESS_MAIN(TestHttpCall)
#include "tst_http_call.moc"
