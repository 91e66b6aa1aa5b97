// The live feed through the real kovo-web: hits stored by the real ingestion
// (kovo-admin import-log), which announces them with kovo_hits, and further
// notifications sent through the database; the caps on open streams, a
// client that never reads, and streams that end with their access (account
// deletion with a scripted agent).
#include "PanelTest.h"

#include "support/FakeAgent.h"
#include "support/Margin.h"

#include "web/WebApp.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kovo::test::HttpAnswer;
using kovo::test::Panel;

namespace {

const char kPassword[] = "correct horse battery";
constexpr int kWaitMs = 15000;
// How much longer than alone /api/me may take while streams are filled.
constexpr qint64 kQuickMs = 500;

struct Event {
    QByteArray name; // "snapshot" or "hits"
    QJsonObject data;
};

// One browser's event stream, read off a plain socket.
class Stream {
public:
    Stream(quint16 port, const QString& token, int site)
    {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        m_socket.waitForConnected(kWaitMs);
        m_socket.write("GET /api/live?site=" + QByteArray::number(site)
                       + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kovo_session="
                       + token.toLatin1() + "\r\n\r\n");
    }

    // Waits until `count` events in all have come (or the time is up) and
    // gives every event received so far. Heartbeats may come at any time:
    // they are only counted.
    QList<Event> events(qsizetype count, int timeoutMs = kWaitMs)
    {
        return until([&] { return parsed().size() >= count; }, timeoutMs);
    }
    int pings(int atLeast, int timeoutMs)
    {
        until([&] { parsed(); return m_pings >= atLeast; }, timeoutMs);
        return m_pings;
    }
    QList<Event> until(const std::function<bool()>& done, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!done() && !deadline.hasExpired()
               && m_socket.state() == QAbstractSocket::ConnectedState) {
            QEventLoop loop;
            QTimer::singleShot(qMax<qint64>(1, deadline.remainingTime()), &loop,
                               &QEventLoop::quit);
            QObject::connect(&m_socket, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
            QObject::connect(&m_socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return parsed();
    }
    // The events after the first `seen`, once at least `count` more came.
    QList<Event> next(qsizetype seen, qsizetype count = 1)
    {
        return events(seen + count).mid(seen);
    }
    QByteArray head()
    {
        events(0);
        return m_raw.left(m_raw.indexOf("\r\n\r\n") + 4);
    }
    QByteArray body()
    {
        const qsizetype end = m_raw.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : m_raw.mid(end + 4);
    }
    // The answer's status once its head has come.
    int status()
    {
        until([&] { parsed(); return m_raw.contains("\r\n\r\n"); }, kWaitMs);
        return kovo::test::parseAnswer(head(), false).status;
    }
    void close() { m_socket.disconnectFromHost(); }
    // Whether the panel closes the stream within the time.
    bool closes(int timeoutMs)
    {
        until([] { return false; }, timeoutMs);
        return m_socket.state() != QAbstractSocket::ConnectedState;
    }

private:
    QList<Event> parsed()
    {
        m_raw += m_socket.readAll();
        QList<Event> out;
        m_pings = 0;
        QByteArray rest = body();
        qsizetype end;
        while ((end = rest.indexOf("\n\n")) >= 0) {
            const QByteArray block = rest.left(end);
            rest = rest.mid(end + 2);
            if (block == ": ping") {
                ++m_pings;
                continue;
            }
            const QList<QByteArray> lines = block.split('\n');
            Event e;
            for (const QByteArray& line : lines) {
                if (line.startsWith("event: "))
                    e.name = line.mid(7);
                else if (line.startsWith("data: "))
                    e.data = QJsonDocument::fromJson(line.mid(6)).object();
            }
            out.append(e);
        }
        return out;
    }
    QTcpSocket m_socket;
    QByteArray m_raw;
    int m_pings = 0;
};

// A browser that opens a stream and never reads it, with a small receive
// buffer so that the panel's unsent output grows soon.
class UnreadStream {
public:
    UnreadStream(quint16 port, const QString& token, int site)
        : m_client(port, "GET /api/live?site=" + QByteArray::number(site)
                             + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kovo_session="
                             + token.toLatin1() + "\r\n\r\n")
    {
    }
    bool ok() const { return m_client.ok(); }

private:
    kovo::test::SilentClient m_client;
};

QList<qint64> idsOf(const QJsonArray& rows)
{
    QList<qint64> ids;
    for (const QJsonValue& row : rows)
        ids.append(row.toArray().at(0).toInteger());
    return ids;
}

// Connections of the panel's port that the peer has closed and the panel
// not yet (CLOSE_WAIT), from the kernel's table.
int closeWaits(quint16 port)
{
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(table);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (const QByteArray& line : lines) {
            const QList<QByteArray> cols = line.simplified().split(' ');
            if (cols.size() < 4)
                continue;
            const QByteArray local = cols.at(1);
            if (local.endsWith(':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0'))
                && cols.at(3) == "08")
                ++n;
        }
    }
    return n;
}

} // namespace

class TestWebLive : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void streamHead();
    void firstPushOnlyNewer();
    void batchesOfFifty();
    void streamsKeepTheirOwnPlace();
    void closedClientDropped();
    void streamCaps();
    void oneAccountLeavesRoomForMaintainers();
    void unreadStreamDropped();
    void heartbeat();
    void streamEndsWithItsAccess_data();
    void streamEndsWithItsAccess();

private:
    int addSite(const QString& host);
    // One attempt of unreadStreamDropped, on a site and login named with
    // the suffix; *missed tells, when not the last, that only the time
    // margin failed.
    void droppedOnce(const QString& suffix, bool last, bool* missed);
    // Stores `count` page views (and one asset) through the real ingestion,
    // which announces them; their ids in order. Paths are padded to
    // `pathChars` when given.
    QList<qint64> importHits(const QString& host, int count, int pathChars = 0);
    // A fresh login of that role, signed in; its session token.
    QString freshLogin(const QString& name, const QString& role = QStringLiteral("maintainer"));
    void notify(int site);
    // An account with its site, linked to the login; the site's id.
    int addAccount(int userId, const QString& account);
    QTemporaryDir m_agentDir;
    std::unique_ptr<kovo::test::FakeAgent> m_agent;
    std::unique_ptr<Panel> m_panel;
    QString m_token;
    std::unique_ptr<Stream> m_early; // open from the start, for the heartbeat
    QDateTime m_earlyOpened;
    int m_imports = 0;
    int m_ends = 0;
};

void TestWebLive::initTestCase()
{
    m_agent = std::make_unique<kovo::test::FakeAgent>(
        m_agentDir.filePath("agent.sock"));
    QVERIFY(m_agent->listening());
    // A stream that does not read is the live feed's to drop, by its own
    // bound on unsent bytes, however slowly the rounds that fill it go: the
    // server's own waits for a client that takes nothing are out of reach.
    m_panel = std::make_unique<Panel>("live", "[agent]\nsocket=" + m_agent->path()
                                                  + "\n[web]\nsend_wait_ms=86400000\n"
                                                    "send_window_ms=86400000\n");
    QVERIFY(m_panel->ok());
    m_panel->addLogin("boss", kPassword);
    QVERIFY(m_panel->start());
    m_token = m_panel->signIn("boss", kPassword);
    QVERIFY(!m_token.isEmpty());
    m_early = std::make_unique<Stream>(m_panel->port(), m_token, 0);
    m_earlyOpened = QDateTime::currentDateTimeUtc();
    QCOMPARE(m_early->events(1).size(), 1);
}

int TestWebLive::addSite(const QString& host)
{
    return m_panel->sql(QString("INSERT INTO kovo.sites (host, name) VALUES ('%1', '%1') "
                                "RETURNING id")
                            .arg(host))
        .toInt();
}

QString TestWebLive::freshLogin(const QString& name, const QString& role)
{
    m_panel->addLogin(name, kPassword, role);
    return m_panel->signIn(name, kPassword);
}

QList<qint64> TestWebLive::importHits(const QString& host, int count, int pathChars)
{
    const QString stamp =
        QLocale::c().toString(QDateTime::currentDateTimeUtc(), "dd/MMM/yyyy:HH:mm:ss");
    QByteArray log;
    for (int i = 0; i < count; ++i) {
        QByteArray path = "/page-" + QByteArray::number(m_imports) + '-' + QByteArray::number(i);
        if (path.size() < pathChars)
            path += '/' + QByteArray(pathChars - path.size() - 1, 'p');
        log += "192.0.2." + QByteArray::number(1 + i % 200) + " - - [" + stamp.toLatin1()
            + " +0000] \"GET " + path
            + " HTTP/1.1\" 200 512 \"-\" \"Mozilla/5.0 (X11; Linux x86_64) Firefox/118.0\" 1200\n";
    }
    // Not a page view: never pushed.
    log += "192.0.2.1 - - [" + stamp.toLatin1()
        + " +0000] \"GET /style.css HTTP/1.1\" 200 512 \"-\" \"Mozilla/5.0\" 1200\n";
    const QString file =
        QDir(m_panel->db().dir()).filePath(QString("import-%1.log").arg(m_imports++));
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly) || f.write(log) != log.size())
        qWarning("cannot write %s", qPrintable(file));
    f.close();
    QByteArray out;
    QByteArray err;
    const int code = kovo::test::runProgram(
        kovo::test::Program::built("kovo-admin").program(),
        {"-c", m_panel->db().writeConfig(), "import-log", host, file}, &out, &err);
    if (code != 0)
        qWarning("import-log failed: %s", err.constData());
    const QStringList ids =
        m_panel
            ->sql(QString("SELECT string_agg(h.id::text, ',' ORDER BY h.id) FROM kovo.hits h "
                          "JOIN kovo.sites s ON s.id = h.site_id WHERE s.host = '%1' "
                          "AND h.path LIKE '/page-%2-%%'")
                      .arg(host)
                      .arg(m_imports - 1))
            .split(',', Qt::SkipEmptyParts);
    QList<qint64> out2;
    for (const QString& id : ids)
        out2.append(id.toLongLong());
    return out2;
}

int TestWebLive::addAccount(int userId, const QString& account)
{
    m_panel->linkAccount(userId, account, account + ".example");
    return m_panel->sql(QString("SELECT site_id FROM kovo.accounts WHERE username = '%1'")
                            .arg(account))
        .toInt();
}

void TestWebLive::notify(int site)
{
    m_panel->sql(QString("SELECT pg_notify('kovo_hits', '%1')").arg(site));
}

void TestWebLive::streamHead()
{
    const int site = addSite("head.example");
    Stream s(m_panel->port(), m_token, site);
    const QList<Event> first = s.events(1);
    QCOMPARE(first.size(), 1);
    const HttpAnswer head = kovo::test::parseAnswer(s.head(), false);
    QCOMPARE(head.status, 200);
    QCOMPARE(head.header("content-type"), QByteArray("text/event-stream"));
    QCOMPARE(head.header("x-accel-buffering"), QByteArray("no"));
    QCOMPARE(head.header("cache-control"), QByteArray("no-store"));
    QVERIFY(!head.hasHeader("content-length"));
    // A site without hits: an empty snapshot, and the stream stays open.
    QCOMPARE(first.first().name, QByteArray("snapshot"));
    QCOMPARE(first.first().data,
             (QJsonObject{{"browsers", 0}, {"crawlers", 0}, {"recent", QJsonArray()}}));
    QCOMPARE(s.events(2, 300).size(), 1);

    // HEAD: the head alone, and the connection ends.
    const HttpAnswer h = m_panel->request("HEAD", QString("/api/live?site=%1").arg(site),
                                          QByteArray(), m_token, {});
    QCOMPARE(h.status, 200);
    QVERIFY(h.closed);
    QCOMPARE(h.body, QByteArray());
}

// The snapshot shows the newest 30; the first push only what came after them.
void TestWebLive::firstPushOnlyNewer()
{
    const int site = addSite("first.example");
    const QList<qint64> before = importHits("first.example", 40);
    QCOMPARE(before.size(), 40);

    Stream s(m_panel->port(), m_token, site);
    QList<Event> got = s.events(1);
    QCOMPARE(got.size(), 1);
    QVERIFY(s.body().startsWith("event: snapshot\ndata: {"));
    const QJsonObject snapshot = got.first().data;
    QCOMPARE(idsOf(snapshot.value("recent").toArray()), before.mid(10));
    QCOMPARE(snapshot.value("recent").toArray().first().toArray().size(), 12);
    QCOMPARE(snapshot.value("browsers").toInt(), 40);

    const QList<qint64> added = importHits("first.example", 3);
    got = s.next(1);
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first().name, QByteArray("hits"));
    QCOMPARE(idsOf(got.first().data.value("hits").toArray()), added);
    QCOMPARE(got.first().data.value("browsers").toInt(), 40);
    QCOMPARE(got.first().data.value("crawlers").toInt(), 0);
    QCOMPARE(got.first().data.size(), 3);
}

// One notification sends at most 50; the rest go with the next ones, and a
// notification without new page views sends nothing.
void TestWebLive::batchesOfFifty()
{
    const int site = addSite("batch.example");
    Stream s(m_panel->port(), m_token, site);
    QCOMPARE(s.events(1).size(), 1);

    const QList<qint64> ids = importHits("batch.example", 120);
    QCOMPARE(ids.size(), 120);
    QList<Event> got = s.next(1);
    QCOMPARE(got.size(), 1);
    QCOMPARE(idsOf(got.first().data.value("hits").toArray()), ids.mid(0, 50));
    notify(site);
    got = s.next(2);
    QCOMPARE(got.size(), 1);
    QCOMPARE(idsOf(got.first().data.value("hits").toArray()), ids.mid(50, 50));
    notify(site);
    got = s.next(3);
    QCOMPARE(got.size(), 1);
    QCOMPARE(idsOf(got.first().data.value("hits").toArray()), ids.mid(100));

    // Nothing new: no event; the next one holds only the next hit.
    notify(site);
    const QList<qint64> one = importHits("batch.example", 1);
    got = s.next(4);
    QCOMPARE(got.size(), 1);
    QCOMPARE(idsOf(got.first().data.value("hits").toArray()), one);
}

void TestWebLive::streamsKeepTheirOwnPlace()
{
    const int site = addSite("own.example");
    const int elsewhere = addSite("other.example");
    Stream early(m_panel->port(), m_token, site);
    Stream away(m_panel->port(), m_token, elsewhere);
    QCOMPARE(early.events(1).size(), 1);
    QCOMPARE(away.events(1).size(), 1);

    // 60 new: the early stream is sent 50 and stays 10 behind.
    const QList<qint64> sixty = importHits("own.example", 60);
    QCOMPARE(idsOf(early.next(1).value(0).data.value("hits").toArray()), sixty.mid(0, 50));

    // A stream opened now starts after the newest hit.
    Stream late(m_panel->port(), m_token, site);
    const QList<Event> lateSnapshot = late.events(1);
    QCOMPARE(lateSnapshot.size(), 1);
    QCOMPARE(idsOf(lateSnapshot.first().data.value("recent").toArray()).last(), sixty.last());

    const QList<qint64> five = importHits("own.example", 5);
    QCOMPARE(idsOf(early.next(2).value(0).data.value("hits").toArray()),
             sixty.mid(50) + five);
    QCOMPARE(idsOf(late.next(1).value(0).data.value("hits").toArray()), five);

    // The other site's stream got nothing of this; its own hits it gets.
    const QList<qint64> theirs = importHits("other.example", 2);
    const QList<Event> awayGot = away.events(2);
    QCOMPARE(awayGot.size(), 2);
    QCOMPARE(idsOf(awayGot.at(1).data.value("hits").toArray()), theirs);
    // ...and the streams of the first site nothing of it: their next event
    // is the first site's.
    const QList<qint64> more = importHits("own.example", 1);
    QCOMPARE(early.next(3).size(), 1);
    QCOMPARE(idsOf(early.events(4).at(3).data.value("hits").toArray()), more);
    QCOMPARE(late.next(2).size(), 1);
    QCOMPARE(idsOf(late.events(3).at(2).data.value("hits").toArray()), more);
    QCOMPARE(away.events(3, 300).size(), 2);
}

// A closed tab's stream is let go, and the others go on.
void TestWebLive::closedClientDropped()
{
    const int site = addSite("closed.example");
    auto gone = std::make_unique<Stream>(m_panel->port(), m_token, site);
    Stream stays(m_panel->port(), m_token, site);
    QCOMPARE(gone->events(1).size(), 1);
    QCOMPARE(stays.events(1).size(), 1);

    gone->close();
    QTRY_COMPARE_WITH_TIMEOUT(closeWaits(m_panel->port()), 0, kWaitMs);
    gone.reset();

    const QList<qint64> ids = importHits("closed.example", 2);
    QCOMPARE(idsOf(stays.next(1).value(0).data.value("hits").toArray()), ids);
    QCOMPARE(m_panel->get("/api/me", m_token).status, 200);
}

// Open streams are capped per login and in all; a closed one makes room.
void TestWebLive::streamCaps()
{
    // Streams of the earlier cases are let go; the early one stays.
    QTRY_COMPARE_WITH_TIMEOUT(closeWaits(m_panel->port()), 0, kWaitMs);
    int open = 1;

    const QString shop = freshLogin("shop", "customer");
    const int shopId = m_panel->sql("SELECT id FROM kovo.users WHERE username = 'shop'").toInt();
    m_panel->linkAccount(shopId, "kvlshop", "shop.example");
    const int site = m_panel->sql("SELECT id FROM kovo.sites WHERE host = 'shop.example'").toInt();
    const QString path = QString("/api/live?site=%1").arg(site);
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < kovo::kMaxLivePerLogin; ++i) {
        streams.push_back(std::make_unique<Stream>(m_panel->port(), shop, site));
        QCOMPARE(streams.back()->events(1).size(), 1);
        ++open;
    }
    HttpAnswer refused = m_panel->get(path, shop);
    QCOMPARE(refused.status, 429);
    QCOMPARE(refused.json(), (QJsonObject{{"ok", false},
                                          {"error", "too many live views open for this login"}}));
    // A closed one makes room again.
    streams.back()->close();
    QTRY_COMPARE_WITH_TIMEOUT(closeWaits(m_panel->port()), 0, kWaitMs);
    streams.back() = std::make_unique<Stream>(m_panel->port(), shop, site);
    QCOMPARE(streams.back()->status(), 200);

    // Other logins fill the rest up to the cap in all.
    QString login;
    for (int n = 0; open < kovo::kMaxLiveStreams; ++n) {
        if (n % kovo::kMaxLivePerLogin == 0)
            login = freshLogin(QString("watch%1").arg(n / kovo::kMaxLivePerLogin));
        streams.push_back(std::make_unique<Stream>(m_panel->port(), login, site));
        QCOMPARE(streams.back()->status(), 200);
        ++open;
    }
    const QString late = freshLogin("late");
    refused = m_panel->get(path, late);
    QCOMPARE(refused.status, 429);
    QCOMPARE(refused.json(), (QJsonObject{{"ok", false}, {"error", "too many live views open"}}));
    QCOMPARE(m_panel->get("/api/me", late).status, 200);

    streams.front()->close();
    QTRY_COMPARE_WITH_TIMEOUT(closeWaits(m_panel->port()), 0, kWaitMs);
    Stream room(m_panel->port(), late, site);
    QCOMPARE(room.events(1).size(), 1);
}

// The logins of one account share its views, and customers together leave
// room for the maintainers: however many logins an account has, and however
// many accounts open views, a maintainer's view still opens.
void TestWebLive::oneAccountLeavesRoomForMaintainers()
{
    QTRY_COMPARE_WITH_TIMEOUT(closeWaits(m_panel->port()), 0, kWaitMs);
    constexpr int kAccounts = 8;
    // A second login already finds its account's views taken; more logins
    // would each only be refused the same way.
    constexpr int kLoginsPerAccount = 2;
    // Without the account's cap its logins would open more than its share,
    // and without the customers' cap they would fill the panel.
    static_assert(kLoginsPerAccount * kovo::kMaxLivePerLogin > kovo::kMaxLivePerAccount);
    static_assert(kAccounts * kovo::kMaxLivePerAccount >= kovo::kMaxLiveStreams);
    std::vector<std::unique_ptr<Stream>> streams;
    QList<int> perAccount;
    QStringList refusals;
    for (int a = 0; a < kAccounts; ++a) {
        const QString account = QString("kvlcrowd%1").arg(a);
        int site = 0;
        int opened = 0;
        for (int l = 0; l < kLoginsPerAccount; ++l) {
            const QString name = QString("crowd%1n%2").arg(a).arg(l);
            const QString token = freshLogin(name, "customer");
            const QString id = m_panel->sql(QString("SELECT id FROM kovo.users "
                                                    "WHERE username = '%1'").arg(name));
            if (l == 0) {
                m_panel->linkAccount(id.toInt(), account, account + ".example");
                site = m_panel->sql(QString("SELECT site_id FROM kovo.accounts "
                                            "WHERE username = '%1'").arg(account)).toInt();
            } else {
                m_panel->sql(QString("INSERT INTO kovo.account_access (user_id, account_id) "
                                     "SELECT %1, id FROM kovo.accounts WHERE username = '%2'")
                                 .arg(id, account));
            }
            // Views until the panel refuses one.
            for (int i = 0; i <= kovo::kMaxLivePerLogin; ++i) {
                auto stream = std::make_unique<Stream>(m_panel->port(), token, site);
                const int status = stream->status();
                if (status != 200) {
                    QCOMPARE(status, 429);
                    refusals << kovo::test::parseAnswer(stream->head() + stream->body(), false)
                                    .json().value("error").toString();
                    break;
                }
                streams.push_back(std::move(stream));
                ++opened;
            }
        }
        perAccount << opened;
    }
    qInfo("customer views per account: %s", qPrintable([&] {
              QStringList l;
              for (int n : perAccount)
                  l << QString::number(n);
              return l.join(' ');
          }()));

    Stream boss(m_panel->port(), freshLogin("crowdboss"), 0);
    QCOMPARE(boss.status(), 200);
    QCOMPARE(boss.events(1).size(), 1);

    int customers = 0;
    for (int n : perAccount) {
        QVERIFY(n <= kovo::kMaxLivePerAccount);
        customers += n;
    }
    QCOMPARE(perAccount.first(), kovo::kMaxLivePerAccount);
    // The first login filled its own share, the second found the account's
    // taken.
    QCOMPARE(refusals.at(0), QString("too many live views open for this login"));
    QCOMPARE(refusals.at(1), QString("too many live views open for this account"));
    QCOMPARE(customers, kovo::kMaxLiveCustomerStreams);
    QCOMPARE(refusals.last(), QString("too many live views open"));
}

// A stream that is never read is dropped once its unsent output passes the
// bound, while hits keep coming; the readers go on and other requests stay
// quick.
void TestWebLive::unreadStreamDropped()
{
    // Each attempt on a site and login of its own.
    int attempt = 0;
    kovo::test::untilWithinMargin(
        [&](bool last, bool* missed) { droppedOnce(QString::number(++attempt), last, missed); });
}

void TestWebLive::droppedOnce(const QString& suffix, bool last, bool* missed)
{
    QTRY_COMPARE_WITH_TIMEOUT(closeWaits(m_panel->port()), 0, kWaitMs);
    const QString host = "unread" + suffix + ".example";
    const int site = addSite(host);
    const QString token = freshLogin("unread" + suffix);
    UnreadStream stuck(m_panel->port(), token, site);
    QVERIFY(stuck.ok());
    std::vector<std::unique_ptr<Stream>> readers;
    for (int i = 1; i < kovo::kMaxLivePerLogin; ++i) {
        readers.push_back(std::make_unique<Stream>(m_panel->port(), token, site));
        QCOMPARE(readers.back()->events(1).size(), 1);
    }
    QCOMPARE(m_panel->get(QString("/api/live?site=%1").arg(site), token).status, 429);

    // "Quick" is within a bound over its worst time alone on this machine,
    // measured before the flood and after it.
    qint64 aloneMs = m_panel->worstGetMs("/api/me", token);
    QVERIFY(aloneMs >= 0);

    // About 100 KB per notification for each stream.
    const char dropped[] = "live: dropped a stream that does not read (";
    const qsizetype droppedBefore = m_panel->log().count(dropped);
    const auto droppedNow = [&] { return m_panel->log().count(dropped) > droppedBefore; };
    int rounds = 0;
    qint64 slowest = 0;
    QElapsedTimer filling;
    filling.start();
    while (!droppedNow() && rounds < 200) {
        const QList<qint64> ids = importHits(host, 50, 1900);
        QCOMPARE(ids.size(), 50);
        ++rounds;
        for (const auto& r : readers)
            QCOMPARE(idsOf(r->events(1 + rounds).value(rounds).data.value("hits").toArray()), ids);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(m_panel->get("/api/me", token).status, 200);
        slowest = qMax(slowest, timer.elapsed());
    }
    QVERIFY2(droppedNow(), qPrintable(QString("after %1 rounds").arg(rounds)));
    const qint64 afterMs = m_panel->worstGetMs("/api/me", token);
    QVERIFY(afterMs >= 0);
    aloneMs = qMax(aloneMs, afterMs);
    qInfo("dropped after %d rounds (%lld ms); the slowest /api/me took %lld ms (%lld alone)", rounds,
          static_cast<long long>(filling.elapsed()), slowest, aloneMs);

    // The dropped stream's place is free; the readers stay.
    Stream again(m_panel->port(), token, site);
    QCOMPARE(again.events(1).size(), 1);
    const QList<qint64> latest = importHits(host, 2);
    QCOMPARE(idsOf(again.next(1).value(0).data.value("hits").toArray()), latest);
    for (const auto& r : readers)
        QCOMPARE(idsOf(r->next(1 + rounds).value(0).data.value("hits").toArray()), latest);
    *missed = !last && slowest >= aloneMs + kQuickMs;
    if (*missed)
        return;
    QVERIFY2(slowest < aloneMs + kQuickMs, qPrintable(QString::number(slowest)));
}

// Every 20 seconds, whatever the site: the stream opened at the start has
// had one by now or soon.
void TestWebLive::heartbeat()
{
    const int left = 25000 - int(m_earlyOpened.msecsTo(QDateTime::currentDateTimeUtc()));
    QVERIFY(m_early->pings(1, qMax(left, 1)) >= 1);
    QCOMPARE(m_early->events(1).size(), 1);
    QVERIFY(m_early->body().endsWith("\n\n: ping\n\n"));
}

enum class Way {
    SignOut,
    ExpiryThenVisit, // the session's time runs out, then a visit comes
    ExpiryQuiet,     // the session's time runs out and no visit comes
    LoginRemoved,
    LoginUnlinked,   // from one of its two accounts
    PasswordChanged, // in another session of the login
    AccountDeleted,  // one of the login's two accounts
};
Q_DECLARE_METATYPE(Way)

void TestWebLive::streamEndsWithItsAccess_data()
{
    QTest::addColumn<Way>("way");
    QTest::newRow("sign-out") << Way::SignOut;
    QTest::newRow("expiry, then a visit") << Way::ExpiryThenVisit;
    QTest::newRow("expiry on a quiet site") << Way::ExpiryQuiet;
    QTest::newRow("login removed") << Way::LoginRemoved;
    QTest::newRow("login unlinked from the account") << Way::LoginUnlinked;
    QTest::newRow("password changed elsewhere") << Way::PasswordChanged;
    QTest::newRow("account deleted") << Way::AccountDeleted;
}

// A customer's stream that has shown a visit ends, and shows no later one,
// once its session ends or its login loses the account; the stream that
// keeps its access goes on, and the login's places are free again.
void TestWebLive::streamEndsWithItsAccess()
{
    QFETCH(Way, way);
    QTRY_COMPARE_WITH_TIMEOUT(closeWaits(m_panel->port()), 0, kWaitMs);
    const int n = m_ends++;
    const QString name = QString("ender%1").arg(n);
    const QString account = QString("kvlend%1").arg(n);
    const QString other = QString("kvlend%1b").arg(n);
    const int id = m_panel->addLogin(name, kPassword, "customer");
    const int site = addAccount(id, account);
    const int otherSite = addAccount(id, other);
    const QString ended = m_panel->signIn(name, kPassword);
    const QString kept = m_panel->signIn(name, kPassword);
    QVERIFY(!ended.isEmpty() && !kept.isEmpty());

    auto gone = std::make_unique<Stream>(m_panel->port(), ended, site);
    // The stream that keeps its access, and the login whose places it takes.
    QString survivor = kept;
    int survivorSite = site;
    if (way == Way::LoginRemoved) {
        const int mate = m_panel->addLogin(name + "mate", kPassword, "customer");
        m_panel->sql(QString("INSERT INTO kovo.account_access (user_id, account_id) "
                             "SELECT %1, id FROM kovo.accounts WHERE username = '%2'")
                         .arg(mate)
                         .arg(account));
        m_panel->sql(QString("DELETE FROM kovo.account_access x USING kovo.accounts a "
                             "WHERE a.id = x.account_id AND a.username = '%1'")
                         .arg(other));
        survivor = m_panel->signIn(name + "mate", kPassword);
    } else if (way == Way::LoginUnlinked || way == Way::AccountDeleted) {
        survivor = ended;
        survivorSite = otherSite;
    }
    Stream stays(m_panel->port(), survivor, survivorSite);
    QCOMPARE(gone->events(1).size(), 1);
    QCOMPARE(stays.events(1).size(), 1);
    const QList<qint64> seen = importHits(account + ".example", 2);
    QCOMPARE(idsOf(gone->next(1).value(0).data.value("hits").toArray()), seen);
    if (survivorSite == site)
        QCOMPARE(idsOf(stays.next(1).value(0).data.value("hits").toArray()), seen);
    const qsizetype survivorSeen = stays.events(0).size();

    const QString digest = QString("sha256('%1'::bytea)").arg(ended);
    switch (way) {
    case Way::SignOut:
        QCOMPARE(m_panel->post("/api/logout", QByteArray(), ended).status, 200);
        break;
    case Way::ExpiryThenVisit:
    case Way::ExpiryQuiet:
        m_panel->sql("UPDATE kovo.sessions SET expires_at = now() - interval '1 second' "
                     "WHERE token_hash = " + digest);
        break;
    case Way::LoginRemoved:
    case Way::LoginUnlinked:
        QCOMPARE(m_panel->post("/api/hosting/login-remove",
                               kovo::test::compact({{"username", account}, {"login", name}}),
                               m_token)
                     .status,
                 200);
        break;
    case Way::PasswordChanged:
        QCOMPARE(m_panel->post("/api/password",
                               kovo::test::compact({{"current", kPassword},
                                                    {"new", "another password of length"}}),
                               kept)
                     .status,
                 200);
        break;
    case Way::AccountDeleted:
        m_agent->answer("hosting.delete",
                        {{"ok", true},
                         {"gone", true},
                         {"archive", "/var/backups/kovodesk/" + account + "-home.tar.gz"},
                         {"dump", "/var/backups/kovodesk/" + account + "-db.dump"}});
        QCOMPARE(m_panel->post("/api/hosting/delete",
                               kovo::test::compact({{"username", account}, {"confirm", account}}),
                               m_token)
                     .status,
                 200);
        break;
    }
    // An idle stream ends with the heartbeat's look; every other way at once.
    if (way == Way::ExpiryQuiet)
        QVERIFY(gone->closes(25000));
    else if (way != Way::ExpiryThenVisit)
        QVERIFY(gone->closes(kWaitMs));

    const QList<qint64> later = importHits(account + ".example", 2);
    QVERIFY(gone->closes(kWaitMs));
    QCOMPARE(gone->events(0).size(), 2);
    const QList<qint64> theirs =
        survivorSite == site ? later : importHits(other + ".example", 2);
    QCOMPARE(idsOf(stays.next(survivorSeen).value(0).data.value("hits").toArray()), theirs);
    gone.reset();

    // The ended stream's place is free: the survivor's login opens all the
    // rest of its own.
    std::vector<std::unique_ptr<Stream>> more;
    for (int i = 1; i < kovo::kMaxLivePerLogin; ++i) {
        more.push_back(std::make_unique<Stream>(m_panel->port(), survivor, survivorSite));
        QCOMPARE(more.back()->status(), 200);
    }
}

QTEST_GUILESS_MAIN(TestWebLive)
#include "tst_web_live.moc"
