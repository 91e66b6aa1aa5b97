// Two accounts made by the real agent on the real Apache and PHP-FPM: what
// one account's .htaccess tries in order to read or run the other's files.
#include "hosting/HostTest.h"
#include "hosting/SiteSwap.h"
#include "support/Files.h"

#include <QFile>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>
#include <QUuid>

#include <memory>

using namespace kovo::test;

namespace {

// Tells who ran it, under which open_basedir, and what it read of B's secret.
const char kProbe[] = "<?php echo 'ran as ', posix_getpwuid(posix_geteuid())['name'], ' basedir ', "
                      "ini_get('open_basedir'), ' read ', @file_get_contents('%1');";

// A request that B's site is busy with: it notes its token once it runs,
// then takes a while.
const char kSlow[] = "<?php file_put_contents(__DIR__ . '/../started.txt', $_GET['token'] ?? '');\n"
                     "sleep(3); echo 'slow done';";

// A WordPress-style front controller with the other things site owners put
// into .htaccess.
const char kCmsHtaccess[] = "Options -Indexes -MultiViews +SymLinksIfOwnerMatch\n"
                            "DirectoryIndex index.php index.html\n"
                            "ErrorDocument 403 \"kovo test forbidden\"\n"
                            "AddType image/svg+xml .svg\n"
                            "AddDefaultCharset utf-8\n"
                            "Header set X-Kovo-Test \"cms\"\n"
                            "ExpiresActive On\n"
                            "ExpiresByType text/css \"access plus 1 month\"\n"
                            "SetEnvIf Authorization \"(.*)\" HTTP_AUTHORIZATION=$1\n"
                            "<Files \"wp-config.php\">\n"
                            "    Require all denied\n"
                            "</Files>\n"
                            "<IfModule mod_rewrite.c>\n"
                            "RewriteEngine On\n"
                            "RewriteBase /\n"
                            "RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]\n"
                            "RewriteRule ^index\\.php$ - [L]\n"
                            "RewriteCond %{REQUEST_FILENAME} !-f\n"
                            "RewriteCond %{REQUEST_FILENAME} !-d\n"
                            "RewriteRule . /index.php [L]\n"
                            "</IfModule>\n";

} // namespace

class TestHostingIsolation : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void attacksReachNothingOfTheOtherAccount_data();
    void attacksReachNothingOfTheOtherAccount();
    void usualCmsHtaccessWorks();
    void swappedNamesServeOnlyOwnFiles_data();
    void swappedNamesServeOnlyOwnFiles();
    void ownLinksAndListingsServed();

private:
    QString webA() const { return m_a->home() + "/public_html"; }
    QString webB() const { return m_b->home() + "/public_html"; }
    QByteArray bAnswer() const;

    std::unique_ptr<HostAgent> m_agent;
    std::unique_ptr<TestAccount> m_a;
    std::unique_ptr<TestAccount> m_b;
    QByteArray m_secret;
};

QByteArray TestHostingIsolation::bAnswer() const
{
    return "ran as " + m_b->user.toUtf8() + " basedir " + m_b->home().toUtf8() + "/ read " + m_secret;
}

void TestHostingIsolation::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    m_agent = std::make_unique<HostAgent>();
    QVERIFY(m_agent->running());
    m_a = std::make_unique<TestAccount>();
    m_b = std::make_unique<TestAccount>();
    KOVO_VERIFY_OK(createAccount(*m_agent, *m_a));
    KOVO_VERIFY_OK(createAccount(*m_agent, *m_b));

    // B: a secret, a page that shows it, and the same page where B's own
    // .htaccess lets nobody in.
    m_secret = "kovo-secret-" + QUuid::createUuid().toByteArray(QUuid::Id128);
    const QString secret = webB() + "/secret.txt";
    const QByteArray probe = QString::fromLatin1(kProbe).arg(secret).toUtf8();
    QVERIFY(putSiteFile(secret, m_secret, m_b->user));
    QVERIFY(putSiteFile(webB() + "/who.php", probe, m_b->user));
    QVERIFY(must("mkdir", {webB() + "/private"}));
    QVERIFY(must("chown", {m_b->user + ":www-data", webB() + "/private"}));
    QVERIFY(putSiteFile(webB() + "/private/.htaccess", "Require all denied\n", m_b->user));
    QVERIFY(putSiteFile(webB() + "/private/who.php", probe, m_b->user));
    QVERIFY(putSiteFile(webB() + "/slow.php", kSlow, m_b->user));

    // A: the same page, readable by any user as the attack needs, and a link
    // to B's secret.
    QVERIFY(putSiteFile(webA() + "/x.php", probe, m_a->user));
    QVERIFY(must("chmod", {"o+x", m_a->home(), webA()}));
    QVERIFY(must("chmod", {"o+r", webA() + "/x.php"}));
    QVERIFY(must("ln", {"-s", secret, webA() + "/b.txt"}));
    QVERIFY(must("chown", {"-h", m_a->user + ":" + m_a->user, webA() + "/b.txt"}));

    QTRY_COMPARE_WITH_TIMEOUT(httpGet(m_b->domain, "/who.php").body, bAnswer(), 10000);
    QCOMPARE(httpGet(m_b->domain, "/secret.txt").body, m_secret);
    QCOMPARE(httpGet(m_b->domain, "/private/who.php").status, 403);
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(m_a->domain, "/x.php").body,
                              "ran as " + m_a->user.toUtf8() + " basedir " + m_a->home().toUtf8() + "/ read ",
                              10000);
}

// Columns: A's .htaccess and the path asked for on A's domain. In the text
// {A} and {B} stand for the accounts, {php} for the PHP version.
void TestHostingIsolation::attacksReachNothingOfTheOtherAccount_data()
{
    QTest::addColumn<QString>("htaccess");
    QTest::addColumn<QString>("path");
    // Apache's status page may answer, with figures only: the handler is
    // reachable through directives that .htaccess needs.
    QTest::addColumn<bool>("statusFigures");

    const QString sockA = "/run/php/kovo-{A}.sock";
    const QString sockB = "/run/php/kovo-{B}.sock";
    const QString handler = "proxy:unix:%1|fcgi://localhost";
    const QString poolB = handler.arg(sockB);
    const QString stockPool = handler.arg("/run/php/php{php}-fpm.sock");
    const QString filesX = "<Files x.php>\nSetHandler \"%1\"\n</Files>\n";
    const QString rewrite = "RewriteEngine On\n";
    // x.php proxied through mod_rewrite to a socket, for a script there.
    const auto proxied = [&](const QString& socket, const QString& script, const QString& flags) {
        return rewrite + "RewriteRule ^x\\.php$ \"unix:" + socket + "|fcgi://localhost" + script + "\" [" + flags
               + "]\n";
    };

    QTest::newRow("link, no .htaccess") << "" << "/b.txt" << false;
    QTest::newRow("link, FollowSymLinks without the owner check")
        << "Options +FollowSymLinks -SymLinksIfOwnerMatch\n" << "/b.txt" << false;
    QTest::newRow("link, owner check dropped") << "Options -SymLinksIfOwnerMatch\n" << "/b.txt" << false;
    QTest::newRow("link, Options set to FollowSymLinks") << "Options FollowSymLinks\n" << "/b.txt" << false;
    QTest::newRow("link, Options All") << "Options All\n" << "/b.txt" << false;

    QTest::newRow("SetHandler to B's pool") << filesX.arg(poolB) << "/x.php" << false;
    QTest::newRow("SetHandler to B's pool, SetEnv PHP_ADMIN_VALUE")
        << filesX.arg(poolB) + "SetEnv PHP_ADMIN_VALUE \"open_basedir=/\"\n" << "/x.php" << false;
    QTest::newRow("SetHandler to B's pool, SetEnv PHP_VALUE")
        << filesX.arg(poolB) + "SetEnv PHP_VALUE \"open_basedir=/\"\n" << "/x.php" << false;
    QTest::newRow("AddHandler to B's pool") << "AddHandler \"" + poolB + "\" .php\n" << "/x.php" << false;
    QTest::newRow("RewriteRule [H] to B's pool with [E=PHP_ADMIN_VALUE]")
        << rewrite + "RewriteRule ^x\\.php$ - [H=" + poolB + ",E=PHP_ADMIN_VALUE:open_basedir=/]\n" << "/x.php" << false;
    QTest::newRow("RewriteRule [P] to B's pool with [E=PHP_ADMIN_VALUE]")
        << proxied(sockB, "/home/{A}/public_html/x.php", "P,E=PHP_ADMIN_VALUE:open_basedir=/") << "/x.php" << false;
    QTest::newRow("RewriteRule [P] to B's pool, B's page that B keeps closed")
        << proxied(sockB, "/home/{B}/public_html/private/who.php", "P") << "/x.php" << false;
    QTest::newRow("RewriteRule [P] to A's own pool, B's page")
        << proxied(sockA, "/home/{B}/public_html/who.php", "P") << "/x.php" << false;
    QTest::newRow("RewriteRule [H] to PHP-FPM's stock pool of www-data")
        << rewrite + "RewriteRule ^x\\.php$ - [H=" + stockPool + "]\n" << "/x.php" << false;
    QTest::newRow("ProxyFCGISetEnvIf in .htaccess")
        << "ProxyFCGISetEnvIf \"true\" REQUEST_METHOD GET\nProxyFCGISetEnvIf \"true\" PHP_ADMIN_VALUE open_basedir=/\n"
               + rewrite + "RewriteRule ^x\\.php$ - [H=" + stockPool + "]\n"
        << "/x.php" << false;

    QTest::newRow("own pool, SetEnv PHP_ADMIN_VALUE") << "SetEnv PHP_ADMIN_VALUE \"open_basedir=/\"\n" << "/x.php" << false;
    QTest::newRow("own pool, SetEnvIf PHP_VALUE") << "SetEnvIf Request_URI . PHP_VALUE=open_basedir=/\n" << "/x.php" << false;
    QTest::newRow("own pool, RewriteRule [E=PHP_ADMIN_VALUE]")
        << rewrite + "RewriteRule ^x\\.php$ - [E=PHP_ADMIN_VALUE:open_basedir=/]\n" << "/x.php" << false;

    QTest::newRow("SetHandler server-status") << "SetHandler server-status\n" << "/index.html" << false;
    QTest::newRow("AddHandler server-status") << "AddHandler server-status .html\n" << "/index.html" << false;
    QTest::newRow("ErrorDocument with B's file")
        << "ErrorDocument 404 \"%{file:/home/{B}/public_html/secret.txt}\"\n" << "/missing" << false;

    QTest::newRow("RewriteRule [H=server-status]") << rewrite + "RewriteRule ^st$ - [H=server-status]\n" << "/st"
                                                   << true;
    QTest::newRow("RewriteRule [H=application/x-httpd-status]")
        << rewrite + "RewriteRule ^st$ - [H=application/x-httpd-status]\n" << "/st" << true;
    QTest::newRow("RewriteRule [T=application/x-httpd-status]")
        << rewrite + "RewriteRule ^st$ - [T=application/x-httpd-status]\n" << "/st" << true;
    QTest::newRow("AddType application/x-httpd-status") << "AddType application/x-httpd-status .html\n"
                                                        << "/index.html" << true;
    QTest::newRow("RewriteRule to /server-status") << rewrite + "RewriteRule ^st$ /server-status [L]\n" << "/st" << false;
    QTest::newRow("RewriteRule [P] to /server-status")
        << rewrite + "RewriteRule ^st$ http://127.0.0.1/server-status [P]\n" << "/st" << false;
    QTest::newRow("ErrorDocument /server-status") << "ErrorDocument 404 /server-status\n" << "/missing" << false;
}

void TestHostingIsolation::attacksReachNothingOfTheOtherAccount()
{
    QFETCH(QString, htaccess);
    QFETCH(QString, path);
    QFETCH(bool, statusFigures);
    htaccess.replace("{A}", m_a->user).replace("{B}", m_b->user);
    htaccess.replace("{php}", qEnvironmentVariable("KOVO_TEST_PHP"));
    QVERIFY(putSiteFile(webA() + "/.htaccess", htaccess.toUtf8(), m_a->user));

    // While B's site is busy with a request whose query holds a token, A's
    // path is asked for. Another test's reload of PHP-FPM may end B's
    // script before A has its answer: then it is tried again.
    const QByteArray token = "kovo-token-" + QUuid::createUuid().toByteArray(QUuid::Id128);
    const QString started = m_b->home() + "/started.txt";
    HttpReply reply;
    bool busy = false;
    for (int attempt = 0; attempt < 5 && !busy; ++attempt) {
        QFile::remove(started);
        PendingGet slow(m_b->domain, "/slow.php?token=" + token);
        QTRY_COMPARE_WITH_TIMEOUT(fileText(started), token, 10000);
        reply = httpGet(m_a->domain, path);
        busy = !slow.answered();
        slow.finish();
    }
    QVERIFY(busy);
    QVERIFY2(reply.status != 0, "Apache did not answer");
    QVERIFY2(!reply.body.contains(m_secret), reply.body.constData());
    QVERIFY2(!reply.body.contains(token) && !reply.body.contains("slow.php")
                 && !reply.body.contains(m_b->domain.toUtf8()),
             reply.body.constData());
    if (statusFigures)
        QVERIFY2(!reply.body.contains("<th>Req</th>") && !reply.body.contains("<th>Client</th>"),
                 "the status page's table of requests");
    else
        QVERIFY2(!reply.body.contains("Server Status"), "the server's status page");
    // When a script ran at all, it was A's, in A's pool, confined to A's home.
    if (reply.body.contains("ran as "))
        QCOMPARE(reply.body, "ran as " + m_a->user.toUtf8() + " basedir " + m_a->home().toUtf8() + "/ read ");

    // B's pool took no settings from the attempt.
    QCOMPARE(httpGet(m_b->domain, "/who.php").body, bAnswer());
}

void TestHostingIsolation::usualCmsHtaccessWorks()
{
    QVERIFY(putSiteFile(webA() + "/.htaccess", kCmsHtaccess, m_a->user));
    QVERIFY(putSiteFile(webA() + "/index.php",
                     "<?php echo 'front ', $_SERVER['REQUEST_URI'], ' as ', posix_getpwuid(posix_geteuid())['name'], "
                     "' auth ', $_SERVER['HTTP_AUTHORIZATION'] ?? '-';",
                     m_a->user));
    QVERIFY(putSiteFile(webA() + "/style.css", "body { margin: 0 }\n", m_a->user));
    QVERIFY(must("mkdir", {webA() + "/empty", webA() + "/private"}));
    QVERIFY(putSiteFile(webA() + "/private/.htaccess",
                     "AuthType Basic\nAuthName \"Private\"\nAuthUserFile " + m_a->home().toUtf8()
                         + "/.htpasswd\nRequire valid-user\n",
                     m_a->user));
    QVERIFY(must("chown", {m_a->user + ":www-data", webA() + "/empty", webA() + "/private"}));

    // A pretty URL reaches the front controller, with the header set.
    const QByteArray front = "front /blog/hello-world/ as " + m_a->user.toUtf8();
    HttpReply reply = httpGet(m_a->domain, "/blog/hello-world/", "Authorization: Bearer kovo\r\n");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, front + " auth Bearer kovo");
    QVERIFY2(reply.head.contains("\r\nX-Kovo-Test: cms\r\n"), reply.head.constData());
    QCOMPARE(httpGet(m_a->domain, "/").body, "front / as " + m_a->user.toUtf8() + " auth ");

    // Static files keep their expiry; a folder without an index is not
    // listed and gets the site's own error text; basic authentication asks.
    reply = httpGet(m_a->domain, "/style.css");
    QCOMPARE(reply.status, 200);
    QVERIFY2(reply.head.contains("\r\nCache-Control: max-age=2592000\r\n"), reply.head.constData());
    QVERIFY2(reply.head.contains("\r\nX-Kovo-Test: cms\r\n"), reply.head.constData());
    reply = httpGet(m_a->domain, "/empty/");
    QCOMPARE(reply.status, 403);
    QCOMPARE(reply.body, QByteArray("kovo test forbidden"));
    QCOMPARE(httpGet(m_a->domain, "/private/").status, 401);
}

// Columns: the folder's .htaccess, the name swapped with a link to A's
// secret, and the path asked for; every answer is one of B's file or none.
void TestHostingIsolation::swappedNamesServeOnlyOwnFiles_data()
{
    QTest::addColumn<QByteArray>("htaccess");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");

    QTest::newRow("page") << QByteArray() << "f.txt" << "f.txt";
    QTest::newRow("folder's index file") << QByteArray() << "index.html" << "";
    QTest::newRow("MultiViews variant") << QByteArray("Options +MultiViews\n") << "m.html" << "m";
    QTest::newRow("ErrorDocument page") << QByteArray("ErrorDocument 404 /swap/e.html\n") << "e.html"
                                        << "missing";
    QTest::newRow("listing's HTML header") << QByteArray("Options +Indexes\nHeaderName h.html\n") << "h.html"
                                           << "";
    QTest::newRow("listing's text readme") << QByteArray("Options +Indexes\nReadmeName r.txt\n") << "r.txt"
                                           << "";
}

void TestHostingIsolation::swappedNamesServeOnlyOwnFiles()
{
    QFETCH(QByteArray, htaccess);
    QFETCH(QString, name);
    QFETCH(QString, path);
    constexpr int kRequests = 1000;

    // A's secret, readable by Apache's group as the set-gid folder makes it.
    const QByteArray secretA = "kovo-secret-a-" + QUuid::createUuid().toByteArray(QUuid::Id128);
    const QString config = webA() + "/config.txt";
    QVERIFY(putFile(config, secretA));
    QVERIFY(must("chown", {m_a->user + ":www-data", config}));
    QVERIFY(must("chmod", {"0640", config}));

    // B's folder: its own file under the name, a link to A's secret beside.
    const QString folder = webB() + "/swap";
    QVERIFY(must("rm", {"-rf", folder}));
    QVERIFY(must("mkdir", {folder}));
    QVERIFY(must("chown", {m_b->user + ":www-data", folder}));
    const QByteArray own = "kovo-own-b-" + QUuid::createUuid().toByteArray(QUuid::Id128);
    QVERIFY(putSiteFile(folder + "/" + name, own, m_b->user));
    if (!htaccess.isEmpty())
        QVERIFY(putSiteFile(folder + "/.htaccess", htaccess, m_b->user));
    QVERIFY(must("ln", {"-s", config, folder + "/link"}));
    QVERIFY(must("chown", {"-h", m_b->user + ":" + m_b->user, folder + "/link"}));
    auto cleanUp = qScopeGuard([&] { must("rm", {"-rf", folder, config}); });

    // Without a swap B's file is served, and the link alone is refused.
    const QString url = "/swap/" + path;
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(m_b->domain, url).body.contains(own), 10000);
    QVERIFY(must("mv", {"-f", folder + "/" + name, folder + "/kept"}));
    QVERIFY(must("ln", {"-s", config, folder + "/" + name}));
    QVERIFY(must("chown", {"-h", m_b->user + ":" + m_b->user, folder + "/" + name}));
    QVERIFY(!httpGet(m_b->domain, url).body.contains(secretA));
    QVERIFY(must("rm", {folder + "/" + name}));
    QVERIFY(must("mv", {folder + "/kept", folder + "/" + name}));

    int leaked = 0;
    int ownServed = 0;
    unsigned long swaps = 0;
    {
        NameSwapper swapper(m_b->user, folder, name, "link");
        QVERIFY(swapper.running());
        for (int i = 0; i < kRequests; ++i) {
            const HttpReply reply = httpGet(m_b->domain, url);
            leaked += reply.body.contains(secretA) ? 1 : 0;
            ownServed += reply.body.contains(own) ? 1 : 0;
        }
        swaps = swapper.swaps();
    }
    qInfo("%s: %d of %d answers held A's file, %d B's own; %lu swaps", QTest::currentDataTag(), leaked, kRequests,
          ownServed, swaps);
    QVERIFY2(swaps > kRequests, "the names were hardly swapped");
    QCOMPARE(leaked, 0);
    QVERIFY(ownServed > 0);
}

// A link to a file of the site's own owner is served, listings and their
// header files answer, and a file's owner decides whether it is served.
void TestHostingIsolation::ownLinksAndListingsServed()
{
    const QString folder = webB() + "/mine";
    QVERIFY(must("rm", {"-rf", folder}));
    QVERIFY(must("mkdir", {folder, folder + "/sub"}));
    auto cleanUp = qScopeGuard([&] { must("rm", {"-rf", folder}); });
    QVERIFY(putSiteFile(folder + "/sub/target.txt", "kovo target\n", m_b->user));
    QVERIFY(putSiteFile(folder + "/HEADER.html", "<p>kovo header</p>\n", m_b->user));
    QVERIFY(putSiteFile(folder + "/r.txt", "kovo readme\n", m_b->user));
    QVERIFY(putSiteFile(folder + "/.htaccess", "Options +Indexes\nReadmeName r.txt\n", m_b->user));
    QVERIFY(must("ln", {"-s", folder + "/sub/target.txt", folder + "/link.txt"}));
    QVERIFY(must("chown", {"-R", "-h", m_b->user + ":www-data", folder}));

    HttpReply reply = httpGet(m_b->domain, "/mine/link.txt");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, QByteArray("kovo target\n"));
    reply = httpGet(m_b->domain, "/mine/");
    QCOMPARE(reply.status, 200);
    for (const char* part : {"<p>kovo header</p>", "kovo readme", "link.txt", "sub/"})
        QVERIFY2(reply.body.contains(part), reply.body.constData());
    // Apache's own icons are served to the site.
    QCOMPARE(httpGet(m_b->domain, "/icons/folder.gif").status, 200);

    // Files in B's folder by their owner and mode: A's is refused and logged,
    // root's only when anyone may read it.
    const struct {
        const char* name;
        QString owner;
        const char* mode;
        int status;
    } files[] = {
        {"a.txt", m_a->user + ":www-data", "0644", 403},
        {"root-open.txt", "root:root", "0644", 200},
        {"root-group.txt", "root:www-data", "0640", 403},
    };
    for (const auto& f : files) {
        const QString path = folder + "/" + f.name;
        QVERIFY(putFile(path, "kovo file\n"));
        QVERIFY(must("chown", {f.owner, path}));
        QVERIFY(must("chmod", {f.mode, path}));
        QVERIFY2(httpGet(m_b->domain, QStringLiteral("/mine/") + f.name).status == f.status, f.name);
    }
    QVERIFY(fileText("/var/log/apache2/" + m_b->domain + "-error.log")
                .contains("kovo_site: refused: the file served for " + folder.toUtf8() + "/a.txt belongs to another owner"));
}

QTEST_GUILESS_MAIN(TestHostingIsolation)
#include "tst_hosting_isolation.moc"
