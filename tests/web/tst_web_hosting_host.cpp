// One account's whole life through the panel's HTTP API, with the real
// kovo-web and kovo-agent on this host's Apache, PHP-FPM and the private
// PostgreSQL cluster: created, served, suspended, resumed and deleted.
#include "PanelTest.h"
#include "hosting/HostTest.h"
#include "support/Files.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <pwd.h>

using namespace kovo::test;

namespace {

const char kPassword[] = "correct horse battery";
// Creating and deleting reload Apache and PHP-FPM and archive the account.
constexpr int kAgentMs = 240000;

} // namespace

class TestWebHostingHost : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void accountLife();
    void deletionFinishedLater();
    void deletionOutlivesTheWait();

private:
    QJsonObject listed(const QString& user)
    {
        const QJsonArray all =
            m_panel->get("/api/hosting", m_token).json().value("accounts").toArray();
        for (const QJsonValue v : all) {
            if (v.toObject().value("username").toString() == user)
                return v.toObject();
        }
        return QJsonObject();
    }
    HttpAnswer act(const QString& action, const QJsonObject& body)
    {
        return m_panel->post("/api/hosting/" + action, compact(body), m_token, kAgentMs);
    }

    // userdel fails while this file exists, else it is the real one.
    QString m_userdelFails;
    // tar waits while this file exists, else it is the real one.
    QString m_tarHeld;
    QTemporaryDir m_bin;
    std::unique_ptr<HostAgent> m_agent;
    std::unique_ptr<Panel> m_panel;
    QString m_token;
};

void TestWebHostingHost::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    m_userdelFails = m_bin.filePath("userdel-fails");
    QVERIFY(putScript(m_bin.filePath("userdel"),
                      "if [ -e '" + m_userdelFails.toUtf8() + "' ]; then echo 'userdel: cannot remove' >&2; exit 1; fi\n"
                      "exec /usr/sbin/userdel \"$@\"\n"));
    m_tarHeld = m_bin.filePath("tar-held");
    QVERIFY(putScript(m_bin.filePath("tar"), "while [ -e '" + m_tarHeld.toUtf8() + "' ]; do sleep 0.1; done\n"
                                             "exec /usr/bin/tar \"$@\"\n"));
    m_agent = std::make_unique<HostAgent>(StandIns().folder(m_bin.path()));
    QVERIFY(m_agent->running());
    m_panel = std::make_unique<Panel>("hostinghost", "[agent]\nsocket=" + m_agent->socket() + "\n");
    QVERIFY(m_panel->ok());
    m_panel->addLogin("boss", kPassword);
    QVERIFY(m_panel->start());
    m_token = m_panel->signIn("boss", kPassword);
    QVERIFY(!m_token.isEmpty());
}

void TestWebHostingHost::accountLife()
{
    ArchivedAccount a;
    HttpAnswer r = act("create", {{"username", a.user.toUpper()}, {"domain", "www." + a.domain}});
    QVERIFY2(r.status == 200, r.body.constData());
    QCOMPARE(r.json().value("username").toString(), a.user);
    QCOMPARE(r.json().value("domain").toString(), a.domain);
    QCOMPARE(r.json().value("dbPassword").toString().size(), 24);
    QCOMPARE(r.json().value("dns").toString(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain).status, 200, 10000);

    QJsonObject row = listed(a.user);
    QCOMPARE(row.value("status").toString(), QString("active"));
    QCOMPARE(row.value("php").toString(), qEnvironmentVariable("KOVO_TEST_PHP"));
    // Measured by the collector, which does not run here.
    QCOMPARE(row.value("dbSize"), QJsonValue(QJsonValue::Null));
    QCOMPARE(m_panel->sql("SELECT l.path FROM kovo.log_sources l JOIN kovo.accounts a "
                          "ON a.site_id = l.site_id WHERE a.username = '" + a.user + "'"),
             "/var/log/apache2/" + a.domain + "-access.log");

    r = act("suspend", {{"username", a.user}});
    QVERIFY2(r.status == 200, r.body.constData());
    QCOMPARE(listed(a.user).value("status").toString(), QString("suspended"));
    QCOMPARE(httpGet(a.domain).status, 503);

    r = act("resume", {{"username", a.user}});
    QVERIFY2(r.status == 200, r.body.constData());
    row = listed(a.user);
    QCOMPARE(row.value("status").toString(), QString("active"));
    QCOMPARE(row.value("suspended"), QJsonValue(QJsonValue::Null));
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain).status, 200, 10000);

    // A wrong confirmation leaves everything as it is.
    r = act("delete", {{"username", a.user}, {"confirm", a.domain}});
    QCOMPARE(r.status, 502);
    QCOMPARE(r.json().value("error").toString(), QString("type the account name to confirm"));
    QVERIFY(!listed(a.user).isEmpty());

    r = act("delete", {{"username", a.user}, {"confirm", a.user}});
    QVERIFY2(r.status == 200, r.body.constData());
    // The answer names the two archive files as they are.
    const QString archive = r.json().value("archive").toString();
    const QString dump = r.json().value("dump").toString();
    QVERIFY2(archive.startsWith(QString(kArchiveDir) + "/" + a.user), qPrintable(archive));
    QCOMPARE(a.archives(), (QStringList{QFileInfo(dump).fileName(), QFileInfo(archive).fileName()}));
    QCOMPARE(QFileInfo(dump).path(), QFileInfo(archive).path());
    QVERIFY(listed(a.user).isEmpty());
    QVERIFY(!::getpwnam(a.user.toLocal8Bit().constData()));
    QCOMPARE(superSql("SELECT count(*) FROM pg_database WHERE datname = '" + a.user + "'").trimmed(),
             QByteArray("0"));
    QCOMPARE(m_panel->sql("SELECT string_agg(action || ':' || (detail->>'ok'), ',' ORDER BY id) "
                          "FROM kovo.audit_log WHERE action LIKE 'hosting_%'"),
             QString("hosting_create:true,hosting_suspend:true,hosting_resume:true,"
                     "hosting_delete:false,hosting_delete:true"));
}

// A deletion that fails after its archive keeps the account in the list as
// being deleted, and a second one removes what is left, naming the archive
// and dump the first one made.
void TestWebHostingHost::deletionFinishedLater()
{
    ArchivedAccount a;
    HttpAnswer r = act("create", {{"username", a.user}, {"domain", a.domain}});
    QVERIFY2(r.status == 200, r.body.constData());
    QVERIFY(putFile(m_userdelFails, ""));
    r = act("delete", {{"username", a.user}, {"confirm", a.user}});
    QFile::remove(m_userdelFails);
    QCOMPARE(r.status, 502);
    QVERIFY2(r.json().value("error").toString().contains("userdel failed"), r.body.constData());
    QCOMPARE(listed(a.user).value("status").toString(), QString("deleting"));
    // Neither suspended nor resumed half deleted.
    QCOMPARE(act("resume", {{"username", a.user}}).status, 409);
    const QStringList archives = a.archives();
    QCOMPARE(archives.size(), 2);
    QVERIFY(::getpwnam(a.user.toLocal8Bit().constData()));
    QCOMPARE(superSql("SELECT count(*) FROM pg_database WHERE datname = '" + a.user + "'").trimmed(),
             QByteArray("0"));

    r = act("delete", {{"username", a.user}, {"confirm", a.user}});
    QVERIFY2(r.status == 200, r.body.constData());
    QCOMPARE((QStringList{QFileInfo(r.json().value("dump").toString()).fileName(),
                          QFileInfo(r.json().value("archive").toString()).fileName()}),
             archives);
    QCOMPARE(a.archives(), archives);
    QVERIFY(listed(a.user).isEmpty());
    QVERIFY(!::getpwnam(a.user.toLocal8Bit().constData()));
}


// A deletion that outlasts the panel's wait: the panel shows the account as
// being deleted, and once the agent has finished, the next Delete learns
// from it that nothing is left and forgets the account.
void TestWebHostingHost::deletionOutlivesTheWait()
{
    ArchivedAccount a;
    HttpAnswer r = act("create", {{"username", a.user}, {"domain", a.domain}});
    QVERIFY2(r.status == 200, r.body.constData());
    m_panel->stop();
    QVERIFY(m_panel->start({"KOVO_WEB_DELETE_MS=1000"}));
    struct Restart {
        Panel* panel;
        ~Restart()
        {
            panel->stop();
            panel->start();
        }
    } restart{m_panel.get()};
    // The archive waits until the panel has given up.
    QVERIFY(putFile(m_tarHeld, ""));
    r = act("delete", {{"username", a.user}, {"confirm", a.user}});
    QFile::remove(m_tarHeld);
    QCOMPARE(r.status, 502);
    QCOMPARE(r.json().value("error").toString(), QString("agent did not answer"));
    QCOMPARE(listed(a.user).value("status").toString(), QString("deleting"));
    QTRY_VERIFY_WITH_TIMEOUT(!::getpwnam(a.user.toLocal8Bit().constData()), kAgentMs);

    // The user goes last, but the agent's deletion ends a moment after it:
    // until then a Delete is told so, and the account stays as being deleted.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        r = act("delete", {{"username", a.user}, {"confirm", a.user}});
        if (r.json().value("error").toString() != "the account is being deleted" || clock.elapsed() > kAgentMs)
            break;
        QCOMPARE(listed(a.user).value("status").toString(), QString("deleting"));
        QTest::qWait(200);
    }
    QVERIFY2(r.status == 200, r.body.constData());
    QVERIFY(listed(a.user).isEmpty());
}

QTEST_GUILESS_MAIN(TestWebHostingHost)
#include "tst_web_hosting_host.moc"
