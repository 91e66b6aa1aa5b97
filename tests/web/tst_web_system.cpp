// The maintainer's administration endpoints through the real kovo-web, with
// a fake agent on a temporary socket: the request each sends, how the
// agent's reply becomes the answer, the audit rows, and an agent that is
// slow, refuses, hangs up or is not there.
#include "PanelTest.h"

#include "common/Notify.h"
#include "support/FakeAgent.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <limits>
#include <memory>

#include <unistd.h>

using kovo::test::AgentAnswer;
using kovo::test::AgentRequest;
using kovo::test::FakeAgent;
using kovo::test::HttpAnswer;
using kovo::test::Panel;
using kovo::test::compact;
using kovo::test::refusal;
using kovo::test::RawHttp;

namespace {

// The one password for every login the tests make: the shared panel and each panel built inside a
// slot add "boss" with it and sign in with it.
const char kPassword[] = "correct horse battery";

} // namespace

// Each slot talks to a running kovo-web over HTTP and answers its agent calls through the one
// FakeAgent. Most slots use the panel made in initTestCase, while a few build a Panel of their own
// with a different configuration. Before each slot, init clears the agent's handler, its recorded
// requests and the usage spy, so a slot sees only its own traffic.
class TestWebSystem : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void health();
    void healthWithoutAgent();
    void healthUnknownRange();
    void healthBesideManyTables();
    void notifyTest();
    void notifyTestBesideOtherRequests();
    void restart_data();
    void restart();
    void securityStatus();
    void securityActions_data();
    void securityActions();
    void securityRefusalAudited();
    void unknownSecurityAction();
    void statusReads_data();
    void statusReads();
    void agentTrouble_data();
    void agentTrouble();
    void auditedAfterTheBrowserLeft();

private:
    // The newest audit row of the action: detail, user id and address.
    QJsonObject lastAudit(const QString& action, QString* user = nullptr, QString* ip = nullptr);
    // Counts every row of the action in the shared audit log. Rows from earlier slots stay there,
    // so callers compare against a count taken before.
    int auditCount(const QString& action);
    // Comma-joined backend pids of every connection kovo-web holds to the current database, found
    // by its application_name. It is empty when there is none. restart compares two reads of it to
    // tell whether the panel reconnected.
    QString connectionPid();

    // Holds the agent's socket and lives for the whole run, so the socket path stays valid for
    // every slot.
    QTemporaryDir m_dir;
    // Shared by all slots. Each slot gives its replies through answer() or setHandler().
    std::unique_ptr<FakeAgent> m_agent;
    std::unique_ptr<Panel> m_panel;
    std::unique_ptr<kovo::test::NotifyListener> m_usage; // the collector's channel
    // Session of "boss" on the shared panel, sent with each of its requests.
    QString m_token;
    // User id from addLogin. Audit rows are checked to carry it as user_id.
    int m_boss = 0;
};

// The agent is started first because the panel's configuration names its socket path. The login is
// added before the panel starts, and the token is asked for once it runs.
void TestWebSystem::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_agent = std::make_unique<FakeAgent>(m_dir.filePath("agent.sock"));
    QVERIFY(m_agent->listening());
    // The webhook goes to a closed port: its failure is a result, not an error.
    m_panel = std::make_unique<Panel>(
        "system", QString("[agent]\nsocket=%1\n[notify]\nwebhook_url=http://127.0.0.1:%2/hook\n")
                      .arg(m_agent->path())
                      .arg(kovo::test::freePort()));
    QVERIFY(m_panel->ok());
    m_boss = m_panel->addLogin("boss", kPassword);
    QVERIFY(m_panel->start());
    m_token = m_panel->signIn("boss", kPassword);
    QVERIFY(!m_token.isEmpty());
    // Listens on the kovo_usage channel of the panel's own database. securityActions counts what
    // arrives there.
    m_usage = std::make_unique<kovo::test::NotifyListener>(m_panel->db().name(), "kovo_usage");
    QVERIFY(m_usage->listening());
}

void TestWebSystem::init()
{
    // Drops a handler set by an earlier slot, such as agentTrouble's.
    m_agent->setHandler(nullptr);
    // Several slots require exactly one recorded request, or none, so requests from earlier slots
    // must go.
    m_agent->clearRequests();
    // Keeps notifications from earlier slots from being counted.
    m_usage->spy().clear();
}

QJsonObject TestWebSystem::lastAudit(const QString& action, QString* user, QString* ip)
{
    // One text row, user|ip|detail, with NULLs turned into empty strings. The rows are sorted by
    // descending id and limited to one, so it is the newest row of the action.
    const QString row = m_panel->sql(
        QString("SELECT concat_ws('|', coalesce(user_id::text, ''), coalesce(host(ip), ''), "
                "coalesce(detail::text, '')) FROM kovo.audit_log WHERE action = '%1' "
                "ORDER BY id DESC LIMIT 1")
            .arg(action));
    const QStringList parts = row.split('|');
    // With no row at all, value() gives empty strings for the user and the address.
    if (user)
        *user = parts.value(0);
    if (ip)
        *ip = parts.value(1);
    // An empty or non-object detail parses to a null document, whose object() is empty, so a
    // missing row compares equal to QJsonObject().
    return QJsonDocument::fromJson(parts.mid(2).join('|').toUtf8()).object();
}

int TestWebSystem::auditCount(const QString& action)
{
    // The count arrives as text, and toInt turns it into a number.
    return m_panel->sql(QString("SELECT count(*) FROM kovo.audit_log WHERE action = '%1'").arg(action))
        .toInt();
}

QString TestWebSystem::connectionPid()
{
    // string_agg over no rows is NULL, which comes back as empty text. restart checks for that
    // before comparing.
    return m_panel->sql("SELECT string_agg(pid::text, ',') FROM pg_stat_activity "
                        "WHERE datname = current_database() AND application_name = 'kovo-web'");
}

void TestWebSystem::health()
{
    // Three canned replies, one of them a refusal. All three must reappear unchanged under system,
    // disks and services.
    const QJsonObject info{{"ok", true}, {"hostname", "kvt-host"}};
    const QJsonObject disks{{"ok", true}, {"disks", QJsonArray{QJsonObject{{"mount", "/"}}}}};
    const QJsonObject services = refusal("systemctl: cannot start");
    m_agent->answer("system.info", info);
    m_agent->answer("system.disks", disks);
    m_agent->answer("services.status", services);
    const HttpAnswer a = m_panel->get("/api/health?range=6h", m_token);
    QCOMPARE(a.status, 200);
    const QJsonObject o = a.json();
    // The report itself is there, with the replies as they came.
    QCOMPARE(o.value("range").toString(), QString("6h"));
    QVERIFY(o.contains("history") && o.contains("postgres"));
    QCOMPARE(o.value("system").toObject(), info);
    QCOMPARE(o.value("disks").toObject(), disks);
    QCOMPARE(o.value("services").toObject(), services);
    // canRestart is true here and also in healthWithoutAgent.
    QCOMPARE(o.value("canRestart"), QJsonValue(true));
    QCOMPARE(o.value("notify").toObject().value("webhook").toString().startsWith("ntfy"), true);
    // One after the other, each without arguments.
    QStringList order;
    // requests() keeps the order of arrival, so the comparison below proves the three commands
    // were sent in that order.
    for (const AgentRequest& r : m_agent->requests()) {
        order << r.cmd;
        QCOMPARE(r.args, QJsonObject());
    }
    QCOMPARE(order, QStringList({"system.info", "system.disks", "services.status"}));
    QCOMPARE(m_panel->get("/api/health", m_token).status, 200); // 24h by default
}

void TestWebSystem::healthWithoutAgent()
{
    // A socket path in the temporary directory that nothing listens on. The panel gets its own
    // name, so it does not share the main panel's setup.
    Panel panel("systemnoagent", QString("[agent]\nsocket=%1\n").arg(m_dir.filePath("none.sock")));
    QVERIFY(panel.ok());
    panel.addLogin("boss", kPassword);
    QVERIFY(panel.start());
    const QString token = panel.signIn("boss", kPassword);
    const HttpAnswer a = panel.get("/api/health", token);
    QCOMPARE(a.status, 200);
    const QJsonObject o = a.json();
    // The page still answers 200, and each agent-backed member holds the refusal "agent not
    // reachable".
    for (const char* member : {"system", "disks", "services"})
        QCOMPARE(o.value(member).toObject(), refusal("agent not reachable"));
    QCOMPARE(o.value("canRestart"), QJsonValue(true));
    // This configuration has no [notify] section, so the notify member is empty.
    QCOMPARE(o.value("notify").toObject(), QJsonObject());
    // The quota status stays 200 without an agent.
    const HttpAnswer q = panel.get("/api/hosting/quota", token);
    QCOMPARE(q.status, 200);
    QCOMPARE(q.json(), refusal("agent not reachable"));
}

void TestWebSystem::healthUnknownRange()
{
    // An unknown range is rejected with 400 before the agent is asked, which is why no request is
    // recorded.
    const HttpAnswer a = m_panel->get("/api/health?range=9y", m_token);
    QCOMPARE(a.status, 400);
    QCOMPARE(a.json(), QJsonObject({{"error", "unknown range"}}));
    QVERIFY(m_agent->requests().isEmpty());
}

// A database of 100,000 tables (as an account's, or `postgres` filled with
// temporary tables by any role, may hold), whose files the cluster takes
// long to add up. While the health page is read over and over, the
// maintainer's /api/me is answered at once each time, and the page still
// shows that database's whole size. A database of its own, so that it goes
// in one step at the end.
void TestWebSystem::healthBesideManyTables()
{
    const kovo::test::Cluster c = kovo::test::cluster();
    // The process id goes into the name, so two test processes on one cluster use different
    // databases.
    const QString name = "kvwmany" + QString::number(::getpid());
    // -X skips the psql startup file, -At prints bare unaligned rows, and ON_ERROR_STOP makes a
    // failing statement end with a nonzero exit. Callers compare that exit code to 0.
    auto psql = [&](const QString& database, const QString& statement, QByteArray* out = nullptr) {
        return kovo::test::runProgram(kovo::test::psqlProgram(),
                                      {"-h", c.host, "-p", QString::number(c.port), "-U", c.user, "-d",
                                       database, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", statement},
                                      out, nullptr, QByteArray(), QStringList(), 600000);
    };
    // Removes a database left from an earlier run; its result is not checked.
    psql("postgres", "DROP DATABASE IF EXISTS " + name);
    QCOMPARE(psql("postgres", "CREATE DATABASE " + name), 0);
    // Runs on every way out of the slot, an early return from a failed QCOMPARE included. WITH
    // (FORCE) ends any session still connected to the database.
    auto cleanup = qScopeGuard([&] { psql("postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); });
    // Commits every 2000 tables, so 100,000 tables take 50 transactions instead of one. COMMIT
    // inside DO works here because psql -c runs the block outside an explicit transaction.
    QCOMPARE(psql(name, "DO $$ BEGIN FOR i IN 1..100000 LOOP "
                        "EXECUTE format('CREATE TABLE t%s ()', i); "
                        "IF i % 2000 = 0 THEN COMMIT; END IF; END LOOP; END $$"),
             0);
    {
        // Printed for information only. Nothing compares this time.
        QElapsedTimer timer;
        timer.start();
        QByteArray bytes;
        QCOMPARE(psql("postgres", "SELECT pg_database_size('" + name + "')", &bytes), 0);
        qInfo("pg_database_size took %lld ms (psql included): %s bytes", timer.elapsed(),
              bytes.trimmed().constData());
    }

    // Trivial agent replies, so a page's time goes into its database part.
    m_agent->answer("system.info", QJsonObject{{"ok", true}});
    m_agent->answer("system.disks", QJsonObject{{"ok", true}});
    m_agent->answer("services.status", QJsonObject{{"ok", true}});
    // One health page after the other on a thread of its own, throughout.
    std::atomic<bool> reading{true};
    std::atomic<int> pages{0};
    // -1 means the database was never seen on a page. -2 is what toInteger gives for a missing or
    // non-integer size. Only a value above 0 proves the size was measured.
    std::atomic<qint64> measuredSize{-1};
    const quint16 port = m_panel->port();
    // Built by hand so the reader thread can use exchange on a connection of its own.
    const QByteArray healthRequest = "GET /api/health?range=1h HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Cookie: kovo_session=" + m_token.toLatin1() + "\r\n\r\n";
    // Every finished page bumps pages, whether or not it listed the database.
    std::unique_ptr<QThread> reader(QThread::create([&] {
        while (reading) {
            const HttpAnswer a = kovo::test::exchange(port, healthRequest, 120000);
            const QJsonArray dbs = a.json().value("postgres").toObject().value("databases").toArray();
            for (const QJsonValue v : dbs)
                if (v.toObject().value("name").toString() == name)
                    measuredSize = v.toObject().value("size").toInteger(-2);
            ++pages;
        }
    }));
    reader->start();
    // On an early return from the slot, this guard stops the reader and joins it. The thread
    // captures locals by reference, so it must not outlive them.
    auto stop = qScopeGuard([&] {
        reading = false;
        reader->wait();
    });
    // Measuring starts only after one whole page has been served.
    QVERIFY(QTest::qWaitFor([&] { return pages > 0; }, 120000));
    qint64 worst = 0;
    // Ten asks, keeping the slowest. After each ask the loop waits for pages to grow, so the asks
    // fall beside different health pages.
    for (int i = 0; i < 10; ++i) {
        const int before = pages;
        QElapsedTimer timer;
        timer.start();
        const HttpAnswer me = m_panel->get("/api/me", m_token);
        worst = qMax(worst, timer.elapsed());
        QCOMPARE(me.status, 200);
        // Another page between two asks.
        QVERIFY(QTest::qWaitFor([&] { return pages > before; }, 120000));
    }
    reading = false;
    reader->wait();
    // The reader has already been joined, so the guard is dismissed rather than run again.
    stop.dismiss();
    qInfo("/api/me took at most %lld ms beside %d health pages", worst, int(pages));
    QVERIFY2(worst < 500, qPrintable(QString::number(worst)));
    // The database was measured, and shown.
    QVERIFY2(measuredSize > 0, qPrintable(QString::number(measuredSize)));
}

void TestWebSystem::notifyTest()
{
    // Only a webhook is configured, and it points at a closed port. The answer is still 200, with
    // a single webhook result whose ok is false.
    const HttpAnswer a = m_panel->post("/api/notify/test", "{}", m_token);
    QCOMPARE(a.status, 200);
    const QJsonArray results = a.json().value("results").toArray();
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.at(0).toObject().value("channel").toString(), QString("webhook"));
    QCOMPARE(results.at(0).toObject().value("ok"), QJsonValue(false));
    QString user, ip;
    // The audit detail holds the same results array, and the row names boss and the loopback
    // address. The agent is not involved at all.
    QCOMPARE(lastAudit("notify_test", &user, &ip), QJsonObject({{"results", results}}));
    QCOMPARE(user, QString::number(m_boss));
    QCOMPARE(ip, QString("127.0.0.1"));
    QVERIFY(m_agent->requests().isEmpty());
}

// A test mail to a server that takes the connection and never says a word
// waits out the mail client's waits off the event loop: the maintainer's
// /api/me is answered meanwhile about as fast as alone.
void TestWebSystem::notifyTestBesideOtherRequests()
{
    // The slack allowed above the fastest lone answer.
    constexpr qint64 kAnsweredMs = 500;
    // Accepts connections but never reads or writes, so the mail client never gets a greeting.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    // SMTP is configured and no webhook, so the result list has exactly one email entry.
    Panel panel("notifymail", QString("[agent]\nsocket=%1\n[notify]\nsmtp_host=127.0.0.1\nsmtp_port=%2\n"
                                      "smtp_security=none\nmail_from=panel@kvt.test\nmail_to=admin@kvt.test\n")
                                  .arg(m_agent->path())
                                  .arg(silent.serverPort()));
    QVERIFY(panel.ok());
    panel.addLogin("boss", kPassword);
    QVERIFY(panel.start());
    const QString token = panel.signIn("boss", kPassword);
    QVERIFY(!token.isEmpty());
    // The fastest of three lone asks is the baseline, so one slow first request does not widen the
    // limit.
    qint64 alone = std::numeric_limits<qint64>::max();
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer t;
        t.start();
        QCOMPARE(panel.get("/api/me", token).status, 200);
        alone = qMin(alone, t.elapsed());
    }

    // From a thread of Qt's own: the client runs an event loop while it waits.
    HttpAnswer sent;
    std::unique_ptr<QThread> sending(
        QThread::create([&] { sent = panel.post("/api/notify/test", "{}", token, kovo::notify::kTimeoutMs * 3); }));
    sending->start();
    // Joins the sender on an early return. After the normal wait below, its second wait returns at
    // once.
    const auto joined = qScopeGuard([&] { sending->wait(); });
    // The mail client is connected and waits for the greeting.
    QVERIFY(silent.waitForNewConnection(30000));
    QElapsedTimer t;
    t.start();
    const HttpAnswer me = panel.get("/api/me", token);
    const qint64 took = t.elapsed();
    qInfo("/api/me beside a test mail to a silent server: %lld ms (alone %lld ms)", took, alone);
    QCOMPARE(me.status, 200);
    // Passes only while /api/me stays within kAnsweredMs of its fastest lone time.
    QVERIFY2(took < alone + kAnsweredMs, qPrintable(QString::number(took)));
    sending->wait();
    // Once the mail waits run out, the test still answers 200, with the email result's ok false.
    QCOMPARE(sent.status, 200);
    const QJsonArray results = sent.json().value("results").toArray();
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.at(0).toObject().value("channel").toString(), QString("email"));
    QCOMPARE(results.at(0).toObject().value("ok"), QJsonValue(false));
}

void TestWebSystem::restart_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("reconnects");
    const QJsonObject ok{{"ok", true}};
    const QJsonObject queued{{"ok", true}, {"queued", true}};
    // The reply becomes the answer unchanged: ok replies give 200 and refusals give 502.
    // reconnects is true only where the panel is expected to open a new database connection.
    QTest::newRow("service") << "cron" << ok << 200 << false;
    QTest::newRow("queued") << "apache2" << queued << 200 << false;
    QTest::newRow("not on the list") << "sshd" << refusal("that service is not on the list") << 502
                                     << false;
    QTest::newRow("postgresql") << "postgresql" << ok << 200 << true;
    // A unit name that starts with postgresql reconnects too, like the bare name.
    QTest::newRow("postgresql unit") << "postgresql@15-main" << ok << 200 << true;
    QTest::newRow("postgresql failed") << "postgresql" << refusal("restart failed") << 502 << false;
    // The name is matched by case: "Postgresql" is answered ok, and the connection stays as it
    // was.
    QTest::newRow("Postgresql") << "Postgresql" << ok << 200 << false;
}

void TestWebSystem::restart()
{
    QFETCH(QString, name);
    QFETCH(QJsonObject, reply);
    QFETCH(int, status);
    QFETCH(bool, reconnects);
    m_agent->answer("services.restart", reply);
    // Pids taken before the request, to compare with the ones after.
    const QString before = connectionPid();
    QVERIFY(!before.isEmpty());
    // The extra member in the body must not reach the agent. The args below hold only name.
    const HttpAnswer a =
        m_panel->post("/api/services/restart", compact({{"name", name}, {"extra", 1}}), m_token);
    QCOMPARE(a.status, status);
    QCOMPARE(a.json(), reply);
    const QList<AgentRequest> sent = m_agent->requests();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.at(0).cmd, QString("services.restart"));
    QCOMPARE(sent.at(0).args, QJsonObject({{"name", name}}));
    // The audit detail is the name plus the reply's ok, so it is false for the refused rows.
    QCOMPARE(lastAudit("service_restart"),
             QJsonObject({{"name", name}, {"ok", reply.value("ok")}}));
    // The panel's own connection is new after a restart of PostgreSQL.
    const QString after = connectionPid();
    QVERIFY(!after.isEmpty());
    // The pid list changes only when the panel dropped its connection and opened another.
    QCOMPARE(after != before, reconnects);
    QCOMPARE(m_panel->get("/api/me", m_token).status, 200);
}

void TestWebSystem::securityStatus()
{
    // The panel adds yourAddress and canManage to the agent's reply, and does so for a success and
    // a refusal alike.
    const QJsonObject status{{"ok", true}, {"firewall", QJsonObject{{"active", false}}}};
    m_agent->answer("security.status", status);
    HttpAnswer a = m_panel->get("/api/security", m_token);
    QCOMPARE(a.status, 200);
    QJsonObject expected = status;
    expected.insert("yourAddress", "127.0.0.1");
    expected.insert("canManage", true);
    QCOMPARE(a.json(), expected);

    m_agent->answer("security.status", refusal("ufw: cannot start"));
    a = m_panel->get("/api/security", m_token);
    // A refused status gives 502, with the refusal's ok and error kept beside the added fields.
    QCOMPARE(a.status, 502);
    QCOMPARE(a.json(), QJsonObject({{"ok", false}, {"error", "ufw: cannot start"},
                                    {"yourAddress", "127.0.0.1"}, {"canManage", true}}));
    // Reading the status writes no audit row.
    QCOMPARE(auditCount("security_status"), 0);
}

void TestWebSystem::securityActions_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QString>("audit");
    QTest::addColumn<QByteArray>("body");
    // Each row gives the URL tail, the agent command, the audit action and the request body.
    struct Row {
        const char* action;
        const char* cmd;
        const char* audit;
        const char* body;
    };
    const Row rows[] = {
        {"firewall/enable", "firewall.enable", "security_firewall_enable", "{}"},
        {"firewall/disable", "firewall.disable", "security_firewall_disable", "{}"},
        {"firewall/allow", "firewall.allow", "security_firewall_allow",
         R"({"port":443,"proto":"tcp","from":"192.0.2.0/24"})"},
        {"firewall/delete", "firewall.delete", "security_firewall_delete", R"({"number":3})"},
        {"fail2ban/enable", "fail2ban.enable", "security_fail2ban_enable", "{}"},
        {"fail2ban/unban", "fail2ban.unban", "security_fail2ban_unban",
         R"({"jail":"sshd","ip":"198.51.100.7"})"},
        {"updates/refresh", "updates.refresh", "security_updates_refresh", "{}"},
        {"updates/install", "updates.install", "security_updates_install",
         R"({"mode":"security"})"},
        {"updates/automatic", "updates.automatic", "security_updates_automatic", R"({"on":true})"},
        {"system/reboot", "system.reboot", "security_system_reboot", R"({"confirm":"REBOOT"})"},
        {"backup/start", "backup.start", "security_backup_start", "{}"},
        {"backup/restore", "backup.restore", "security_backup_restore",
         R"({"backup":"2026-12-01","username":"kvtone","what":"files"})"},
        // A body that is no JSON object is sent as an empty one.
        {"firewall/enable", "firewall.enable", "security_firewall_enable", "[1,2]"},
    };
    // The body is part of the row name, so the two firewall/enable rows get different names, such
    // as "firewall/enable {}" and "firewall/enable [1,2]".
    for (const Row& r : rows)
        QTest::newRow((QByteArray(r.action) + ' ' + r.body).constData())
            << QString(r.action) << QString(r.cmd) << QString(r.audit) << QByteArray(r.body);
}

// The body goes to the agent unchanged; the answer is the reply.
void TestWebSystem::securityActions()
{
    QFETCH(QString, action);
    QFETCH(QString, cmd);
    QFETCH(QString, audit);
    QFETCH(QByteArray, body);
    // The reply carries the action, so an answer from another row would not compare equal.
    const QJsonObject reply{{"ok", true}, {"done", action}};
    m_agent->answer(cmd, reply);
    const HttpAnswer a = m_panel->post("/api/security/" + action, body, m_token);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json(), reply);
    const QList<AgentRequest> sent = m_agent->requests();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.at(0).cmd, cmd);
    // For "[1,2]", fromJson gives an array document whose object() is empty. That matches the
    // empty args the agent must receive.
    const QJsonObject args = QJsonDocument::fromJson(body).object();
    QCOMPARE(sent.at(0).args, args);
    QString user, ip;
    // The audit detail is the args as sent and ok, written by the request's user from the loopback
    // address.
    QCOMPARE(lastAudit(audit, &user, &ip), QJsonObject({{"args", args}, {"ok", true}}));
    QCOMPARE(user, QString::number(m_boss));
    QCOMPARE(ip, QString("127.0.0.1"));
    // A restore wrote into a home or a database: the sizes are measured again.
    QCOMPARE(kovo::test::notifiedBefore(*m_panel, *m_usage, "kovo_usage"), action == "backup/restore" ? 1 : 0);
}

void TestWebSystem::securityRefusalAudited()
{
    m_agent->answer("firewall.allow", refusal("port: 1 to 65535"));
    // The panel forwards port 70000 as it is, and the refusal comes from the agent.
    const QByteArray body = R"({"port":70000,"proto":"tcp"})";
    const HttpAnswer a = m_panel->post("/api/security/firewall/allow", body, m_token);
    // A refusal gives 502 and the refusal itself as the answer. The audit row is still written,
    // with ok false and the agent's error.
    QCOMPARE(a.status, 502);
    QCOMPARE(a.json(), refusal("port: 1 to 65535"));
    QCOMPARE(lastAudit("security_firewall_allow"),
             QJsonObject({{"args", QJsonDocument::fromJson(body).object()},
                          {"ok", false},
                          {"error", "port: 1 to 65535"}}));
}

void TestWebSystem::unknownSecurityAction()
{
    // An unknown action, a missing action, an empty tail, a wrong case and a trailing slash. Each
    // one gives 404 with the same body, and none reaches the agent.
    for (const char* path : {"/api/security/firewall/reset", "/api/security/firewall",
                             "/api/security/", "/api/security/Firewall/enable",
                             "/api/security/firewall/enable/"}) {
        const HttpAnswer a = m_panel->post(path, "{}", m_token);
        QCOMPARE(a.status, 404);
        QCOMPARE(a.json(), QJsonObject({{"error", "not found"}}));
    }
    QVERIFY(m_agent->requests().isEmpty());
}

void TestWebSystem::statusReads_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<int>("status");
    const QJsonObject refused = refusal("apt: cannot start");
    QTest::newRow("updates") << "/api/updates" << "updates.status"
                             << QJsonObject{{"ok", true}, {"upgradable", QJsonArray{}}} << 200;
    QTest::newRow("updates refused") << "/api/updates" << "updates.status" << refused << 502;
    QTest::newRow("backups") << "/api/backups" << "backup.status"
                             << QJsonObject{{"ok", true}, {"running", false}} << 200;
    QTest::newRow("backups refused") << "/api/backups" << "backup.status" << refused << 502;
    QTest::newRow("quota") << "/api/hosting/quota" << "quota.status"
                           << QJsonObject{{"ok", true}, {"supported", true}} << 200;
    // Unlike updates and backups, a refused quota read still gives 200, as it does without any
    // agent.
    QTest::newRow("quota refused") << "/api/hosting/quota" << "quota.status" << refused << 200;
}

// Reads are answered with the reply and leave no audit row.
void TestWebSystem::statusReads()
{
    QFETCH(QString, path);
    QFETCH(QString, cmd);
    QFETCH(QJsonObject, reply);
    QFETCH(int, status);
    // The count covers the whole table, so a row of any action would show.
    const QString audits = m_panel->sql("SELECT count(*) FROM kovo.audit_log");
    m_agent->answer(cmd, reply);
    const HttpAnswer a = m_panel->get(path, m_token);
    QCOMPARE(a.status, status);
    QCOMPARE(a.json(), reply);
    // Every read carries no-store.
    QCOMPARE(a.header("cache-control"), QByteArray("no-store"));
    QCOMPARE(m_agent->requests().size(), 1);
    QCOMPARE(m_agent->requests().at(0).cmd, cmd);
    QCOMPARE(m_agent->requests().at(0).args, QJsonObject());
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.audit_log"), audits);
}

void TestWebSystem::agentTrouble_data()
{
    QTest::addColumn<int>("how"); // 0 slow, 1 hangs up, 2 garbage, 3 pieces
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonObject>("answer");
    // The same reply every handler below builds. Only the way it is delivered differs.
    const QJsonObject ok{{"ok", true}, {"upgradable", 2}};
    QTest::newRow("slow") << 0 << 200 << ok;
    QTest::newRow("hangs up") << 1 << 502 << refusal("agent did not answer");
    // Garbage from the agent gives 502, and the expected answer is an empty object.
    QTest::newRow("not json") << 2 << 502 << QJsonObject();
    QTest::newRow("in pieces") << 3 << 200 << ok;
}

void TestWebSystem::agentTrouble()
{
    QFETCH(int, how);
    QFETCH(int, status);
    QFETCH(QJsonObject, answer);
    // Captures how by value. Each case changes only the delivery of the same reply.
    m_agent->setHandler([how](const AgentRequest&) {
        AgentAnswer a;
        a.reply = QJsonObject{{"ok", true}, {"upgradable", 2}};
        if (how == 0)
            a.delayMs = 1500;
        if (how == 1)
            a.hangUp = true;
        if (how == 2)
            a.raw = "not json\n";
        if (how == 3) {
            // The first piece ends in the middle of "true", with 300 ms between pieces. The panel
            // joins the pieces up to the newline into the full reply.
            a.pieces = {R"({"ok":tr)", R"(ue,"upgradable":2})", "\n"};
            a.pieceMs = 300;
        }
        return a;
    });
    const HttpAnswer a = m_panel->get("/api/updates", m_token);
    QCOMPARE(a.status, status);
    QCOMPARE(a.json(), answer);
    // The event loop kept serving while the agent was slow.
    QCOMPARE(m_panel->get("/api/me", m_token).status, 200);
}

// The row of an action is written when the agent answers, though nobody
// waits for the answer any more.
void TestWebSystem::auditedAfterTheBrowserLeft()
{
    // Earlier slots already wrote backup.start rows, so only the increase is checked.
    const int before = auditCount("security_backup_start");
    // Only a delay is set, so the reply is AgentAnswer's default.
    m_agent->setHandler([](const AgentRequest&) {
        AgentAnswer a;
        a.delayMs = 1000;
        return a;
    });
    {
        // A raw socket, so the connection can be closed before the panel answers.
        RawHttp browser(m_panel->port());
        QVERIFY(browser.connected());
        browser.send("POST /api/security/backup/start HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KOVO: 1\r\n"
                     "Cookie: kovo_session=" + m_token.toLatin1()
                     + "\r\nContent-Length: 2\r\n\r\n{}");
        // The request has reached the agent before the browser leaves.
        QVERIFY(m_agent->waitFor(1, "backup.start"));
        // The agent is still inside its 1000 ms delay at this point.
        browser.close();
    }
    // Retries the count until the row appears, for up to 10 s.
    QTRY_COMPARE_WITH_TIMEOUT(auditCount("security_backup_start"), before + 1, 10000);
    // The body {} gives empty args, and the default reply is audited as ok.
    QCOMPARE(lastAudit("security_backup_start"), QJsonObject({{"args", QJsonObject()}, {"ok", true}}));
    // After a client left mid-request, the panel still serves.
    QCOMPARE(m_panel->get("/api/me", m_token).status, 200);
}

// Runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestWebSystem)
#include "tst_web_system.moc"
