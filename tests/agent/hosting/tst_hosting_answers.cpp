// Two accounts made by the real agent on the real Apache: what goes into
// account A's answers besides the body (the overrides of its .htaccess, a
// listing's names, a file's size, time and digest in the headers) comes from
// A's own files, also when A links or swaps names to B's.
#include "hosting/HostTest.h"
#include "hosting/SiteSwap.h"
#include "support/Files.h"

#include <QCryptographicHash>
#include <QScopeGuard>
#include <QTest>
#include <QUuid>

#include <memory>

#include <sys/stat.h>

using namespace kovo::test;

namespace {

QByteArray unique(const char* prefix)
{
    return prefix + QUuid::createUuid().toByteArray(QUuid::Id128);
}

// The ways B's file could show in an answer's headers: its time (B's file
// is dated 2001), its size and time as Apache's ETag writes them, and its
// SHA-1 and MD5 as hex or base64.
QList<QByteArray> traces(const QString& path)
{
    struct stat st {};
    const QByteArray data = fileText(path);
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    const qint64 usec = qint64(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    QList<QByteArray> found = {" 2001 ", QByteArray::number(qint64(st.st_size), 16) + '-' + QByteArray::number(usec, 16)};
    for (const auto algorithm : {QCryptographicHash::Sha1, QCryptographicHash::Md5}) {
        const QByteArray digest = QCryptographicHash::hash(data, algorithm);
        found << digest.toHex() << digest.toBase64() << digest.toBase64(QByteArray::OmitTrailingEquals);
    }
    return found;
}

// A user and password of B's password file, and the password's SHA-1 as
// Apache reads it.
const char kAuthUser[] = "kvtb";
const char kAuthPassword[] = "kovo-b-password";
const QByteArray kAuthSha = QCryptographicHash::hash(kAuthPassword, QCryptographicHash::Sha1).toBase64();

QByteArray authorization()
{
    return "Authorization: Basic " + (QByteArray(kAuthUser) + ':' + kAuthPassword).toBase64() + "\r\n";
}

} // namespace

class TestHostingAnswers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void otherHtaccessRefused_data();
    void otherHtaccessRefused();
    void swappedListingShowsNoOtherNames_data();
    void swappedListingShowsNoOtherNames();
    void swappedPageHeadersOnlyOwn_data();
    void swappedPageHeadersOnlyOwn();
    void swappedEntryGivesNoOtherTitle_data();
    void swappedEntryGivesNoOtherTitle();
    void otherAuthFilesRefused_data();
    void otherAuthFilesRefused();

private:
    QString webA() const { return m_a->home() + "/public_html"; }
    QString webB() const { return m_b->home() + "/public_html"; }
    bool ownFolder(const QString& path) const;

    std::unique_ptr<HostAgent> m_agent;
    std::unique_ptr<TestAccount> m_a;
    std::unique_ptr<TestAccount> m_b;
    QByteArray m_token;
    QByteArray m_realm;
    QByteArray m_name;
    QByteArray m_privateName;
    QByteArray m_title;
};

bool TestHostingAnswers::ownFolder(const QString& path) const
{
    return must("mkdir", {"-p", path}) && must("chown", {m_a->user + ":www-data", path});
}

void TestHostingAnswers::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    m_agent = std::make_unique<HostAgent>();
    QVERIFY(m_agent->running());
    m_a = std::make_unique<TestAccount>();
    m_b = std::make_unique<TestAccount>();
    KOVO_VERIFY_OK(createAccount(*m_agent, *m_a));
    KOVO_VERIFY_OK(createAccount(*m_agent, *m_b));

    // B: a site whose .htaccess hands its PHP a secret and sets a header, a
    // password-protected folder of a realm, a folder of file names and a
    // configuration file dated 2001.
    m_token = unique("kovo-token-");
    m_realm = unique("kovo-realm-");
    m_name = unique("kovo-b-name-") + ".sql";
    m_privateName = unique("kovo-b-private-") + ".sql";
    QVERIFY(putSiteFile(webB() + "/.htaccess",
                     "SetEnv KOVO_TOKEN " + m_token + "\nHeader set X-Kovo-Token " + m_token + "\n", m_b->user));
    QVERIFY(must("mkdir", {webB() + "/private", webB() + "/names"}));
    QVERIFY(must("chown", {m_b->user + ":www-data", webB() + "/private", webB() + "/names"}));
    QVERIFY(putSiteFile(webB() + "/private/.htaccess",
                     "AuthType Basic\nAuthName \"" + m_realm + "\"\nAuthUserFile " + m_b->home().toUtf8()
                         + "/.htpasswd\nRequire valid-user\n",
                     m_b->user));
    QVERIFY(putSiteFile(webB() + "/private/" + m_privateName, "dump", m_b->user));
    QVERIFY(putSiteFile(webB() + "/names/" + m_name, "dump", m_b->user));
    QVERIFY(putSiteFile(webB() + "/config.php", "<?php $db_password = '" + unique("kovo-pw-") + "';\n", m_b->user));
    QVERIFY(must("chmod", {"0640", webB() + "/config.php"}));
    QVERIFY(must("touch", {"-d", "2001-02-03 04:05:06", webB() + "/config.php"}));
    // A page with a title, and a password and a group file of B's, which
    // Apache may read.
    m_title = unique("kovo-b-title-");
    QVERIFY(putSiteFile(webB() + "/secret.html", "<html><head><title>" + m_title + "</title></head></html>\n",
                        m_b->user));
    QVERIFY(putSiteFile(m_b->home() + "/kovo-pw", QByteArray(kAuthUser) + ":{SHA}" + kAuthSha + "\n", m_b->user));
    QVERIFY(putSiteFile(m_b->home() + "/kovo-groups", QByteArray("kvtgroup: ") + kAuthUser + "\n", m_b->user));

    // A: a page that shows what its environment got.
    QVERIFY(putSiteFile(webA() + "/env.php", "<?php echo 'token ', getenv('KOVO_TOKEN') ?: '-';", m_a->user));
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(m_a->domain, "/env.php").body, QByteArray("token -"), 10000);
    HttpReply reply = httpGet(m_b->domain, "/private/");
    QCOMPARE(reply.status, 401);
    QVERIFY(reply.head.contains(m_realm));
}

// Columns: where the link that A makes as a folder's .htaccess points, and
// whether its directives apply.
void TestHostingAnswers::otherHtaccessRefused_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("applies");

    QTest::newRow("B's site's .htaccess") << "{B}/public_html/.htaccess" << false;
    QTest::newRow("B's protected folder's .htaccess") << "{B}/public_html/private/.htaccess" << false;
    QTest::newRow("A's own file") << "{A}/public_html/own-htaccess" << true;
}

void TestHostingAnswers::otherHtaccessRefused()
{
    QFETCH(QString, target);
    QFETCH(bool, applies);
    target.replace("{A}", m_a->home()).replace("{B}", m_b->home());
    const QString folder = webA() + "/h";
    QVERIFY(ownFolder(folder));
    auto cleanUp = qScopeGuard([&] { must("rm", {"-rf", folder, webA() + "/own-htaccess"}); });
    const QByteArray own = unique("kovo-own-");
    QVERIFY(putSiteFile(webA() + "/own-htaccess", "SetEnv KOVO_TOKEN " + own + "\n", m_a->user));
    QVERIFY(putSiteFile(folder + "/env.php", "<?php echo 'token ', getenv('KOVO_TOKEN') ?: '-';", m_a->user));
    QVERIFY(must("ln", {"-s", target, folder + "/.htaccess"}));
    QVERIFY(must("chown", {"-h", m_a->user + ":" + m_a->user, folder + "/.htaccess"}));

    for (const QString path : {"/h/env.php", "/h/"}) {
        const HttpReply reply = httpGet(m_a->domain, path);
        qInfo("%s: %d", qPrintable(path), reply.status);
        for (const QByteArray& secret : {m_token, m_realm})
            QVERIFY2(!reply.head.contains(secret) && !reply.body.contains(secret), reply.head.constData());
        if (!applies)
            QCOMPARE(reply.status, 403);
    }
    if (applies)
        QCOMPARE(httpGet(m_a->domain, "/h/env.php").body, "token " + own);
    else
        QVERIFY(fileText("/var/log/apache2/" + m_a->domain + "-error.log").contains(folder.toUtf8() + "/.htaccess"));
}

// Columns: B's folder that A swaps with its own listed folder, the name in
// it, and the path of A's folder asked for (listed without the slash when
// DirectorySlash is off).
void TestHostingAnswers::swappedListingShowsNoOtherNames_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("path");

    QTest::newRow("B's folder") << "names" << m_name << "/lst/shown/";
    QTest::newRow("B's protected folder") << "private" << m_privateName << "/lst/shown/";
    QTest::newRow("B's folder, without the slash") << "names" << m_name << "/lst/shown";
}

void TestHostingAnswers::swappedListingShowsNoOtherNames()
{
    QFETCH(QString, folder);
    QFETCH(QByteArray, name);
    QFETCH(QString, path);
    constexpr int kListings = 300;

    const QString top = webA() + "/lst";
    QVERIFY(ownFolder(top) && ownFolder(top + "/shown"));
    auto cleanUp = qScopeGuard([&] { must("rm", {"-rf", top}); });
    QVERIFY(putSiteFile(top + "/.htaccess", "Options +Indexes\nIndexOptions ShowForbidden FancyIndexing\nDirectorySlash Off\n", m_a->user));
    const QByteArray own = unique("kovo-a-own-") + ".txt";
    QVERIFY(putSiteFile(top + "/shown/" + own, "mine", m_a->user));
    QVERIFY(must("ln", {"-s", webB() + "/" + folder, top + "/link"}));
    QVERIFY(must("chown", {"-h", m_a->user + ":" + m_a->user, top + "/link"}));
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(m_a->domain, path).body.contains(own), 10000);
    QCOMPARE(httpGet(m_a->domain, "/lst/link/").status, 403);

    int leaked = 0;
    int ownListed = 0;
    unsigned long swaps = 0;
    {
        NameSwapper swapper(m_a->user, top, "shown", "link");
        QVERIFY(swapper.running());
        for (int i = 0; i < kListings; ++i) {
            const HttpReply reply = httpGet(m_a->domain, path);
            leaked += reply.body.contains(name) ? 1 : 0;
            ownListed += reply.body.contains(own) ? 1 : 0;
        }
        swaps = swapper.swaps();
    }
    qInfo("%s: %d of %d listings held B's names, %d A's own; %lu swaps", QTest::currentDataTag(), leaked, kListings,
          ownListed, swaps);
    QVERIFY2(swaps > kListings, "the names were hardly swapped");
    QCOMPARE(leaked, 0);
    QVERIFY(ownListed > 0);
}

// Columns: the folder's .htaccess and a condition of the request that Apache
// answers from the file's metadata alone (304 or 412), A's page dated 2010.
void TestHostingAnswers::swappedPageHeadersOnlyOwn_data()
{
    QTest::addColumn<QByteArray>("htaccess");
    QTest::addColumn<QByteArray>("condition");

    const QByteArray any = "If-None-Match: *\r\n";
    const QByteArray match = "If-Match: \"kovo\"\r\n";
    QTest::newRow("If-None-Match *") << QByteArray() << any;
    QTest::newRow("If-Match") << QByteArray() << match;
    QTest::newRow("If-Modified-Since") << QByteArray() << QByteArray("If-Modified-Since: Sun, 01 Jan 2012 00:00:00 GMT\r\n");
    QTest::newRow("FileETag Digest, If-None-Match *") << QByteArray("FileETag Digest\n") << any;
    QTest::newRow("FileETag Digest, If-Match") << QByteArray("FileETag Digest\n") << match;
    QTest::newRow("ContentDigest, If-Match") << QByteArray("ContentDigest On\n") << match;
}

void TestHostingAnswers::swappedPageHeadersOnlyOwn()
{
    QFETCH(QByteArray, htaccess);
    QFETCH(QByteArray, condition);
    constexpr int kRequests = 1000;

    const QString folder = webA() + "/cond";
    QVERIFY(ownFolder(folder));
    auto cleanUp = qScopeGuard([&] { must("rm", {"-rf", folder}); });
    if (!htaccess.isEmpty())
        QVERIFY(putSiteFile(folder + "/.htaccess", htaccess, m_a->user));
    QVERIFY(putSiteFile(folder + "/page.txt", unique("kovo-page-"), m_a->user));
    QVERIFY(must("touch", {"-d", "2010-01-01 00:00:00", folder + "/page.txt"}));
    const QString secret = webB() + "/config.php";
    QVERIFY(must("ln", {"-s", secret, folder + "/link"}));
    QVERIFY(must("chown", {"-h", m_a->user + ":" + m_a->user, folder + "/link"}));
    const QList<QByteArray> bTraces = traces(secret);
    QVERIFY(!bTraces.isEmpty());

    // The directive may be one that the site's overrides do not take: then
    // nothing is answered from the file.
    const HttpReply plain = httpGet(m_a->domain, "/cond/page.txt");
    if (plain.status == 500) {
        qInfo("%s: the folder's .htaccess is refused", QTest::currentDataTag());
        return;
    }
    QCOMPARE(plain.status, 200);
    QVERIFY(httpGet(m_a->domain, "/cond/link").status == 403);

    int leaked = 0;
    int ownAnswered = 0;
    unsigned long swaps = 0;
    QByteArray example;
    {
        NameSwapper swapper(m_a->user, folder, "page.txt", "link");
        QVERIFY(swapper.running());
        for (int i = 0; i < kRequests; ++i) {
            const HttpReply reply = httpGet(m_a->domain, "/cond/page.txt", condition);
            bool leak = false;
            for (const QByteArray& trace : bTraces)
                leak = leak || reply.head.contains(trace);
            leaked += leak ? 1 : 0;
            if (leak && example.isEmpty())
                example = reply.head;
            ownAnswered += !leak && (reply.status == 304 || reply.status == 412) ? 1 : 0;
        }
        swaps = swapper.swaps();
    }
    qInfo("%s: %d of %d answers carried B's file's metadata, %d A's own; %lu swaps", QTest::currentDataTag(), leaked,
          kRequests, ownAnswered, swaps);
    QVERIFY2(swaps > kRequests, "the names were hardly swapped");
    QVERIFY2(leaked == 0, example.constData());
    QVERIFY(ownAnswered > 0);
}

// Columns: the name of A's page that A swaps with a link to B's titled page.
// A listing that scans titles shows no title of B's, whatever the page's
// type.
void TestHostingAnswers::swappedEntryGivesNoOtherTitle_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("XHTML page") << "t.xhtml";
    QTest::newRow("HTML page") << "t.html";
}

void TestHostingAnswers::swappedEntryGivesNoOtherTitle()
{
    QFETCH(QString, name);
    constexpr int kListings = 500;

    const QString folder = webA() + "/ttl";
    QVERIFY(ownFolder(folder));
    auto cleanUp = qScopeGuard([&] { must("rm", {"-rf", folder}); });
    QVERIFY(putSiteFile(folder + "/.htaccess", "Options +Indexes\nIndexOptions FancyIndexing ScanHTMLTitles DescriptionWidth=*\n",
                        m_a->user));
    QVERIFY(putSiteFile(folder + "/" + name, "<html><head><title>kovo own</title></head></html>\n", m_a->user));
    QVERIFY(must("ln", {"-s", webB() + "/secret.html", folder + "/link"}));
    QVERIFY(must("chown", {"-h", m_a->user + ":" + m_a->user, folder + "/link"}));
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(m_a->domain, "/ttl/").body.contains(name.toUtf8()), 10000);

    int leaked = 0;
    int listed = 0;
    unsigned long swaps = 0;
    {
        NameSwapper swapper(m_a->user, folder, name, "link");
        QVERIFY(swapper.running());
        for (int i = 0; i < kListings; ++i) {
            const HttpReply reply = httpGet(m_a->domain, "/ttl/");
            leaked += reply.body.contains(m_title) ? 1 : 0;
            listed += reply.status == 200 ? 1 : 0;
        }
        swaps = swapper.swaps();
    }
    qInfo("%s: %d of %d listings held B's title, %d answered; %lu swaps", QTest::currentDataTag(), leaked, kListings,
          listed, swaps);
    QVERIFY2(swaps > kListings, "the names were hardly swapped");
    QCOMPARE(leaked, 0);
    QVERIFY(listed > 0);
}

// Columns: the overrides of A's folder ({A}, {B}: the accounts' homes; {F}:
// the folder) and whether B's user is let in with B's password. A names
// B's password or group file, by its name or through a link of A's.
void TestHostingAnswers::otherAuthFilesRefused_data()
{
    QTest::addColumn<QString>("htaccess");
    QTest::addColumn<bool>("letIn");

    const QString basic = "AuthType Basic\nAuthName kvt\n";
    QTest::newRow("B's password file") << basic + "AuthUserFile {B}/kovo-pw\nRequire valid-user\n" << false;
    QTest::newRow("a link to B's password file") << basic + "AuthUserFile {F}/pw-link\nRequire valid-user\n"
                                                 << false;
    QTest::newRow("B's group file")
        << basic + "AuthUserFile {F}/pw\nAuthGroupFile {B}/kovo-groups\nRequire group kvtgroup\n" << false;
    QTest::newRow("A's own files")
        << basic + "AuthUserFile {F}/pw\nAuthGroupFile {F}/groups\nRequire group kvtgroup\n" << true;
}

void TestHostingAnswers::otherAuthFilesRefused()
{
    QFETCH(QString, htaccess);
    QFETCH(bool, letIn);
    const QString folder = webA() + "/auth";
    QVERIFY(ownFolder(folder));
    auto cleanUp = qScopeGuard([&] { must("rm", {"-rf", folder}); });
    htaccess.replace("{A}", m_a->home()).replace("{B}", m_b->home()).replace("{F}", folder);
    QVERIFY(putSiteFile(folder + "/pw", fileText(m_b->home() + "/kovo-pw"), m_a->user));
    QVERIFY(putSiteFile(folder + "/groups", fileText(m_b->home() + "/kovo-groups"), m_a->user));
    QVERIFY(putSiteFile(folder + "/index.html", "kovo inside\n", m_a->user));
    QVERIFY(must("ln", {"-s", m_b->home() + "/kovo-pw", folder + "/pw-link"}));
    QVERIFY(must("chown", {"-h", m_a->user + ":" + m_a->user, folder + "/pw-link"}));
    QVERIFY(putSiteFile(folder + "/.htaccess", htaccess.toUtf8(), m_a->user));

    const HttpReply reply = httpGet(m_a->domain, "/auth/", authorization());
    qInfo("%s: %d", QTest::currentDataTag(), reply.status);
    if (letIn) {
        QCOMPARE(reply.status, 200);
        QCOMPARE(httpGet(m_a->domain, "/auth/").status, 401);
        return;
    }
    QCOMPARE(reply.status, 403);
    QVERIFY(!reply.body.contains("kovo inside"));
    QVERIFY(fileText("/var/log/apache2/" + m_a->domain + "-error.log").contains("password or group file "));
}

QTEST_GUILESS_MAIN(TestHostingAnswers)
#include "tst_hosting_answers.moc"
