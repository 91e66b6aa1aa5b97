// The front-end in Chromium against the real kovo-web and a real database
// (with PowerDNS's tables): this program prepares the database and the
// panel, e2e.mjs drives the browser.
#include "BrowserRun.h"
#include "PanelTest.h"
#include "support/FakeAgent.h"
#include "support/Pdns.h"

#include <QDateTime>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QFile>
#include <QLocale>
#include <QTest>

using kovo::test::Panel;

namespace {

constexpr char kPassword[] = "a long browser test password";

// One access-log line of the given age in seconds.
QByteArray hit(const QByteArray& ip, qint64 secondsAgo, const QByteArray& target)
{
    const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-secondsAgo);
    const QByteArray time = QLocale::c().toString(at, QStringLiteral("dd/MMM/yyyy:HH:mm:ss")).toLatin1();
    return ip + " - - [" + time + " +0000] \"GET " + target
        + " HTTP/1.1\" 200 512 \"-\" \"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\" 1200\n";
}

} // namespace

class TestBrowserPanel : public QObject {
    Q_OBJECT
private slots:
    void maintainerThenCustomer();
};

void TestBrowserPanel::maintainerThenCustomer()
{
    // The agent's facts for the overview come from the shared fake agent.
    QTemporaryDir dir;
    const QString socket = dir.filePath(QStringLiteral("agent.sock"));
    kovo::test::FakeAgent agent(socket);
    QVERIFY(agent.listening());
    agent.answer(QStringLiteral("system.info"),
                 QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("hostname"), QStringLiteral("e2e-host")},
                             {QStringLiteral("os"), QStringLiteral("Debian GNU/Linux 12 (bookworm)")},
                             {QStringLiteral("kernel"), QStringLiteral("6.1.0")}, {QStringLiteral("cpus"), 2},
                             {QStringLiteral("uptimeSeconds"), 7200}});
    agent.answer(QStringLiteral("quota.status"),
                 QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("enabled"), false},
                             {QStringLiteral("supported"), true}, {QStringLiteral("mount"), QStringLiteral("/home")}});
    agent.answer(QStringLiteral("hosting.delete"),
                 QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("gone"), true},
                             {QStringLiteral("archive"), QStringLiteral("/var/backups/kovodesk/goneacct-20261215-044246-home.tar.gz")},
                             {QStringLiteral("dump"), QStringLiteral("/var/backups/kovodesk/goneacct-20261215-044246-db.dump")}});
    Panel panel(QStringLiteral("browser_e2e"),
                QStringLiteral("[agent]\nsocket=") + socket
                    + QStringLiteral("\n[dns]\nnameservers=ns1.example.net,ns2.example.net\n"
                                     "server_ipv4=203.0.113.10\n"));
    QVERIFY(panel.ok());
    QVERIFY(kovo::test::loadPdnsSchema(panel.db()));
    panel.addLogin(QStringLiteral("admin"), QString::fromLatin1(kPassword));
    // A customer login of no account yet, which the browser names in capitals.
    panel.addLogin(QStringLiteral("bc4cust"), QString::fromLatin1(kPassword), QStringLiteral("customer"));

    const kovo::test::Finished site = panel.admin({QStringLiteral("add-site"), QStringLiteral("shop.example"), QStringLiteral("Shop")});
    QVERIFY2(site.exitCode == 0, site.err.constData());
    // A hosting account on the imported site with both limits, and one to delete.
    panel.sql(QStringLiteral("INSERT INTO kovo.accounts (username, domain, site_id, disk_limit_mb, db_limit_mb) "
                             "SELECT 'shopacct', 'shop.example', id, 700, 300 FROM kovo.sites "
                             "WHERE host = 'shop.example'; "
                             "INSERT INTO kovo.accounts (username, domain) VALUES ('goneacct', 'gone.example')"));
    QVERIFY2(panel.start(), qPrintable(panel.log()));

    // Two visitors who load the page's style sheet count as people; one who
    // loads nothing is unverified, one who asks a hidden file a scanner. The
    // first visitor's visit began before the live view's last 5 minutes and
    // goes on in them. The browser reads the live count before its script's
    // deadline: hits younger than kRecentS when written, just before it, are
    // still in those minutes then however loaded the machine, with half a
    // minute at least left for the import.
    constexpr qint64 kRecentS = 60;
    static_assert(kRecentS + kovo::test::kBrowserScriptMs / 1000 < 5 * 60 - 30);
    // The page shows today, in the server's zone: every hit, the oldest
    // included, stays in the same day until the script's deadline. Close to
    // midnight the case waits for the next day's first minutes.
    constexpr qint64 kOldestS = 300;
    const auto sameDay = [] {
        const QDateTime now = QDateTime::currentDateTime();
        return now.addSecs(-kOldestS).date() == now.addMSecs(kovo::test::kBrowserScriptMs).date();
    };
    QVERIFY(QTest::qWaitFor(sameDay, int(kOldestS * 1000 + kovo::test::kBrowserScriptMs + 60000)));
    const QByteArray log = hit("192.0.2.10", kOldestS, "/") + hit("192.0.2.10", 299, "/style.css")
        + hit("192.0.2.10", kRecentS, "/about") + hit("198.51.100.20", kRecentS - 20, "/")
        + hit("198.51.100.20", kRecentS - 21, "/app.js") + hit("203.0.113.77", kRecentS - 10, "/pricing")
        + hit("203.0.113.88", kRecentS - 15, "/.env");
    const QString file = panel.db().dir() + QStringLiteral("/access.log");
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly) && out.write(log) == log.size());
    out.close();
    const kovo::test::Finished imported = panel.admin({QStringLiteral("import-log"), QStringLiteral("shop.example"), file});
    QVERIFY2(imported.exitCode == 0, imported.err.constData());

    QVERIFY2(kovo::test::runBrowserScript(QStringLiteral("e2e.mjs"), panel.port(),
                                          {QStringLiteral("KOVO_USER=admin"),
                                           QStringLiteral("KOVO_PASSWORD=") + QString::fromLatin1(kPassword)}),
             qPrintable(panel.log()));

    // The zone and the record made in the browser are in PowerDNS's tables.
    QCOMPARE(panel.sql(QStringLiteral("SELECT content FROM pdns.records WHERE name = 'mail.shop.example' AND type = 'A'")),
             QStringLiteral("203.0.113.25"));
    QCOMPARE(panel.sql(QStringLiteral("SELECT content FROM pdns.records WHERE name = 'shop.example' AND type = 'A'")),
             QStringLiteral("203.0.113.10"));
    // Letters typed as the TTL sent nothing.
    QCOMPARE(panel.sql(QStringLiteral("SELECT count(*) FROM pdns.records WHERE name = 'ttl.shop.example'")),
             QStringLiteral("0"));
    // The zone deleted in the dialog is gone, asked for once: the wrong name
    // and Escape sent nothing.
    QCOMPARE(panel.sql(QStringLiteral("SELECT count(*) FROM pdns.domains WHERE name = 'old.example'")), QStringLiteral("0"));
    QCOMPARE(panel.sql(QStringLiteral("SELECT count(*) FROM pdns.records WHERE name LIKE '%old.example'")), QStringLiteral("0"));
    QCOMPARE(panel.sql(QStringLiteral("SELECT string_agg(detail->>'ok', ',') FROM kovo.audit_log WHERE action = 'dns_zone_delete'")),
             QStringLiteral("true"));
    // The refused fraction and letters left both limits as they were; the deleted account
    // is gone and the logins given access in the browser reach the other.
    QCOMPARE(panel.sql(QStringLiteral("SELECT string_agg(concat(username, ':', disk_limit_mb, '/', db_limit_mb), ',' "
                                      "ORDER BY username) FROM kovo.accounts")),
             QStringLiteral("shopacct:700/300"));
    QCOMPARE(panel.sql(QStringLiteral("SELECT string_agg(u.username, ',' ORDER BY u.username) "
                                      "FROM kovo.users u JOIN kovo.account_access x ON x.user_id = u.id")),
             QStringLiteral("bc4cust,newcust"));
    panel.stop();
}

QTEST_GUILESS_MAIN(TestBrowserPanel)
#include "tst_browser_panel.moc"
