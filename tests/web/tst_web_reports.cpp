// The reports through the real kovo-web, on a site whose hits a customer
// can multiply at will: its reports run beside the rest of the panel, not
// in its way. The tables the reports read are held locked by the test where
// a report must stay in flight for as long as a case needs it.
#include "PanelTest.h"

#include "web/WebApp.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

using kovo::test::HttpAnswer;
using kovo::test::Panel;
using kovo::test::RawHttp;

namespace {

const char kPassword[] = "correct horse battery";
// As many hits as anyone can send a site in well under a minute.
constexpr int kHits = 300000;
// How much later than alone the maintainer may be answered meanwhile.
constexpr qint64 kSlackMs = 500;
// Far longer than any answer here takes when nothing holds it.
constexpr int kWaitMs = 60000;
// The hits of the customer's second site: its reports take moments, however
// loaded the machine, so those held only by the test's lock end within
// every limit once it goes.
constexpr int kFewHits = 1000;
// How often a case whose time the machine may have spoilt runs at most.
constexpr int kAttempts = 3;
// The report limit of the first panel: past any case's own time-out, so a
// report the test holds stays in flight however long a loaded machine
// takes to set the case up. The limit itself is the second panel's.
constexpr int kLongReportMs = 86400000;
// The short report limit of the second panel.
constexpr int kQuickReportMs = 500;
constexpr char kTooManyForLogin[] = "too many reports running for this login";
constexpr char kTooMany[] = "too many reports running";
constexpr char kTookTooLong[] = "the report took too long";

// 300,000 hits of one site over the last six days: 5,000 visitors in
// 20,000 visits, a style sheet in every tenth hit (most visitors fetch one),
// 40 pages.
const char kFillSite[] = R"(
INSERT INTO kovo.hits (site_id, at, method, path, status, is_page, visitor, session_id,
                       source_kind, device, browser, response_us)
SELECT %1, now() - (n % 518400) * interval '1 second', 'GET',
       CASE WHEN n % 10 = 0 THEN '/style.css' ELSE '/p/' || n % 40 END, 200, n % 10 <> 0,
       decode(lpad(to_hex(n / 7 % 5000), 8, '0'), 'hex'), n / 3 % 20000, 'direct', 'desktop',
       'Firefox', 1000
FROM generate_series(1, %2) AS n;
ANALYZE kovo.hits)";

// What each report reads, locked against them.
const char kLockTables[] =
    "LOCK TABLE kovo.hits, kovo.rollup, kovo.search_days IN ACCESS EXCLUSIVE MODE";

QByteArray getRequest(const QString& path, const QString& token)
{
    return "GET " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kovo_session="
        + token.toLatin1() + "\r\n\r\n";
}

// A request sent and not yet read.
std::unique_ptr<RawHttp> sent(quint16 port, const QString& path, const QString& token)
{
    auto client = std::make_unique<RawHttp>(port);
    client->send(getRequest(path, token));
    return client;
}

// The reports a customer's view asks for, each with a member its answer has.
struct Report {
    const char* name;
    const char* path; // the site's number follows
    const char* member;
};

const Report kReports[] = {
    {"page", "/api/page?range=7d&path=/p/1&site=", "views"},
    {"visitors", "/api/visitors?range=7d&site=", "totals"},
    {"search", "/api/search?range=28d&site=", "empty"},
};

// Whether an answer is the report's own: JSON with its member.
bool isReport(const Report& report, const HttpAnswer& a)
{
    return a.status == 200 && a.json().contains(QLatin1String(report.member));
}

// A session of a panel's database, on a connection of the test's own, that
// holds the reports' tables locked from lock() until release() or its end.
class TableLock {
public:
    explicit TableLock(const QString& config)
    {
        const QSettings settings(config, QSettings::IniFormat);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), kName);
        db.setHostName(settings.value(QStringLiteral("database/host")).toString());
        db.setPort(settings.value(QStringLiteral("database/port")).toInt());
        db.setDatabaseName(settings.value(QStringLiteral("database/name")).toString());
        db.setUserName(settings.value(QStringLiteral("database/user")).toString());
        db.setPassword(settings.value(QStringLiteral("database/password")).toString());
        if (!db.open())
            qWarning("cannot open the locking session: %s", qPrintable(db.lastError().text()));
    }
    ~TableLock()
    {
        release();
        QSqlDatabase::database(kName, false).close();
        QSqlDatabase::removeDatabase(kName);
    }
    bool lock()
    {
        m_held = exec("BEGIN") && exec(kLockTables);
        return m_held;
    }
    void release()
    {
        if (m_held)
            exec("ROLLBACK");
        m_held = false;
    }

private:
    static constexpr char kName[] = "tst-web-reports-lock";
    static bool exec(const char* statement)
    {
        QSqlQuery q(QSqlDatabase::database(kName, false));
        if (q.exec(QLatin1String(statement)))
            return true;
        qWarning("%s: %s", statement, qPrintable(q.lastError().text()));
        return false;
    }
    bool m_held = false;
};

} // namespace

class TestWebReports : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void customerReportsLeaveTheMaintainerServed();
    void customerLiveViewsLeaveTheMaintainerServed();
    void reportWaitingOnItsTablesHoldsNothingElse_data();
    void reportWaitingOnItsTablesHoldsNothingElse();
    void reportsCappedPerLoginAndInAll();
    void reportPastItsTimeIsAnsweredSo_data();
    void reportPastItsTimeIsAnsweredSo();

private:
    // The slowest of a few /api/me of the maintainer, one after the other.
    qint64 meAloneMs();
    // One /api/me of the maintainer: its time, or -1 when it failed.
    qint64 meMs();
    // Until `count` of the panel's statements wait for a lock, or kWaitMs.
    bool statementsWaiting(Panel& panel, int count);
    QString path(const Report& report, int site) const
    {
        return QLatin1String(report.path) + QString::number(site);
    }

    std::unique_ptr<Panel> m_panel; // reports limited to kLongReportMs
    std::unique_ptr<Panel> m_quick; // reports limited to kQuickReportMs
    std::unique_ptr<TableLock> m_lock;
    QString m_boss;
    QString m_client;
    QString m_quickClient;
    int m_site = 0;      // the customer's site, full of hits
    int m_quickSite = 0; // the same customer's site on the quick panel
    int m_smallSite = 0; // the customer's second site, with few hits
    int m_logins = 0;
};

void TestWebReports::initTestCase()
{
    m_panel = std::make_unique<Panel>("reports",
                                      QString("[web]\nreport_ms=%1\n").arg(kLongReportMs));
    QVERIFY(m_panel->ok());
    m_panel->addLogin("boss", kPassword);
    const int client = m_panel->addLogin("client", kPassword, "customer");
    m_panel->linkAccount(client, "kvtfull", "full.example");
    m_panel->linkAccount(client, "kvtsmall", "small.example");
    m_site = m_panel->sql("SELECT site_id FROM kovo.accounts WHERE username = 'kvtfull'").toInt();
    m_smallSite =
        m_panel->sql("SELECT site_id FROM kovo.accounts WHERE username = 'kvtsmall'").toInt();
    QVERIFY(m_site > 0 && m_smallSite > 0);
    QElapsedTimer filling;
    filling.start();
    m_panel->sql(QString::fromLatin1(kFillSite).arg(m_site).arg(kHits));
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.hits").toInt(), kHits);
    qInfo("%d hits stored in %lld ms", kHits, static_cast<long long>(filling.elapsed()));
    m_panel->sql(QString::fromLatin1(kFillSite).arg(m_smallSite).arg(kFewHits));
    QVERIFY(m_panel->start());
    m_boss = m_panel->signIn("boss", kPassword);
    m_client = m_panel->signIn("client", kPassword);
    QVERIFY(!m_boss.isEmpty() && !m_client.isEmpty());

    m_quick = std::make_unique<Panel>("reportsquick",
                                      QString("[web]\nreport_ms=%1\n").arg(kQuickReportMs));
    QVERIFY(m_quick->ok());
    m_quick->linkAccount(m_quick->addLogin("client", kPassword, "customer"), "kvtquick",
                         "quick.example");
    m_quickSite =
        m_quick->sql("SELECT site_id FROM kovo.accounts WHERE username = 'kvtquick'").toInt();
    QVERIFY(m_quick->start());
    m_quickClient = m_quick->signIn("client", kPassword);
    QVERIFY(!m_quickClient.isEmpty());
}

void TestWebReports::cleanupTestCase()
{
    m_lock.reset();
    for (Panel* panel : {m_panel.get(), m_quick.get()}) {
        if (panel)
            panel->stop();
    }
}

qint64 TestWebReports::meMs()
{
    QElapsedTimer timer;
    timer.start();
    const HttpAnswer a = m_panel->request("GET", "/api/me", QByteArray(), m_boss, {}, kWaitMs);
    return a.status == 200 ? timer.elapsed() : -1;
}

qint64 TestWebReports::meAloneMs()
{
    qint64 slowest = 0;
    for (int i = 0; i < 20; ++i)
        slowest = std::max(slowest, meMs());
    return slowest;
}

bool TestWebReports::statementsWaiting(Panel& panel, int count)
{
    const QString sql = QString("SELECT count(*) FROM pg_stat_activity WHERE datname = '%1' "
                                "AND wait_event_type = 'Lock'")
                            .arg(panel.db().name());
    QElapsedTimer timer;
    timer.start();
    while (panel.sql(sql).toInt() < count) {
        if (timer.elapsed() > kWaitMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

// A customer sends eight page reports of its full site at once; the
// maintainer's /api/me meanwhile is answered as fast as alone. A report
// alone first, for its answer and time.
void TestWebReports::customerReportsLeaveTheMaintainerServed()
{
    const QString page = path(kReports[0], m_site);
    QElapsedTimer timer;
    timer.start();
    const HttpAnswer alone = m_panel->request("GET", page, QByteArray(), m_client, {}, kWaitMs);
    const qint64 reportMs = timer.elapsed();
    QCOMPARE(alone.status, 200);
    const QJsonObject report = alone.json();
    QVERIFY(report.value("views").toInteger() > 0);
    qint64 meAlone = meAloneMs();
    QVERIFY(meAlone >= 0);

    // Each /api/me is sent while a report is under way; without one the
    // case says nothing and runs again. So it does when /api/me beside the
    // reports was slow and so was /api/me alone right after: the machine,
    // not the panel, was slow then. Reports that held the panel would make
    // every attempt slow beside them and none alone.
    qint64 slowest = 0;
    int during = 0;
    int answered = 0;
    int refused = 0;
    const auto heldItsPremise = [&] { return during > 0 && slowest <= meAlone + kSlackMs; };
    for (int attempt = 0; attempt < kAttempts && !heldItsPremise(); ++attempt) {
        slowest = 0;
        during = 0;
        answered = 0;
        refused = 0;
        std::vector<std::unique_ptr<RawHttp>> reports;
        for (int i = 0; i < 8; ++i)
            reports.push_back(sent(m_panel->port(), page, m_client));
        const auto underWay = [&] {
            return std::any_of(reports.begin(), reports.end(),
                               [](const auto& r) { return r->stillOpenAfter(0); });
        };
        while (underWay()) {
            const qint64 ms = meMs();
            QVERIFY2(ms >= 0, "/api/me failed");
            slowest = std::max(slowest, ms);
            ++during;
        }
        for (const auto& r : reports) {
            const HttpAnswer a = r->answer(kWaitMs);
            if (a.status == 429) {
                QCOMPARE(a.json(), (QJsonObject{{"error", kTooManyForLogin}}));
                ++refused;
                continue;
            }
            QCOMPARE(a.status, 200);
            QCOMPARE(a.json().keys(), report.keys());
            QCOMPARE(a.json().value("views"), report.value("views"));
            ++answered;
        }
        const qint64 meAfter = meAloneMs();
        QVERIFY(meAfter >= 0);
        meAlone = std::max(meAlone, meAfter);
    }
    qInfo("a page report of %d hits alone: %lld ms; /api/me alone at most %lld ms, beside eight "
          "reports at most %lld ms (%d measured); %d reports answered, %d refused",
          kHits, static_cast<long long>(reportMs), static_cast<long long>(meAlone),
          static_cast<long long>(slowest), during, answered, refused);
    QVERIFY2(during > 0, "every report ended before /api/me could be measured beside it");
    QVERIFY(answered >= 1);
    QVERIFY(slowest <= meAlone + kSlackMs);
}

// A customer opens eight live views of its full site at once; the
// maintainer's /api/me, sent while their snapshots are read, is answered as
// fast as alone.
void TestWebReports::customerLiveViewsLeaveTheMaintainerServed()
{
    const QString live = QString("/api/live?site=%1").arg(m_site);
    const qint64 meAlone = meAloneMs();
    QVERIFY(meAlone >= 0);
    const auto snapshotIn = [](RawHttp& r) {
        return r.receivedAfter(0).contains("event: snapshot\ndata: {");
    };

    // Each /api/me is sent while a snapshot is under way; without one the
    // case says nothing and runs again.
    qint64 slowest = 0;
    int during = 0;
    int snapshots = 0;
    for (int attempt = 0; attempt < 3 && during == 0; ++attempt) {
        std::vector<std::unique_ptr<RawHttp>> views;
        for (int i = 0; i < 8; ++i)
            views.push_back(sent(m_panel->port(), live, m_client));
        const auto underWay = [&] {
            return std::any_of(views.begin(), views.end(), [&](const auto& r) {
                return r->stillOpenAfter(0) && !snapshotIn(*r);
            });
        };
        while (underWay()) {
            const qint64 ms = meMs();
            QVERIFY2(ms >= 0, "/api/me failed");
            slowest = std::max(slowest, ms);
            ++during;
        }
        for (const auto& r : views) {
            const QByteArray got = r->receivedAfter(kWaitMs, 1);
            if (got.startsWith("HTTP/1.1 429")) {
                QVERIFY2(r->answer(kWaitMs).json().value("ok") == QJsonValue(false),
                         got.constData());
                continue;
            }
            QVERIFY2(got.startsWith("HTTP/1.1 200"), got.left(200).constData());
            QVERIFY(snapshotIn(*r));
            ++snapshots;
        }
    }
    qInfo("/api/me alone at most %lld ms, beside eight live views of %d hits at most %lld ms "
          "(%d measured); %d snapshots",
          static_cast<long long>(meAlone), kHits, static_cast<long long>(slowest), during,
          snapshots);
    QVERIFY2(during > 0, "every snapshot came before /api/me could be measured beside it");
    QVERIFY(snapshots >= 1);
    QVERIFY(slowest <= meAlone + kSlackMs);
}

void TestWebReports::reportWaitingOnItsTablesHoldsNothingElse_data()
{
    QTest::addColumn<int>("report");
    for (int i = 0; i < int(std::size(kReports)); ++i)
        QTest::newRow(kReports[i].name) << i;
}

// A report whose tables are locked waits for them off the panel's loop:
// the maintainer is served meanwhile, and the report is answered once the
// lock goes. A loop held by the report could not answer /api/me before the
// lock goes, on any attempt; a slow answer of a free one is the machine's,
// and the case runs again, against /api/me alone before and right after.
void TestWebReports::reportWaitingOnItsTablesHoldsNothingElse()
{
    QFETCH(int, report);
    const Report& r = kReports[report];
    qint64 meAlone = -1;
    qint64 me = -1;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        meAlone = meAloneMs();
        QVERIFY(meAlone >= 0);
        m_lock = std::make_unique<TableLock>(m_panel->configPath());
        const auto unlock = qScopeGuard([this] { m_lock.reset(); });
        QVERIFY(m_lock->lock());
        const auto waiting = sent(m_panel->port(), path(r, m_site), m_client);
        QVERIFY(statementsWaiting(*m_panel, 1));

        me = meMs();
        const bool stillWaiting =
            waiting->stillOpenAfter(0) && waiting->receivedAfter(0).isEmpty();
        m_lock->release();
        QVERIFY(stillWaiting);
        QVERIFY(isReport(r, waiting->answer(kWaitMs)));
        const qint64 meAfter = meAloneMs();
        QVERIFY(meAfter >= 0);
        meAlone = std::max(meAlone, meAfter);
        qInfo("attempt %d: /api/me alone at most %lld ms, beside a waiting %s report %lld ms",
              attempt, static_cast<long long>(meAlone), r.name, static_cast<long long>(me));
        if (me >= 0 && me <= meAlone + kSlackMs)
            break;
    }
    QVERIFY(me >= 0);
    QVERIFY(me <= meAlone + kSlackMs);
}

// Each login has a few reports under way at most, and everybody together a
// few more; past either the answer is 429 at once, and an answered report
// gives its place back. On the small site: the held reports end in moments
// once the lock goes, all of them at once on a loaded machine too.
void TestWebReports::reportsCappedPerLoginAndInAll()
{
    m_lock = std::make_unique<TableLock>(m_panel->configPath());
    const auto unlock = qScopeGuard([this] { m_lock.reset(); });
    QVERIFY(m_lock->lock());

    // The customer's places: a report of every kind, then page reports.
    std::vector<std::unique_ptr<RawHttp>> held;
    std::vector<const Report*> kinds;
    for (int i = 0; i < kovo::kMaxReportsPerLogin; ++i) {
        const Report& r = kReports[i % std::size(kReports)];
        held.push_back(sent(m_panel->port(), path(r, m_smallSite), m_client));
        kinds.push_back(&r);
    }
    QVERIFY(statementsWaiting(*m_panel, kovo::kMaxReportsPerLogin));
    for (const Report& r : kReports) {
        const HttpAnswer refused = m_panel->request("GET", path(r, m_smallSite), QByteArray(),
                                                    m_client, {}, kWaitMs);
        QCOMPARE(refused.status, 429);
        QCOMPARE(refused.json(), (QJsonObject{{"error", kTooManyForLogin}}));
    }

    // Other logins take the rest, the last maybe fewer than its own share.
    while (int(held.size()) < kovo::kMaxReports) {
        const QString name = QString("other%1").arg(++m_logins);
        m_panel->addLogin(name, kPassword);
        const QString token = m_panel->signIn(name, kPassword);
        QVERIFY(!token.isEmpty());
        for (int i = 0; i < kovo::kMaxReportsPerLogin && int(held.size()) < kovo::kMaxReports;
             ++i) {
            held.push_back(sent(m_panel->port(), path(kReports[0], m_smallSite), token));
            kinds.push_back(&kReports[0]);
        }
    }
    QVERIFY(statementsWaiting(*m_panel, kovo::kMaxReports));
    const QString fresh = QString("other%1").arg(++m_logins);
    m_panel->addLogin(fresh, kPassword);
    const HttpAnswer refused =
        m_panel->request("GET", path(kReports[1], m_smallSite), QByteArray(),
                         m_panel->signIn(fresh, kPassword), {}, kWaitMs);
    QCOMPARE(refused.status, 429);
    QCOMPARE(refused.json(), (QJsonObject{{"error", kTooMany}}));
    // Nothing else waits for them.
    QCOMPARE(m_panel->get("/api/me", m_boss).status, 200);
    QCOMPARE(m_panel->get("/api/sites", m_client).status, 200);

    m_lock->release();
    for (std::size_t i = 0; i < held.size(); ++i)
        QVERIFY2(isReport(*kinds[i], held[i]->answer(kWaitMs)), kinds[i]->name);
    held.clear();
    for (const Report& r : kReports) {
        const auto again = sent(m_panel->port(), path(r, m_smallSite), m_client);
        QVERIFY2(isReport(r, again->answer(kWaitMs)), r.name);
    }
}

void TestWebReports::reportPastItsTimeIsAnsweredSo_data()
{
    reportWaitingOnItsTablesHoldsNothingElse_data();
}

// On a panel whose reports have half a second: one that cannot finish in
// it is answered as such, and lets go of its place; more of them than the
// login's places, one after the other, are each answered so.
void TestWebReports::reportPastItsTimeIsAnsweredSo()
{
    QFETCH(int, report);
    const Report& r = kReports[report];
    m_lock = std::make_unique<TableLock>(m_quick->configPath());
    const auto unlock = qScopeGuard([this] { m_lock.reset(); });
    QVERIFY(m_lock->lock());
    for (int i = 0; i <= kovo::kMaxReportsPerLogin; ++i) {
        QElapsedTimer timer;
        timer.start();
        const HttpAnswer a = m_quick->request("GET", path(r, m_quickSite), QByteArray(),
                                              m_quickClient, {}, kWaitMs);
        const qint64 ms = timer.elapsed();
        QCOMPARE(a.status, 504);
        QCOMPARE(a.json(), (QJsonObject{{"error", kTookTooLong}}));
        QVERIFY(ms >= kQuickReportMs);
    }
}

QTEST_GUILESS_MAIN(TestWebReports)
#include "tst_web_reports.moc"
