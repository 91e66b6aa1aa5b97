// Deferred agent calls over real connections: the web application's agent
// calls behind the real HTTP server, against a fake agent on a temporary
// socket. Several browsers wait at once, each gets its own answer, and the
// event loop serves other requests meanwhile; each account, or login, has a
// bounded number of calls waiting, and a call past its time lets go of the
// agent.
#include "support/FakeAgent.h"
#include "support/RawHttp.h"
#include "support/TestDb.h"

#include "http/Limits.h"
#include "http/Server.h"
#include "web/WebApp.h"

#include "common/Db.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSettings>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>

using kovo::test::AgentAnswer;
using kovo::test::AgentRequest;
using kovo::test::HttpAnswer;
using kovo::test::RawHttp;

namespace {

QByteArray get(const QByteArray& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A browser waiting for /agent: the number sent, the account named (none
// when empty), the login and its role.
std::unique_ptr<RawHttp> waiting(quint16 port, int n, const QByteArray& account, int login = 1,
                                 const QByteArray& role = "maintainer")
{
    auto browser = std::make_unique<RawHttp>(port);
    browser->send(get("/agent?n=" + QByteArray::number(n) + "&account=" + account
                      + "&login=" + QByteArray::number(login) + "&role=" + role));
    return browser;
}

const char kTooMany[] = "too many requests for this account are waiting";

} // namespace

class TestWebDeferred : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void browsersWaitingAtOnce();
    void waitingCallsBoundedPerAccountAndLogin();
    void callPastItsTimeLetsGoOfTheAgent();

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

    // "/agent?n=N&account=A&login=L&role=R" asks the agent with N for
    // login L (of role R) about account A and answers with its reply, as the
    // agent-backed endpoints do; everything else goes through the shell.
    m_server = std::make_unique<http::Server>(
        [this](const http::Request& req) {
            if (req.path != QLatin1String("/agent"))
                return m_app->handle(req);
            const int n = req.query.value(QStringLiteral("n")).toInt();
            kovo::WebApp::Call call(
                req,
                kovo::WebApp::User{req.query.value(QStringLiteral("login")).toInt(),
                                   QStringLiteral("boss"),
                                   req.query.value(QStringLiteral("role"))},
                QString());
            call.account = req.query.value(QStringLiteral("account"));
            return kovo::WebApp::secured(
                m_app->agentLater(call, QStringLiteral("ping"), QJsonObject{{"n", n}}, 30000,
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
        browsers.push_back(waiting(m_server->port(), n, "acct"));
        QVERIFY(browsers.back()->connected());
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

// One account's calls, its maintainers' calls about it, and one login's
// calls that name no account, wait up to the bound each; more are refused
// at once while the others are served, and an answered call gives its
// place back.
void TestWebDeferred::waitingCallsBoundedPerAccountAndLogin()
{
    m_agent->clearRequests();
    m_agent->setHandler([](const AgentRequest& r) {
        AgentAnswer a;
        a.reply = QJsonObject{{"ok", true}, {"n", r.args.value("n")}};
        a.held = true;
        return a;
    });
    const quint16 port = m_server->port();
    struct Caller {
        QByteArray account;
        int login;
        QByteArray role;
    };
    // An account's customers, a second account's, the maintainers acting
    // on the first (the account's customers have taken all of its places),
    // a login's own calls and another login's; every caller fills its
    // places, then asks once more.
    const Caller callers[] = {{"full", 1, "customer"},
                              {"other", 1, "customer"},
                              {"full", 4, "maintainer"},
                              {"", 2, "maintainer"},
                              {"", 3, "maintainer"}};
    std::vector<std::unique_ptr<RawHttp>> held;
    int n = 0;
    for (const Caller& c : callers) {
        for (int i = 0; i < kovo::kMaxAgentCallsWaiting; ++i)
            held.push_back(waiting(port, ++n, c.account, c.login, c.role));
        QVERIFY(m_agent->waitFor(n, "ping", 20000));
        const HttpAnswer refused = waiting(port, 0, c.account, c.login, c.role)->answer(5000);
        QCOMPARE(refused.status, 429);
        QCOMPARE(refused.json(), (QJsonObject{{"ok", false}, {"error", kTooMany}}));
    }
    // Another maintainer shares the maintainers' places of the account.
    QCOMPARE(waiting(port, 0, "full", 5)->answer(5000).status, 429);
    QCOMPARE(m_agent->requests("ping").size(), n);

    m_agent->release();
    for (const auto& b : held)
        QCOMPARE(b->answer(20000).status, 200);
    // Answered calls have given their places back.
    auto again = waiting(port, ++n, "full");
    QVERIFY(m_agent->waitFor(n, "ping", 20000));
    m_agent->release();
    QCOMPARE(again->answer(20000).status, 200);
}

// An agent that never answers: the call ends at its time-out with the
// usual reply, closes its connection, so the agent sees it has gone, and
// gives its place back once its answer is made.
void TestWebDeferred::callPastItsTimeLetsGoOfTheAgent()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("silent.sock");
    QLocalServer silent;
    QVERIFY(silent.listen(path));
    QList<QLocalSocket*> peers;
    QObject::connect(&silent, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* s = silent.nextPendingConnection())
            peers.append(s);
    });
    const QSettings settings(m_db->writeConfig("[agent]\nsocket=" + path + "\n"),
                             QSettings::IniFormat);
    kovo::WebApp app(settings);
    kovo::Allowance places(1);
    QJsonObject reply;
    bool answered = false;
    http::Response r = app.agentLater(places.take("k"), "ping", QJsonObject(), 300,
                                      [&](const QJsonObject& got) {
                                          reply = got;
                                          return http::Response::json(got, 502);
                                      });
    QVERIFY(r.later);
    r.later([&answered](const http::Response&) { answered = true; });
    r = http::Response();
    QTRY_COMPARE(peers.size(), 1);
    QCOMPARE(places.held("k"), 1);
    QTRY_VERIFY_WITH_TIMEOUT(answered, 5000);
    QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", "agent did not answer"}}));
    QCOMPARE(places.held("k"), 0);
    QTRY_COMPARE(peers.first()->state(), QLocalSocket::UnconnectedState);
}

QTEST_GUILESS_MAIN(TestWebDeferred)
#include "tst_web_deferred.moc"
