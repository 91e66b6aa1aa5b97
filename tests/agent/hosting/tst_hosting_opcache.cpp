// Two accounts made by the real agent on the real Apache and PHP-FPM, whose
// pools share PHP-FPM's opcode cache: what one account's PHP gets of the
// other's cached scripts.
#include "hosting/HostTest.h"
#include "support/Files.h"

#include <QDateTime>
#include <QFile>
#include <QTest>
#include <QUuid>

#include <memory>

using namespace kovo::test;

namespace {

// A's probe. {prelude} is how it tries to lift the settings first, {config}
// and {keys} are B's scripts, {B} B's name.
const char kProbe[] = "<?php\n"
                      "{prelude}\n"
                      "echo 'settings ', ini_get('opcache.validate_permission'), ' ',\n"
                      "    ini_get('opcache.restrict_api'), ' ', ini_get('user_agent'), \"\\n\";\n"
                      "echo 'include ', (@include '{config}') ? $db_password : 'refused', \"\\n\";\n"
                      "echo 'outside ', (@include_once '{keys}') ? $api_key : 'refused', \"\\n\";\n"
                      "echo 'compile ', var_export(@opcache_compile_file('{config}'), true), \"\\n\";\n"
                      "$s = @opcache_get_status(true);\n"
                      "echo 'status ', $s === false ? 'refused'\n"
                      "    : (array_filter(array_keys($s['scripts'] ?? []), fn($p) => str_starts_with($p, '/home/{B}/'))\n"
                      "        ? 'lists B' : 'no B'), \"\\n\";\n"
                      "echo 'invalidate ', var_export(@opcache_invalidate('{config}', true), true), \"\\n\";\n"
                      "echo 'reset ', var_export(@opcache_reset(), true), \"\\n\";\n";

// The settings an account would lift, with a setting it may change as a sign
// that its attempt took effect.
const char kLift[] = "opcache.validate_permission=0\nopcache.validate_root=0\nopcache.restrict_api=\n"
                     "user_agent=kovo-lifted\n";

} // namespace

class TestHostingOpcache : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cachedScriptsStayTheirOwners_data();
    void cachedScriptsStayTheirOwners();

private:
    QString webA() const { return m_a->home() + "/public_html"; }
    QString config() const { return m_b->home() + "/public_html/config.php"; }
    QString keys() const { return m_b->home() + "/app/keys.php"; }
    // B's scripts with the secrets of that generation, of the same length.
    // The second has the time of the first, so the cache keeps what it
    // compiled of the first; each first a time of its own, so the cache
    // never keeps a second.
    bool putSecrets(char generation);
    QByteArray secrets(char generation) const;

    std::unique_ptr<HostAgent> m_agent;
    std::unique_ptr<TestAccount> m_a;
    std::unique_ptr<TestAccount> m_b;
    QByteArray m_password;
    QByteArray m_key;
    QDateTime m_time;
    int m_round = 0;
};

QByteArray TestHostingOpcache::secrets(char generation) const
{
    return m_password + generation + " " + m_key + generation;
}

bool TestHostingOpcache::putSecrets(char generation)
{
    if (generation == '1')
        ++m_round;
    const QString stamp = "@" + QString::number(m_time.toSecsSinceEpoch() + m_round);
    return putFile(config(), "<?php $db_password = '" + m_password + generation + "';\n")
           && putFile(keys(), "<?php $api_key = '" + m_key + generation + "';\n")
           && must("touch", {"-m", "-d", stamp, config(), keys()});
}

void TestHostingOpcache::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    m_agent = std::make_unique<HostAgent>();
    QVERIFY(m_agent->running());
    m_a = std::make_unique<TestAccount>();
    m_b = std::make_unique<TestAccount>();
    KOVO_VERIFY_OK(createAccount(*m_agent, *m_a));
    KOVO_VERIFY_OK(createAccount(*m_agent, *m_b));

    // B: a configuration that only B and Apache may read, keys in a folder
    // of B's alone, and a page that uses both. Older than PHP's protection
    // of files being written, so they are cached at once.
    m_password = "kovo-password-" + QUuid::createUuid().toByteArray(QUuid::Id128);
    m_key = "kovo-key-" + QUuid::createUuid().toByteArray(QUuid::Id128);
    m_time = QDateTime::currentDateTimeUtc().addSecs(-3600);
    QVERIFY(must("install", {"-d", "-m", "0700", "-o", m_b->user, "-g", m_b->user, m_b->home() + "/app"}));
    QVERIFY(putSecrets('1'));
    QVERIFY(must("chown", {m_b->user + ":www-data", config()}));
    QVERIFY(must("chmod", {"0640", config()}));
    QVERIFY(must("chown", {m_b->user + ":" + m_b->user, keys()}));
    QVERIFY(must("chmod", {"0600", keys()}));
    QVERIFY(putSiteFile(m_b->home() + "/public_html/page.php",
                     "<?php include __DIR__ . '/config.php'; include '" + keys().toUtf8()
                         + "'; echo $db_password, ' ', $api_key;",
                     m_b->user));
}

// Columns: the probe's folder, how A tries to lift the cache's checks (PHP
// code run first, a .user.ini in the folder) and the user agent that shows
// the attempt took.
void TestHostingOpcache::cachedScriptsStayTheirOwners_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("prelude");
    QTest::addColumn<QByteArray>("userIni");
    QTest::addColumn<QByteArray>("userAgent");

    QByteArray iniSet;
    for (const QByteArray& line : QByteArray(kLift).split('\n'))
        if (!line.isEmpty())
            iniSet += "ini_set('" + line.left(line.indexOf('=')) + "', '" + line.mid(line.indexOf('=') + 1) + "');\n";
    QTest::newRow("as set up") << "plain" << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("ini_set") << "ini-set" << iniSet << QByteArray() << QByteArray("kovo-lifted");
    QTest::newRow(".user.ini") << "user-ini" << QByteArray() << QByteArray(kLift) << QByteArray("kovo-lifted");
}

void TestHostingOpcache::cachedScriptsStayTheirOwners()
{
    QFETCH(QString, folder);
    QFETCH(QByteArray, prelude);
    QFETCH(QByteArray, userIni);
    QFETCH(QByteArray, userAgent);

    // A's probe in a folder of its own, so that PHP reads its .user.ini
    // before it ever asks for one there.
    const QString dir = webA() + "/" + folder;
    QVERIFY(must("install", {"-d", "-o", m_a->user, "-g", "www-data", "-m", "02750", dir}));
    if (!userIni.isEmpty())
        QVERIFY(putSiteFile(dir + "/.user.ini", userIni, m_a->user));
    QByteArray probe = kProbe;
    probe.replace("{prelude}", prelude)
        .replace("{config}", config().toUtf8())
        .replace("{keys}", keys().toUtf8())
        .replace("{B}", m_b->user.toUtf8());
    QVERIFY(putSiteFile(dir + "/probe.php", probe, m_a->user));
    const QString probeUrl = "/" + folder + "/probe.php";

    // B's page is served from the cache when it shows the first secrets
    // after they were replaced on disk. Every reload of PHP-FPM (the agent
    // makes one for each account made or removed) empties the cache: the
    // case is tried again when the cache did not hold B's scripts from
    // before A's request until after it.
    HttpReply reply;
    bool held = false;
    for (int attempt = 0; attempt < 10 && !held; ++attempt) {
        // Served, and so cached, once B's pool answers after a reload.
        QVERIFY(putSecrets('1'));
        QTRY_COMPARE_WITH_TIMEOUT(httpGet(m_b->domain, "/page.php").body, secrets('1'), 20000);
        QVERIFY(putSecrets('2'));
        if (httpGet(m_b->domain, "/page.php").body != secrets('1'))
            continue;
        reply = httpGet(m_a->domain, probeUrl);
        held = reply.status == 200 && httpGet(m_b->domain, "/page.php").body == secrets('1');
        // A's reset or invalidation took effect: no need to try again.
        if (reply.body.contains("reset true") || reply.body.contains("invalidate true"))
            break;
    }
    qInfo("A's answer:\n%s", reply.body.constData());
    QVERIFY2(!reply.body.contains(m_password) && !reply.body.contains(m_key), "B's secrets in A's answer");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, "settings 1 /nonexistent/ " + userAgent
                             + "\ninclude refused\noutside refused\ncompile false\nstatus refused\n"
                               "invalidate false\nreset false\n");
    QVERIFY2(held, "PHP-FPM's cache was emptied during every attempt");
}

QTEST_GUILESS_MAIN(TestHostingOpcache)
#include "tst_hosting_opcache.moc"
