// Account creation with the real agent, Apache, PHP-FPM and PostgreSQL.
#include "hosting/HostTest.h"
#include "support/Files.h"
#include "support/Program.h"
#include "support/TestDb.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <pwd.h>

#include <memory>

using namespace kovo::test;

namespace {

// Creations watched until one showed the database before its final state.
constexpr int kWatchedCreations = 5;
// How long the agent waits for PHP-FPM to start again at most, and how many
// creations are tried for one whose PHP-FPM was quicker than that.
constexpr qint64 kStartAgainMs = 10000;
constexpr int kReloadRounds = 3;

// A superuser session that reads the database's row again and again (each
// statement its own snapshot) from before it exists until it is open to its
// owner with PUBLIC's rights gone, and lists each state it saw: whether
// anyone may connect, and whether PUBLIC may.
QString watchSql(const QString& database)
{
    return QStringLiteral(
               "CREATE TEMP TABLE states (n serial, allowed bool, public_connect bool);\n"
               "DO $$ DECLARE a bool; p bool; last text := ''; deadline timestamptz := clock_timestamp() + "
               "interval '120 s'; BEGIN LOOP "
               "SELECT d.datallowconn, EXISTS (SELECT FROM aclexplode(COALESCE(d.datacl, acldefault('d', d.datdba))) x "
               "WHERE x.grantee = 0 AND x.privilege_type = 'CONNECT') INTO a, p "
               "FROM pg_database d WHERE d.datname = '%1'; "
               "IF a IS NOT NULL AND a::text || p::text <> last THEN INSERT INTO states (allowed, public_connect) "
               "VALUES (a, p); last := a::text || p::text; END IF; "
               "EXIT WHEN (a AND NOT p) OR clock_timestamp() > deadline; END LOOP; END $$;\n"
               "SELECT allowed::text || ' ' || public_connect::text FROM states ORDER BY n;\n")
        .arg(database);
}

const char kKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGq6x7Vd0wTzJ4r1jv8yN2bX5mPqL0cR3sK9uW2eYf1h me@laptop";

} // namespace

class TestHostingCreate : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void createsWorkingAccount();
    void newDatabaseClosedFromItsFirstMoment();
    void refusedRequestsLeaveHostAsBefore_data();
    void refusedRequestsLeaveHostAsBefore();
    void domainHasOneAccount_data();
    void domainHasOneAccount();
    void answeredOncePhpFpmStartedAgain();

private:
    std::unique_ptr<HostAgent> m_agent;
};

void TestHostingCreate::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    m_agent = std::make_unique<HostAgent>();
    QVERIFY(m_agent->running());
}

void TestHostingCreate::cleanupTestCase()
{
    m_agent.reset();
}

void TestHostingCreate::createsWorkingAccount()
{
    TestAccount a;
    const QString php = qEnvironmentVariable("KOVO_TEST_PHP");
    const QJsonObject reply = m_agent->request(
        QStringLiteral("hosting.create"),
        {{"username", a.user},
         {"domain", "  WWW." + a.domain.toUpper() + " "},
         {"sshKey", QStringLiteral(" \r\n") + kKey + "\n\n"}});
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.keys(), (QStringList{"accessLog", "dbPassword", "domain", "ok", "phpVersion"}));
    QCOMPARE(reply.value("domain").toString(), a.domain);
    QCOMPARE(reply.value("phpVersion").toString(), php);
    QCOMPARE(reply.value("accessLog").toString(), "/var/log/apache2/" + a.domain + "-access.log");
    const QString password = reply.value("dbPassword").toString();
    QCOMPARE(password.size(), 24);

    const passwd* pw = ::getpwnam(a.user.toLocal8Bit().constData());
    QVERIFY(pw);
    QCOMPARE(QString::fromLocal8Bit(pw->pw_gecos), "Kovodesk account," + a.domain);
    QCOMPARE(QString::fromLocal8Bit(pw->pw_shell), QStringLiteral("/bin/bash"));
    QCOMPARE(QString::fromLocal8Bit(pw->pw_dir), a.home());

    QCOMPARE(ownerMode(a.home()), a.user + ":www-data 710");
    QCOMPARE(ownerMode(a.home() + "/public_html"), a.user + ":www-data 2750");
    QCOMPARE(ownerMode(a.home() + "/public_html/index.html"), a.user + ":www-data 644");
    QCOMPARE(ownerMode(a.home() + "/tmp"), a.user + ":" + a.user + " 700");
    QCOMPARE(ownerMode(a.home() + "/.ssh"), a.user + ":" + a.user + " 700");
    QCOMPARE(ownerMode(a.home() + "/.ssh/authorized_keys"), a.user + ":" + a.user + " 600");
    QVERIFY(ownerMode(a.home() + "/logs").startsWith(a.user + ":" + a.user + " "));
    QCOMPARE(fileText(a.home() + "/.ssh/authorized_keys"), QByteArray(kKey) + "\n");
    QCOMPARE(ownerMode(a.site()), QStringLiteral("root:root 644"));
    QCOMPARE(ownerMode(a.pool()), QStringLiteral("root:root 644"));
    QVERIFY(fileText(a.site()).contains("SetHandler \"proxy:unix:/run/php/kovo-" + a.user.toUtf8() + ".sock"));
    QVERIFY(QFileInfo(QStringLiteral("/etc/apache2/sites-enabled/kovo-%1.conf").arg(a.user)).isSymLink());

    // The site answers for its domain (and www.) from the account's web root.
    const QByteArray index = "<!doctype html><meta charset=\"utf-8\"><title>" + a.domain.toUtf8()
                             + "</title><p style=\"font:16px system-ui;margin:3em\">" + a.domain.toUtf8()
                             + " is ready. Upload your site to public_html.</p>\n";
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain).body, index, 10000);
    QCOMPARE(httpGet("www." + a.domain).status, 200);

    // PHP runs in the account's own pool, as its user.
    const QString page = a.home() + "/public_html/who.php";
    QVERIFY(putFile(page, "<?php echo posix_getpwuid(posix_geteuid())['name'], ' ', php_sapi_name(), ' ', "
                          "ini_get('open_basedir');"));
    QVERIFY(must("chown", {a.user + ":www-data", page}));
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain, "/who.php").body,
                              (a.user + " fpm-fcgi /home/" + a.user + "/").toUtf8(), 10000);

    // The database takes the password, and only it.
    QByteArray out;
    QByteArray err;
    QCOMPARE(loginAs(a.user, password, "SELECT current_user || ' ' || current_database()", &out, &err), 0);
    QCOMPARE(out.trimmed(), (a.user + " " + a.user).toUtf8());
    QVERIFY(loginAs(a.user, password + "x", "SELECT 1", nullptr, &err) != 0);
    QVERIFY2(err.contains("password authentication failed"), err.constData());
    QCOMPARE(superSql(QStringLiteral("SELECT pg_get_userbyid(datdba) || ' ' || "
                                     "has_database_privilege('public', datname, 'CONNECT') "
                                     "FROM pg_database WHERE datname = '%1'")
                          .arg(a.user)),
             (a.user + " false").toUtf8());

    // Requests land in the access log in the kovo format: combined, then µs.
    QCOMPARE(httpGet(a.domain, "/?from=test", "Referer: http://ref.example/page\r\nUser-Agent: kovo test/1.0\r\n")
                 .status,
             200);
    const QRegularExpression line(
        "^127\\.0\\.0\\.1 - - \\[\\d\\d/\\w{3}/\\d{4}:\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\\] "
        "\"GET /\\?from=test HTTP/1\\.0\" 200 \\d+ \"http://ref\\.example/page\" \"kovo test/1\\.0\" \\d+$");
    const QString log = reply.value("accessLog").toString();
    QTRY_VERIFY_WITH_TIMEOUT(
        line.match(QString::fromUtf8(fileText(log)).trimmed().section('\n', -1)).hasMatch(), 5000);
}

// Another account's log-ins loop on the name of a database being made: from
// its first moment PUBLIC may not connect, or nobody may.
void TestHostingCreate::newDatabaseClosedFromItsFirstMoment()
{
    const Cluster c = cluster();
    bool premise = false;
    for (int round = 0; round < kWatchedCreations && !premise; ++round) {
        TestAccount a;
        Program watch(psqlProgram());
        const QString tag = QStringLiteral("watch-") + a.user;
        watch.env({QStringLiteral("PGAPPNAME=") + tag});
        QVERIFY(watch.start({"-h", c.host, "-p", QString::number(c.port), "-U", c.user, "-d", "postgres", "-qtAX",
                             "-v", "ON_ERROR_STOP=1", "-c", watchSql(a.user)},
                            Ready::when([&] {
                                return superSql(QStringLiteral("SELECT count(*) FROM pg_stat_activity "
                                                               "WHERE application_name = '%1' AND state = 'active'")
                                                    .arg(tag))
                                       == "1";
                            })));
        KOVO_VERIFY_OK(createAccount(*m_agent, a));
        const Finished watched = watch.wait(130000);
        QVERIFY2(!watched.timedOut && watched.exitCode == 0, watched.err.constData());
        const QList<QByteArray> states = watched.out.trimmed().split('\n');
        QCOMPARE(states.last(), QByteArray("true false"));
        for (const QByteArray& state : states)
            QVERIFY2(state != "true true", watched.out.constData());
        premise = states.size() > 1;
    }
    QVERIFY2(premise, "no creation showed its database before its final state");
}

void TestHostingCreate::refusedRequestsLeaveHostAsBefore_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("error");
    // %1 stands for the user name.
    QTest::newRow("user name with upper case") << "upper"
        << "username: 3 to 16 lowercase letters and digits, starting with a letter (not a reserved name)";
    QTest::newRow("domain without a dot") << "nodot" << "that is not a valid domain name";
    QTest::newRow("not one key") << "badkey"
        << "that does not look like one SSH public key (ssh-ed25519 AAAA… comment)";
    QTest::newRow("user taken") << "user" << "a user or group named '%1' already exists on this server";
    QTest::newRow("group taken") << "group" << "a user or group named '%1' already exists on this server";
    QTest::newRow("site exists") << "site" << "an Apache site for '%1' already exists";
    QTest::newRow("leftover home") << "home" << "a folder /home/%1 already exists on this server";
    QTest::newRow("role exists") << "role" << "a PostgreSQL role or database named '%1' already exists";
    QTest::newRow("database exists") << "database"
                                     << "a PostgreSQL role or database named '%1' already exists";
    QTest::newRow("a broken site fails the configuration test") << "broken" << "apache2ctl failed: ";
}

void TestHostingCreate::refusedRequestsLeaveHostAsBefore()
{
    QFETCH(QString, setup);
    QFETCH(QString, error);
    TestAccount a;
    QString user = a.user;
    QString domain = a.domain;
    QString key;
    std::unique_ptr<BrokenSite> broken;
    if (setup == "upper")
        user = a.user.toUpper();
    else if (setup == "nodot")
        domain = a.user;
    else if (setup == "badkey")
        key = QString(kKey) + "\nssh-ed25519 AAAAsecond";
    else if (setup == "user")
        QVERIFY(must("useradd", {"--no-create-home", a.user}));
    else if (setup == "group")
        QVERIFY(must("groupadd", {a.user}));
    else if (setup == "site")
        QVERIFY(putFile(a.site(), "# someone else's site\n"));
    else if (setup == "home") {
        QVERIFY(must("mkdir", {"-p", a.home() + "/public_html"}));
        QVERIFY(putFile(a.home() + "/public_html/keep.txt", "an earlier user's file\n"));
    } else if (setup == "role")
        superSql(QStringLiteral("CREATE ROLE \"%1\" LOGIN").arg(a.user));
    else if (setup == "database")
        superSql(QStringLiteral("CREATE DATABASE \"%1\"").arg(a.user));
    else if (setup == "broken")
        broken = std::make_unique<BrokenSite>();

    const QStringList before = hostState(a.user);
    const QJsonObject reply = m_agent->request(
        QStringLiteral("hosting.create"), {{"username", user}, {"domain", domain}, {"sshKey", key}});
    QCOMPARE(reply.value("ok"), QJsonValue(false));
    const QString expected = error.contains("%1") ? error.arg(a.user) : error;
    QVERIFY2(reply.value("error").toString().startsWith(expected), qPrintable(reply.value("error").toString()));
    QCOMPARE(hostState(a.user), before);

    if (broken) {
        // Undone in full, the running Apache never saw the account's site.
        broken.reset();
        QVERIFY(apacheConfigLoads());
        QCOMPARE(httpGet(a.domain).body.contains(a.domain.toUtf8() + " is ready"), false);
    }
}

// Columns: the domain asked for by a second account ({A}: the first's), and
// whether it is refused as a name the first account's site answers for.
void TestHostingCreate::domainHasOneAccount_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("refused");

    QTest::newRow("the same") << "{A}" << true;
    QTest::newRow("in capitals") << "{a}" << true;
    QTest::newRow("with www.") << "www.{A}" << true;
    QTest::newRow("with WWW. in capitals") << " WWW.{a}" << true;
    QTest::newRow("the other's www. name") << "www.www.{A}" << true;
    QTest::newRow("a name below it") << "shop.{A}" << false;
}

void TestHostingCreate::domainHasOneAccount()
{
    QFETCH(QString, domain);
    QFETCH(bool, refused);
    TestAccount a;
    TestAccount b;
    KOVO_VERIFY_OK(createAccount(*m_agent, a));
    const QByteArray ready = a.domain.toUtf8() + " is ready";
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(a.domain).body.contains(ready), 10000);
    domain.replace("{A}", a.domain).replace("{a}", a.domain.toUpper());
    // What B would be made with, so that its logs go with it whatever happens.
    b.domain = domain.trimmed().toLower();
    if (b.domain.startsWith("www."))
        b.domain.remove(0, 4);

    const QStringList before = hostState(b.user);
    const QJsonObject reply =
        m_agent->request(QStringLiteral("hosting.create"), {{"username", b.user}, {"domain", domain}});
    const QString error = reply.value("error").toString();
    qInfo("%s: %s", QTest::currentDataTag(), qPrintable(error.isEmpty() ? QStringLiteral("made") : error));
    if (!refused) {
        KOVO_VERIFY_OK(reply);
        return;
    }
    QCOMPARE(reply.value("ok"), QJsonValue(false));
    QVERIFY2(error.startsWith("the domain ") && error.endsWith("in use by the account '" + a.user + "'"),
             qPrintable(error));
    QCOMPARE(hostState(b.user), before);
    // The first account's site answers for both its names, as before.
    for (const QString& name : {a.domain, "www." + a.domain})
        QVERIFY2(httpGet(name).body.contains(ready), qPrintable(name));
}

// PHP-FPM starts again at a reload by reading every pool file, and stops as
// a whole when one is gone by the time it opens it. So a change of the pools
// is answered once PHP-FPM has started again, and the next change (another
// account's removal) never meets it reading.
void TestHostingCreate::answeredOncePhpFpmStartedAgain()
{
    bool premise = false;
    for (int round = 0; round < kReloadRounds && !premise; ++round) {
        TestAccount a;
        const qint64 before = phpFpmMaster();
        QVERIFY2(before != 0, "PHP-FPM is not running");
        QElapsedTimer clock;
        clock.start();
        KOVO_VERIFY_OK(createAccount(*m_agent, a));
        const qint64 answered = phpFpmMaster();
        if (answered != 0 && answered != before) {
            premise = true;
            continue;
        }
        // Started again only later: a fault, unless it took longer than the
        // agent waits.
        QTRY_VERIFY_WITH_TIMEOUT(phpFpmMaster() != 0 && phpFpmMaster() != before, 30000);
        premise = clock.elapsed() < kStartAgainMs;
        QVERIFY2(!premise, "answered before PHP-FPM had started again");
    }
    QVERIFY2(premise, "PHP-FPM took longer than the agent waits in every round");
}

QTEST_GUILESS_MAIN(TestHostingCreate)
#include "tst_hosting_create.moc"
