// kovo-collect as a process: log following across rotation, truncation,
// partial lines and a restart in the middle of a file; the maintenance
// across a local midnight; the alert streaks with their notifications;
// Apache's figures; and account usage with database limits through the agent.

#include "support/FakeAgent.h"
#include "support/Files.h"
#include "support/LocalServers.h"
#include "support/Margin.h"
#include "support/TestDb.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTest>
#include <QScopeGuard>
#include <QTimeZone>

#include <atomic>
#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace kovo::test;

namespace {

constexpr int kWaitMs = 30000;

bool waitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.hasExpired(timeoutMs))
            return false;
        QTest::qWait(100);
    }
    return true;
}

// One access-log line with a path of its own, so that doubles show; `pad`
// more bytes in its user agent make it as long as a browser's with many
// extensions.
QByteArray logLine(int n, const QDateTime& at, int pad = 0)
{
    return "203.0.113." + QByteArray::number(n % 250 + 1) + " - - ["
        + QLocale::c().toString(at.toUTC(), QStringLiteral("dd/MMM/yyyy:HH:mm:ss")).toLatin1()
        + " +0000] \"GET /p/" + QByteArray::number(n)
        + " HTTP/1.1\" 200 512 \"-\" \"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 "
          "Firefox/120.0" + (pad > 0 ? " " + QByteArray(pad - 1, 'x') : QByteArray()) + "\" 1500\n";
}

QByteArray logLines(int from, int count, const QDateTime& firstAt)
{
    QByteArray text;
    for (int i = from; i < from + count; ++i)
        text += logLine(i, firstAt.addSecs(i));
    return text;
}

const QDateTime kMarch = QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC);

bool append(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Append) && f.write(data) == data.size();
}

// A migrated database, the collector's configuration and log folder, and the
// collector itself.
class Setup {
public:
    explicit Setup(const QString& tag) : m_db(migratedDatabase(tag))
    {
        if (!m_db)
            return;
        // No GeoIP download from the tests: the server refuses at once.
        sql("INSERT INTO kovo.settings (key, value) VALUES ('geoip_server', 'http://127.0.0.1:1')");
    }

    bool ready() const { return m_db != nullptr; }
    QString dir() const { return m_db->dir(); }
    QString path(const QString& name) const { return m_db->dir() + QLatin1Char('/') + name; }
    QString log() const { return QString::fromUtf8(fileText(path(QStringLiteral("collect.log")))); }

    QString sql(const QString& statement) const
    {
        return QString::fromUtf8(m_db->psql(statement)).trimmed();
    }
    qint64 number(const QString& statement) const { return sql(statement).toLongLong(); }

    // A site with one log source; gives the site id.
    int addLog(const QString& host, const QString& file) const
    {
        return sql(QStringLiteral("WITH s AS (INSERT INTO kovo.sites (host, name) VALUES ('%1', "
                                  "'%1') RETURNING id) INSERT INTO kovo.log_sources (site_id, "
                                  "path) SELECT id, '%2' FROM s RETURNING site_id")
                       .arg(host, file))
            .toInt();
    }

    // Starts kovo-collect; ready once its first sample is stored.
    bool start(const QString& extraIni = QString(), const StandIns& standIns = StandIns(),
               const QStringList& env = QStringList())
    {
        m_program = std::make_unique<Program>(Program::built(QStringLiteral("kovo-collect")).program());
        m_program->config(m_db->writeConfig(extraIni))
            .standIns(StandIns(standIns).use(QStringLiteral("systemd")))
            .env(env)
            .errorToFile(path(QStringLiteral("collect.log")));
        const qint64 before = number(QStringLiteral("SELECT count(*) FROM kovo.host_samples"));
        return m_program->start({}, Ready::when([this, before] {
            return number(QStringLiteral("SELECT count(*) FROM kovo.host_samples")) > before;
        }));
    }
    void stop()
    {
        if (m_program)
            m_program->stop();
    }
    bool running() const { return m_program && m_program->running(); }

private:
    std::unique_ptr<TempDatabase> m_db;
    std::unique_ptr<Program> m_program;
};

// The status page of the machine's Apache (scripts/web-services.sh), asked
// for as any program on the machine can: the status code and the body.
QPair<int, QByteArray> apacheStatusPage(const QByteArray& host, const QString& query,
                                        const QByteArray& secret)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1/server-status") + query));
    request.setRawHeader("Host", host);
    if (!secret.isEmpty())
        request.setRawHeader("X-Kovo-Status", secret);
    request.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

// The collector's settings for quiet runs: no Apache page, a service the
// stand-in reports as running, no agent.
QString quietIni(const QString& dir)
{
    return QStringLiteral("[health]\napache_status_url=\nservices=\n[agent]\nsocket=%1/none.sock\n")
        .arg(dir);
}

} // namespace

class TestCollect : public QObject {
    Q_OBJECT

private slots:
    void followsRotationTruncationAndPartialLines();
    void rotationReadsTheRenamedFileFirst_data();
    void rotationReadsTheRenamedFileFirst();
    void sitesFollowedTogether();
    void restartInTheMiddleOfAFile_data();
    void restartInTheMiddleOfAFile();
    void earlierDayRolledUpAfterAStop();
    void maintenanceAcrossMidnight();
    void oldHitsRemovedOffTheLoop();
    void alertStreaks();
    void alertMailBesideTheSamples();
    void apacheStatusPageForTheCollectorOnly_data();
    void apacheStatusPageForTheCollectorOnly();
    void apacheRatesFromTheFollowedLogs();
    void accountUsageAndDatabaseLimits();
    void usageAskedDuringARound();
    void followsWhileTheAgentHoldsReadOnly();
    void recreatedAccountsLogCountedOnce_data();
    void recreatedAccountsLogCountedOnce();
};

void TestCollect::followsRotationTruncationAndPartialLines()
{
    Setup s(QStringLiteral("collect_follow"));
    QVERIFY(s.ready());
    const QString file = s.path(QStringLiteral("site-access.log"));
    QVERIFY(putFile(file, QByteArray()));
    const int site = s.addLog(QStringLiteral("follow.test"), file);
    QVERIFY(s.start(quietIni(s.dir())));
    const QString count = QStringLiteral("SELECT count(*) FROM kovo.hits WHERE site_id = %1").arg(site);
    auto hits = [&] { return s.number(count); };
    const QDateTime now = QDateTime::currentDateTimeUtc();

    QVERIFY(append(file, logLines(0, 10, now)));
    QVERIFY(waitUntil([&] { return hits() == 10; }));

    // A line without its end waits for it.
    const QByteArray line = logLine(10, now);
    QVERIFY(append(file, line.left(40)));
    QTest::qWait(4500);
    QCOMPARE(hits(), 10);
    QVERIFY(append(file, line.mid(40)));
    QVERIFY(waitUntil([&] { return hits() == 11; }));

    // Rotation by renaming to a name the collector does not look for: the
    // new file is read from its start.
    QVERIFY(QFile::rename(file, file + QStringLiteral(".old")));
    QVERIFY(putFile(file, logLines(200, 3, now)));
    QVERIFY(waitUntil([&] { return hits() == 14; }));

    // Truncated in place below the position: read again from the start.
    QVERIFY(putFile(file, logLines(300, 1, now)));
    QVERIFY(waitUntil([&] { return hits() == 15; }));
    QTest::qWait(4500);
    QCOMPARE(hits(), 15);
    QCOMPARE(s.number(QStringLiteral("SELECT count(DISTINCT path) FROM kovo.hits")), 15);
    QCOMPARE(s.number(QStringLiteral("SELECT read_offset FROM kovo.log_sources")),
             QFileInfo(file).size());
    QVERIFY(!s.log().contains(QStringLiteral("collect: cannot read")));
    s.stop();
}

void TestCollect::rotationReadsTheRenamedFileFirst_data()
{
    // When the collector is stopped and started again.
    QTest::addColumn<QString>("restart");
    QTest::newRow("running throughout") << QString();
    QTest::newRow("restarted before the rename") << QStringLiteral("before");
    QTest::newRow("restarted after the renamed file was read") << QStringLiteral("after");
}

// A rotation as logrotate and Apache make it: the log is renamed to NAME.1
// and an empty file made under its name; after Apache's reload new requests
// log into the new file, while a request that was running then still logs
// into the renamed one. Every line is stored once.
void TestCollect::rotationReadsTheRenamedFileFirst()
{
    QFETCH(QString, restart);
    Setup s(QStringLiteral("collect_rotate"));
    QVERIFY(s.ready());
    const QString file = s.path(QStringLiteral("rotate-access.log"));
    const QString renamed = file + QStringLiteral(".1");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVERIFY(putFile(file, logLines(0, 100, now)));
    const int site = s.addLog(QStringLiteral("rotate.test"), file);
    const auto hits = [&] {
        return s.sql(QStringLiteral("SELECT count(*), count(DISTINCT path), count(*) FILTER (WHERE "
                                    "substring(path FROM 4)::bigint BETWEEN 0 AND 199) FROM kovo.hits "
                                    "WHERE site_id = %1")
                         .arg(site));
    };
    const auto stored = [&](int n) { return hits() == QStringLiteral("%1|%1|%1").arg(n); };
    QVERIFY(s.start(quietIni(s.dir())));
    QVERIFY2(waitUntil([&] { return stored(100); }), qPrintable(s.log()));

    if (restart == QLatin1String("before"))
        s.stop();
    // Passes between the steps, while the collector runs.
    const auto passes = [&] {
        if (s.running())
            QTest::qWait(2500);
    };
    QVERIFY(QFile::rename(file, renamed));
    QVERIFY(putFile(file, QByteArray()));
    passes();
    QVERIFY(append(file, logLines(150, 25, now)));
    passes();
    QVERIFY(append(renamed, logLines(100, 50, now)));
    if (restart == QLatin1String("after")) {
        QVERIFY2(waitUntil([&] { return stored(150); }), qPrintable(s.log()));
        s.stop();
    }
    QVERIFY(append(file, logLines(175, 25, now)));
    if (!s.running())
        QVERIFY(s.start(quietIni(s.dir())));

    QVERIFY2(waitUntil([&] { return stored(200); }), qPrintable(s.log()));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    QCOMPARE(s.sql(QStringLiteral("SELECT inode || '|' || read_offset FROM kovo.log_sources")),
             QStringLiteral("%1|%2").arg(qint64(st.st_ino)).arg(qint64(st.st_size)));
    QTest::qWait(4500);
    QVERIFY(stored(200));
    QVERIFY(!s.log().contains(QStringLiteral("collect: cannot read")));
    QVERIFY(!s.log().contains(QStringLiteral("were not log entries")));
    s.stop();
}

// Several sites, more than the collector has log threads, so that one
// thread has two: each site gets exactly its own lines, and a site whose
// ingestion keeps failing (its position cannot be stored) holds up none of
// the others, then catches up without a line lost or doubled.
void TestCollect::sitesFollowedTogether()
{
    Setup s(QStringLiteral("collect_sites"));
    QVERIFY(s.ready());
    constexpr int kSites = 5;
    constexpr int kLines = 3000;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<int> sites;
    QStringList files;
    for (int i = 0; i < kSites; ++i) {
        files.append(s.path(QStringLiteral("site%1-access.log").arg(i)));
        QVERIFY(putFile(files.last(), logLines(i * 1000000, kLines, now)));
        sites.append(s.addLog(QStringLiteral("site%1.test").arg(i), files.last()));
    }
    // Site ids follow each other: the first and the last share a thread.
    QCOMPARE(sites.last() - sites.first(), kSites - 1);
    const int failing = sites.first();
    s.sql(QStringLiteral("CREATE FUNCTION kovo.refuse_position() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$BEGIN RAISE EXCEPTION 'position refused'; END$$; "
                         "CREATE TRIGGER refuse_position BEFORE UPDATE ON kovo.log_sources FOR "
                         "EACH ROW WHEN (NEW.site_id = %1) EXECUTE FUNCTION kovo.refuse_position()")
              .arg(failing));
    const QString trigger = QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgname = 'refuse_position'");
    QCOMPARE(s.number(trigger), 1);

    // Each site's hits are its own lines, once each.
    const auto exactlyItsLines = [&](int i) {
        const QString own = QStringLiteral("SELECT count(*), count(DISTINCT path), count(*) FILTER "
                                           "(WHERE substring(path FROM 4)::bigint BETWEEN %1 AND %2) "
                                           "FROM kovo.hits WHERE site_id = %3")
                                .arg(i * 1000000)
                                .arg(i * 1000000 + kLines - 1)
                                .arg(sites.at(i));
        return s.sql(own) == QStringLiteral("%1|%1|%1").arg(kLines);
    };
    QVERIFY(s.start(quietIni(s.dir())));
    QVERIFY2(waitUntil([&] {
                 for (int i = 1; i < kSites; ++i)
                     if (!exactlyItsLines(i))
                         return false;
                 return true;
             }),
             qPrintable(s.log()));
    QVERIFY(waitUntil([&] { return s.log().contains(QStringLiteral("position refused")); }));
    QCOMPARE(s.number(QStringLiteral("SELECT count(*) FROM kovo.hits WHERE site_id = %1").arg(failing)), 0);
    QCOMPARE(s.number(QStringLiteral("SELECT read_offset FROM kovo.log_sources WHERE site_id = %1")
                          .arg(failing)),
             0);

    // Mended: it catches up, and the others stay as they are.
    s.sql(QStringLiteral("DROP TRIGGER refuse_position ON kovo.log_sources"));
    QCOMPARE(s.number(trigger), 0);
    QVERIFY2(waitUntil([&] { return exactlyItsLines(0); }), qPrintable(s.log()));
    QCOMPARE(s.number(QStringLiteral("SELECT count(*) FROM kovo.hits")), kSites * kLines);
    for (int i = 0; i < kSites; ++i)
        QCOMPARE(s.number(QStringLiteral("SELECT read_offset FROM kovo.log_sources WHERE site_id = %1")
                              .arg(sites.at(i))),
                 QFileInfo(files.at(i)).size());
    s.stop();
}

void TestCollect::restartInTheMiddleOfAFile_data()
{
    QTest::addColumn<int>("sites");
    // Per site: several passes of 8 MiB, over more than a day (long lines
    // some seconds apart: the passes' bytes with few rows to store).
    QTest::addColumn<int>("lines");
    QTest::newRow("one site") << 1 << 6000;
    // More sites than log threads: one thread has two.
    QTest::newRow("five sites") << 5 << 6000;
}

void TestCollect::restartInTheMiddleOfAFile()
{
    constexpr int kLinePad = 5600;
    constexpr int kLineStepSecs = 20;
    constexpr qint64 kPass = 8388608;
    QFETCH(int, sites);
    QFETCH(int, lines);
    Setup s(QStringLiteral("collect_restart"));
    QVERIFY(s.ready());
    struct Log {
        QString file;
        qint64 size = 0;
        int site = 0;
        int first = 0; // the number of its first line's path
    };
    QList<Log> logs;
    for (int i = 0; i < sites; ++i) {
        Log log;
        log.file = s.path(QStringLiteral("big%1-access.log").arg(i));
        log.first = i * 1000000;
        QByteArray text;
        for (int n = 0; n < lines; ++n) // from kMarch on
            text += logLine(log.first + n, kMarch.addSecs(qint64(n) * kLineStepSecs), kLinePad);
        log.size = text.size();
        // Passes enough that the others are under way when the first is stored.
        QVERIFY(log.size > 4 * kPass);
        QVERIFY(qint64(lines) * kLineStepSecs > 86400);
        QVERIFY(putFile(log.file, text));
        log.site = s.addLog(QStringLiteral("restart%1.test").arg(i), log.file);
        logs.append(log);
    }
    // The lines are old; the retention must not take them.
    s.sql(QStringLiteral("UPDATE kovo.settings SET value = '0' WHERE key = 'raw_hit_days'"));
    const auto offset = [&](const Log& log) {
        return s.number(QStringLiteral("SELECT read_offset FROM kovo.log_sources WHERE site_id = %1")
                            .arg(log.site));
    };
    // The hits of a site, and those that are among its own lines.
    const auto hits = [&](const Log& log) {
        return s.sql(QStringLiteral("SELECT count(*), count(DISTINCT path), count(*) FILTER "
                                    "(WHERE path ~ '^/p/[0-9]+$' AND substring(path FROM 4)::bigint "
                                    "BETWEEN %1 AND %2) FROM kovo.hits WHERE site_id = %3")
                         .arg(log.first)
                         .arg(log.first + lines - 1)
                         .arg(log.site));
    };

    QVERIFY(s.start(quietIni(s.dir())));
    // Stopped as soon as a first block is in: others are being stored.
    QVERIFY(waitUntil([&] {
        return s.number(QStringLiteral("SELECT count(*) FROM kovo.log_sources WHERE read_offset > 0")) > 0;
    }, 60000));
    s.stop();
    // Every site holds the lines before its stored position, once each.
    for (const Log& log : logs) {
        const qint64 stoppedAt = offset(log);
        QVERIFY(stoppedAt >= 0 && stoppedAt < log.size);
        const qint64 before = fileText(log.file).left(stoppedAt).count('\n');
        QCOMPARE(hits(log), QStringLiteral("%1|%1|%1").arg(before));
    }

    QVERIFY(s.start(quietIni(s.dir())));
    for (const Log& log : logs) {
        QVERIFY(waitUntil([&] { return offset(log) == log.size; }, 120000));
        QVERIFY2(hits(log) == QStringLiteral("%1|%1|%1").arg(lines), qPrintable(s.log()));
    }

    // The backlog's days reach the roll-ups, though they are neither today
    // nor yesterday.
    for (const Log& log : logs) {
        const QString days = QStringLiteral("SELECT count(DISTINCT (at AT TIME ZONE current_setting('TimeZone'))::date) "
                                            "FROM kovo.hits WHERE site_id = %1").arg(log.site);
        const QString rolled = QStringLiteral("SELECT count(DISTINCT day) FROM kovo.rollup "
                                              "WHERE site_id = %1 AND day < '2024-12-31'").arg(log.site);
        QVERIFY(s.number(days) >= 2);
        QVERIFY2(waitUntil([&] { return s.number(rolled) == s.number(days); }, 180000),
                 qPrintable(s.log()));
    }
    s.stop();
}

void TestCollect::earlierDayRolledUpAfterAStop()
{
    Setup s(QStringLiteral("collect_noted"));
    QVERIFY(s.ready());
    s.sql(QStringLiteral("UPDATE kovo.settings SET value = '0' WHERE key = 'raw_hit_days'"));
    // One pass's worth of lines, all on one day long past.
    const QString file = s.path(QStringLiteral("noted-access.log"));
    const QByteArray text = logLines(0, 2000, kMarch.addSecs(3600));
    QVERIFY(putFile(file, text));
    const int site = s.addLog(QStringLiteral("noted.test"), file);
    const QString offset =
        QStringLiteral("SELECT read_offset FROM kovo.log_sources WHERE site_id = %1").arg(site);
    const QString day = QStringLiteral("SELECT (min(at) AT TIME ZONE current_setting('TimeZone'))"
                                       "::date FROM kovo.hits WHERE site_id = %1")
                            .arg(site);
    const QString noted = QStringLiteral("SELECT string_agg(site_id || ':' || to_char(day, 'YYYY-MM-DD'), ' ') "
                                         "FROM kovo.rollup_pending");

    // Stopped once the lines are in, long before the next maintenance run:
    // the day is noted with its hits.
    QVERIFY(s.start(quietIni(s.dir())));
    QVERIFY(waitUntil([&] { return s.number(offset) == text.size(); }, 30000));
    s.stop();
    const QString entry = QStringLiteral("%1:%2").arg(site).arg(s.sql(day));
    QVERIFY2(s.sql(noted).split(QLatin1Char(' ')).contains(entry), qPrintable(s.sql(noted)));

    // After the restart, nothing is left to read, and still the day is
    // rolled up and forgotten.
    QVERIFY(s.start(quietIni(s.dir())));
    const QString rolled =
        QStringLiteral("SELECT count(*) FROM kovo.rollup WHERE site_id = %1 AND day = '%2'")
            .arg(site)
            .arg(s.sql(day));
    QVERIFY2(waitUntil([&] { return s.number(rolled) > 0; }, 20000), qPrintable(s.log()));
    QVERIFY(waitUntil([&] { return !s.sql(noted).contains(entry); }, 10000));
    s.stop();
}

void TestCollect::maintenanceAcrossMidnight()
{
    Setup s(QStringLiteral("collect_midnight"));
    QVERIFY(s.ready());
    // A zone whose midnight comes 20 s from now, for the collector and its
    // database session alike.
    const qint64 nowSecs = QDateTime::currentSecsSinceEpoch();
    qint64 east = (86400 - (nowSecs + 20) % 86400) % 86400;
    if (east > 43200)
        east -= 86400;
    const qint64 a = qAbs(east);
    const QString zone = QStringLiteral("KVT%1%2:%3:%4")
                             .arg(east >= 0 ? QLatin1Char('-') : QLatin1Char('+'))
                             .arg(a / 3600, 2, 10, QLatin1Char('0'))
                             .arg(a / 60 % 60, 2, 10, QLatin1Char('0'))
                             .arg(a % 60, 2, 10, QLatin1Char('0'));

    // Raw hits are kept one day: a hit from a day ago less 10 s survives the
    // start and goes with the first maintenance of the new day.
    QVERIFY(s.sql(QStringLiteral("UPDATE kovo.settings SET value = '1' WHERE key = 'raw_hit_days'")).isEmpty());
    const QString file = s.path(QStringLiteral("day-access.log"));
    const QDateTime start = QDateTime::currentDateTimeUtc();
    QVERIFY(putFile(file, logLine(1, start.addSecs(-86400 + 10)) + logLine(2, start)));
    s.addLog(QStringLiteral("midnight.test"), file);

    QVERIFY(s.start(QStringLiteral("timezone=%1\n").arg(zone) + quietIni(s.dir()), StandIns(),
                    {QStringLiteral("TZ=") + zone}));
    const QString hits = QStringLiteral("SELECT count(*) FROM kovo.hits");
    QVERIFY(waitUntil([&] { return s.number(hits) == 2; }));
    const QString removed = QStringLiteral("collect: removed 0 raw hits older than 1 days");
    QVERIFY2(waitUntil([&] { return s.log().contains(removed); }), qPrintable(s.log()));

    // After midnight the next maintenance is a new day's.
    QVERIFY2(waitUntil([&] { return s.number(hits) == 1; }, 60000), qPrintable(s.log()));
    QVERIFY(s.log().contains(QStringLiteral("collect: removed 1 raw hits older than 1 days")));
    QCOMPARE(s.log().count(QStringLiteral("collect: removed")), 2);
    QCOMPARE(s.sql(QStringLiteral("SELECT path FROM kovo.hits")), QStringLiteral("/p/2"));
    // Today's roll-up is of the new local day.
    QVERIFY(waitUntil([&] {
        return s.number(QStringLiteral("SELECT count(*) FROM kovo.rollup WHERE day = "
                                       "(now() AT TIME ZONE '%1')::date")
                            .arg(zone))
            > 0;
    }));
    s.stop();
}

// Old raw hits go in batches off the main loop, each batch within its time
// limit. A session holding a lock on one old hit of the second site keeps
// that site's batch waiting: the samples go on meanwhile, the batch gives up
// at its limit, and the first site's old hits (more than one batch) are gone.
void TestCollect::oldHitsRemovedOffTheLoop()
{
    kovo::test::untilWithinMargin([](bool last, bool* missed) {
        Setup s(QStringLiteral("collect_old_hits"));
        QVERIFY(s.ready());
        QVERIFY(s.sql(QStringLiteral("UPDATE kovo.settings SET value = '1' WHERE key = 'raw_hit_days'"))
                    .isEmpty());
        const QString hits = QStringLiteral(
            "INSERT INTO kovo.hits (site_id, at, method, path, status, is_page, visitor, session_id, "
            "source_kind) SELECT %1, now() - interval '%2 hours' - n * interval '1 second', 'GET', '/%3', "
            "200, true, '\\x00', 1, 'direct' FROM generate_series(1, %4) n");
        const int first = s.addLog(QStringLiteral("old1.test"), s.path(QStringLiteral("old1.log")));
        const int second = s.addLog(QStringLiteral("old2.test"), s.path(QStringLiteral("old2.log")));
        for (const int site : {first, second}) {
            QVERIFY(s.sql(hits.arg(site).arg(72).arg(QStringLiteral("old")).arg(site == first ? 25000 : 100))
                        .isEmpty());
            QVERIFY(s.sql(hits.arg(site).arg(1).arg(QStringLiteral("new")).arg(1)).isEmpty());
        }
        const Cluster c = cluster();
        Program holder(psqlProgram());
        const QString holding = QStringLiteral(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND query LIKE '%FOR UPDATE%pg_sleep%' AND pid <> pg_backend_pid()");
        const auto release = qScopeGuard([&] {
            holder.stop();
            s.sql(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                 "datname = current_database() AND query LIKE '%FOR UPDATE%pg_sleep%' "
                                 "AND pid <> pg_backend_pid()"));
        });
        QVERIFY(holder.start({QStringLiteral("-h"), c.host, QStringLiteral("-p"), QString::number(c.port),
                              QStringLiteral("-U"), c.user, QStringLiteral("-d"), s.sql(QStringLiteral("SELECT current_database()")),
                              QStringLiteral("-c"),
                              QStringLiteral("BEGIN; SELECT id FROM kovo.hits WHERE site_id = %1 AND path = '/old' "
                                             "LIMIT 1 FOR UPDATE; SELECT pg_sleep(600)")
                                  .arg(second)},
                             Ready::when([&] { return s.number(holding) == 1; })));

        QVERIFY(s.start(QStringLiteral("[collect]\ninterval_seconds=1\n") + quietIni(s.dir())));
        const QString waiting = QStringLiteral(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND application_name = 'kovo-collect' AND wait_event_type = 'Lock'");
        const QString samples = QStringLiteral("SELECT count(*) FROM kovo.host_samples");
        QVERIFY2(waitUntil([&] { return s.number(waiting) == 1; }), qPrintable(s.log()));
        const qint64 before = s.number(samples);
        const bool sampled = waitUntil([&] { return s.number(samples) >= before + 3; }, 20000);
        // The batch may have given up meanwhile only on a machine that
        // stalled for most of its limit: then the case runs again.
        if (!last && s.number(waiting) != 1) {
            *missed = true;
            return;
        }
        QVERIFY2(sampled, qPrintable(QStringLiteral("%1 samples while the removal waited; log:\n%2")
                                         .arg(s.number(samples) - before)
                                         .arg(s.log())));

        const QString gaveUp = QStringLiteral(
            "collect: removed 25000 raw hits older than 1 days, then stopped: canceling statement due to "
            "statement timeout");
        QVERIFY2(waitUntil([&] { return s.log().contains(gaveUp); }, 120000), qPrintable(s.log()));
        QCOMPARE(s.sql(QStringLiteral("SELECT string_agg(site_id || path || ':' || n, ' ' ORDER BY site_id, path) "
                                      "FROM (SELECT site_id, path, count(*) n FROM kovo.hits "
                                      "GROUP BY site_id, path) h")),
                 QStringLiteral("%1/new:1 %2/new:1 %2/old:100").arg(first).arg(second));
        s.stop();
    });
}

void TestCollect::alertStreaks()
{
    Setup s(QStringLiteral("collect_streaks"));
    QVERIFY(s.ready());

    // Apache's status page, one answer per sample: b(usy) or i(dle).
    const QByteArray script = "bbgbbbBggg";
    auto served = std::make_shared<std::atomic<int>>(0);
    HttpServer apache(TlsFiles(), [script, served](const HttpRequest&) {
        const int i = served->fetch_add(1);
        const char c = i < script.size() ? script.at(i) : 'g';
        const QByteArray busy = c == 'B' ? "10" : c == 'b' ? "9" : "1";
        return ServerAnswer{200, "text/plain",
                          "Total Accesses: " + QByteArray::number(100 + i)
                              + "\nTotal kBytes: 20\nBusyWorkers: " + busy
                              + "\nIdleWorkers: 1\nScoreboard: __________\n"};
    });
    HttpServer hook(TlsFiles(), [](const HttpRequest&) { return ServerAnswer{200, "text/plain", "ok"}; });
    auto posts = [&hook](const QString& kind) {
        QList<QJsonObject> list;
        for (const HttpRequest& r : hook.requests()) {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            if (body.value(QStringLiteral("kind")).toString() == kind)
                list.append(body);
        }
        return list;
    };

    // A watched service the stand-in first does not know, then runs.
    const QString show = s.path(QStringLiteral("show.txt"));
    QVERIFY(putFile(show, "Id=kvtsvc.service\nLoadState=not-found\nActiveState=inactive\nSubState=dead\n"));

    const QString ini = QStringLiteral("[collect]\ninterval_seconds=1\n[health]\napache_status_url=%1\n"
                                       "services=kvtsvc\ndisk_alert_pct=0\nmemory_alert_pct=101\n"
                                       "load_alert_per_cpu=1000\ntemperature_alert_c=1000\n"
                                       "[notify]\nwebhook_url=%2\nwebhook_format=json\nhost_name=kvt\n"
                                       "[agent]\nsocket=%3/none.sock\n")
                            .arg(apache.url(QStringLiteral("127.0.0.1"), QStringLiteral("/server-status?auto")),
                                 hook.url(QStringLiteral("127.0.0.1"), QStringLiteral("/hook")), s.dir());
    QVERIFY(s.start(ini, StandIns().show(show)));

    // Busy, busy, idle, then busy from the fourth sample: open at the sixth,
    // updated at the seventh, closed at the tenth.
    QVERIFY2(waitUntil([&] { return posts(QStringLiteral("apache")).size() == 2; }), qPrintable(s.log()));
    const QList<QJsonObject> apachePosts = posts(QStringLiteral("apache"));
    QCOMPARE(apachePosts.at(0).value(QStringLiteral("status")).toString(), QStringLiteral("open"));
    QCOMPARE(apachePosts.at(0).value(QStringLiteral("subject")).toString(), QStringLiteral("workers"));
    QVERIFY(apachePosts.at(0).value(QStringLiteral("title")).toString().contains(
        QStringLiteral("Apache is using 9 of 10 workers; new visitors wait in line")));
    QCOMPARE(apachePosts.at(1).value(QStringLiteral("status")).toString(), QStringLiteral("cleared"));
    QVERIFY(apachePosts.at(1).value(QStringLiteral("title")).toString().contains(
        QStringLiteral("using 10 of 10 workers")));
    QCOMPARE(s.sql(QStringLiteral("SELECT count(*), count(closed_at), min(message) FROM kovo.alerts "
                                  "WHERE kind = 'apache'")),
             QStringLiteral("1|1|Apache is using 10 of 10 workers; new visitors wait in line"));
    const int opened = s.log().indexOf(QStringLiteral("alert: Apache is using 9 of 10"));
    const int cleared = s.log().indexOf(QStringLiteral("alert cleared: Apache is using 10 of 10"));
    QVERIFY(opened >= 0 && cleared > opened);

    // The service: not installed, then running again.
    QVERIFY(waitUntil([&] { return posts(QStringLiteral("service")).size() == 1; }));
    QCOMPARE(s.sql(QStringLiteral("SELECT subject || '|' || message FROM kovo.alerts WHERE kind = "
                                  "'service' AND closed_at IS NULL")),
             QStringLiteral("kvtsvc|Service kvtsvc is not installed"));
    QVERIFY(putFile(show, "Id=kvtsvc.service\nLoadState=loaded\nActiveState=failed\nSubState=failed\n"));
    QVERIFY(waitUntil([&] {
        return s.sql(QStringLiteral("SELECT message FROM kovo.alerts WHERE kind = 'service'"))
            == QLatin1String("Service kvtsvc is not running (failed)");
    }));
    QVERIFY(putFile(show, "Id=kvtsvc.service\nLoadState=loaded\nActiveState=active\nSubState=running\n"));
    QVERIFY(waitUntil([&] { return posts(QStringLiteral("service")).size() == 2; }));
    QCOMPARE(posts(QStringLiteral("service")).at(1).value(QStringLiteral("status")).toString(),
             QStringLiteral("cleared"));
    QCOMPARE(s.number(QStringLiteral("SELECT count(*) FROM kovo.alerts WHERE kind = 'service' AND closed_at IS NULL")), 0);

    // Every volume is over a threshold of 0 %: the root file system among them.
    QVERIFY(waitUntil([&] {
        return s.number(QStringLiteral("SELECT count(*) FROM kovo.alerts WHERE kind = 'disk' AND "
                                       "subject = '/' AND message LIKE 'Disk / is %% full'"))
            == 1;
    }));
    QVERIFY(waitUntil([&] {
        int root = 0;
        for (const QJsonObject& post : posts(QStringLiteral("disk")))
            root += post.value(QStringLiteral("subject")).toString() == QLatin1String("/") ? 1 : 0;
        return root == 1;
    }));
    QVERIFY(posts(QStringLiteral("memory")).isEmpty());

    // Used space is the size less the free blocks: the blocks kept back for
    // root are neither used nor available.
    QCOMPARE(s.sql(QStringLiteral("SELECT bool_and(disk_used_bytes IS NOT NULL AND disk_used_bytes "
                                  "+ disk_avail_bytes <= disk_total_bytes) FROM kovo.host_samples")),
             QStringLiteral("t"));

    // Rates need two samples; the first has none.
    QCOMPARE(s.sql(QStringLiteral("SELECT cpu_pct IS NULL, apache_rps IS NULL, apache_slots FROM "
                                  "kovo.host_samples ORDER BY at LIMIT 1")),
             QStringLiteral("t|t|10"));
    QCOMPARE(s.sql(QStringLiteral("SELECT cpu_pct IS NULL, apache_rps FROM kovo.host_samples "
                                  "ORDER BY at OFFSET 1 LIMIT 1")).section(QLatin1Char('|'), 0, 0),
             QStringLiteral("f"));
    s.stop();
}

// A mail server that takes the connection and never says a word: each alert
// mail waits out the mail client's waits. Samples go on meanwhile, one a
// second, since the mail leaves from a thread of its own.
void TestCollect::alertMailBesideTheSamples()
{
    // Far below the mail's first wait (notify::kTimeoutMs), which a held
    // loop would pass without a sample.
    constexpr int kWatchMs = 6000;
    constexpr int kSamplesMeanwhile = 3;
    Setup s(QStringLiteral("collect_mail"));
    QVERIFY(s.ready());
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    const QString ini = QStringLiteral("[collect]\ninterval_seconds=1\n[health]\napache_status_url=\nservices=\n"
                                       "disk_alert_pct=101\nmemory_alert_pct=0\nload_alert_per_cpu=1000\n"
                                       "temperature_alert_c=1000\n"
                                       "[notify]\nsmtp_host=127.0.0.1\nsmtp_port=%1\nsmtp_security=none\n"
                                       "mail_from=collect@kvt.test\nmail_to=admin@kvt.test\n"
                                       "[agent]\nsocket=%2/none.sock\n")
                            .arg(silent.serverPort())
                            .arg(s.dir());
    QVERIFY(s.start(ini));
    QVERIFY2(waitUntil([&] { return s.number(QStringLiteral("SELECT count(*) FROM kovo.alerts WHERE kind = 'memory'")) == 1; }),
             qPrintable(s.log()));
    const qint64 before = s.number(QStringLiteral("SELECT count(*) FROM kovo.host_samples"));
    QElapsedTimer watch;
    watch.start();
    qint64 meanwhile = 0;
    // As many as a sound collector stores in the watch, or the watch's end.
    waitUntil([&] {
        meanwhile = s.number(QStringLiteral("SELECT count(*) FROM kovo.host_samples")) - before;
        return meanwhile >= kSamplesMeanwhile;
    }, kWatchMs);
    const qint64 watchedMs = watch.elapsed();
    qInfo("samples stored in %lld ms while the alert mail waited: %lld", watchedMs, meanwhile);
    QVERIFY2(meanwhile >= kSamplesMeanwhile, qPrintable(QString::number(meanwhile)));
    s.stop();
}

void TestCollect::apacheStatusPageForTheCollectorOnly_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("secret"); // "+" for the right one
    QTest::newRow("figures, no secret") << QByteArray("127.0.0.1") << QStringLiteral("?auto") << QByteArray();
    QTest::newRow("requests, no secret") << QByteArray("127.0.0.1") << QString() << QByteArray();
    QTest::newRow("requests through a site's name") << QByteArray("kvt-status.test") << QString() << QByteArray();
    QTest::newRow("requests through localhost") << QByteArray("localhost") << QStringLiteral("?refresh=5") << QByteArray();
    QTest::newRow("a wrong secret") << QByteArray("127.0.0.1") << QStringLiteral("?auto") << QByteArray("0123abcd");
    QTest::newRow("the secret with a character more") << QByteArray("127.0.0.1") << QString() << QByteArray("+0");
    QTest::newRow("the secret") << QByteArray("127.0.0.1") << QStringLiteral("?auto") << QByteArray("+");
}

// Apache's status page at its address answers only a caller on this machine
// with the secret of the configuration, and lists no requests (the extended
// status is off); the collector's samples still have Apache's figures.
void TestCollect::apacheStatusPageForTheCollectorOnly()
{
    QFETCH(QByteArray, host);
    QFETCH(QString, query);
    QFETCH(QByteArray, secret);
    const QByteArray right = qgetenv("KOVO_TEST_APACHE_STATUS_SECRET");
    QVERIFY2(qEnvironmentVariable("KOVO_TEST_APACHE") == QLatin1String("1") && !right.isEmpty(),
             "run through scripts/test-all.sh, which starts Apache (scripts/web-services.sh)");
    if (secret.startsWith('+'))
        secret = right + secret.mid(1);
    // Other tests reload Apache now and then: a moment without an answer is
    // asked again.
    QPair<int, QByteArray> page;
    QVERIFY(waitUntil([&] { return (page = apacheStatusPage(host, query, secret)).first != 0; }, 10000));
    if (secret != right) {
        QCOMPARE(page.first, 403);
        QVERIFY2(!page.second.contains("Scoreboard") && !page.second.contains("Server Status"),
                 page.second.constData());
        return;
    }
    QCOMPARE(page.first, 200);
    // The workers, and no record of the requests: the extended status is off.
    QVERIFY2(page.second.contains("\nBusyWorkers: ") && page.second.contains("\nScoreboard: ")
                 && !page.second.contains("Total Accesses"),
             page.second.constData());

    // The collector with the secret and without it, at the default address,
    // following the log of Apache's default site, which gets requests.
    Setup s(QStringLiteral("collect_apache"));
    QVERIFY(s.ready());
    const QString defaultLog = QStringLiteral("/var/log/apache2/access.log");
    QVERIFY2(QFileInfo::exists(defaultLog), "Debian's default site logs there");
    s.addLog(QStringLiteral("127.0.0.1"), defaultLog);
    const QString ini = QStringLiteral("[collect]\ninterval_seconds=1\n[health]\nservices=\n"
                                       "apache_status_secret=%1\n[agent]\nsocket=%2/none.sock\n");
    QVERIFY(s.start(ini.arg(QString::fromLatin1(right), s.dir())));
    // Each refused ask for the page is a request of the default site.
    QVERIFY2(waitUntil([&] {
                 apacheStatusPage("127.0.0.1", QString(), QByteArray());
                 return s.number(QStringLiteral("SELECT count(*) FROM kovo.host_samples WHERE "
                                                "apache_slots > 0 AND apache_busy > 0 AND "
                                                "apache_rps > 0 AND apache_bps > 0"))
                     > 0;
             }),
             qPrintable(s.log()));
    s.stop();
    QVERIFY(s.start(ini.arg(QString(), s.dir())));
    QCOMPARE(s.sql(QStringLiteral("SELECT apache_slots IS NULL FROM kovo.host_samples ORDER BY at "
                                  "DESC LIMIT 1")),
             QStringLiteral("t"));
    s.stop();
}

// Apache's page gives the workers; the requests and bytes per second are
// those of the lines the collector stores from the sites' logs, and a log's
// lines from before the collector started are not counted as now.
void TestCollect::apacheRatesFromTheFollowedLogs()
{
    Setup s(QStringLiteral("collect_rates"));
    QVERIFY(s.ready());
    HttpServer apache(TlsFiles(), [](const HttpRequest&) {
        return ServerAnswer{200, "text/plain",
                            "BusyWorkers: 2\nIdleWorkers: 8\nScoreboard: __WW______......\n"};
    });
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString file = s.path(QStringLiteral("rates-access.log"));
    const int kBacklog = 300;
    const int kNew = 40;
    QVERIFY(putFile(file, logLines(0, kBacklog, now.addSecs(-3600))));
    s.addLog(QStringLiteral("rates.test"), file);
    const QString ini = QStringLiteral("[collect]\ninterval_seconds=1\n[health]\napache_status_url=%1\n"
                                       "services=\n[agent]\nsocket=%2/none.sock\n")
                            .arg(apache.url(QStringLiteral("127.0.0.1"), QStringLiteral("/server-status?auto")),
                                 s.dir());
    QVERIFY(s.start(ini));
    const auto hits = [&] { return s.number(QStringLiteral("SELECT count(*) FROM kovo.hits")); };
    const auto samples = [&] { return s.number(QStringLiteral("SELECT count(*) FROM kovo.host_samples")); };
    QVERIFY2(waitUntil([&] { return hits() == kBacklog; }), qPrintable(s.log()));
    QVERIFY(append(file, logLines(kBacklog, kNew, QDateTime::currentDateTimeUtc())));
    QVERIFY2(waitUntil([&] { return hits() == kBacklog + kNew; }), qPrintable(s.log()));
    const qint64 after = samples();
    QVERIFY(waitUntil([&] { return samples() >= after + 2; }));
    s.stop();

    // The requests over the samples add up to the new lines; each of them
    // logged 512 bytes.
    const QString rates = QStringLiteral(
        "SELECT count(*) FILTER (WHERE apache_rps IS NULL), count(*) FILTER (WHERE apache_busy = 2 "
        "AND apache_slots = 16), round(sum(apache_rps * extract(epoch FROM at - before))), "
        "count(*) FILTER (WHERE abs(apache_bps - 512 * apache_rps) > 0.001 * apache_bps) "
        "FROM (SELECT *, lag(at) OVER (ORDER BY at) AS before FROM kovo.host_samples) s");
    const QStringList figures = s.sql(rates).split(QLatin1Char('|'));
    QCOMPARE(figures.size(), 4);
    QCOMPARE(figures.at(0), QStringLiteral("1")); // the first sample has no rates
    QCOMPARE(figures.at(1).toLongLong(), samples());
    QVERIFY2(qAbs(figures.at(2).toLongLong() - kNew) <= 2, qPrintable(figures.join(QLatin1Char(' '))));
    QCOMPARE(figures.at(3), QStringLiteral("0"));
}

void TestCollect::accountUsageAndDatabaseLimits()
{
    Setup s(QStringLiteral("collect_usage"));
    QVERIFY(s.ready());
    const QString pid = QString::number(::getpid());
    const QString disk = QStringLiteral("kvtd") + pid;     // in the usage reply, over its disk limit
    const QString absent = QStringLiteral("kvtn") + pid;   // missing from the reply, no database
    const QString limited = QStringLiteral("kvtl") + pid;  // a database over its limit
    // The account's database, named like it; dropped even when the test fails.
    struct Dropper {
        const Setup& s;
        QString name;
        ~Dropper()
        {
            runProgram(psqlProgram(),
                       {QStringLiteral("-h"), cluster().host, QStringLiteral("-p"),
                        QString::number(cluster().port), QStringLiteral("-U"), cluster().user,
                        QStringLiteral("-d"), QStringLiteral("postgres"), QStringLiteral("-qc"),
                        QStringLiteral("DROP DATABASE IF EXISTS \"%1\"").arg(name)});
        }
    } dropper{s, limited};
    QCOMPARE(runProgram(psqlProgram(),
                        {QStringLiteral("-h"), cluster().host, QStringLiteral("-p"),
                         QString::number(cluster().port), QStringLiteral("-U"), cluster().user,
                         QStringLiteral("-d"), QStringLiteral("postgres"), QStringLiteral("-qc"),
                         QStringLiteral("CREATE DATABASE \"%1\"").arg(limited)}),
             0);
    // Settings its owner may give it, for every session that enters it: the
    // measurement enters none.
    QCOMPARE(runProgram(psqlProgram(),
                        {QStringLiteral("-h"), cluster().host, QStringLiteral("-p"),
                         QString::number(cluster().port), QStringLiteral("-U"), cluster().user,
                         QStringLiteral("-d"), QStringLiteral("postgres"), QStringLiteral("-q"),
                         QStringLiteral("-c"), QStringLiteral("ALTER DATABASE \"%1\" SET search_path = public").arg(limited),
                         QStringLiteral("-c"), QStringLiteral("ALTER DATABASE \"%1\" SET role = pg_monitor").arg(limited),
                         QStringLiteral("-c"), QStringLiteral("ALTER DATABASE \"%1\" SET statement_timeout = 1").arg(limited),
                         QStringLiteral("-c"), QStringLiteral("ALTER DATABASE \"%1\" SET idle_session_timeout = 1").arg(limited)}),
             0);
    s.sql(QStringLiteral("INSERT INTO kovo.accounts (username, domain, disk_limit_mb, db_limit_mb, "
                         "disk_used_bytes) VALUES ('%1', 'd.test', 1, NULL, NULL), "
                         "('%2', 'n.test', NULL, NULL, 777), ('%3', 'l.test', NULL, 1, NULL)")
              .arg(disk, absent, limited));

    FakeAgent agent(s.path(QStringLiteral("agent.sock")));
    QVERIFY(agent.listening());
    agent.answer(QStringLiteral("hosting.usage"),
                 QJsonObject{{QStringLiteral("ok"), true},
                             {QStringLiteral("usage"),
                              QJsonObject{{disk, 3 * 1048576}, {limited, 4096}}}});
    HttpServer hook(TlsFiles(), [](const HttpRequest&) { return ServerAnswer{200, "text/plain", "ok"}; });
    // Only the account limits may notify here.
    const QString ini = QStringLiteral("[health]\napache_status_url=\nservices=\ndisk_alert_pct=101\n"
                                       "memory_alert_pct=101\nload_alert_per_cpu=1000\n"
                                       "temperature_alert_c=1000\n[agent]\nsocket=%1\n"
                                       "[notify]\nwebhook_url=%2\nwebhook_format=json\n")
                            .arg(agent.path(), hook.url(QStringLiteral("127.0.0.1"), QStringLiteral("/hook")));
    QVERIFY(s.start(ini));

    // Measured once at start: the disk use stored, the limits checked, the
    // database over its limit made read-only through the agent.
    QVERIFY(agent.waitFor(1, QStringLiteral("hosting.dbReadOnly"), kWaitMs));
    QCOMPARE(agent.requests(QStringLiteral("hosting.usage")).size(), 1);
    const QJsonObject args = agent.requests(QStringLiteral("hosting.dbReadOnly")).at(0).args;
    QCOMPARE(args.value(QStringLiteral("username")).toString(), limited);
    QCOMPARE(args.value(QStringLiteral("readOnly")).toBool(), true);
    QVERIFY(waitUntil([&] {
        return s.sql(QStringLiteral("SELECT db_readonly FROM kovo.accounts WHERE username = '%1'").arg(limited))
            == QLatin1String("t");
    }));
    QCOMPARE(s.sql(QStringLiteral("SELECT disk_used_bytes, disk_checked_at IS NOT NULL, db_used_bytes IS NULL "
                                  "FROM kovo.accounts WHERE username = '%1'").arg(disk)),
             QStringLiteral("3145728|t|t"));
    QCOMPARE(s.sql(QStringLiteral("SELECT disk_used_bytes, disk_checked_at IS NULL, db_used_bytes IS NULL "
                                  "FROM kovo.accounts WHERE username = '%1'").arg(absent)),
             QStringLiteral("777|t|t"));
    QVERIFY(s.number(QStringLiteral("SELECT db_used_bytes FROM kovo.accounts WHERE username = '%1'").arg(limited))
            > 1048576);
    QCOMPARE(s.sql(QStringLiteral("SELECT kind || ':' || subject || ':' || message FROM kovo.alerts "
                                  "WHERE closed_at IS NULL ORDER BY kind")),
             QStringLiteral("dbquota:%1:l.test's database is %2 MB, over its 1 MB limit; it is read-only "
                            "until it shrinks or the limit is raised\nquota:%3:d.test uses 3 MB of its 1 MB disk limit")
                 .arg(limited)
                 .arg(qRound(s.number(QStringLiteral("SELECT db_used_bytes FROM kovo.accounts WHERE username = '%1'")
                                          .arg(limited))
                             / 1048576.0))
                 .arg(disk));
    QVERIFY(s.log().contains(QStringLiteral("collect: database %1 is now read-only (over its limit)").arg(limited)));
    QVERIFY(waitUntil([&] { return hook.requests().size() == 2; }));

    // The agent did its part; the limit is raised and the panel says so.
    s.sql(QStringLiteral("ALTER DATABASE \"%1\" SET default_transaction_read_only = on").arg(limited));
    s.sql(QStringLiteral("UPDATE kovo.accounts SET db_limit_mb = 1000, disk_limit_mb = 1000 WHERE username IN ('%1', '%2')")
              .arg(limited, disk));
    s.sql(QStringLiteral("NOTIFY kovo_usage"));
    QVERIFY(agent.waitFor(2, QStringLiteral("hosting.dbReadOnly"), kWaitMs));
    QCOMPARE(agent.requests(QStringLiteral("hosting.dbReadOnly")).at(1).args.value(QStringLiteral("readOnly")).toBool(),
             false);
    QCOMPARE(agent.requests(QStringLiteral("hosting.usage")).size(), 2);
    QVERIFY(waitUntil([&] {
        return s.sql(QStringLiteral("SELECT db_readonly FROM kovo.accounts WHERE username = '%1'").arg(limited))
            == QLatin1String("f");
    }));
    QVERIFY(s.log().contains(QStringLiteral("collect: database %1 is now writable again").arg(limited)));
    s.sql(QStringLiteral("ALTER DATABASE \"%1\" RESET default_transaction_read_only").arg(limited));
    QCOMPARE(s.number(QStringLiteral("SELECT count(*) FROM kovo.alerts WHERE closed_at IS NULL")), 0);
    QVERIFY(waitUntil([&] { return hook.requests().size() == 4; }));

    // A refusing agent: a warning, and the state stays what the database has.
    agent.answer(QStringLiteral("hosting.dbReadOnly"),
                 QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("no way")}});
    s.sql(QStringLiteral("UPDATE kovo.accounts SET db_limit_mb = 1 WHERE username = '%1'").arg(limited));
    s.sql(QStringLiteral("NOTIFY kovo_usage"));
    QVERIFY(agent.waitFor(3, QStringLiteral("hosting.dbReadOnly"), kWaitMs));
    QVERIFY(waitUntil([&] { return s.log().contains(QStringLiteral("collect: database %1: no way").arg(limited)); }));
    QCOMPARE(s.sql(QStringLiteral("SELECT db_readonly FROM kovo.accounts WHERE username = '%1'").arg(limited)),
             QStringLiteral("f"));
    s.stop();
}

// A measurement asked for while a round runs (the panel changed a home the
// round may have passed already) is one more round after it.
void TestCollect::usageAskedDuringARound()
{
    Setup s(QStringLiteral("collect_again"));
    QVERIFY(s.ready());
    const QString account = QStringLiteral("kvta") + QString::number(::getpid());
    s.sql(QStringLiteral("INSERT INTO kovo.accounts (username, domain) VALUES ('%1', 'a.test')").arg(account));
    FakeAgent agent(s.path(QStringLiteral("agent.sock")));
    QVERIFY(agent.listening());
    // Each round's answer is held until the test lets it go; the n-th
    // round measures n KiB.
    std::atomic<int> rounds{0};
    agent.setHandler([&rounds, account](const AgentRequest& r) {
        AgentAnswer a;
        if (r.cmd == QLatin1String("hosting.usage")) {
            a.reply = QJsonObject{{QStringLiteral("ok"), true},
                                  {QStringLiteral("usage"), QJsonObject{{account, 1024 * ++rounds}}}};
            a.held = true;
        }
        return a;
    });
    QVERIFY(s.start(QStringLiteral("[collect]\ninterval_seconds=1\n[health]\napache_status_url=\nservices=\n"
                                   "[agent]\nsocket=%1\n")
                        .arg(agent.path())));
    QVERIFY(agent.waitFor(1, QStringLiteral("hosting.usage"), kWaitMs));
    const QString samples = QStringLiteral("SELECT count(*) FROM kovo.host_samples");
    const qint64 before = s.number(samples);
    s.sql(QStringLiteral("NOTIFY kovo_usage"));
    // Two samples later the collector has read the notification: each
    // sample's statement takes in what its connection was sent.
    QVERIFY2(waitUntil([&] { return s.number(samples) >= before + 2; }), qPrintable(s.log()));
    QCOMPARE(agent.requests(QStringLiteral("hosting.usage")).size(), 1);
    agent.release();
    QVERIFY2(agent.waitFor(2, QStringLiteral("hosting.usage"), kWaitMs), qPrintable(s.log()));
    agent.release();
    const QString stored = QStringLiteral("SELECT disk_used_bytes FROM kovo.accounts WHERE username = '%1'").arg(account);
    QVERIFY2(waitUntil([&] { return s.number(stored) == 2048; }), qPrintable(s.log()));
    s.stop();
}

// Databases over their limits whose switch to read-only the agent never
// answers: the collector goes on following its logs meanwhile.
void TestCollect::followsWhileTheAgentHoldsReadOnly()
{
    Setup s(QStringLiteral("collect_held"));
    QVERIFY(s.ready());
    const QString pid = QString::number(::getpid());
    QStringList accounts;
    for (int i = 0; i < 3; ++i)
        accounts << QStringLiteral("kvth%1x%2").arg(pid).arg(i);
    const Cluster c = cluster();
    const auto superSql = [&c](const QString& statement) {
        return runProgram(psqlProgram(),
                          {QStringLiteral("-h"), c.host, QStringLiteral("-p"), QString::number(c.port),
                           QStringLiteral("-U"), c.user, QStringLiteral("-d"), QStringLiteral("postgres"),
                           QStringLiteral("-qc"), statement});
    };
    const auto drop = qScopeGuard([&] {
        for (const QString& a : accounts)
            superSql(QStringLiteral("DROP DATABASE IF EXISTS \"%1\"").arg(a));
    });
    for (const QString& a : accounts) {
        QCOMPARE(superSql(QStringLiteral("CREATE DATABASE \"%1\"").arg(a)), 0);
        s.sql(QStringLiteral("INSERT INTO kovo.accounts (username, domain, db_limit_mb) "
                             "VALUES ('%1', '%1.test', 1)").arg(a));
    }
    const QString file = s.path(QStringLiteral("held-access.log"));
    QVERIFY(putFile(file, QByteArray()));
    s.addLog(QStringLiteral("held.test"), file);

    FakeAgent agent(s.path(QStringLiteral("agent.sock")));
    QVERIFY(agent.listening());
    agent.setHandler([](const AgentRequest& r) {
        AgentAnswer a;
        if (r.cmd == QLatin1String("hosting.usage"))
            a.reply = QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("usage"), QJsonObject()}};
        else
            a.silent = true;
        return a;
    });
    QVERIFY(s.start(QStringLiteral("[health]\napache_status_url=\nservices=\n[agent]\nsocket=%1\n")
                        .arg(agent.path())));
    // The collector waits for the agent's answer now.
    QVERIFY(agent.waitFor(1, QStringLiteral("hosting.dbReadOnly"), kWaitMs));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(append(file, logLines(0, 20, QDateTime::currentDateTimeUtc())));
    QVERIFY2(waitUntil([&] { return s.number(QStringLiteral("SELECT count(*) FROM kovo.hits")) == 20; },
                       120000),
             qPrintable(s.log()));
    const qint64 ms = timer.elapsed();
    qInfo("hits stored %lld ms after the lines, while the agent held the read-only switch", ms);
    // Stored while the collector still waited: it had given up on no switch
    // yet (its log file is written as it goes, so a give-up before the hits
    // would be in it now).
    const QString log = s.log();
    QVERIFY2(!log.contains(QStringLiteral("agent did not answer")), qPrintable(log));
    // Each database was asked for, once.
    QVERIFY(agent.waitFor(3, QStringLiteral("hosting.dbReadOnly"), kWaitMs));
    QStringList asked;
    for (const AgentRequest& r : agent.requests(QStringLiteral("hosting.dbReadOnly")))
        asked << r.args.value(QStringLiteral("username")).toString();
    asked.sort();
    QCOMPARE(asked, accounts);
    s.stop();
}

void TestCollect::recreatedAccountsLogCountedOnce_data()
{
    // What happens to the log between the deletion and the new account.
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("nothing") << QString();
    QTest::newRow("the collector stopped") << QStringLiteral("stop");
    QTest::newRow("rotated") << QStringLiteral("rotate");
}

// An account is deleted (its log source goes, its site and hits and its
// Apache log stay) and one is made again for the same domain, with a new
// source for the same log: the lines counted before are not counted again,
// and new ones are.
void TestCollect::recreatedAccountsLogCountedOnce()
{
    QFETCH(QString, meanwhile);
    Setup s(QStringLiteral("collect_again"));
    QVERIFY(s.ready());
    const QString file = s.path(QStringLiteral("again.test-access.log"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    constexpr int kOld = 50;
    constexpr int kNew = 7;
    QVERIFY(putFile(file, logLines(0, kOld, now)));
    const int site = s.addLog(QStringLiteral("again.test"), file);
    const auto hits = [&] {
        return s.sql(QStringLiteral("SELECT count(*) || '|' || count(DISTINCT path) FROM kovo.hits "
                                    "WHERE site_id = %1").arg(site));
    };
    QVERIFY(s.start(quietIni(s.dir())));
    QVERIFY2(waitUntil([&] { return hits() == QStringLiteral("%1|%1").arg(kOld); }), qPrintable(s.log()));
    QVERIFY(waitUntil([&] {
        return s.number(QStringLiteral("SELECT read_offset FROM kovo.log_sources")) == QFileInfo(file).size();
    }));

    // As the panel forgets a deleted account, and records a new one.
    s.sql(QStringLiteral("DELETE FROM kovo.log_sources WHERE site_id = %1").arg(site));
    if (meanwhile == QLatin1String("stop"))
        s.stop();
    if (meanwhile == QLatin1String("rotate")) {
        QVERIFY(QFile::rename(file, file + QStringLiteral(".1")));
        QVERIFY(putFile(file, QByteArray()));
    }
    s.sql(QStringLiteral("INSERT INTO kovo.log_sources (site_id, path) VALUES (%1, '%2') "
                         "ON CONFLICT (path) DO NOTHING").arg(site).arg(file));
    if (!s.running())
        QVERIFY(s.start(quietIni(s.dir())));
    QVERIFY(append(file, logLines(kOld, kNew, now)));
    QVERIFY2(waitUntil([&] {
                 return s.number(QStringLiteral("SELECT read_offset FROM kovo.log_sources")) == QFileInfo(file).size();
             }),
             qPrintable(s.log()));
    QCOMPARE(hits(), QStringLiteral("%1|%1").arg(kOld + kNew));
    s.stop();
}

QTEST_GUILESS_MAIN(TestCollect)
#include "tst_collect.moc"
