// Deferred agent calls over real connections: the web application's agent
// calls behind the real HTTP server, against a fake agent on a temporary
// socket. Several browsers wait at once, each gets its own answer, and the
// event loop serves other requests meanwhile.
#include "support/FakeAgent.h"
#include "support/RawHttp.h"
#include "support/TestDb.h"

#include "http/Limits.h"
#include "http/Server.h"
#include "web/WebApp.h"

#include "common/Db.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QSettings>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

using kovo::test::AgentAnswer;
using kovo::test::AgentRequest;
using kovo::test::HttpAnswer;
using kovo::test::RawHttp;

namespace {

QByteArray get(const QByteArray& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

} // namespace

class TestWebDeferred : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void browsersWaitingAtOnce();

private:
    std::unique_ptr<kovo::test::TempDatabase> m_db;
    QTemporaryDir m_dir;
    std::unique_ptr<kovo::WebApp> m_app;
    std::unique_ptr<http::Server> m_server;
    std::unique_ptr<kovo::test::FakeAgent> m_agent;
};

void TestWebDeferred::initTestCase()
{
    m_db = std::make_unique<kovo::test::TempDatabase>("deferred");
    const QString socketPath = m_dir.filePath("agent.sock");
    const QSettings settings(m_db->writeConfig("[agent]\nsocket=" + socketPath + "\n"),
                             QSettings::IniFormat);
    QVERIFY(kovo::db::open(settings, "tst_web_deferred"));
    m_app = std::make_unique<kovo::WebApp>(settings);
    m_agent = std::make_unique<kovo::test::FakeAgent>(socketPath);
    QVERIFY(m_agent->listening());

    // "/agent?n=N" asks the agent with N and answers with its reply, as the
    // agent-backed endpoints do; everything else goes through the shell.
    m_server = std::make_unique<http::Server>(
        [this](const http::Request& req) {
            if (req.path != QLatin1String("/agent"))
                return m_app->handle(req);
            const int n = req.query.value(QStringLiteral("n")).toInt();
            return kovo::WebApp::secured(
                m_app->agentLater(QStringLiteral("ping"), QJsonObject{{"n", n}}, 30000,
                                  [](const QJsonObject& reply) {
                                      return http::Response::json(
                                          reply, reply.value("ok").toBool() ? 200 : 502);
                                  }),
                false);
        },
        nullptr, http::kMaxBodyBytes);
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
}

void TestWebDeferred::cleanupTestCase()
{
    // Calls still out (after a failure) end before the application does:
    // their results are handed to it.
    if (m_agent)
        m_agent->release();
    QThreadPool::globalInstance()->waitForDone();
    m_server.reset();
    m_app.reset();
    m_agent.reset();
    QSqlDatabase::database().close();
}

void TestWebDeferred::browsersWaitingAtOnce()
{
    // Every reply is held back until the test releases them, and carries
    // the number its request was sent with.
    m_agent->setHandler([](const AgentRequest& r) {
        AgentAnswer a;
        a.reply = QJsonObject{{"ok", r.args.value("n").toInt() != 3},
                              {"n", r.args.value("n")},
                              {"error", r.args.value("n").toInt() == 3 ? "refused" : ""}};
        a.held = true;
        return a;
    });

    std::vector<std::unique_ptr<RawHttp>> browsers;
    for (int n = 1; n <= 3; ++n) {
        browsers.push_back(std::make_unique<RawHttp>(m_server->port()));
        QVERIFY(browsers.back()->connected());
        browsers.back()->send(get("/agent?n=" + QByteArray::number(n)));
    }
    // All three calls are at the agent at the same time.
    QVERIFY(m_agent->waitFor(3, "ping", 20000));

    // Meanwhile the event loop answers other requests.
    const HttpAnswer other = kovo::test::exchange(m_server->port(), get("/favicon.ico"));
    QCOMPARE(other.status, 404);
    const HttpAnswer me = kovo::test::exchange(m_server->port(), get("/api/me"));
    QCOMPARE(me.status, 401);
    for (const auto& b : browsers)
        QVERIFY(b->stillOpenAfter(50));

    m_agent->release();
    for (int n = 1; n <= 3; ++n) {
        const HttpAnswer a = browsers.at(n - 1)->answer(20000);
        QVERIFY2(a.closed, qPrintable(QString::number(n)));
        QCOMPARE(a.status, n == 3 ? 502 : 200);
        QCOMPARE(a.json().value("n").toInt(), n);
        QCOMPARE(a.header("cache-control"), QByteArray("no-store"));
        QCOMPARE(a.header("x-content-type-options"), QByteArray("nosniff"));
    }
}

QTEST_GUILESS_MAIN(TestWebDeferred)
#include "tst_web_deferred.moc"
