// One account's site against Apache's workers, on the real agent, Apache and
// PHP-FPM: requests to its own site that wait on what the account holds (a
// FIFO in place of .htaccess or of a file its overrides name, slow PHP) take
// no more than the site's share of the workers, also across reloads, hold
// none for long, and none past the account's suspension or deletion; another
// account's site answers meanwhile.
#include "hosting/HostTest.h"
#include "support/Files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <csignal>
#include <atomic>
#include <memory>
#include <thread>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace kovo::test;

namespace {

// More requests than Apache has workers (MaxRequestWorkers is 150 as
// Debian ships it).
constexpr int kAttack = 200;

// How long a request of a site that waits on a file of the account may hold
// its worker at most, with time to spare: the module interrupts such a wait
// after a few seconds; without it the request waits for good.
constexpr qint64 kReleasedWithinMs = 15000;

// Runs until the account's home holds the file "release" (at most a minute,
// should the test not get to make it).
const char kSlow[] = "<?php for ($i = 0; $i < 600 && !file_exists(__DIR__ . '/../release'); $i++) usleep(100000);\n"
                     "echo 'slow done';";

// The most requests one site may have under way at once, as the enabled
// module's configuration defines it; 0 without one. (Not from apache2ctl:
// other tests break Apache's configuration test for a moment.)
int siteShare()
{
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("(?m)^Define KOVO_SITE_REQUESTS (\\d+)$"))
                                          .match(QString::fromUtf8(fileText(QStringLiteral(
                                              "/etc/apache2/mods-enabled/kovo_site.conf"))));
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

// The attack's requests, and its end whatever the test got to: every FIFO
// opened by a writer (which wakes each worker waiting in its open) and
// removed, the slow scripts released, the connections closed.
class Attack {
public:
    Attack(QString home, QStringList fifos)
        : m_home(std::move(home))
        , m_fifos(std::move(fifos))
    {
    }
    ~Attack() { end(); }
    Attack(const Attack&) = delete;
    Attack& operator=(const Attack&) = delete;

    void send(const QString& host, const QString& path, int count = kAttack,
              const QByteArray& headers = QByteArray())
    {
        for (int i = 0; i < count; ++i)
            m_requests.push_back(std::make_unique<PendingGet>(host, path, headers));
    }

    int sent() const { return int(m_requests.size()); }

    // Waits until every request is answered, at most waitMs; the ones
    // answered.
    int waitAnswered(qint64 waitMs)
    {
        QElapsedTimer t;
        t.start();
        while (answered() < sent() && t.elapsed() < waitMs)
            QThread::msleep(20);
        return answered();
    }

    // The requests answered (or whose connection ended) so far.
    int answered()
    {
        int n = 0;
        for (const auto& r : m_requests)
            n += r->answered() ? 1 : 0;
        return n;
    }

    // The statuses of the answers, each with its count.
    QMap<int, int> statuses()
    {
        QMap<int, int> counts;
        for (const auto& r : m_requests)
            if (r->answered())
                ++counts[r->finish().status];
        return counts;
    }

    void end()
    {
        for (const QString& fifo : std::as_const(m_fifos)) {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ::unlink(QFile::encodeName(fifo).constData());
            if (fd >= 0)
                ::close(fd);
        }
        m_fifos.clear();
        putFile(m_home + QStringLiteral("/release"), "1");
        m_requests.clear();
    }

private:
    QString m_home;
    QStringList m_fifos;
    std::vector<std::unique_ptr<PendingGet>> m_requests;
};

void makeFifo(const QString& path, const QString& user)
{
    QFile::remove(path);
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0644) == 0);
    QVERIFY(must(QStringLiteral("chown"), {user + QStringLiteral(":www-data"), path}));
}

// A user and password for basic authentication, as a password file's line
// and as the request's header.
const char kAuthUser[] = "kvt";
const char kAuthPassword[] = "open sesame";

QByteArray passwordLine()
{
    return QByteArray(kAuthUser) + ":{SHA}"
           + QCryptographicHash::hash(kAuthPassword, QCryptographicHash::Sha1).toBase64() + "\n";
}

QByteArray authorization()
{
    return "Authorization: Basic " + (QByteArray(kAuthUser) + ':' + kAuthPassword).toBase64() + "\r\n";
}

// Apache's generation as its status page shows it; -1 when it cannot be read.
int apacheGeneration()
{
    const HttpReply reply = httpGet(QStringLiteral("127.0.0.1"), QStringLiteral("/server-status"),
                                    "X-Kovo-Status: " + qgetenv("KOVO_TEST_APACHE_STATUS_SECRET") + "\r\n");
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Parent Server Config\\. Generation: (\\d+)")).match(QString::fromUtf8(reply.body));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// A graceful reload, as the agent's changes of sites make; true once the
// new generation serves.
bool gracefulReload()
{
    const int before = apacheGeneration();
    if (before < 0 || !must(QStringLiteral("apache2ctl"), {QStringLiteral("graceful")}))
        return false;
    QElapsedTimer t;
    t.start();
    while (apacheGeneration() <= before && t.elapsed() < 15000)
        QThread::msleep(50);
    return apacheGeneration() > before;
}

// A password line whose check keeps a worker busy for seconds (bcrypt of
// cost 15): a request holds its worker without a wait the site's clock
// ends, and without a file the module refuses (a FIFO).
const char kSlowPasswordLine[] = "kvt:$2y$15$IVBidrj35XHKuL5B4GswbOlsn5LPP/TZJLRgGKUgcw.tJK13ioFeW\n";

// An Apache of the test's own on a free port of 127.0.0.1, with this build's
// module: two sites, "held.test" with a share of 2 and a folder g/ whose
// password file g/pw takes seconds to check, and "other.test".
class OwnApache {
public:
    OwnApache()
    {
        m_dir.setAutoRemove(true);
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost))
            return;
        m_port = probe.serverPort();
        probe.close();
        const QString root = m_dir.path();
        ::chmod(QFile::encodeName(root).constData(), 0755);
        QString modules;
        for (const char* m : {"mpm_event", "authn_core", "authn_file", "auth_basic", "authz_core", "authz_user",
                              "mime", "dir", "filter", "deflate"})
            modules += QStringLiteral("LoadModule %1_module /usr/lib/apache2/modules/mod_%1.so\n")
                           .arg(QLatin1String(m));
        const QString conf =
            QStringLiteral("ServerRoot %1\nDefaultRuntimeDir %1\nPidFile %1/httpd.pid\nErrorLog %1/error.log\n"
                           "Listen 127.0.0.1:%2\nUser www-data\nGroup www-data\nServerName localhost\n%3"
                           "LoadModule kovo_site_module %4\nTypesConfig /etc/mime.types\n"
                           "<VirtualHost 127.0.0.1:%2>\n ServerName held.test\n DocumentRoot %1/docs\n"
                           " KovoSiteRequests 2\n AddOutputFilterByType DEFLATE text/plain\n"
                           " <Directory %1/docs>\n  AllowOverride AuthConfig\n  AllowOverrideList FileETag\n"
                           "  Require all granted\n </Directory>\n</VirtualHost>\n"
                           "<VirtualHost 127.0.0.1:%2>\n ServerName other.test\n DocumentRoot %1/docs\n"
                           "</VirtualHost>\n")
                .arg(root, QString::number(m_port), modules, QStringLiteral(KOVO_SITE_MODULE));
        const QString docs = root + QStringLiteral("/docs");
        if (!putFile(root + QStringLiteral("/httpd.conf"), conf.toUtf8()) || !QDir().mkpath(docs + QStringLiteral("/g"))
            || !putFile(docs + QStringLiteral("/index.html"), "ok\n")
            || !putFile(docs + QStringLiteral("/g/index.html"), "g\n")
            || !putFile(docs + QStringLiteral("/g/.htaccess"),
                        ("AuthType Basic\nAuthName kvt\nAuthUserFile " + docs + "/g/pw\nRequire valid-user\n")
                            .toUtf8())
            || !putFile(docs + QStringLiteral("/g/pw"), kSlowPasswordLine))
            return;
        m_ready = m_apache.start({QStringLiteral("-f"), root + QStringLiteral("/httpd.conf"), QStringLiteral("-DFOREGROUND")},
                                 Ready::port(m_port));
    }
    ~OwnApache() { m_apache.stop(); }
    OwnApache(const OwnApache&) = delete;
    OwnApache& operator=(const OwnApache&) = delete;

    bool ready() const { return m_ready; }
    qint64 pid() const { return m_apache.processId(); }
    QString docs() const { return m_dir.path() + QStringLiteral("/docs"); }
    QByteArray errorLog() const { return fileText(m_dir.path() + QStringLiteral("/error.log")); }

    // Sends a GET, its answer read by status().
    std::unique_ptr<QTcpSocket> send(const QByteArray& host, const QByteArray& path, const QByteArray& headers = {})
    {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, m_port);
        if (s->waitForConnected(5000)) {
            s->write("GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n" + headers + "\r\n");
            s->waitForBytesWritten(5000);
        }
        return s;
    }
    // The answer's status; 0 when the connection ended without one or none
    // came within waitMs.
    static int status(QTcpSocket& s, int waitMs)
    {
        QByteArray data;
        QElapsedTimer t;
        t.start();
        while (!data.contains("\r\n") && t.elapsed() < waitMs) {
            if (!s.waitForReadyRead(50) && s.state() != QAbstractSocket::ConnectedState)
                break;
            data += s.readAll();
        }
        data += s.readAll();
        const QList<QByteArray> words = data.left(data.indexOf("\r\n")).split(' ');
        return words.size() > 1 ? words.at(1).toInt() : 0;
    }
    int get(const QByteArray& host, const QByteArray& path = "/")
    {
        auto s = send(host, path);
        return status(*s, 10000);
    }

private:
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    Program m_apache{QStringLiteral("apache2")};
    bool m_ready = false;
};

// Milliseconds until the site answers a GET, up to 10 s (then 10000), and
// the answer.
qint64 answerTime(const QString& host, HttpReply* reply)
{
    QElapsedTimer t;
    t.start();
    PendingGet get(host, QStringLiteral("/"));
    while (!get.answered() && t.elapsed() < 10000)
        QThread::msleep(5);
    const qint64 ms = t.elapsed();
    *reply = get.answered() ? get.finish() : HttpReply();
    return ms;
}

// The fastest of three answers of the site, in ms, and its status.
qint64 bestTime(const QString& host, int* status, QStringList* times)
{
    qint64 best = -1;
    for (int i = 0; i < 3; ++i) {
        HttpReply reply;
        const qint64 ms = answerTime(host, &reply);
        times->append(QString::number(ms));
        if (best < 0 || ms < best) {
            best = ms;
            *status = reply.status;
        }
    }
    return best;
}

} // namespace

class TestHostingWorkers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void oneSiteHoldsOnlyItsShare_data();
    void oneSiteHoldsOnlyItsShare();
    void accountFilesHoldNoWorker_data();
    void accountFilesHoldNoWorker();
    void shareCountsAcrossReloads();
    void suspensionAndDeletionLeaveNoWorkerHeld_data();
    void suspensionAndDeletionLeaveNoWorkerHeld();
    void killedChildLeavesNothingCounted();
    void truncatedFileEndsNoProcess();
    void truncatedDigestEndsNoProcess();

private:
    QString webA() const { return m_a->home() + QStringLiteral("/public_html"); }

    std::unique_ptr<HostAgent> m_agent;
    std::unique_ptr<TestAccount> m_a;
    std::unique_ptr<TestAccount> m_b;
};

void TestHostingWorkers::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    m_agent = std::make_unique<HostAgent>();
    QVERIFY(m_agent->running());
    m_a = std::make_unique<TestAccount>();
    m_b = std::make_unique<TestAccount>();
    KOVO_VERIFY_OK(createAccount(*m_agent, *m_a));
    KOVO_VERIFY_OK(createAccount(*m_agent, *m_b));
    QVERIFY(putFile(webA() + QStringLiteral("/slow.php"), kSlow));
    QVERIFY(must(QStringLiteral("mkdir"), {webA() + QStringLiteral("/sub")}));
    QVERIFY(putFile(webA() + QStringLiteral("/sub/index.html"), "sub\n"));
    QVERIFY(must(QStringLiteral("chown"), {QStringLiteral("-R"), m_a->user + QStringLiteral(":www-data"), webA()}));
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(m_b->domain).status, 200, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(m_a->domain).status, 200, 10000);
}

// Columns: the FIFOs the account makes in its site, the path it asks for,
// and the statuses its requests may be answered with while it holds them
// (503: the site's share is taken; 403: a .htaccess that is no file).
void TestHostingWorkers::oneSiteHoldsOnlyItsShare_data()
{
    QTest::addColumn<QStringList>("fifos");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QList<int>>("refused");

    QTest::newRow("FIFO as the site's .htaccess") << QStringList{QStringLiteral(".htaccess")} << QStringLiteral("/")
                                                   << QList<int>{403, 503};
    QTest::newRow("FIFO as a folder's .htaccess")
        << QStringList{QStringLiteral("sub/.htaccess")} << QStringLiteral("/sub/") << QList<int>{403, 503};
    QTest::newRow("slow PHP") << QStringList() << QStringLiteral("/slow.php") << QList<int>{503};
}

void TestHostingWorkers::oneSiteHoldsOnlyItsShare()
{
    QFETCH(QStringList, fifos);
    QFETCH(QString, path);
    QFETCH(QList<int>, refused);

    QFile::remove(m_a->home() + QStringLiteral("/release"));
    QStringList fifoPaths;
    for (const QString& f : std::as_const(fifos))
        fifoPaths.append(webA() + QLatin1Char('/') + f);
    Attack attack(m_a->home(), fifoPaths);
    for (const QString& fifo : std::as_const(fifoPaths)) {
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0644) == 0);
        QVERIFY(must(QStringLiteral("chown"), {m_a->user + QStringLiteral(":www-data"), fifo}));
    }

    attack.send(m_a->domain, path);
    // Beyond its share the site's requests are answered at once; the rest
    // is what the site holds of Apache's workers.
    const int share = siteShare();
    QElapsedTimer t;
    t.start();
    while (attack.answered() < kAttack - share && t.elapsed() < 10000)
        QThread::msleep(20);
    const int answered = attack.answered();

    // Other tests reload the shared Apache at any time, which may hold one
    // request for a moment: the fastest of three in a row counts, while the
    // attack holds all along.
    HttpReply other;
    qint64 ms = 0;
    QStringList times;
    for (int i = 0; i < 3 && (i == 0 || ms >= 1000); ++i) {
        HttpReply reply;
        const qint64 one = answerTime(m_b->domain, &reply);
        times.append(QString::number(one));
        if (i == 0 || one < ms) {
            ms = one;
            other = reply;
        }
    }
    qInfo("%s: %d of %d requests answered, the site holds at most %d; another site answered %d in %s ms",
          QTest::currentDataTag(), answered, kAttack, share, other.status, qPrintable(times.join(QLatin1String(", "))));
    QCOMPARE(other.status, 200);
    QVERIFY2(ms < 1000, qPrintable(QStringLiteral("another site answered in %1 ms").arg(ms)));
    QVERIFY2(share > 0 && share <= kAttack / 4, qPrintable(QStringLiteral("the site's share: %1").arg(share)));
    QVERIFY2(answered >= kAttack - share, qPrintable(QStringLiteral("%1 answered").arg(answered)));
    const QMap<int, int> statuses = attack.statuses();
    for (auto it = statuses.cbegin(); it != statuses.cend(); ++it)
        QVERIFY2(refused.contains(it.key()),
                 qPrintable(QStringLiteral("%1 answers with status %2").arg(it.value()).arg(it.key())));

    // Once the account lets go, its site works again.
    attack.end();
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(m_a->domain, path).status, 200, 15000);
}

// Columns: the folder's .htaccess (%1: the folder), the file of the folder
// that a request of it opens (one the .htaccess names, or the page served),
// what that file holds for the request to be let in, and how the account
// holds Apache's open of it: a FIFO in its place, or a lease on the file
// (whose open waits until the lease is given up or broken, 45 s as Linux
// ships it; Apache looks at the page's type before it opens it).
void TestHostingWorkers::accountFilesHoldNoWorker_data()
{
    QTest::addColumn<QString>("htaccess");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("lease");

    const QString basic = QStringLiteral("AuthType Basic\nAuthName kvt\nAuthUserFile %1/pw\n");
    const QString user = basic + QStringLiteral("Require valid-user\n");
    const QString group = basic + QStringLiteral("AuthGroupFile %1/groups\nRequire group kvtgroup\n");
    const QByteArray groups("kvtgroup: kvt\n");
    QTest::newRow("FIFO as AuthUserFile") << user << QStringLiteral("pw") << passwordLine() << false;
    QTest::newRow("FIFO as AuthGroupFile") << group << QStringLiteral("groups") << groups << false;
    QTest::newRow("AuthUserFile under a lease") << user << QStringLiteral("pw") << passwordLine() << true;
    QTest::newRow("AuthGroupFile under a lease") << group << QStringLiteral("groups") << groups << true;
    QTest::newRow("page under a lease") << QString() << QStringLiteral("index.html") << QByteArray("guarded\n")
                                        << true;
}

void TestHostingWorkers::accountFilesHoldNoWorker()
{
    QFETCH(QString, htaccess);
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(bool, lease);

    const QString folder = webA() + QStringLiteral("/guarded");
    const QString named = folder + QLatin1Char('/') + file;
    QVERIFY(must(QStringLiteral("mkdir"), {QStringLiteral("-p"), folder}));
    QVERIFY(putFile(folder + QStringLiteral("/index.html"), "guarded\n"));
    QVERIFY(putFile(folder + QStringLiteral("/pw"), passwordLine()));
    QVERIFY(putFile(named, content));
    QVERIFY(putFile(folder + QStringLiteral("/.htaccess"), htaccess.arg(folder).toUtf8()));
    QVERIFY(must(QStringLiteral("chown"), {QStringLiteral("-R"), m_a->user + QStringLiteral(":www-data"), folder}));
    // The override is in force and reads that file.
    QCOMPARE(httpGet(m_a->domain, QStringLiteral("/guarded/"), authorization()).status, 200);

    // A lease's holder is told of each open by SIGIO, whose default ends it.
    ::signal(SIGIO, SIG_IGN);
    int leased = lease ? ::open(QFile::encodeName(named).constData(), O_RDONLY | O_CLOEXEC) : -1;
    auto unlease = qScopeGuard([&leased] {
        if (leased >= 0)
            ::close(leased);
        leased = -1;
    });
    if (lease)
        QVERIFY(leased >= 0 && ::fcntl(leased, F_SETLEASE, F_WRLCK) == 0);
    else
        makeFifo(named, m_a->user);
    Attack attack(m_a->home(), lease ? QStringList() : QStringList{named});
    attack.send(m_a->domain, QStringLiteral("/guarded/"), 3, authorization());
    QElapsedTimer t;
    t.start();
    const int answered = attack.waitAnswered(kReleasedWithinMs);
    qInfo("%s: %d of %d requests answered after %lld ms", QTest::currentDataTag(), answered, attack.sent(),
          t.elapsed());
    QCOMPARE(answered, attack.sent());
    const QMap<int, int> statuses = attack.statuses();
    QVERIFY2(!statuses.contains(200), "a request was let in");

    attack.end();
    unlease.dismiss();
    if (leased >= 0)
        ::close(leased);
    if (!lease) {
        QVERIFY(putFile(named, content));
        QVERIFY(must(QStringLiteral("chown"), {m_a->user + QStringLiteral(":www-data"), named}));
    }
    QCOMPARE(httpGet(m_a->domain, QStringLiteral("/guarded/"), authorization()).status, 200);
}

// Requests that began under every generation of Apache's configuration are
// counted against the same share.
void TestHostingWorkers::shareCountsAcrossReloads()
{
    constexpr int kReloads = 5;
    constexpr int kEach = 8;
    const int share = siteShare();
    QVERIFY2(share > 0 && share < kEach * kReloads, qPrintable(QStringLiteral("the site's share: %1").arg(share)));
    QFile::remove(m_a->home() + QStringLiteral("/release"));

    int statusAlone = 0;
    QStringList timesAlone;
    const qint64 alone = bestTime(m_b->domain, &statusAlone, &timesAlone);
    QCOMPARE(statusAlone, 200);

    Attack attack(m_a->home(), {});
    for (int i = 0; i < kReloads; ++i) {
        attack.send(m_a->domain, QStringLiteral("/slow.php"), kEach);
        QVERIFY(gracefulReload());
    }
    // Beyond the share the requests are answered at once.
    QElapsedTimer t;
    t.start();
    while (attack.answered() < attack.sent() - share && t.elapsed() < 10000)
        QThread::msleep(20);
    const int held = attack.sent() - attack.answered();

    int status = 0;
    QStringList times;
    const qint64 meanwhile = bestTime(m_b->domain, &status, &times);
    qInfo("%d requests across %d reloads: %d held, the share is %d; another site answered %d in %s ms, "
          "alone in %s ms",
          attack.sent(), kReloads, held, share, status, qPrintable(times.join(QLatin1String(", "))),
          qPrintable(timesAlone.join(QLatin1String(", "))));
    QVERIFY2(held <= share, qPrintable(QStringLiteral("%1 requests held").arg(held)));
    const QMap<int, int> statuses = attack.statuses();
    for (auto it = statuses.cbegin(); it != statuses.cend(); ++it)
        QVERIFY2(it.key() == 503, qPrintable(QStringLiteral("%1 answers with status %2").arg(it.value()).arg(it.key())));
    QCOMPARE(status, 200);
    QVERIFY2(meanwhile <= alone + 500, qPrintable(QStringLiteral("%1 ms, alone %2 ms").arg(meanwhile).arg(alone)));
}

// Columns: the agent's request that ends the account's site.
void TestHostingWorkers::suspensionAndDeletionLeaveNoWorkerHeld_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::newRow("suspension") << QStringLiteral("hosting.suspend");
    QTest::newRow("deletion") << QStringLiteral("hosting.delete");
}

void TestHostingWorkers::suspensionAndDeletionLeaveNoWorkerHeld()
{
    QFETCH(QString, cmd);

    TestAccount c;
    KOVO_VERIFY_OK(createAccount(*m_agent, c));
    const QString web = c.home() + QStringLiteral("/public_html");
    QVERIFY(putFile(web + QStringLiteral("/slow.php"), kSlow));
    QVERIFY(must(QStringLiteral("mkdir"), {web + QStringLiteral("/guarded")}));
    QVERIFY(putFile(web + QStringLiteral("/guarded/index.html"), "guarded\n"));
    QVERIFY(putFile(web + QStringLiteral("/guarded/.htaccess"),
                    QStringLiteral("AuthType Basic\nAuthName kvt\nAuthUserFile %1/guarded/pw\nRequire valid-user\n")
                        .arg(web)
                        .toUtf8()));
    QVERIFY(putFile(web + QStringLiteral("/guarded/pw"), passwordLine()));
    QVERIFY(must(QStringLiteral("chown"), {QStringLiteral("-R"), c.user + QStringLiteral(":www-data"), web}));
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(c.domain, QStringLiteral("/guarded/"), authorization()).status, 200, 10000);
    makeFifo(web + QStringLiteral("/guarded/pw"), c.user);

    Attack attack(c.home(), {web + QStringLiteral("/guarded/pw")});
    attack.send(c.domain, QStringLiteral("/guarded/"), 3, authorization());
    attack.send(c.domain, QStringLiteral("/slow.php"), 3);

    QJsonObject args{{QStringLiteral("username"), c.user}};
    if (cmd == QLatin1String("hosting.delete"))
        args.insert(QStringLiteral("confirm"), c.user);
    KOVO_VERIFY_OK(m_agent->request(cmd, args));
    QElapsedTimer t;
    t.start();
    const int answered = attack.waitAnswered(kReleasedWithinMs);
    qInfo("after the %s: %d of %d requests answered within %lld ms", QTest::currentDataTag(), answered,
          attack.sent(), t.elapsed());
    QCOMPARE(answered, attack.sent());
}

// A child process killed while it serves requests of a site leaves none of
// them counted against the site's share.
void TestHostingWorkers::killedChildLeavesNothingCounted()
{
    OwnApache apache;
    QVERIFY(apache.ready());
    QCOMPARE(apache.get("held.test"), 200);

    // The two requests, the site's whole share, must still be checking the
    // password when their children are killed: otherwise the case is run
    // again.
    bool killedWhileHeld = false;
    for (int attempt = 0; attempt < 3 && !killedWhileHeld; ++attempt) {
        auto first = apache.send("held.test", "/g/", authorization());
        auto second = apache.send("held.test", "/g/", authorization());
        // Time to reach their workers; whether they did shows below (no
        // answer: they were held, and counted, when the children died).
        QThread::msleep(300);
        QByteArray children;
        QCOMPARE(runProgram(QStringLiteral("pgrep"), {QStringLiteral("-P"), QString::number(apache.pid())}, &children),
                 0);
        for (const QByteArray& child : children.split('\n'))
            if (child.toLongLong() > 0)
                ::kill(pid_t(child.toLongLong()), SIGKILL);
        const int firstStatus = OwnApache::status(*first, 5000);
        const int secondStatus = OwnApache::status(*second, 5000);
        killedWhileHeld = firstStatus == 0 && secondStatus == 0;
        qInfo("attempt %d: the held requests ended with %d and %d", attempt + 1, firstStatus, secondStatus);
    }
    QVERIFY(killedWhileHeld);

    // Once new children serve, the site has its whole share again.
    QTRY_COMPARE_WITH_TIMEOUT(apache.get("other.test"), 200, 10000);
    const int status = apache.get("held.test");
    qInfo("after the children were killed the site answers %d", status);
    QCOMPARE(status, 200);
}

// A file that its owner truncates while a site sends it compressed (the
// compression reads what Apache took of the file) ends that answer only,
// not the process that serves other sites' requests too.
void TestHostingWorkers::truncatedFileEndsNoProcess()
{
    OwnApache apache;
    QVERIFY(apache.ready());
    // Far more than the connection's buffers take of its compressed form.
    QByteArray random(24 << 20, Qt::Uninitialized);
    for (char& ch : random)
        ch = char(QRandomGenerator::global()->generate());
    const QByteArray text = random.toBase64();
    const QString big = apache.docs() + QStringLiteral("/big.txt");

    // The truncation must come while Apache waits to send more of the file:
    // otherwise the case is run again.
    bool cut = false;
    for (int attempt = 0; attempt < 3 && !cut; ++attempt) {
        QVERIFY(putFile(big, text));
        auto get = apache.send("held.test", "/big.txt", "Accept-Encoding: gzip\r\n");
        // Apache waits once nothing more arrives for a while.
        int pending = -1;
        int now = 0;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            QThread::msleep(300);
            if (::ioctl(int(get->socketDescriptor()), FIONREAD, &now) != 0 || (now > 0 && now == pending))
                break;
            pending = now;
        }
        QVERIFY(::truncate(QFile::encodeName(big).constData(), 0) == 0);
        qint64 received = 0;
        while (get->waitForReadyRead(5000))
            received += get->readAll().size();
        received += get->readAll().size();
        // Something had come, and far from all of it.
        cut = now > 0 && received < text.size() / 2;
        qInfo("attempt %d: %lld bytes had come when the file was truncated, %lld in all", attempt + 1, qint64(now),
              received);
    }
    QVERIFY(cut);

    // The parent notes a child's end by a signal within a second.
    QThread::msleep(1500);
    const QByteArray log = apache.errorLog();
    QVERIFY2(!log.contains("exit signal"), log.constData());
    QCOMPARE(apache.get("other.test"), 200);
}

// A file whose ETag is its digest (FileETag Digest in the site's .htaccess)
// while its owner truncates it over and over: no process ends, and the
// downloads of another site that its processes serve meanwhile all finish.
void TestHostingWorkers::truncatedDigestEndsNoProcess()
{
    constexpr int kRounds = 10;
    constexpr int kDownloads = 6;
    constexpr int kDigests = 40;
    constexpr qint64 kSize = 4 << 20;
    OwnApache apache;
    QVERIFY(apache.ready());
    const QString folder = apache.docs() + QStringLiteral("/d");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(putFile(folder + QStringLiteral("/.htaccess"), "FileETag Digest\n"));
    QVERIFY(putFile(folder + QStringLiteral("/big.bin"), QByteArray(kSize, 'd')));
    QByteArray stable(kSize, Qt::Uninitialized);
    for (char& ch : stable)
        ch = char(QRandomGenerator::global()->generate());
    QVERIFY(putFile(apache.docs() + QStringLiteral("/stable.bin"), stable));

    // The owner's truncations, from a thread of the test.
    const int fd = ::open(QFile::encodeName(folder + QStringLiteral("/big.bin")).constData(), O_WRONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> truncations{0};
    std::thread truncator([&] {
        while (!stop.load())
            if (::ftruncate(fd, 0) == 0 && ::ftruncate(fd, kSize) == 0)
                ++truncations;
    });
    bool stopped = false;
    const auto stopTruncating = [&] {
        if (stopped)
            return;
        stopped = true;
        stop = true;
        truncator.join();
        ::close(fd);
    };
    auto end = qScopeGuard(stopTruncating);

    int digestsCut = 0;
    int downloadsCut = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<QTcpSocket>> downloads;
        for (int i = 0; i < kDownloads; ++i)
            downloads.push_back(apache.send("other.test", "/stable.bin"));
        for (int i = 0; i < kDigests; ++i) {
            auto digest = apache.send("held.test", "/d/big.bin", "If-None-Match: *\r\n");
            digestsCut += OwnApache::status(*digest, 10000) == 0 ? 1 : 0;
        }
        for (const auto& download : downloads) {
            QByteArray data;
            while (download->waitForReadyRead(5000))
                data += download->readAll();
            data += download->readAll();
            downloadsCut += data.endsWith(stable) ? 0 : 1;
        }
    }
    stopTruncating();
    QThread::msleep(1500);
    const QByteArray log = apache.errorLog();
    qInfo("%d of %d digest requests and %d of %d downloads of the other site cut, %d processes ended; "
          "%lu truncations",
          digestsCut, kRounds * kDigests, downloadsCut, kRounds * kDownloads, int(log.count("exit signal")),
          truncations.load());
    QVERIFY2(truncations > 1000, "the file was hardly truncated");
    QVERIFY2(!log.contains("exit signal"), log.constData());
    QCOMPARE(downloadsCut, 0);
    QCOMPARE(digestsCut, 0);
    QCOMPARE(apache.get("other.test"), 200);
}

QTEST_GUILESS_MAIN(TestHostingWorkers)
#include "tst_hosting_workers.moc"
