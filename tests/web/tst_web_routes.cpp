// The route table through the real kovo-web: method, path and kind of
// caller against status and answer, the same-origin proof, ownership tests
// and the shell's headers.
#include "PanelTest.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using kovo::test::HttpAnswer;
using kovo::test::Panel;

namespace {

// The kind of caller a matrix row is sent as; rows store it as an int and matrix() turns it back,
// so the enum's order also fixes the number in each row's tag.
enum Caller { SignedOut, Maintainer, Customer };

const char kPassword[] = "correct horse battery";

} // namespace

// All cases share the one panel started in initTestCase, with its three logins and two linked
// accounts; googleSyncAudited and googleDisconnect add rows to its database that later cases could
// see.
class TestWebRoutes : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void matrix_data();
    void matrix();
    void sameOriginProof_data();
    void sameOriginProof();
    void customerOwnership_data();
    void customerOwnership();
    void reportArms();
    void securityHeaders();
    void staticFiles();
    void headLikeGet();
    void googleSyncAudited();
    void googleDisconnect();

private:
    // SignedOut gets an empty string in place of a token; the other two get the session taken in
    // initTestCase.
    QString token(Caller c) const
    {
        return c == Maintainer ? m_maintainer : c == Customer ? m_customer : QString();
    }
    // Holds the directory in which the agent socket is named; nothing in this test creates the
    // socket itself.
    QTemporaryDir m_dir;
    std::unique_ptr<Panel> m_panel;
    QString m_maintainer;
    QString m_customer;
    // The id addLogin returned for "client", the login that owns the "kvtown" account.
    int m_customerId = 0;
};

void TestWebRoutes::initTestCase()
{
    // Google's revocation address points at a closed local port: the
    // revocation fails at once, its outcome is not looked at.
    // The agent's socket does not exist: endpoints that reach it answer 502.
    QVERIFY(m_dir.isValid());
    m_panel = std::make_unique<Panel>(
        "routes", QString("[google]\nrevoke_url=http://127.0.0.1:%1/revoke\n[agent]\nsocket=%2\n")
                      .arg(kovo::test::freePort())
                      .arg(m_dir.filePath("agent.sock")));
    QVERIFY(m_panel->ok());
    m_panel->addLogin("boss", kPassword);
    m_customerId = m_panel->addLogin("client", kPassword, "customer");
    // "stranger" owns "kvtother" and other.example, the account the ownership cases use as another
    // customer's; it is never signed in.
    const int other = m_panel->addLogin("stranger", kPassword, "customer");
    m_panel->linkAccount(m_customerId, "kvtown", "own.example");
    m_panel->linkAccount(other, "kvtother", "other.example");
    QVERIFY(m_panel->start());
    // Both tokens are taken once and reused by every case, so no case may sign these logins out or
    // change their passwords.
    m_maintainer = m_panel->signIn("boss", kPassword);
    m_customer = m_panel->signIn("client", kPassword);
    QVERIFY(!m_maintainer.isEmpty() && !m_customer.isEmpty());
}

// answer: "json:TEXT" (the error member), "text:TEXT", "page", "see:/where"
void TestWebRoutes::matrix_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("caller");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("answer");

    // One expected exchange: the caller's kind, the status, and the answer in the form described
    // above.
    struct Row {
        const char* method;
        const char* path;
        Caller caller;
        int status;
        const char* answer;
    };
    // The rows show the order of checks: a signed-out caller gets 401 even on an unknown /api
    // path, a customer gets 403 where a maintainer gets 404 (favicon.ico, /api/nothing), and paths
    // match case for case, so /API/ME falls through to the plain-text 404.
    const Row rows[] = {
        {"GET", "/login", SignedOut, 200, "page"},
        {"GET", "/login", Maintainer, 303, "see:/"},
        {"GET", "/login", Customer, 303, "see:/"},
        {"GET", "/", SignedOut, 303, "see:/login"},
        {"GET", "/", Maintainer, 200, "page"},
        {"GET", "/", Customer, 200, "page"},
        {"GET", "/api/me", SignedOut, 401, "json:not signed in"},
        {"GET", "/api/overview", SignedOut, 401, "json:not signed in"},
        {"GET", "/api/nothing", SignedOut, 401, "json:not signed in"},
        {"POST", "/api/password", SignedOut, 401, "json:not signed in"},
        {"POST", "/api/nothing", SignedOut, 401, "json:not signed in"},
        {"GET", "/favicon.ico", SignedOut, 404, "text:Not found"},
        {"GET", "/favicon.ico", Maintainer, 404, "text:Not found"},
        {"GET", "/favicon.ico", Customer, 403, "json:not allowed"},
        {"GET", "/oauth/google/start", SignedOut, 403, "text:Only maintainers can connect Google."},
        {"GET", "/oauth/google/start", Customer, 403, "json:not allowed"},
        {"POST", "/api/nothing", Maintainer, 404, "json:not found"},
        {"POST", "/api/nothing", Customer, 403, "json:not allowed"},
        {"POST", "/api/hosting/create", Customer, 403, "json:not allowed"},
        {"POST", "/api/dns/zone/create", Customer, 403, "json:not allowed"},
        {"POST", "/api/google/sync", Customer, 403, "json:not allowed"},
        {"POST", "/api/google/sync", Maintainer, 200, "json:"},
        {"GET", "/api/overview", Customer, 403, "json:not allowed"},
        {"GET", "/api/health", Customer, 403, "json:not allowed"},
        {"GET", "/api/hosting/quota", Customer, 403, "json:not allowed"},
        {"GET", "/api/security", Customer, 403, "json:not allowed"},
        {"GET", "/api/backups", Customer, 403, "json:not allowed"},
        {"GET", "/api/hosting", Customer, 200, "json:"},
        {"POST", "/api/hosting/keys", Maintainer, 404, "json:no such account"},
        // Endpoints of later changes answer "not found" where the table
        // lets the caller through.
        {"GET", "/api/overview", Maintainer, 200, "json:"},
        {"POST", "/api/security/firewall/reset", Maintainer, 404, "json:not found"},
        {"GET", "/API/ME", Maintainer, 404, "text:Not found"},
    };
    for (const Row& r : rows) {
        // The tag is method, path and the caller's number, e.g. "GET /login by 1" for the
        // maintainer; two rows alike in all three would give the same tag.
        const QByteArray tag =
            QByteArray(r.method) + ' ' + r.path + " by " + QByteArray::number(int(r.caller));
        QTest::newRow(tag.constData()) << QByteArray(r.method) << QString(r.path)
                                       << int(r.caller) << r.status << QString(r.answer);
    }
}

void TestWebRoutes::matrix()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, caller);
    QFETCH(int, status);
    QFETCH(QString, answer);
    const QString t = token(Caller(caller));
    // Only POST and GET are told apart: any other method in a row would be sent as GET, and every
    // POST carries the body "{}".
    const HttpAnswer a = method == "POST" ? m_panel->post(path, "{}", t) : m_panel->get(path, t);
    QCOMPARE(a.status, status);
    // "json:" with nothing after it expects no error text: a missing "error" member reads as an
    // empty string, as does an empty one.
    if (answer.startsWith("json:")) {
        QCOMPARE(a.header("content-type"), QByteArray("application/json"));
        QCOMPARE(a.json().value("error").toString(), answer.mid(5));
    } else if (answer.startsWith("text:")) {
        QCOMPARE(a.header("content-type"), QByteArray("text/plain; charset=utf-8"));
        QCOMPARE(QString::fromUtf8(a.body), answer.mid(5));
    } else if (answer == "page") {
        QCOMPARE(a.header("content-type"), QByteArray("text/html; charset=utf-8"));
        QVERIFY(a.body.startsWith("<!doctype html>"));
    } else {
        // Every other answer is taken as "see:/where"; mid(4) drops "see:", so "see:/login"
        // expects the Location header "/login".
        QCOMPARE(QString::fromUtf8(a.header("location")), answer.mid(4));
    }
}

void TestWebRoutes::sameOriginProof_data()
{
    QTest::addColumn<QList<QByteArray>>("headers");
    QTest::addColumn<int>("status");
    const QByteArray host = "Host: panel.example";
    QTest::newRow("no x-kovo") << QList<QByteArray>{host} << 403;
    QTest::newRow("x-kovo 0") << QList<QByteArray>{host, "X-KOVO: 0"} << 403;
    QTest::newRow("x-kovo true") << QList<QByteArray>{host, "X-KOVO: true"} << 403;
    QTest::newRow("no origin") << QList<QByteArray>{host, "X-KOVO: 1"} << 401;
    QTest::newRow("empty origin") << QList<QByteArray>{host, "X-KOVO: 1", "Origin:"} << 401;
    QTest::newRow("same origin")
        << QList<QByteArray>{host, "X-KOVO: 1", "Origin: https://panel.example"} << 401;
    QTest::newRow("other origin")
        << QList<QByteArray>{host, "X-KOVO: 1", "Origin: https://evil.example"} << 403;
    QTest::newRow("origin case differs")
        << QList<QByteArray>{host, "X-KOVO: 1", "Origin: https://PANEL.example"} << 403;
    QTest::newRow("origin without scheme")
        << QList<QByteArray>{host, "X-KOVO: 1", "Origin: panel.example"} << 403;
}

// Tried on sign-in with a wrong password: the proof comes before anything
// else, so a refused POST never reaches the password check.
void TestWebRoutes::sameOriginProof()
{
    QFETCH(QList<QByteArray>, headers);
    QFETCH(int, status);
    // The panel's own Host line comes first; a later one replaces it.
    const HttpAnswer a = m_panel->request("POST", "/api/login",
                                          R"({"username":"boss","password":"wrong"})", QString(),
                                          headers);
    QCOMPARE(a.status, status);
    // Only a refusal's body is checked; the 401 body of the password check is left alone.
    if (status == 403)
        QCOMPARE(a.json().value("error").toString(), QString("forbidden"));
}

// The customer column is 403 where the ownership test refuses; any other code is the endpoint's
// own, and the maintainer column shows it for the same request.
void TestWebRoutes::customerOwnership_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("customer"); // 403: refused before the endpoint
    QTest::addColumn<int>("maintainer");
    // sql() gives the site id as text, appended to the path as it stands.
    const QString own =
        m_panel->sql("SELECT site_id FROM kovo.accounts WHERE username = 'kvtown'");
    const QString other =
        m_panel->sql("SELECT site_id FROM kovo.accounts WHERE username = 'kvtother'");
    // The report endpoints answer 400 without a range, the DNS endpoints 409
    // without the PowerDNS tables, the file manager 502 (there is no agent)
    // once the account is allowed; endpoints of later changes answer 404
    // until they land.
    QTest::newRow("own site") << QByteArray("GET") << "/api/visitors?site=" + own
                              << QByteArray() << 400 << 400;
    QTest::newRow("other site") << QByteArray("GET") << "/api/visitors?site=" + other
                                << QByteArray() << 403 << 400;
    // A site that is not a number is refused for a customer like another's site, while a
    // maintainer reaches the endpoint and gets its 400.
    QTest::newRow("site not a number") << QByteArray("GET") << QString("/api/page?site=abc")
                                       << QByteArray() << 403 << 400;
    // HEAD: the stream's head alone, so that the connection ends.
    QTest::newRow("live other site") << QByteArray("HEAD") << "/api/live?site=" + other
                                     << QByteArray() << 403 << 200;
    // "KVTOWN" passes for the customer, so account names are matched regardless of letter case.
    QTest::newRow("own files") << QByteArray("GET") << QString("/api/files?user=KVTOWN")
                               << QByteArray() << 502 << 502;
    QTest::newRow("other files") << QByteArray("GET") << QString("/api/files?user=kvtother")
                                 << QByteArray() << 403 << 502;
    // " KvtOwn " passes too: in this body the name is trimmed as well as matched regardless of
    // case, whereas the file operation below refuses " kvtown".
    QTest::newRow("own keys") << QByteArray("POST") << QString("/api/hosting/keys")
                              << QByteArray(R"({"username":" KvtOwn "})") << 502 << 502;
    QTest::newRow("other keys") << QByteArray("POST") << QString("/api/hosting/keys")
                                << QByteArray(R"({"username":"kvtother"})") << 403 << 502;
    QTest::newRow("file op name not trimmed")
        << QByteArray("POST") << QString("/api/files/op") << QByteArray(R"({"username":" kvtown"})")
        << 403 << 404;
    QTest::newRow("own zone") << QByteArray("GET") << QString("/api/dns/zone?name=%20OWN.example")
                              << QByteArray() << 404 << 404;
    QTest::newRow("other zone") << QByteArray("GET")
                                << QString("/api/dns/zone?name=other.example") << QByteArray()
                                << 403 << 404;
    QTest::newRow("own record") << QByteArray("POST") << QString("/api/dns/record/save")
                                << QByteArray(R"({"zone":"own.example"})") << 409 << 409;
    QTest::newRow("subdomain record") << QByteArray("POST") << QString("/api/dns/record/delete")
                                      << QByteArray(R"({"zone":"www.own.example"})") << 403 << 409;
}

// Refused requests never reach the endpoint; a maintainer passes every
// ownership test.
void TestWebRoutes::customerOwnership()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, customer);
    QFETCH(int, maintainer);
    const auto ask = [&](const QString& token) {
        // GET and HEAD rows go out with no body, so the body column counts only for POST.
        return method == "POST" ? m_panel->post(path, body, token)
                                : m_panel->request(method, path, QByteArray(), token, {});
    };
    const HttpAnswer a = ask(m_customer);
    QCOMPARE(a.status, customer);
    // A HEAD answer has no body, so its error text cannot be compared.
    if (customer == 403 && method != "HEAD")
        QCOMPARE(a.json().value("error").toString(), QString("not allowed"));

    const HttpAnswer m = ask(m_maintainer);
    QCOMPARE(m.status, maintainer);
}

// A maintainer is told which part of the query was wrong, a customer only "unknown range"; e.g.
// range=1y on visitors gives "unknown site or range" against "unknown range".
void TestWebRoutes::reportArms()
{
    const QString own = m_panel->sql("SELECT site_id FROM kovo.accounts WHERE username = 'kvtown'");

    // The site list: all for a maintainer, the customer's own for a customer.
    const QJsonArray all = m_panel->get("/api/sites", m_maintainer).json().value("sites").toArray();
    // Both linked accounts, own.example and other.example, have a site.
    QCOMPARE(all.size(), 2);
    const QJsonArray mine = m_panel->get("/api/sites", m_customer).json().value("sites").toArray();
    QCOMPARE(mine.size(), 1);
    QCOMPARE(mine.first().toObject().value("id").toInt(), own.toInt());
    QCOMPARE(mine.first().toObject().value("host").toString(), QString("own.example"));

    // A known range answers the report; an unknown one the error of the
    // caller's kind.
    HttpAnswer a = m_panel->get("/api/visitors?range=7d&site=" + own, m_customer);
    QCOMPARE(a.status, 200);
    QVERIFY(!a.json().isEmpty());
    struct Case {
        const char* path;
        const char* maintainerText;
    };
    // The page report is asked without its path, and search is asked for 7d, a range the visitors
    // report takes above.
    const Case cases[] = {
        {"/api/visitors?range=1y&site=", "unknown site or range"},
        {"/api/page?range=7d&site=", "unknown range or page"},
        {"/api/search?range=7d&site=", "unknown range"},
    };
    for (const Case& c : cases) {
        a = m_panel->get(c.path + own, m_maintainer);
        QCOMPARE(a.status, 400);
        QCOMPARE(a.json().value("error").toString(), QString(c.maintainerText));
        a = m_panel->get(c.path + own, m_customer);
        QCOMPARE(a.status, 400);
        QCOMPARE(a.json().value("error").toString(), QString("unknown range"));
    }
}

void TestWebRoutes::securityHeaders()
{
    // A signed-in and a signed-out API answer, the shell page, a failed sign-in and a 404 all must
    // carry the same four headers.
    const QList<HttpAnswer> answers = {
        m_panel->get("/api/me", m_customer),
        m_panel->get("/api/me"),
        m_panel->get("/"),
        m_panel->post("/api/login", "{}", QString()),
        m_panel->get("/nothing", m_maintainer),
    };
    for (const HttpAnswer& a : answers) {
        QCOMPARE(a.header("content-security-policy"),
                 QByteArray("default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                            "form-action 'self'"));
        QCOMPARE(a.header("x-content-type-options"), QByteArray("nosniff"));
        QCOMPARE(a.header("referrer-policy"), QByteArray("no-referrer"));
        QCOMPARE(a.header("cache-control"), QByteArray("no-store"));
    }
    // The first answer is the customer's /api/me, which holds only the user and the version.
    const HttpAnswer me = answers.first();
    QCOMPARE(me.json(), (QJsonObject{{"user", QJsonObject{{"name", "client"}, {"role", "customer"}}},
                                     {"version", "0.1"}}));

    // The server's own protocol errors never pass the shell.
    const HttpAnswer bad = kovo::test::exchange(m_panel->port(), "get / HTTP/1.1\r\n\r\n");
    QCOMPARE(bad.status, 405);
    QVERIFY(!bad.hasHeader("content-security-policy"));
}

void TestWebRoutes::staticFiles()
{
    struct Case {
        const char* path;
        int status;
        const char* type;
    };
    // A leading dot, a subdirectory and an encoded slash are each refused as not found, like a
    // missing file.
    const Case cases[] = {
        {"/static/app.css", 200, "text/css; charset=utf-8"},
        {"/static/app.js", 200, "text/javascript; charset=utf-8"},
        {"/static/index.html", 200, "text/html; charset=utf-8"},
        {"/static/icon.svg", 200, "image/svg+xml"},
        {"/static/.hidden", 404, "text/plain; charset=utf-8"},
        {"/static/a/app.css", 404, "text/plain; charset=utf-8"},
        {"/static/..%2Fapp.css", 404, "text/plain; charset=utf-8"},
        {"/static/missing.css", 404, "text/plain; charset=utf-8"},
    };
    // Twice: files are kept after their first read, missing names are not.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            const HttpAnswer a = m_panel->get(c.path);
            QCOMPARE(a.status, c.status);
            QCOMPARE(a.header("content-type"), QByteArray(c.type));
            // Static files carry no cache-control, unlike the shell's no-store answers, but keep
            // nosniff.
            QVERIFY2(!a.hasHeader("cache-control"), c.path);
            QCOMPARE(a.header("x-content-type-options"), QByteArray("nosniff"));
            if (c.status == 404)
                QCOMPARE(a.body, QByteArray("Not found"));
        }
    }
    // Any method, no same-origin proof needed.
    QCOMPARE(m_panel->request("POST", "/static/app.css", "", QString(), {}).status, 200);

    // Every front-end file is served exactly as stored, the compressed style
    // sheet included.
    const QDir web(qEnvironmentVariable("KOVO_SOURCE_DIR") + "/web");
    const QStringList names = web.entryList(QDir::Files);
    QVERIFY(names.contains("app.css") && names.contains("util.js"));
    for (const QString& name : names) {
        QFile file(web.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        for (int round = 0; round < 2; ++round) {
            const HttpAnswer a = m_panel->get("/static/" + name);
            QCOMPARE(a.status, 200);
            // Compared byte for byte against the file on disk, on the first read and on the kept
            // copy.
            QVERIFY2(a.body == stored, qPrintable(name));
        }
    }
}

void TestWebRoutes::headLikeGet()
{
    const HttpAnswer get = m_panel->get("/api/me", m_maintainer);
    // HEAD goes through request() with no body and no extra headers, and must report the GET's
    // length while sending no body.
    const HttpAnswer head = m_panel->request("HEAD", "/api/me", QByteArray(), m_maintainer, {});
    QCOMPARE(head.status, 200);
    QCOMPARE(head.header("content-length"), get.header("content-length"));
    QVERIFY(head.body.isEmpty());
}

void TestWebRoutes::googleSyncAudited()
{
    // Sent with X-KOVO: 1 given explicitly; the audit row must name the maintainer, the loopback
    // address and no detail.
    const HttpAnswer a = m_panel->request("POST", "/api/google/sync", "{}", m_maintainer,
                                          {"X-KOVO: 1"});
    QCOMPARE(a.json(), QJsonObject({{"ok", true}}));
    // sql() gives PostgreSQL's text form of the boolean, "t" for true.
    QCOMPARE(m_panel->sql("SELECT count(*) > 0 FROM kovo.audit_log a JOIN kovo.users u "
                          "ON u.id = a.user_id WHERE u.username = 'boss' "
                          "AND a.action = 'google_sync' AND a.detail IS NULL "
                          "AND a.ip = '127.0.0.1'"),
             QString("t"));
}

void TestWebRoutes::googleDisconnect()
{
    // One stored Google account whose refresh token must not leak into the panel's log.
    m_panel->sql("INSERT INTO kovo.engine_accounts (engine, account_email, refresh_token) "
                 "VALUES ('google', 'owner@example.org', 'refresh-token-1')");
    // A customer is refused and the stored account stays.
    QCOMPARE(m_panel->post("/api/google/disconnect", "{}", m_customer).status, 403);
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.engine_accounts"), QString("1"));

    const HttpAnswer a = m_panel->post("/api/google/disconnect", "{}", m_maintainer);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json(), QJsonObject({{"ok", true}}));
    // The stored account is gone although the revocation against the closed port fails.
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.engine_accounts"), QString("0"));
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.audit_log WHERE action = 'google_disconnect' "
                          "AND detail IS NULL"),
             QString("1"));
    // The whole log of kovo-web is searched for the token's text.
    QVERIFY(!m_panel->log().contains("refresh-token-1"));
}

// Runs the cases on a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestWebRoutes)
#include "tst_web_routes.moc"
