// The request shell while the database is down and after it is back: the
// real kovo-web answers 503 outside /static/ and recovers by itself; in this
// process, the web application's notification subscription comes back and
// deferred answers get the security headers.
#include "PanelTest.h"

#include "web/WebApp.h"

#include "common/Db.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSettings>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QTemporaryDir>
#include <QTest>

using kovo::test::HttpAnswer;
using kovo::test::Panel;

namespace {

const char kPassword[] = "correct horse battery";
const char kDown[] = "PostgreSQL is not reachable; Kovodesk will reconnect when it is back";

int pgctl(const QString& action)
{
    const kovo::test::Cluster c = kovo::test::cluster();
    return kovo::test::runProgram("runuser", {"-u", "postgres", "--", c.binDir + "/pg_ctl", "-D",
                                              c.dataDir, "-m", "fast", "-w", "-l",
                                              c.dataDir + "/../server.log", action});
}

// Starts the cluster again however a test ends.
struct ClusterBack {
    // QCOMPARE and QVERIFY return from the test function on failure, so this destructor is what
    // brings the server back for the tests that follow.
    ~ClusterBack() { pgctl("start"); }
};

} // namespace

class TestWebOutage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void panelAnswers503AndRecovers();
    void subscriptionComesBack();
    void deferredAnswerIsSecured();
};

// QFAIL here stops every test function in the class, since the first two stop or restart the
// cluster through pgctl.
void TestWebOutage::initTestCase()
{
    const kovo::test::Cluster c = kovo::test::cluster();
    if (c.dataDir.isEmpty() || c.binDir.isEmpty())
        QFAIL("KOVO_TEST_PGDATA and KOVO_TEST_PGBIN are needed to stop the server");
}

void TestWebOutage::panelAnswers503AndRecovers()
{
    Panel panel("outage");
    QVERIFY(panel.ok());
    panel.addLogin("boss", kPassword);
    QVERIFY(panel.start());
    // The token is taken while the database is still up, so the later requests test whether that
    // session survives the outage.
    const QString token = panel.signIn("boss", kPassword);
    QVERIFY(!token.isEmpty());
    {
        ClusterBack back;
        QCOMPARE(pgctl("stop"), 0);
        // An API route, the root page and the login page all get the same JSON 503 with the
        // security headers, so no route reaches its normal handler.
        for (const QString& path : {QString("/api/me"), QString("/"), QString("/login")}) {
            const HttpAnswer a = panel.get(path, token);
            QCOMPARE(a.status, 503);
            QCOMPARE(a.json(), QJsonObject({{"error", kDown}}));
            QCOMPARE(a.header("cache-control"), QByteArray("no-store"));
            QCOMPARE(a.header("x-content-type-options"), QByteArray("nosniff"));
            QVERIFY(a.hasHeader("content-security-policy"));
            QCOMPARE(a.header("referrer-policy"), QByteArray("no-referrer"));
        }
        // Static files go on.
        const HttpAnswer css = panel.get("/static/app.css");
        QCOMPARE(css.status, 200);
        // Unlike the 503, which must carry no-store, the static file carries no cache-control
        // header at all.
        QVERIFY(!css.hasHeader("cache-control"));
        // This log line shows that each request during the outage tried to reconnect and failed.
        QVERIFY(panel.log().contains("database: reconnect failed: "));
    }
    // The next request reconnects; the session is still there.
    const HttpAnswer me = panel.get("/api/me", token);
    QCOMPARE(me.status, 200);
    QCOMPARE(me.json().value("user").toObject().value("name").toString(), QString("boss"));
    QVERIFY(panel.log().contains("database: reconnected"));
    // A second request checks that the new connection keeps working after the one that
    // reconnected.
    QCOMPARE(panel.get("/api/me", token).status, 200);
    // Nothing prepared on the old connection is asked of the new one.
    QVERIFY2(!panel.log().contains("sql: ") && !panel.log().contains("Unable to free"),
             qPrintable(panel.log()));
}

// WebApp runs in this process on the default connection opened by kovo::db::open, so its driver
// can be inspected directly.
void TestWebOutage::subscriptionComesBack()
{
    kovo::test::TempDatabase db("outagesub");
    const QSettings settings(db.writeConfig(), QSettings::IniFormat);
    QVERIFY(kovo::db::open(settings, "tst_web_outage"));
    {
        kovo::WebApp app(settings);
        QSqlDriver* driver = QSqlDatabase::database().driver();
        // WebApp subscribes to kovo_hits when it is constructed.
        QVERIFY(driver->subscribedToNotifications().contains("kovo_hits"));

        // A restart drops the existing connection; qWait lets the event loop run before the next
        // request.
        QCOMPARE(pgctl("restart"), 0);
        QTest::qWait(300);
        http::Request req;
        req.method = "GET";
        req.path = "/api/me";
        // The request notices the dropped connection and reconnects; 401 follows only because the
        // request has no session.
        QCOMPARE(app.handle(req).status, 401); // reconnected, no session
        // The subscription must be renewed on the new connection, or later notifications would
        // never arrive.
        QVERIFY(driver->subscribedToNotifications().contains("kovo_hits"));

        // The spy is attached before NOTIFY is sent; QTRY then runs the event loop for up to 10 s
        // until the notification arrives.
        QSignalSpy spy(driver, &QSqlDriver::notification);
        bool ok = false;
        db.psql("NOTIFY kovo_hits, '7'", &ok);
        QVERIFY(ok);
        QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty(), 10000);
        QCOMPARE(spy.last().at(0).toString(), QString("kovo_hits"));
    }
    // The default connection is closed after WebApp is destroyed at the end of the block and
    // before db goes out of scope.
    QSqlDatabase::database().close();
}

void TestWebOutage::deferredAnswerIsSecured()
{
    kovo::test::TempDatabase db("outagelater");
    QTemporaryDir dir;
    const QString socketPath = dir.filePath("agent.sock");
    // The agent section points WebApp at a socket inside the temporary directory, where the fake
    // agent below listens.
    const QSettings settings(db.writeConfig("[agent]\nsocket=" + socketPath + "\n"),
                             QSettings::IniFormat);
    QVERIFY(kovo::db::open(settings, "tst_web_outage"));
    kovo::WebApp app(settings);
    kovo::Allowance places(2);

    // A fake agent that answers every line.
    QLocalServer agent;
    QVERIFY(agent.listen(socketPath));
    // Every request line on every connection gets the same error reply, whatever it asks.
    QObject::connect(&agent, &QLocalServer::newConnection, [&agent] {
        QLocalSocket* s = agent.nextPendingConnection();
        QObject::connect(s, &QLocalSocket::readyRead, s, [s] {
            if (s->canReadLine())
                s->write("{\"ok\":false,\"error\":\"no such thing\"}\n");
        });
    });

    QJsonObject seen;
    // The callback turns the agent's reply into a 502 and sets its own Cache-Control, to see
    // whether the secured wrapper overrides it.
    http::Response deferred =
        app.agentLater(places.take("t"), "ping", QJsonObject(), 5000,
                       [&seen](const QJsonObject& reply) {
                           seen = reply;
                           http::Response r = http::Response::json(reply, 502);
                           r.headers.insert("Cache-Control", "max-age=60");
                           return r;
                       });
    // The wrapper must carry the deferred callback through, and its headers must apply to the
    // final answer, not only to the immediate shell.
    http::Response shell = kovo::WebApp::secured(deferred, false);
    QVERIFY(shell.later);
    std::optional<http::Response> final;
    shell.later([&final](const http::Response& r) { final = r; });
    QTRY_VERIFY(final.has_value());
    QCOMPARE(seen.value("error").toString(), QString("no such thing"));
    QCOMPARE(final->status, 502);
    // The callback's max-age=60 has been replaced, which shows the security headers are applied
    // after the callback runs.
    QCOMPARE(final->headers.value("Cache-Control"), QByteArray("no-store"));
    QCOMPARE(final->headers.value("X-Content-Type-Options"), QByteArray("nosniff"));
    QCOMPARE(final->headers.value("Referrer-Policy"), QByteArray("no-referrer"));
    QVERIFY(final->headers.contains("Content-Security-Policy"));

    // With no agent at all the reply says so, in the same form.
    agent.close();
    QJsonObject none;
    http::Response gone = app.agentLater(places.take("t"), "ping", QJsonObject(), 1000,
                                         [&none](const QJsonObject& r) {
                                             none = r;
                                             return http::Response::json(r, 502);
                                         });
    bool done = false;
    gone.later([&done](const http::Response&) { done = true; });
    QTRY_VERIFY(done);
    // The callback receives a synthesized reply in the agent's own ok/error form, so handlers need
    // no separate failure path.
    QCOMPARE(none, QJsonObject({{"ok", false}, {"error", "agent not reachable"}}));
}

QTEST_GUILESS_MAIN(TestWebOutage)
#include "tst_web_outage.moc"
