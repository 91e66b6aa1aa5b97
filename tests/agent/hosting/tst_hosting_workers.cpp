// One account's site against Apache's workers, on the real agent, Apache and
// PHP-FPM: requests to its own site that wait on what the account holds (a
// FIFO in place of .htaccess, slow PHP) take no more than the site's share
// of the workers, and another account's site answers meanwhile.
#include "hosting/HostTest.h"
#include "support/Files.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace kovo::test;

namespace {

// More requests than Apache has workers (MaxRequestWorkers is 150 as
// Debian ships it).
constexpr int kAttack = 200;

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

    void send(const QString& host, const QString& path)
    {
        for (int i = 0; i < kAttack; ++i)
            m_requests.push_back(std::make_unique<PendingGet>(host, path));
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

} // namespace

class TestHostingWorkers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void oneSiteHoldsOnlyItsShare_data();
    void oneSiteHoldsOnlyItsShare();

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

QTEST_GUILESS_MAIN(TestHostingWorkers)
#include "tst_hosting_workers.moc"
