// The hosting endpoints through the real kovo-web on a migrated database,
// with a scripted agent: what each action sends, answers, audits and keeps,
// also when the agent refuses, closes the connection or is slow and the
// browser has gone. The panel connects under a role of its own that, like
// an installed panel, may not connect to the accounts' databases.
#include "PanelTest.h"

#include "support/FakeAgent.h"
#include "support/Pdns.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

#include <unistd.h>

using kovo::test::AgentAnswer;
using kovo::test::AgentRequest;
using kovo::test::compact;
using kovo::test::FakeAgent;
using kovo::test::HttpAnswer;
using kovo::test::Panel;
using kovo::test::RawHttp;
using kovo::test::refusal;

namespace {

const char kPassword[] = "correct horse battery";

// Wraps a JSON object as the agent's one-line answer.
AgentAnswer reply(const QJsonObject& o)
{
    AgentAnswer a;
    a.reply = o;
    return a;
}

// An answer that closes the connection without sending a line; the panel then reports "agent did
// not answer".
AgentAnswer hangUp()
{
    AgentAnswer a;
    a.hangUp = true;
    return a;
}

} // namespace

class TestWebHosting : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void create();
    void createRefused_data();
    void createRefused();
    void createWhileBrowserGone();
    void suspendResume_data();
    void suspendResume();
    void deleteRefusedBeforeRemoving();
    void deleteRemovesRecords_data();
    void deleteRemovesRecords();
    void recordsThatCannotFollow_data();
    void recordsThatCannotFollow();
    void keyActions();
    void suspendedAccountShutsOutItsCustomer();
    void unknownActions();
    void customerLogins();
    void customerLoginNotLinked();
    void limits_data();
    void limits();
    void quotaEnable();
    void list();
    void listBesideAnAccountOfManyTables();
    void createWithZone();
    void deleteTakesItsZone();

private:
    // Defaults to the maintainer's session; passing m_customer acts as kvhown's linked customer
    // instead.
    HttpAnswer post(const QString& action, const QByteArray& body, const QString& token = QString())
    {
        return m_panel->post("/api/hosting/" + action, body,
                             token.isEmpty() ? m_maintainer : token);
    }
    QString sql(const QString& statement) { return m_panel->sql(statement); }
    // An account row with its site (kept from an earlier account of the
    // domain); its id.
    int addAccount(const QString& name, const QString& domain)
    {
        // The no-op DO UPDATE makes RETURNING yield the existing site's id when the host is
        // already there, where DO NOTHING would return no row. The account then points at that
        // kept site, and the result is the account's id.
        return sql(QString("WITH s AS (INSERT INTO kovo.sites (host, name) VALUES ('%2', '%2') "
                           "ON CONFLICT (host) DO UPDATE SET host = EXCLUDED.host "
                           "RETURNING id) INSERT INTO kovo.accounts (username, domain, site_id) "
                           "SELECT '%1', '%2', id FROM s RETURNING id")
                       .arg(name, domain))
            .toInt();
    }
    void link(int userId, int accountId)
    {
        sql(QString("INSERT INTO kovo.account_access (user_id, account_id) VALUES (%1, %2)")
                .arg(userId)
                .arg(accountId));
    }
    // The detail of the newest audit row of the action ("" when none).
    QJsonObject lastAudit(const QString& action)
    {
        // With no row, sql gives an empty string, which QJsonDocument cannot parse, so the result
        // is an empty object.
        return QJsonDocument::fromJson(
                   sql(QString("SELECT detail FROM kovo.audit_log WHERE action = '%1' "
                               "ORDER BY id DESC LIMIT 1")
                           .arg(action))
                       .toUtf8())
            .object();
    }
    int auditCount(const QString& action)
    {
        return sql(QString("SELECT count(*) FROM kovo.audit_log WHERE action = '%1'").arg(action))
            .toInt();
    }
    // PowerDNS's tables, loaded once, which the panel's role may change.
    bool withPdns()
    {
        // The schema is loaded only when pdns.domains is missing. The grants are repeated on every
        // call because the panel's role otherwise has rights only on the kovo schema.
        if (sql("SELECT to_regclass('pdns.domains') IS NOT NULL") != "t"
            && !kovo::test::loadPdnsSchema(m_panel->db()))
            return false;
        sql(QString("GRANT USAGE ON SCHEMA pdns TO %1; GRANT ALL ON ALL TABLES IN SCHEMA pdns TO %1; "
                    "GRANT ALL ON ALL SEQUENCES IN SCHEMA pdns TO %1")
                .arg(m_role));
        return true;
    }
    // An agent that makes every account asked for with the domain asked for.
    void agentCreatesAsAsked()
    {
        // The answer echoes the asked domain, so the account is recorded with exactly that domain
        // and a log path derived from it, e.g. /var/log/apache2/zone.example-access.log.
        m_agent->setHandler([](const AgentRequest& r) {
            const QString domain = r.args.value("domain").toString();
            return reply({{"ok", true},
                          {"domain", domain},
                          {"phpVersion", "8.2"},
                          {"dbPassword", "x"},
                          {"accessLog", "/var/log/apache2/" + domain + "-access.log"}});
        });
    }
    // Waits until the panel has sent kovo_usage (true) or 5 s passed.
    bool usageNotified()
    {
        // init clears the spy, so only a notification sent during the current test counts.
        return QTest::qWaitFor([this] { return !m_usage->spy().isEmpty(); }, 5000);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<FakeAgent> m_agent;
    std::unique_ptr<Panel> m_panel;
    // A role named after the process id, created in initTestCase and dropped in cleanupTestCase;
    // the panel connects as it.
    QString m_role;
    QString m_maintainer;
    QString m_customer;
    int m_customerId = 0;
    // Listens on kovo_usage; limits() expects a notification for every limit it saves.
    std::unique_ptr<kovo::test::NotifyListener> m_usage;
};

void TestWebHosting::initTestCase()
{
    // The agent listens before the panel's config is written, since the config names its socket.
    m_agent = std::make_unique<FakeAgent>(m_dir.filePath("agent.sock"));
    QVERIFY(m_agent->listening());
    // The [dns] values are what createWithZone expects in a new zone: NS ns1.example.net and A
    // 203.0.113.10. server_ipv6 is left empty, and no AAAA record is expected.
    m_panel = std::make_unique<Panel>("hosting", "[agent]\nsocket=" + m_agent->path()
                                                     + "\n[dns]\nnameservers=ns1.example.net\n"
                                                       "server_ipv4=203.0.113.10\nserver_ipv6=\n");
    QVERIFY(m_panel->ok());

    // The panel's own role: every right on its schema, nothing on the
    // accounts' databases; it logs in with its password, as on a server.
    m_role = QString("kvw_role_%1").arg(::getpid());
    // Rights on the kovo schema only. Later tests narrow these (recordsThatCannotFollow) or add to
    // them (list, withPdns) and restore them afterwards.
    sql(QString("DROP ROLE IF EXISTS %1; CREATE ROLE %1 LOGIN PASSWORD '%1' IN ROLE kovo_password_login; "
                "GRANT USAGE ON SCHEMA kovo TO %1; "
                "GRANT ALL ON ALL TABLES IN SCHEMA kovo TO %1; "
                "GRANT ALL ON ALL SEQUENCES IN SCHEMA kovo TO %1")
            .arg(m_role));
    {
        // Scoped so that the QSettings object is destroyed, and its file written, before the panel
        // starts and reads it.
        QSettings ini(m_panel->configPath(), QSettings::IniFormat);
        ini.setValue("database/user", m_role);
        ini.setValue("database/password", m_role);
    }

    m_panel->addLogin("boss", kPassword);
    // The customer is linked to kvhown on own.example, the account that keyActions,
    // suspendedAccountShutsOutItsCustomer and list act on.
    m_customerId = m_panel->addLogin("client", kPassword, "customer");
    m_panel->linkAccount(m_customerId, "kvhown", "own.example");
    QVERIFY(m_panel->start());
    m_maintainer = m_panel->signIn("boss", kPassword);
    m_customer = m_panel->signIn("client", kPassword);
    QVERIFY(!m_maintainer.isEmpty() && !m_customer.isEmpty());

    // A listener of the collector's channel, beside the panel.
    m_usage = std::make_unique<kovo::test::NotifyListener>(m_panel->db().name(), "kovo_usage");
    QVERIFY(m_usage->listening());
}

void TestWebHosting::cleanupTestCase()
{
    // The listener goes first. The panel, which connects as the role, is stopped next, and DROP
    // OWNED removes the role's grants so that DROP ROLE can succeed.
    m_usage.reset();
    if (m_panel) {
        m_panel->stop();
        sql(QString("DROP OWNED BY %1; DROP ROLE IF EXISTS %1").arg(m_role));
    }
}

void TestWebHosting::init()
{
    // A null handler hands answers back to the per-command table, and hosting.create answers a
    // bare ok unless a test sets otherwise. Recorded requests and heard notifications start empty.
    m_agent->setHandler(nullptr);
    m_agent->answer("hosting.create", QJsonObject{{"ok", true}});
    m_agent->clearRequests();
    m_usage->spy().clear();
}

void TestWebHosting::create()
{
    // A site of that host exists already (kovo-admin add-site), with its
    // log source half read: both are kept.
    const QString site = sql("INSERT INTO kovo.sites (host, name) VALUES ('kvhnew.example', "
                             "'Old name') RETURNING id");
    sql("INSERT INTO kovo.log_sources (site_id, path, read_offset) VALUES (" + site
        + ", '/var/log/apache2/kvhnew.example-access.log', 77)");
    // The empty phpVersion in this answer is stored as NULL, as the row check below shows.
    m_agent->answer("hosting.create",
                    {{"ok", true},
                     {"domain", "kvhnew.example"},
                     {"phpVersion", ""},
                     {"dbPassword", "pw-123456789012345678901"},
                     {"accessLog", "/var/log/apache2/kvhnew.example-access.log"}});

    // The username is trimmed and lowercased, so " KvhNew " becomes kvhnew. The domain in the
    // answer and in the row is the agent's, not the one posted.
    const HttpAnswer a = post("create", compact({{"username", " KvhNew "},
                                              {"domain", "WWW.KvhNew.Example "},
                                              {"sshKey", "ssh-ed25519 AAAAkey me"}}));
    QCOMPARE(a.status, 200);
    // dns is empty here; the PowerDNS tables are loaded only later, by createWithZone.
    QCOMPARE(a.json(), (QJsonObject{{"ok", true},
                                    {"username", "kvhnew"},
                                    {"domain", "kvhnew.example"},
                                    {"dbPassword", "pw-123456789012345678901"},
                                    {"dns", ""}}));
    // The agent gets the name normalised and the rest exactly as sent.
    const QList<AgentRequest> sent = m_agent->requests("hosting.create");
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().args, (QJsonObject{{"username", "kvhnew"},
                                             {"domain", "WWW.KvhNew.Example "},
                                             {"sshKey", "ssh-ed25519 AAAAkey me"}}));

    // php_version IS NULL gives t for the empty version, and the matching site_id shows the old
    // site was reused under its old name.
    QCOMPARE(sql("SELECT concat_ws('|', a.domain, a.status, a.php_version IS NULL, "
                 "a.site_id = " + site + ", s.name) FROM kovo.accounts a "
                 "JOIN kovo.sites s ON s.id = a.site_id WHERE a.username = 'kvhnew'"),
             QString("kvhnew.example|active|t|t|Old name"));
    // Exactly one source for that path, still on the old site and at offset 77: the answer's
    // accessLog added no second source and did not reset the offset.
    QCOMPARE(sql("SELECT string_agg(site_id || ':' || read_offset, ',') FROM kovo.log_sources "
                 "WHERE path = '/var/log/apache2/kvhnew.example-access.log'"),
             site + ":77");
    // The audit detail has no dbPassword, and the panel's log never contains it either.
    QCOMPARE(lastAudit("hosting_create"),
             (QJsonObject{{"username", "kvhnew"}, {"domain", "kvhnew.example"}, {"ok", true}}));
    QVERIFY(!m_panel->log().contains("pw-123456789012345678901"));

    // A new host gets a site and a log source; a PHP version is kept.
    m_agent->answer("hosting.create", {{"ok", true},
                                       {"domain", "fresh.example"},
                                       {"phpVersion", "8.2"},
                                       {"dbPassword", "x"},
                                       {"accessLog", "/var/log/apache2/fresh.example-access.log"}});
    // No earlier site exists for this host, so a site named after the host is made, with a log
    // source for the answer's accessLog.
    QCOMPARE(post("create", compact({{"username", "kvhfresh"}, {"domain", "fresh.example"}})).status,
             200);
    QCOMPARE(sql("SELECT concat_ws('|', a.php_version, s.host, s.name, l.path) "
                 "FROM kovo.accounts a JOIN kovo.sites s ON s.id = a.site_id "
                 "JOIN kovo.log_sources l ON l.site_id = s.id WHERE a.username = 'kvhfresh'"),
             QString("8.2|fresh.example|fresh.example|/var/log/apache2/fresh.example-access.log"));
}

void TestWebHosting::createRefused_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QJsonObject>("agentReply"); // {"hangUp": true}: closes without a line
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("agentAsked");

    // The message names the existing account's name and domain, whatever form the new request
    // used.
    const QString taken = "an account already uses that name or domain (kvhdup, dup.example)";
    // Names match in any case, and the check happens before the agent is asked.
    QTest::newRow("name taken") << compact({{"username", "KVHDUP"}, {"domain", "else.example"}})
                                << QJsonObject() << 400 << taken << false;
    QTest::newRow("domain taken with www.")
        << compact({{"username", "kvhother"}, {"domain", " www.dup.example"}}) << QJsonObject() << 400
        << taken << false;
    QTest::newRow("domain taken in capitals")
        << compact({{"username", "kvhother"}, {"domain", "DUP.example"}}) << QJsonObject() << 400
        << taken << false;
    QTest::newRow("domain taken with WWW. in capitals")
        << compact({{"username", "kvhother"}, {"domain", "WWW.Dup.example"}}) << QJsonObject() << 400
        << taken << false;
    // Its site answers for www. of its domain as well.
    QTest::newRow("domain taken as the other's www. name")
        << compact({{"username", "kvhother"}, {"domain", "www.WWW.dup.example"}}) << QJsonObject() << 400
        << taken << false;
    const QString bad = "username: 3 to 16 lowercase letters and digits, starting with a letter "
                        "(not a reserved name)";
    // The panel does not check the name's shape itself: "1x" reaches the agent, and its refusal
    // comes back as 502 with the agent's error.
    QTest::newRow("agent refuses") << compact({{"username", "1x"}, {"domain", "new.example"}})
                                   << refusal(bad) << 502 << bad << true;
    // A body that is not an object is sent on with empty arguments, and the agent's refusal is
    // what gets answered.
    QTest::newRow("not an object") << QByteArray("[1,2]") << refusal(bad) << 502 << bad << true;
    QTest::newRow("agent closes") << compact({{"username", "kvhclose"}, {"domain", "close.example"}})
                                  << QJsonObject{{"hangUp", true}} << 502
                                  << "agent did not answer" << true;
    // The agent normalised the domain into one that is recorded already.
    QTest::newRow("recording fails")
        << compact({{"username", "kvhrec"}, {"domain", "xn--dup.example"}})
        << QJsonObject{{"ok", true},
                       {"domain", "dup.example"},
                       {"dbPassword", "x"},
                       {"accessLog", "/var/log/apache2/dup.example-2.log"}}
        << 500 << "the account was made on the server but could not be recorded; see the "
                  "kovo-web log"
        << true;
}

void TestWebHosting::createRefused()
{
    QFETCH(QByteArray, body);
    QFETCH(QJsonObject, agentReply);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(bool, agentAsked);
    // kvhdup is made once and shared by every row, and it stays after the test.
    if (sql("SELECT count(*) FROM kovo.accounts WHERE username = 'kvhdup'") == "0")
        addAccount("kvhdup", "dup.example");
    m_agent->setHandler([agentReply](const AgentRequest&) {
        return agentReply.value("hangUp").toBool() ? hangUp() : reply(agentReply);
    });
    // Counted before the request, to show that no row adds an account and that an audit row
    // appears only when the agent was asked.
    const int accounts = sql("SELECT count(*) FROM kovo.accounts").toInt();
    const int audits = auditCount("hosting_create");

    const HttpAnswer a = post("create", body);
    QCOMPARE(a.status, status);
    QCOMPARE(a.json(), (QJsonObject{{"ok", false}, {"error", error}}));
    QCOMPARE(m_agent->requests("hosting.create").size(), agentAsked ? 1 : 0);
    QCOMPARE(sql("SELECT count(*) FROM kovo.accounts").toInt(), accounts);
    // No log source was kept for the recording-fails row's accessLog path.
    QCOMPARE(sql("SELECT count(*) FROM kovo.log_sources WHERE path LIKE '%dup.example-2%'"),
             QString("0"));
    QCOMPARE(auditCount("hosting_create"), audits + (agentAsked ? 1 : 0));
    // For the non-object body, the agent was asked with empty arguments.
    if (QTest::currentDataTag() == QByteArray("not an object"))
        QCOMPARE(m_agent->requests().first().args, QJsonObject());
    // Every 502 leaves an audit row with ok false.
    if (status == 502)
        QCOMPARE(lastAudit("hosting_create").value("ok"), QJsonValue(false));
}

// The browser leaves while the agent works: the account is recorded and
// audited all the same.
void TestWebHosting::createWhileBrowserGone()
{
    // The answer comes 700 ms late, which leaves time for the test to close its connection first.
    m_agent->setHandler([](const AgentRequest&) {
        AgentAnswer a = reply({{"ok", true},
                               {"domain", "gone.example"},
                               {"phpVersion", "8.2"},
                               {"dbPassword", "x"},
                               {"accessLog", "/var/log/apache2/gone.example-access.log"}});
        a.delayMs = 700;
        return a;
    });
    const QByteArray body = compact({{"username", "kvhgone"}, {"domain", "gone.example"}});
    {
        // A raw connection that can be closed mid-request, so the X-KOVO header and the session
        // cookie are written by hand.
        kovo::test::RawHttp http(m_panel->port());
        QVERIFY(http.connected());
        http.send("POST /api/hosting/create HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KOVO: 1\r\n"
                  "Cookie: kovo_session=" + m_maintainer.toLatin1() + "\r\nContent-Length: "
                  + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // The connection is closed only once the agent has the request, so the work is already
        // under way when the browser leaves.
        QVERIFY(m_agent->waitFor(1, "hosting.create"));
        http.close();
    }
    // Polls for up to 10 s, since the panel finishes recording after the client has gone.
    QTRY_COMPARE_WITH_TIMEOUT(sql("SELECT status FROM kovo.accounts WHERE username = 'kvhgone'"),
                              QString("active"), 10000);
    QCOMPARE(lastAudit("hosting_create").value("username").toString(), QString("kvhgone"));
    // The panel goes on serving.
    QCOMPARE(m_panel->get("/api/me", m_maintainer).status, 200);
}

void TestWebHosting::suspendResume_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QJsonObject>("agentReply"); // {"hangUp": true}: closes without a line
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("after");

    const QJsonObject ok{{"ok", true}};
    // Each row starts from its before status and must end in after.
    QTest::newRow("suspend") << "active" << "suspend" << ok << 200 << "suspended";
    QTest::newRow("resume") << "suspended" << "resume" << ok << 200 << "active";
    // Refused or unanswered, the status stays as it was.
    QTest::newRow("suspend refused") << "active" << "suspend"
                                     << refusal("cannot write the Apache site") << 502 << "active";
    QTest::newRow("suspend unanswered") << "active" << "suspend"
                                        << QJsonObject{{"hangUp", true}} << 502 << "active";
    QTest::newRow("resume refused") << "suspended" << "resume"
                                    << refusal("usermod failed: locked") << 502 << "suspended";
}

// The stored state follows what the agent did, never what it failed to do.
void TestWebHosting::suspendResume()
{
    QFETCH(QString, before);
    QFETCH(QString, action);
    QFETCH(QJsonObject, agentReply);
    QFETCH(int, status);
    QFETCH(QString, after);
    // kvhsus is made once; each row then sets its status and suspended_at.
    if (sql("SELECT count(*) FROM kovo.accounts WHERE username = 'kvhsus'") == "0")
        addAccount("kvhsus", "sus.example");
    // A row that starts suspended has been suspended for a day; an active one has no suspended_at.
    sql(QString("UPDATE kovo.accounts SET status = '%1', suspended_at = %2 "
                "WHERE username = 'kvhsus'")
            .arg(before, before == "suspended" ? "now() - interval '1 day'" : "NULL"));
    // Read before the call, so that an unchanged status can be checked to keep the very same
    // timestamp.
    const QString since = sql("SELECT suspended_at FROM kovo.accounts WHERE username = 'kvhsus'");
    m_agent->setHandler([agentReply](const AgentRequest&) {
        return agentReply.value("hangUp").toBool() ? hangUp() : reply(agentReply);
    });

    // "KvhSus " is trimmed and lowercased before it reaches the agent as kvhsus.
    const HttpAnswer a = post(action, compact({{"username", "KvhSus "}}));
    QCOMPARE(a.status, status);
    const QList<AgentRequest> sent = m_agent->requests();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().cmd, "hosting." + action);
    QCOMPARE(sent.first().args, (QJsonObject{{"username", "kvhsus"}}));
    if (status == 200) {
        QCOMPARE(a.json(), QJsonObject({{"ok", true}}));
    } else {
        QCOMPARE(a.json().value("ok"), QJsonValue(false));
        // A hang-up is answered with "agent did not answer", and a refusal with the agent's own
        // error.
        QCOMPARE(a.json().value("error").toString(),
                 agentReply.value("hangUp").toBool() ? QString("agent did not answer")
                                                     : agentReply.value("error").toString());
    }
    QCOMPARE(sql("SELECT status FROM kovo.accounts WHERE username = 'kvhsus'"), after);
    const QString sinceNow =
        sql("SELECT suspended_at FROM kovo.accounts WHERE username = 'kvhsus'");
    // An unchanged status keeps suspended_at exactly; a resume clears it and a suspend sets it.
    if (after == before)
        QCOMPARE(sinceNow, since);
    else
        QCOMPARE(sinceNow.isEmpty(), after == "active");
    // The audit detail holds only the username and whether the agent succeeded.
    QCOMPARE(lastAudit("hosting_" + action),
             (QJsonObject{{"username", "kvhsus"}, {"ok", status == 200}}));
}

void TestWebHosting::deleteRefusedBeforeRemoving()
{
    // Made fresh; nothing removes it, so the account stays after the test.
    addAccount("kvhkept", "kept.example");
    m_agent->answer("hosting.delete", refusal("type the account name to confirm"));
    // The confirmation goes to the agent untouched, space and capitals included, and the agent's
    // answer decides.
    const HttpAnswer a = post("delete", compact({{"username", "kvhkept"}, {"confirm", " KVHKEPT"}}));
    QCOMPARE(a.status, 502);
    QCOMPARE(a.json(), (QJsonObject{{"ok", false}, {"error", "type the account name to confirm"}}));
    QCOMPARE(m_agent->requests("hosting.delete").first().args,
             (QJsonObject{{"username", "kvhkept"}, {"confirm", " KVHKEPT"}}));
    // Refused before anything was removed: the row is still there, and the audit keeps the agent's
    // error.
    QCOMPARE(sql("SELECT count(*) FROM kovo.accounts WHERE username = 'kvhkept'"), QString("1"));
    QCOMPARE(lastAudit("hosting_delete"),
             (QJsonObject{{"username", "kvhkept"},
                          {"ok", false},
                          {"error", "type the account name to confirm"}}));
}

void TestWebHosting::deleteRemovesRecords_data()
{
    QTest::addColumn<QJsonObject>("agentReply");
    QTest::addColumn<int>("status");
    // Whether the panel forgets the account, which happens only when the agent answered gone.
    QTest::addColumn<bool>("forgotten");
    const QString archive = "/var/backups/kovodesk/kvhdel-20260101-000000-home.tar.gz";
    const QString dump = "/var/backups/kovodesk/kvhdel-20260101-000000-db.dump";
    // The agent's answer includes the backup paths, and the panel's answer must repeat them.
    QTest::newRow("removed") << QJsonObject{{"ok", true}, {"archive", archive}, {"dump", dump}, {"gone", true}}
                             << 200 << true;
    // An archive ended at its time limit holds only part of the files: the
    // answer and the audit row say so.
    QTest::newRow("removed, archive cut short")
        << QJsonObject{{"ok", true}, {"archive", archive}, {"dump", dump}, {"gone", true}, {"archiveCutShort", true}}
        << 200 << true;
    // ok false with gone true: the answer is 502 with the error, yet the records go just as in a
    // full removal.
    QTest::newRow("gone, a reload failed")
        << QJsonObject{{"ok", false},
                       {"archive", archive},
                       {"dump", dump},
                       {"gone", true},
                       {"error", "apache2ctl failed: broken"}}
        << 502 << true;
    // No gone: the user still exists on the server, so the panel keeps the account.
    QTest::newRow("user kept")
        << QJsonObject{{"ok", false},
                       {"archive", archive},
                       {"dump", dump},
                       {"error", "userdel failed: busy"}}
        << 502 << false;
}

// The account's row, log sources, open usage alerts and the customer logins
// left without an account go; other logins, other alerts and the site stay.
void TestWebHosting::deleteRemovesRecords()
{
    QFETCH(QJsonObject, agentReply);
    QFETCH(int, status);
    QFETCH(bool, forgotten);
    // kvhdel is the one deleted; kvhkeep stays and shares a login with it.
    const int gone = addAccount("kvhdel", "del.example");
    const int kept = addAccount("kvhkeep", "keep.example");
    const QString site = sql("SELECT site_id FROM kovo.accounts WHERE id = " + QString::number(gone));
    sql("INSERT INTO kovo.log_sources (site_id, path) VALUES (" + site + ", '/tmp/kvhdel.log')");
    // kvhonly is linked only to kvhdel, kvhboth to both accounts, and kvhnever to none.
    const int only = m_panel->addLogin("kvhonly", kPassword, "customer");
    const int both = m_panel->addLogin("kvhboth", kPassword, "customer");
    m_panel->addLogin("kvhnever", kPassword, "customer"); // never linked
    link(only, gone);
    link(both, gone);
    link(both, kept);
    // A live session of kvhonly, used to see whether it survives the deletion.
    const QString onlySession = m_panel->signIn("kvhonly", kPassword);
    QVERIFY(!onlySession.isEmpty());
    // kvhdel's quota and dbquota alerts should close; kvhkeep's quota alert and kvhdel's service
    // alert must stay open.
    sql("INSERT INTO kovo.alerts (kind, subject, message) VALUES "
        "('quota', 'kvhdel', 'm'), ('dbquota', 'kvhdel', 'm'), ('quota', 'kvhkeep', 'm'), "
        "('service', 'kvhdel', 'm')");
    // Runs on every exit, including the early return and failed checks, so that the next data row
    // can make the same names again.
    auto cleanup = qScopeGuard([&] {
        sql("DELETE FROM kovo.accounts WHERE username IN ('kvhdel', 'kvhkeep'); "
            "DELETE FROM kovo.users WHERE username IN ('kvhonly', 'kvhboth', 'kvhnever'); "
            "DELETE FROM kovo.alerts");
    });
    m_agent->answer("hosting.delete", agentReply);

    const HttpAnswer a = post("delete", compact({{"username", "kvhdel"}, {"confirm", "kvhdel"}}));
    QCOMPARE(a.status, status);
    if (status == 200) {
        // The answer carries archive and dump, plus archiveCutShort only when the agent sent it;
        // gone is not passed on.
        QJsonObject answered{{"ok", true}, {"archive", agentReply.value("archive")}, {"dump", agentReply.value("dump")}};
        if (agentReply.contains("archiveCutShort"))
            answered.insert("archiveCutShort", true);
        QCOMPARE(a.json(), answered);
    }
    else
        QCOMPARE(a.json(), (QJsonObject{{"ok", false}, {"error", agentReply.value("error")}}));
    if (!forgotten) {
        // Kept, as being deleted, with all its records, for a later deletion.
        QCOMPARE(sql("SELECT string_agg(username || ':' || status, ',' ORDER BY username) FROM kovo.accounts "
                     "WHERE username IN ('kvhdel', 'kvhkeep')"),
                 QString("kvhdel:deleting,kvhkeep:active"));
        // Its log source stays, and kvhonly's session still works.
        QCOMPARE(sql("SELECT count(*) FROM kovo.log_sources WHERE site_id = " + site), QString("1"));
        QCOMPARE(m_panel->get("/api/me", onlySession).status, 200);
        return;
    }

    // Only kvhkeep's row is left.
    QCOMPARE(sql("SELECT string_agg(username, ',' ORDER BY username) FROM kovo.accounts "
                 "WHERE username IN ('kvhdel', 'kvhkeep')"),
             QString("kvhkeep"));
    QCOMPARE(sql("SELECT count(*) FROM kovo.log_sources WHERE site_id = " + site), QString("0"));
    // The log source goes, but the site stays.
    QCOMPARE(sql("SELECT count(*) FROM kovo.sites WHERE id = " + site), QString("1"));
    // kvhonly, linked to nothing else, is removed. kvhboth keeps its link to kvhkeep, and
    // kvhnever, never linked to kvhdel, is untouched.
    QCOMPARE(sql("SELECT string_agg(username, ',' ORDER BY username) FROM kovo.users "
                 "WHERE username IN ('kvhonly', 'kvhboth', 'kvhnever')"),
             QString("kvhboth,kvhnever"));
    // kvhonly's session ends together with its login.
    QCOMPARE(m_panel->get("/api/me", onlySession).status, 401);
    // closed_at IS NULL reads false for a closed alert: only kvhdel's quota and dbquota alerts
    // were closed.
    QCOMPARE(sql("SELECT string_agg(kind || '/' || subject || '/' || (closed_at IS NULL), ',' "
                 "ORDER BY kind, subject) FROM kovo.alerts"),
             QString("dbquota/kvhdel/false,quota/kvhdel/false,quota/kvhkeep/true,"
                     "service/kvhdel/true"));
    // The audit detail is the agent's whole answer plus the username.
    QJsonObject audited = agentReply;
    audited.insert("username", "kvhdel");
    QCOMPARE(lastAudit("hosting_delete"), audited);
}

void TestWebHosting::recordsThatCannotFollow_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QJsonObject>("agentReply");
    QTest::addColumn<QString>("refused"); // the panel's role loses this right on kovo.accounts
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("after"); // the row's status then

    const QJsonObject ok{{"ok", true}};
    const QString archive = "/var/backups/kovodesk/kvhrec-20260101-000000-home.tar.gz";
    // UPDATE is revoked: the agent suspended the account, but the stored status stays active.
    QTest::newRow("suspend") << "suspend" << ok << "UPDATE"
                             << "the account was suspended on the server but its status could not be recorded; "
                                "see the kovo-web log"
                             << "active";
    QTest::newRow("resume") << "resume" << ok << "UPDATE"
                            << "the account was resumed on the server but its status could not be recorded; "
                               "see the kovo-web log"
                            << "suspended";
    // UPDATE is still allowed, so the row is marked deleting. DELETE is refused, so the row stays
    // deleting although the agent said gone.
    QTest::newRow("deleted, not forgotten")
        << "delete" << QJsonObject{{"ok", true}, {"archive", archive}, {"dump", ""}, {"gone", true}} << "DELETE"
        << "the account was deleted on the server but the panel could not forget it; see the kovo-web log"
        << "deleting";
    // UPDATE is revoked: the agent began and failed the deletion, the row cannot be marked, and it
    // keeps its suspended status.
    QTest::newRow("deletion begun, not marked")
        << "delete"
        << QJsonObject{{"ok", false}, {"archive", archive}, {"dump", ""}, {"error", "userdel failed: busy"}}
        << "UPDATE"
        << "the account's deletion began on the server but could not be recorded; see the kovo-web log"
        << "suspended";
}

// What the agent did while the panel's own records could not follow is
// never answered ok: the answer says so. A deletion the panel could not
// forget is forgotten by the next one, which learns that the user is gone.
void TestWebHosting::recordsThatCannotFollow()
{
    QFETCH(QString, action);
    QFETCH(QJsonObject, agentReply);
    QFETCH(QString, refused);
    QFETCH(QString, error);
    QFETCH(QString, after);
    // Each row makes kvhrec afresh, and the guard removes it again.
    addAccount("kvhrec", "rec.example");
    // On every exit, the guard gives the role its rights back before deleting the row.
    auto cleanup = qScopeGuard([&] {
        sql(QString("GRANT ALL ON kovo.accounts TO %1").arg(m_role));
        sql("DELETE FROM kovo.accounts WHERE username = 'kvhrec'");
    });
    // Suspend starts from active and the other actions from suspended, so each action has a status
    // to change.
    sql(QString("UPDATE kovo.accounts SET status = '%1' WHERE username = 'kvhrec'")
            .arg(action == "suspend" ? "active" : "suspended"));
    // refused is UPDATE or DELETE, inserted as the SQL privilege name.
    sql(QString("REVOKE %1 ON kovo.accounts FROM %2").arg(refused, m_role));
    m_agent->answer("hosting." + action, agentReply);

    const QJsonObject body{{"username", "kvhrec"}, {"confirm", "kvhrec"}};
    // Only delete takes the confirm field.
    const HttpAnswer a = post(action, compact(action == "delete" ? body : QJsonObject{{"username", "kvhrec"}}));
    // The agent succeeded in every row, yet the answer is 500 with a message saying the records
    // did not follow.
    QCOMPARE(a.status, 500);
    QCOMPARE(a.json(), (QJsonObject{{"ok", false}, {"error", error}}));
    QCOMPARE(sql("SELECT status FROM kovo.accounts WHERE username = 'kvhrec'"), after);
    // Only the deleting row goes on to a second deletion.
    if (after != "deleting")
        return;

    sql(QString("GRANT ALL ON kovo.accounts TO %1").arg(m_role));
    // With the rights back, an agent refusal naming a missing account ends in 200 and leaves no
    // row.
    m_agent->answer("hosting.delete", refusal("no Kovodesk account named 'kvhrec'"));
    const HttpAnswer again = post("delete", compact(body));
    QCOMPARE(again.status, 200);
    QCOMPARE(sql("SELECT count(*) FROM kovo.accounts WHERE username = 'kvhrec'"), QString("0"));
}

void TestWebHosting::keyActions()
{
    // One agent call per case, with the audit action and detail it should leave.
    struct Case {
        const char* action;
        const char* cmd;
        QJsonObject body;
        QJsonObject agentReply;
        const char* audit; // "" for none
        QJsonObject detail;
    };
    const QString notKey = "line 1 is not an SSH public key (ssh-ed25519 AAAA… comment)";
    // keys only reads and audits nothing. setkeys and dbpassword audit whether the agent
    // succeeded, and a successful setkeys also audits the count.
    const Case cases[] = {
        {"keys", "hosting.getKeys", {{"username", "kvhown"}},
         {{"ok", true}, {"keys", "ssh-ed25519 AAAAkey me\n"}}, "", {}},
        {"setkeys", "hosting.setKeys", {{"username", "kvhown"}, {"keys", " ssh-ed25519 AAAAk\n"}},
         {{"ok", true}, {"count", 1}}, "hosting_keys",
         {{"username", "kvhown"}, {"ok", true}, {"count", 1}}},
        {"setkeys", "hosting.setKeys", {{"username", "kvhown"}, {"keys", "nonsense"}},
         refusal(notKey), "hosting_keys", {{"username", "kvhown"}, {"ok", false}}},
        {"dbpassword", "hosting.resetDbPassword", {{"username", "kvhown"}},
         {{"ok", true}, {"dbPassword", "new-password-of-24-chars"}}, "hosting_db_password",
         {{"username", "kvhown"}, {"ok", true}}},
        {"dbpassword", "hosting.resetDbPassword", {{"username", "kvhown"}},
         refusal("psql failed: down"), "hosting_db_password",
         {{"username", "kvhown"}, {"ok", false}}},
    };
    for (const Case& c : cases) {
        // The account's customer may do all of it.
        for (const QString& token : {m_maintainer, m_customer}) {
            m_agent->clearRequests();
            m_agent->answer(c.cmd, c.agentReply);
            // All audit rows are counted, so a case that expects none fails if any action at all
            // is written.
            const int auditsBefore = sql("SELECT count(*) FROM kovo.audit_log").toInt();
            const HttpAnswer a = post(c.action, compact(c.body), token);
            const bool ok = c.agentReply.value("ok").toBool();
            QCOMPARE(a.status, ok ? 200 : 502);
            const QJsonObject refused{{"ok", false}, {"error", c.agentReply.value("error")}};
            // Success passes the agent's answer on whole, the new database password included; a
            // refusal gives only ok false and the error.
            QCOMPARE(a.json(), ok ? c.agentReply : refused);
            QCOMPARE(m_agent->requests().size(), 1);
            QCOMPARE(m_agent->requests().first().cmd, QString(c.cmd));
            // The arguments are the body unchanged, so the leading space in keys is kept.
            QCOMPARE(m_agent->requests().first().args, c.body);
            QCOMPARE(sql("SELECT count(*) FROM kovo.audit_log").toInt(),
                     auditsBefore + (*c.audit ? 1 : 0));
            if (*c.audit)
                QCOMPARE(lastAudit(c.audit), c.detail);
        }
    }
    // The reset password goes to the browser but never into the log.
    QVERIFY(!m_panel->log().contains("new-password-of-24-chars"));
}

// Once the account is suspended, or its deletion began, its customer's agent
// calls are refused before they reach the agent, each saying which; its
// maintainers' still go through.
void TestWebHosting::suspendedAccountShutsOutItsCustomer()
{
    const struct {
        const char* status;
        const char* error;
    } states[] = {
        {"suspended", "the account is suspended"},
        {"deleting", "the account is being deleted"},
    };
    // The account is made active again when the test ends, whatever happens.
    const auto active = qScopeGuard([this] {
        sql("UPDATE kovo.accounts SET status = 'active', suspended_at = NULL "
            "WHERE username = 'kvhown'");
    });
    const QByteArray own = compact({{"username", "kvhown"}});
    // Every agent-backed call a customer can make, the file calls included.
    const struct {
        const char* method;
        const char* path;
        QByteArray body;
    } calls[] = {
        {"POST", "/api/hosting/keys", own},
        {"POST", "/api/hosting/setkeys", compact({{"username", "kvhown"}, {"keys", ""}})},
        {"POST", "/api/hosting/dbpassword", own},
        {"GET", "/api/files?user=kvhown&path=", ""},
        {"GET", "/api/files/download?user=kvhown&path=a", ""},
        {"POST", "/api/files/op",
         compact({{"username", "kvhown"}, {"op", "read"}, {"path", "a"}})},
    };
    // The agent would approve anything, so a 403 with no recorded request shows the panel refused
    // on its own.
    m_agent->setHandler([](const AgentRequest&) { return reply({{"ok", true}}); });
    for (const auto& state : states) {
        sql(QStringLiteral("UPDATE kovo.accounts SET status = '%1', suspended_at = now() "
                           "WHERE username = 'kvhown'")
                .arg(QLatin1String(state.status)));
        for (const auto& c : calls) {
            m_agent->clearRequests();
            const HttpAnswer a =
                m_panel->request(c.method, c.path, c.body, m_customer, {"X-KOVO: 1"});
            // The path goes into the failure message, to show which call got through.
            QVERIFY2(a.status == 403, c.path);
            QCOMPARE(a.json(), refusal(state.error));
            QVERIFY2(m_agent->requests().isEmpty(), c.path);
        }
    }
    // Set back to suspended: the maintainer's call is still forwarded.
    sql("UPDATE kovo.accounts SET status = 'suspended' WHERE username = 'kvhown'");
    m_agent->clearRequests();
    QCOMPARE(post("keys", own).status, 200);
    QCOMPARE(m_agent->requests().size(), 1);
}

void TestWebHosting::unknownActions()
{
    struct Case {
        const char* action;
        QByteArray body;
        int status;
        const char* error;
    };
    // The account is looked up first: an unknown action on a real account is "not found", but on a
    // missing one it is "no such account". An unreadable or non-object body names no account
    // either.
    const Case cases[] = {
        {"frobnicate", R"({"username":"kvhown"})", 404, "not found"},
        {"frobnicate", R"({"username":"kvhmissing"})", 404, "no such account"},
        {"suspend", R"({"username":"kvhmissing"})", 404, "no such account"},
        {"suspend", "not json", 404, "no such account"},
        {"keys", "[]", 404, "no such account"},
        {"limit", R"({"username":"kvhmissing","dbLimitMb":5})", 404, "no such account"},
        {"login-add", R"({"username":"kvhmissing","login":"someone"})", 404, "no such account"},
    };
    for (const Case& c : cases) {
        const HttpAnswer a = post(c.action, c.body);
        QCOMPARE(a.status, c.status);
        QCOMPARE(a.json(), (QJsonObject{{"ok", false}, {"error", c.error}}));
    }
    // None of these reached the agent.
    QCOMPARE(m_agent->requests().size(), 0);
}

void TestWebHosting::customerLogins()
{
    const int first = addAccount("kvhla", "la.example");
    addAccount("kvhlb", "lb.example");
    // A customer login linked to no account.
    const int stray = m_panel->addLogin("kvhstray", kPassword, "customer");
    Q_UNUSED(first);

    // Refusals change nothing.
    struct Refusal {
        const char* action;
        QJsonObject body;
        int status;
        QString error;
    };
    const QString nameRule = "login name: 3 to 64 letters, digits, dot, dash or underscore";
    // Too short (2 characters), a space, too long (65), and maintainer logins named in any case,
    // echoed as typed after trimming.
    const Refusal refusals[] = {
        {"login-add", {{"username", "kvhla"}, {"login", "ab"}}, 400, nameRule},
        {"login-add", {{"username", "kvhla"}, {"login", "bad name"}}, 400, nameRule},
        {"login-add", {{"username", "kvhla"}, {"login", QString(65, 'a')}}, 400, nameRule},
        {"login-add", {{"username", "kvhla"}, {"login", " BOSS "}}, 400,
         "BOSS is a maintainer login; customer access is for customer logins"},
        {"login-remove", {{"username", "kvhla"}, {"login", "boss"}}, 400,
         "boss is a maintainer login; customer access is for customer logins"},
        {"login-remove", {{"username", "kvhla"}, {"login", "kvhnobody"}}, 404, "no such login"},
    };
    // All usernames in id order, so the checks can show the refusals changed none of them.
    const QString users = sql("SELECT string_agg(username, ',' ORDER BY id) FROM kovo.users");
    for (const Refusal& r : refusals) {
        const HttpAnswer a = post(r.action, compact(r.body));
        QCOMPARE(a.status, r.status);
        QCOMPARE(a.json(), (QJsonObject{{"ok", false}, {"error", r.error}}));
    }
    QCOMPARE(sql("SELECT string_agg(username, ',' ORDER BY id) FROM kovo.users"), users);
    QCOMPARE(sql("SELECT count(*) FROM kovo.account_access x JOIN kovo.accounts a "
                 "ON a.id = x.account_id WHERE a.username = 'kvhla'"),
             QString("0"));
    // Customers may not manage logins, not even for their own account.
    QCOMPARE(post("login-add", compact({{"username", "kvhown"}, {"login", "friend"}}), m_customer)
                 .status,
             403);

    // A new login: its password once, in the answer only.
    HttpAnswer a = post("login-add", compact({{"username", "KVHLA"}, {"login", " NewCust "}}));
    // The account name " KVHLA" matched in any case; the login was trimmed but keeps its capitals.
    QCOMPARE(a.status, 200);
    const QString password = a.json().value("password").toString();
    // Twenty characters, each a letter, digit, underscore or dash.
    QVERIFY2(QRegularExpression("^[A-Za-z0-9_-]{20}$").match(password).hasMatch(),
             qPrintable(password));
    QCOMPARE(a.json(), (QJsonObject{{"ok", true}, {"login", "NewCust"}, {"created", true},
                                    {"password", password}}));
    // The audit row has no password.
    QCOMPARE(lastAudit("hosting_login_add"),
             (QJsonObject{{"username", "kvhla"}, {"login", "NewCust"}, {"created", true}}));
    QCOMPARE(sql("SELECT role FROM kovo.users WHERE username = 'NewCust'"), QString("customer"));
    // The password signs in as the new customer login.
    const QString session = m_panel->signIn("NewCust", password);
    QVERIFY(!session.isEmpty());
    QVERIFY(!m_panel->log().contains(password));
    QVERIFY(!sql("SELECT string_agg(detail::text, '') FROM kovo.audit_log").contains(password));

    // The same login again, in other capitals, and for a second account: it
    // is named as stored.
    for (const char* account : {"kvhla", "kvhlb"}) {
        // Any capitalisation finds the stored login, reported as NewCust with created false; it is
        // linked again to kvhla and newly to kvhlb.
        a = post("login-add", compact({{"username", account}, {"login", "newcust"}}));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.json(), (QJsonObject{{"ok", true}, {"login", "NewCust"}, {"created", false}}));
    }
    QCOMPARE(sql("SELECT string_agg(a.username, ',' ORDER BY a.username) FROM kovo.account_access x "
                 "JOIN kovo.accounts a ON a.id = x.account_id JOIN kovo.users u ON u.id = x.user_id "
                 "WHERE u.username = 'NewCust'"),
             QString("kvhla,kvhlb"));

    // Unlinking one account keeps the login; the last takes it and its
    // sessions away.
    QCOMPARE(post("login-remove", compact({{"username", "kvhla"}, {"login", "NEWCUST"}})).json(),
             QJsonObject({{"ok", true}}));
    // NEWCUST matched the login; with kvhlb still linked, the login and its session stay.
    QCOMPARE(m_panel->get("/api/me", session).status, 200);
    QCOMPARE(lastAudit("hosting_login_remove"),
             (QJsonObject{{"username", "kvhla"}, {"login", "NewCust"}}));
    // Removing the last link deletes the login and ends its session.
    QCOMPARE(post("login-remove", compact({{"username", "kvhlb"}, {"login", "newcust"}})).status, 200);
    QCOMPARE(sql("SELECT count(*) FROM kovo.users WHERE username = 'NewCust'"), QString("0"));
    QCOMPARE(m_panel->get("/api/me", session).status, 401);

    // A customer without any link is removed by any account's remove.
    QCOMPARE(post("login-remove", compact({{"username", "kvhla"}, {"login", "kvhstray"}})).status, 200);
    // kvhstray was never linked to kvhla, yet the remove deletes it as a login that has no
    // account.
    QCOMPARE(sql(QString("SELECT count(*) FROM kovo.users WHERE id = %1").arg(stray)), QString("0"));
}

// A new login whose link cannot be stored is not made either: no login
// without an account, and no password handed out for it.
void TestWebHosting::customerLoginNotLinked()
{
    addAccount("kvhlc", "lc.example");
    // A trigger that fails every insert into account_access, so only the link step fails.
    sql("CREATE FUNCTION kovo_test_refuse_link() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$");
    sql("CREATE TRIGGER refuse_link BEFORE INSERT ON kovo.account_access "
        "FOR EACH ROW EXECUTE FUNCTION kovo_test_refuse_link()");
    const HttpAnswer a = post("login-add", compact({{"username", "kvhlc"}, {"login", "kvhunlinked"}}));
    // Dropped straight after the request, before any check can end the test early and leave the
    // trigger behind.
    sql("DROP TRIGGER refuse_link ON kovo.account_access");
    sql("DROP FUNCTION kovo_test_refuse_link()");
    // 500, with no login, no password and no audit row left behind.
    QCOMPARE(a.status, 500);
    QCOMPARE(a.json(), (QJsonObject{{"ok", false}, {"error", "could not link the login"}}));
    QCOMPARE(sql("SELECT count(*) FROM kovo.users WHERE username = 'kvhunlinked'"), QString("0"));
    QCOMPARE(sql("SELECT count(*) FROM kovo.audit_log WHERE action = 'hosting_login_add' "
                 "AND detail->>'login' = 'kvhunlinked'"),
             QString("0"));
}

void TestWebHosting::limits_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QJsonObject>("agentReply"); // {"hangUp": true}: closes without a line
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("disk"); // stored, "" for NULL
    QTest::addColumn<QString>("db");
    QTest::addColumn<int>("quotaMb"); // -1: no quota.set

    const QJsonObject ok{{"ok", true}};
    // The accepted range is 1 up to 104857600 MB; 0 or null removes a limit.
    const QJsonObject range{{"ok", false},
                            {"error", "the limit is in MB, from 1 up to 104857600"}};
    const QJsonObject whole{{"ok", false}, {"error", "the limit must be a whole number of MB"}};
    // Every row starts from disk 9 and db 3.
    QTest::newRow("db") << QByteArray(R"({"dbLimitMb":500})") << ok << 200 << ok << "9"
                        << "500" << -1;
    QTest::newRow("db 0 removes") << QByteArray(R"({"dbLimitMb":0})") << ok << 200 << ok << "9"
                                  << "" << -1;
    // When both fields are given, only the database limit changes: the disk stays 9 and no quota
    // is set.
    QTest::newRow("db wins over disk") << QByteArray(R"({"dbLimitMb":5,"diskLimitMb":7})") << ok
                                       << 200 << ok << "9" << "5" << -1;
    QTest::newRow("db null removes") << QByteArray(R"({"dbLimitMb":null})") << ok << 200 << ok
                                     << "9" << "" << -1;
    // Anything but a whole number is refused and the saved limit stays.
    QTest::newRow("db as text") << QByteArray(R"({"dbLimitMb":"12"})") << ok << 400 << whole << "9"
                                << "3" << -1;
    QTest::newRow("db fraction") << QByteArray(R"({"dbLimitMb":150.5})") << ok << 400 << whole
                                 << "9" << "3" << -1;
    QTest::newRow("db true") << QByteArray(R"({"dbLimitMb":true})") << ok << 400 << whole << "9"
                             << "3" << -1;
    // 1e12 is a whole number, so it is refused for its range, not its form.
    QTest::newRow("db beyond 32 bits") << QByteArray(R"({"dbLimitMb":1e12})") << ok << 400 << range
                                       << "9" << "3" << -1;
    QTest::newRow("db too big") << QByteArray(R"({"dbLimitMb":104857601})") << ok << 400 << range
                                << "9" << "3" << -1;
    QTest::newRow("db negative") << QByteArray(R"({"dbLimitMb":-1})") << ok << 400 << range << "9"
                                 << "3" << -1;
    // A disk limit is stored and sent to the agent as quota.set with the same MB.
    QTest::newRow("disk highest") << QByteArray(R"({"diskLimitMb":104857600})") << ok << 200
                                  << QJsonObject{{"ok", true}, {"hard", true}} << "104857600"
                                  << "3" << 104857600;
    QTest::newRow("disk 0 removes") << QByteArray(R"({"diskLimitMb":0})") << ok << 200
                                    << QJsonObject{{"ok", true}, {"hard", true}} << "" << "3" << 0;
    // A body with neither field counts as a disk limit of 0.
    QTest::newRow("disk absent removes") << QByteArray("{}") << ok << 200
                                         << QJsonObject{{"ok", true}, {"hard", true}} << "" << "3"
                                         << 0;
    QTest::newRow("disk too big") << QByteArray(R"({"diskLimitMb":104857601})") << ok << 400
                                  << range << "9" << "3" << -1;
    QTest::newRow("disk beyond 32 bits") << QByteArray(R"({"diskLimitMb":99999999999})") << ok
                                         << 400 << range << "9" << "3" << -1;
    QTest::newRow("disk fraction") << QByteArray(R"({"diskLimitMb":150.5})") << ok << 400 << whole
                                   << "9" << "3" << -1;
    QTest::newRow("disk as text") << QByteArray(R"({"diskLimitMb":"20"})") << ok << 400 << whole
                                  << "9" << "3" << -1;
    // 2e1 is the whole number 20, so it is accepted.
    QTest::newRow("disk whole as 2e1") << QByteArray(R"({"diskLimitMb":2e1})") << ok << 200
                                       << QJsonObject{{"ok", true}, {"hard", true}} << "20" << "3"
                                       << 20;
    // An agent refusal does not undo the saved limit: the answer is 200 with hard false, with a
    // warning unless the agent said quotas are off.
    QTest::newRow("quotas off") << QByteArray(R"({"diskLimitMb":20})")
                                << refusal("hard quotas are off") << 200
                                << QJsonObject{{"ok", true}, {"hard", false}} << "20" << "3" << 20;
    QTest::newRow("quota refused")
        << QByteArray(R"({"diskLimitMb":20})") << refusal("setquota failed: no") << 200
        << QJsonObject{{"ok", true},
                       {"hard", false},
                       {"warning", "saved, but the kernel quota was not set: setquota failed: no"}}
        << "20" << "3" << 20;
    QTest::newRow("agent closes")
        << QByteArray(R"({"diskLimitMb":20})") << QJsonObject{{"hangUp", true}} << 200
        << QJsonObject{{"ok", true},
                       {"hard", false},
                       {"warning", "saved, but the kernel quota was not set: agent did not answer"}}
        << "20" << "3" << 20;
}

void TestWebHosting::limits()
{
    QFETCH(QByteArray, body);
    QFETCH(QJsonObject, agentReply);
    QFETCH(int, status);
    QFETCH(QJsonObject, answer);
    QFETCH(QString, disk);
    QFETCH(QString, db);
    QFETCH(int, quotaMb);
    // kvhlim is made once.
    if (sql("SELECT count(*) FROM kovo.accounts WHERE username = 'kvhlim'") == "0")
        addAccount("kvhlim", "lim.example");
    // Reset for every row, so the stored values show only what the row changed.
    sql("UPDATE kovo.accounts SET disk_limit_mb = 9, db_limit_mb = 3 WHERE username = 'kvhlim'");
    m_agent->setHandler([agentReply](const AgentRequest&) {
        return agentReply.value("hangUp").toBool() ? hangUp() : reply(agentReply);
    });
    // The row's body with the username added.
    QJsonObject b = QJsonDocument::fromJson(body).object();
    b.insert("username", "kvhlim");

    const HttpAnswer a = post("limit", compact(b));
    QCOMPARE(a.status, status);
    QCOMPARE(a.json(), answer);
    // concat turns NULL into nothing, so a removed disk limit reads "/3".
    QCOMPARE(sql("SELECT concat(disk_limit_mb, '/', db_limit_mb) FROM kovo.accounts "
                 "WHERE username = 'kvhlim'"),
             disk + "/" + db);
    // A quotaMb of -1 means no agent call at all; otherwise there is exactly one quota.set with
    // the username and the MB.
    if (quotaMb < 0) {
        QCOMPARE(m_agent->requests().size(), 0);
    } else {
        QCOMPARE(m_agent->requests("quota.set").size(), 1);
        QCOMPARE(m_agent->requests().first().args,
                 (QJsonObject{{"username", "kvhlim"}, {"mb", quotaMb}}));
    }
    if (status == 200) {
        // The collector hears of every saved limit.
        QVERIFY(usageNotified());
        // The audit action and detail depend on which limit the body carried. A removed limit is
        // audited as 0, which is what toInt gives for "", as in "db null removes".
        const bool isDb = b.contains("dbLimitMb");
        QJsonObject d{{"username", "kvhlim"}};
        if (isDb) {
            d.insert("dbLimitMb", db.toInt());
        } else {
            d.insert("diskLimitMb", disk.toInt());
            d.insert("hard", answer.value("hard"));
        }
        QCOMPARE(lastAudit(isDb ? "hosting_db_limit" : "hosting_limit"), d);
    }
}

void TestWebHosting::quotaEnable()
{
    // No account has a saved disk limit before kvhqa and kvhqb are added.
    sql("UPDATE kovo.accounts SET disk_limit_mb = NULL");
    addAccount("kvhqa", "qa.example");
    addAccount("kvhqb", "qb.example");

    // Refused: nothing re-sent.
    m_agent->answer("quota.enable", refusal("hard quotas are automated for ext4 only so far"));
    // A refusal gives 502 with the agent's error; only quota.enable was asked.
    HttpAnswer a = post("quota-enable", "");
    QCOMPARE(a.status, 502);
    QCOMPARE(a.json().value("error").toString(),
             QString("hard quotas are automated for ext4 only so far"));
    QCOMPARE(m_agent->requests().size(), 1);
    QCOMPARE(lastAudit("quota_enable"),
             (QJsonObject{{"ok", false}, {"error", "hard quotas are automated for ext4 only so far"}}));

    // No saved limits.
    m_agent->clearRequests();
    // Already enabled and no limits saved: applied is 0 and no quota.set is sent.
    m_agent->answer("quota.enable", {{"ok", true}, {"already", true}});
    a = post("quota-enable", "");
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json(), (QJsonObject{{"ok", true}, {"already", true}, {"applied", 0}}));
    QCOMPARE(m_agent->requests().size(), 1);

    // Every saved limit is sent again; the ones the agent refuses are listed.
    sql("UPDATE kovo.accounts SET disk_limit_mb = 40 WHERE username = 'kvhqa'; "
        "UPDATE kovo.accounts SET disk_limit_mb = 50 WHERE username = 'kvhqb'");
    m_agent->clearRequests();
    const QJsonObject enabled{{"ok", true}, {"mount", "/home"}, {"fstabBackup", "/etc/fstab.kovo"}};
    // quota.enable succeeds; kvhqb's quota.set is refused.
    m_agent->setHandler([enabled](const AgentRequest& r) {
        if (r.cmd == "quota.enable")
            return reply(enabled);
        if (r.args.value("username") == "kvhqb")
            return reply(refusal("setquota failed: busy"));
        return reply({{"ok", true}});
    });
    a = post("quota-enable", "");
    QCOMPARE(a.status, 200);
    QJsonObject expected = enabled;
    // applied counts the accepted limits (kvhqa's 40); problems lists each refused one as "name:
    // error".
    expected.insert("applied", 1);
    expected.insert("problems", QJsonArray{"kvhqb: setquota failed: busy"});
    QCOMPARE(a.json(), expected);
    // Compared as a map, so the order in which the limits went out does not matter.
    QMap<QString, int> sent;
    for (const AgentRequest& r : m_agent->requests("quota.set"))
        sent.insert(r.args.value("username").toString(), r.args.value("mb").toInt());
    QCOMPARE(sent, (QMap<QString, int>{{"kvhqa", 40}, {"kvhqb", 50}}));
    // The audit keeps only ok and fstabBackup.
    QCOMPARE(lastAudit("quota_enable"),
             (QJsonObject{{"ok", true}, {"fstabBackup", "/etc/fstab.kovo"}}));

    // The limits go out one after the other while the agent takes its time
    // over each, and other browsers are answered meanwhile.
    m_agent->clearRequests();
    // Every quota.set is held until released; this time kvhqa's is the refused one.
    m_agent->setHandler([enabled](const AgentRequest& r) {
        if (r.cmd == "quota.enable")
            return reply(enabled);
        AgentAnswer slow = reply(r.args.value("username") == "kvhqa"
                                     ? refusal("setquota failed: busy")
                                     : QJsonObject{{"ok", true}});
        slow.held = true;
        return slow;
    });
    // A raw connection whose answer can be read later without blocking the test.
    RawHttp waiting(m_panel->port());
    waiting.send("POST /api/hosting/quota-enable HTTP/1.1\r\nHost: 127.0.0.1:"
                 + QByteArray::number(m_panel->port()) + "\r\nCookie: kovo_session="
                 + m_maintainer.toLatin1() + "\r\nX-KOVO: 1\r\nContent-Length: 0\r\n\r\n");
    // Exactly one more quota.set is out at each step, so the second is sent only after the first
    // is released.
    for (int asked = 1; asked <= 2; ++asked) {
        QVERIFY(m_agent->waitFor(asked, "quota.set"));
        QCOMPARE(m_agent->requests("quota.set").size(), asked);
        // The maintainer is answered while a quota request is pending.
        const HttpAnswer me = m_panel->get("/api/me", m_maintainer);
        QCOMPARE(me.status, 200);
        QCOMPARE(me.json().value("user").toObject().value("name").toString(), QString("boss"));
        // Nothing has come back yet on the waiting connection.
        QVERIFY(waiting.receivedAfter(0).isEmpty());
        m_agent->release();
    }
    a = waiting.answer();
    QCOMPARE(a.status, 200);
    expected = enabled;
    expected.insert("applied", 1);
    expected.insert("problems", QJsonArray{"kvhqa: setquota failed: busy"});
    QCOMPARE(a.json(), expected);
    // The late answer still carries nosniff.
    QCOMPARE(a.header("x-content-type-options"), QByteArray("nosniff"));
    QCOMPARE(m_agent->requests("quota.set").size(), 2);

    // Customers cannot.
    QCOMPARE(post("quota-enable", "", m_customer).status, 403);
}

// Sizes of the accounts' databases are the ones the collector measured
// (null before it has): the list asks the cluster for none, whatever the
// panel's role may read.
void TestWebHosting::list()
{
    // Accounts left by earlier tests go, so the list holds kvhown and the two made here.
    sql("DELETE FROM kovo.accounts WHERE username <> 'kvhown'");
    // A short pid-based tag keeps the database names apart from other runs.
    const QString tag = QString::number(::getpid() % 100000);
    const QString open = "kvhdbo" + tag;    // the panel's role may connect
    const QString closed = "kvhdbc" + tag;  // it may not
    auto drop = qScopeGuard([&] {
        for (const QString& d : {open, closed})
            sql("DROP DATABASE IF EXISTS " + d);
    });
    for (const QString& d : {open, closed})
        sql("CREATE DATABASE " + d);
    // Only the panel's role may connect to open, and no role is granted a connection to closed.
    sql(QString("REVOKE ALL ON DATABASE %1 FROM PUBLIC; REVOKE ALL ON DATABASE %2 FROM PUBLIC; "
                "GRANT CONNECT ON DATABASE %1 TO %3")
            .arg(open, closed, m_role));
    // closed gets a.example and open gets b.example; the expected order is closed, open, kvhown.
    addAccount(open, "b.example");
    addAccount(closed, "a.example");
    // open gets every measured value, while closed keeps the defaults.
    sql("UPDATE kovo.accounts SET disk_used_bytes = 4096, disk_checked_at = "
        "'2026-01-02 03:04:05+00', disk_limit_mb = 10, db_limit_mb = 20, db_readonly = true, "
        "php_version = '8.2', status = 'suspended', suspended_at = '2026-01-03 00:00:00+00', "
        "db_used_bytes = 5000000 WHERE username = '" + open + "'");
    const int other = m_panel->addLogin("kvhzed", kPassword, "customer");
    link(other, sql("SELECT id FROM kovo.accounts WHERE username = 'kvhown'").toInt());

    HttpAnswer a = m_panel->get("/api/hosting", m_maintainer);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json().value("canManage"), QJsonValue(true));
    QJsonArray accounts = a.json().value("accounts").toArray();
    QStringList order;
    for (const QJsonValue v : accounts)
        order << v.toObject().value("username").toString();
    QCOMPARE(order, (QStringList{closed, open, "kvhown"}));

    const QJsonObject closedRow = accounts.at(0).toObject();
    // closed: dbSize is null, status is active, php is empty, and every unset field is null.
    QCOMPARE(closedRow.value("dbSize"), QJsonValue(QJsonValue::Null));
    QCOMPARE(closedRow.value("status").toString(), QString("active"));
    QCOMPARE(closedRow.value("php").toString(), QString());
    for (const char* member : {"suspended", "diskUsed", "diskLimitMb", "diskChecked", "dbLimitMb"})
        QCOMPARE(closedRow.value(member), QJsonValue(QJsonValue::Null));
    QCOMPARE(closedRow.value("logins").toArray(), QJsonArray());
    // created is in seconds since the epoch and lies after 1700000000.
    QVERIFY(closedRow.value("created").toInteger() > 1700000000);
    QCOMPARE(closedRow.value("siteId").toInteger(),
             sql("SELECT site_id FROM kovo.accounts WHERE username = '" + closed + "'").toLongLong());

    QJsonObject openRow = accounts.at(1).toObject();
    // suspended and diskChecked are the stored timestamps in epoch seconds, and dbSize is
    // db_used_bytes.
    const QJsonObject measured{{"status", "suspended"}, {"php", "8.2"},
                               {"suspended", 1767398400}, {"diskUsed", 4096},
                               {"diskLimitMb", 10}, {"diskChecked", 1767323045},
                               {"dbLimitMb", 20}, {"dbReadOnly", true}, {"dbSize", 5000000}};
    for (auto it = measured.begin(); it != measured.end(); ++it)
        QCOMPARE(openRow.value(it.key()), it.value());
    // kvhown has no database at all.
    QCOMPARE(accounts.at(2).toObject().value("dbSize"), QJsonValue(QJsonValue::Null));
    // The logins linked to kvhown, sorted: client and kvhzed.
    QCOMPARE(accounts.at(2).toObject().value("logins").toArray(), (QJsonArray{"client", "kvhzed"}));

    // Granted the statistics role, the panel still shows what was measured.
    sql("GRANT pg_read_all_stats TO " + m_role);
    accounts = m_panel->get("/api/hosting", m_maintainer).json().value("accounts").toArray();
    QCOMPARE(accounts.at(0).toObject().value("dbSize"), QJsonValue(QJsonValue::Null));
    QCOMPARE(accounts.at(1).toObject().value("dbSize"), QJsonValue(5000000));
    sql("REVOKE pg_read_all_stats FROM " + m_role);

    // A customer sees only its own accounts, without the logins.
    a = m_panel->get("/api/hosting", m_customer);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json().value("canManage"), QJsonValue(false));
    accounts = a.json().value("accounts").toArray();
    QCOMPARE(accounts.size(), 1);
    QCOMPARE(accounts.first().toObject().value("username").toString(), QString("kvhown"));
    QVERIFY(!accounts.first().toObject().contains("logins"));
}

// An account whose database holds 100,000 files in 50,000 unlogged tables
// (each a main file and an empty one to reset it from: the cluster looks at
// every file for the database's size, about half a second for all of them
// here, the bound below): while the maintainer's list is read
// over and over, the maintainer's /api/me is answered at once each time, and
// the list shows the size the collector measured.
void TestWebHosting::listBesideAnAccountOfManyTables()
{
    // Named with the pid tag; the guard removes both the account and its database.
    const QString name = "kvhmany" + QString::number(::getpid() % 100000);
    auto drop = qScopeGuard([&] {
        sql("DELETE FROM kovo.accounts WHERE username = '" + name + "'");
        sql("DROP DATABASE IF EXISTS " + name);
    });
    sql("CREATE DATABASE " + name);
    const kovo::test::Cluster c = kovo::test::cluster();
    // 50000 empty unlogged tables, committed every 2000, with up to 600000 ms allowed for psql.
    QCOMPARE(kovo::test::runProgram(
                 kovo::test::psqlProgram(),
                 {"-h", c.host, "-p", QString::number(c.port), "-U", c.user, "-d", name, "-qc",
                  "DO $$ BEGIN FOR i IN 1..50000 LOOP "
                  "EXECUTE format('CREATE UNLOGGED TABLE t%s ()', i); "
                  "IF i % 2000 = 0 THEN COMMIT; END IF; END LOOP; END $$"},
                 nullptr, nullptr, QByteArray(), QStringList(), 600000),
             0);
    // The panel's role reads sizes as an installed one does.
    sql("GRANT pg_read_all_stats TO " + m_role);
    // Revoked on every exit.
    auto revoke = qScopeGuard([&] { sql("REVOKE pg_read_all_stats FROM " + m_role); });
    addAccount(name, "manytables.example");
    // The measured size the list must show.
    sql("UPDATE kovo.accounts SET db_used_bytes = 123456789 WHERE username = '" + name + "'");

    // "Beside the lists" is within a bound over its worst time alone.
    const qint64 aloneMs = m_panel->worstGetMs("/api/me", m_maintainer);
    QVERIFY(aloneMs >= 0);
    // One list after the other on a thread of its own, throughout.
    std::atomic<bool> reading{true};
    std::atomic<int> lists{0};
    std::atomic<qint64> size{-1};
    const quint16 port = m_panel->port();
    const QByteArray listRequest = "GET /api/hosting HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Cookie: kovo_session=" + m_maintainer.toLatin1() + "\r\n\r\n";
    // Lists one after another, each with a 60 s timeout. A null dbSize reads as -2, and an answer
    // without the account leaves size as it was.
    std::unique_ptr<QThread> lister(QThread::create([&] {
        while (reading) {
            const HttpAnswer a = kovo::test::exchange(port, listRequest, 60000);
            for (const QJsonValue v : a.json().value("accounts").toArray())
                if (v.toObject().value("username").toString() == name)
                    size = v.toObject().value("dbSize").toInteger(-2);
            ++lists;
        }
    }));
    lister->start();
    // Waits for one full list before any timing starts.
    QVERIFY(QTest::qWaitFor([&] { return lists > 0; }, 60000));
    // Ten asks, all of them again while one is over the bound: a panel held
    // by the lists is slow in every round, a machine that stalled once is
    // not.
    constexpr qint64 kBesideMs = 500;
    constexpr int kAttempts = 3;
    qint64 worst = 0;
    // Up to three rounds of ten asks, each later round run only if the previous one reached
    // aloneMs + 500. Example: with 40 ms alone, a 600 ms ask starts another round, which passes if
    // all ten asks stay under 540 ms.
    for (int attempt = 0; attempt < kAttempts && (attempt == 0 || worst >= aloneMs + kBesideMs); ++attempt) {
        if (attempt > 0)
            qInfo("/api/me took %lld ms beside the lists: asked again", worst);
        worst = 0;
        for (int i = 0; i < 10; ++i) {
            const int before = lists;
            QElapsedTimer timer;
            timer.start();
            const HttpAnswer me = m_panel->get("/api/me", m_maintainer);
            worst = qMax(worst, timer.elapsed());
            QCOMPARE(me.status, 200);
            // Another list between two asks.
            QVERIFY(QTest::qWaitFor([&] { return lists > before; }, 60000));
        }
    }
    // Stops the thread and joins it before its results are read.
    reading = false;
    lister->wait();
    qInfo("/api/me took at most %lld ms beside %d lists (%lld ms alone)", worst, int(lists), aloneMs);
    QVERIFY2(worst < aloneMs + kBesideMs, qPrintable(QString::number(worst)));
    // The list showed the measured 123456789, not a size read from the cluster.
    QCOMPARE(qint64(size), qint64(123456789));
}

// With the PowerDNS tables a new account gets its zone; a zone that cannot
// be made leaves the account made and says why.
void TestWebHosting::createWithZone()
{
    // taken.example already has a zone before any account asks for it.
    QVERIFY(withPdns());
    sql("INSERT INTO pdns.domains (name, type) VALUES ('taken.example', 'NATIVE')");
    agentCreatesAsAsked();
    struct Case {
        const char* user;
        const char* domain;
        const char* dns;
    };
    const Case cases[] = {
        {"kvhzone", "zone.example", "created"},
        {"kvhtaken", "taken.example", "taken.example already has a zone"},
    };
    for (const Case& c : cases) {
        const HttpAnswer a = post("create", compact({{"username", c.user}, {"domain", c.domain}}));
        QCOMPARE(a.status, 200);
        // The account is made either way; dns says whether a zone was created, or why not.
        QCOMPARE(a.json().value("dns").toString(), QString(c.dns));
        QCOMPARE(sql(QString("SELECT domain FROM kovo.accounts WHERE username = '%1'").arg(c.user)),
                 QString(c.domain));
    }
    // SOA is left out. The zone has A records for the apex and www at server_ipv4, and NS at the
    // configured nameserver.
    QCOMPARE(sql("SELECT string_agg(r.name || ' ' || r.type || ' ' || r.content, ',' "
                 "ORDER BY r.name, r.type) FROM pdns.records r JOIN pdns.domains d "
                 "ON d.id = r.domain_id WHERE d.name = 'zone.example' AND r.type <> 'SOA'"),
             QString("www.zone.example A 203.0.113.10,zone.example A 203.0.113.10,"
                     "zone.example NS ns1.example.net"));
}

// The zone the panel made for an account goes with it, records and all, so
// the next account of the domain starts from a zone of its own; a zone a
// maintainer made before the account stays.
void TestWebHosting::deleteTakesItsZone()
{
    QVERIFY(withPdns());
    auto cleanup = qScopeGuard([&] {
        sql("DELETE FROM kovo.accounts WHERE username IN ('kvhzgone', 'kvhzmade', 'kvhznext'); "
            "DELETE FROM pdns.domains WHERE name IN ('zgone.example', 'zmade.example')");
    });
    // zmade.example's zone is made by a maintainer before any account exists for it.
    QCOMPARE(m_panel->post("/api/dns/zone/create", compact({{"zone", "zmade.example"}}), m_maintainer).status, 200);
    agentCreatesAsAsked();
    const struct {
        const char* user;
        const char* domain;
        const char* dns;
    } made[] = {{"kvhzgone", "zgone.example", "created"}, {"kvhzmade", "zmade.example", "zmade.example already has a zone"}};
    for (const auto& c : made) {
        const HttpAnswer a = post("create", compact({{"username", c.user}, {"domain", c.domain}}));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.json().value("dns").toString(), QString(c.dns));
        // A TXT record in each zone, as a customer might add one.
        QCOMPARE(m_panel->post("/api/dns/record/save",
                               compact({{"zone", c.domain}, {"name", "@"}, {"type", "TXT"},
                                        {"content", "customer typed this"}}),
                               m_maintainer)
                     .status,
                 200);
    }
    const QString records = "SELECT count(*) FROM pdns.records r JOIN pdns.domains d ON d.id = r.domain_id "
                            "WHERE d.name = '%1'";
    // zmade's record count before the deletions.
    const int madeRecords = sql(QString(records).arg("zmade.example")).toInt();

    // The answer table takes over again for hosting.delete.
    m_agent->setHandler(nullptr);
    m_agent->answer("hosting.delete", QJsonObject{{"ok", true}, {"archive", ""}, {"dump", ""}, {"gone", true}});
    for (const auto& c : made) {
        QCOMPARE(post("delete", compact({{"username", c.user}, {"confirm", c.user}})).status, 200);
        QCOMPARE(sql(QString("SELECT count(*) FROM kovo.accounts WHERE username = '%1'").arg(c.user)), QString("0"));
    }
    // The zone the account brought goes; the maintainer's zone stays.
    QCOMPARE(sql("SELECT string_agg(name, ',' ORDER BY name) FROM pdns.domains "
                 "WHERE name IN ('zgone.example', 'zmade.example')"),
             QString("zmade.example"));
    // No records named under zgone.example remain.
    QCOMPARE(sql("SELECT count(*) FROM pdns.records WHERE name LIKE '%zgone.example'"), QString("0"));
    // The kept zone lost none of its records.
    QCOMPARE(sql(QString(records).arg("zmade.example")).toInt(), madeRecords);

    // The next account of the domain gets a zone of its own, without what
    // the former customer typed.
    agentCreatesAsAsked();
    const HttpAnswer next = post("create", compact({{"username", "kvhznext"}, {"domain", "zgone.example"}}));
    QCOMPARE(next.status, 200);
    QCOMPARE(next.json().value("dns").toString(), QString("created"));
    // The new zone has no TXT record from the earlier account.
    QCOMPARE(sql(QString(records).arg("zgone.example") + " AND r.type = 'TXT'"), QString("0"));
}

QTEST_GUILESS_MAIN(TestWebHosting)
#include "tst_web_hosting.moc"
