/*
 * Checks reports::health and its companion read-outs against one shared ReportsDb. The history is
 * bucketed per range, with averages, maxima and nulls within one bucket. The tests also cover the
 * choice of latest sample, the alert lists, how each part fails on its own, and database sizes as
 * seen by a restricted role. Every test that depends on samples first clears kovo.host_samples
 * itself. The alert rows build up across statements and are never cleared. The databases test
 * switches the default connection to a new role and then reopens it as the configured user.
 */
#include "ReportsTest.h"

#include "common/Db.h"
#include "web/Reports.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QSqlDatabase>

#include <unistd.h>

using kovo::test::ReportsDb;
using kovo::test::json;
namespace reports = kovo::reports;

namespace {

// Every series that health() returns in its history besides "t". Together with "t" they make the
// 16 keys the tests check.
const char* const kSeries[] = {"cpu", "iowait", "memory", "swap", "load", "netRx", "netTx",
                               "diskRead", "diskWrite", "temp", "pgConnections", "pgTps",
                               "apacheRps", "apacheBps", "apacheBusy"};

} // namespace

class TestReportsHealth : public QObject {
    Q_OBJECT

    std::unique_ptr<ReportsDb> m_db;

    // The bucket of a history holding the instant `epoch`.
    static int bucketOf(const QJsonObject& history, qint64 epoch)
    {
        // Walks from the newest bucket start back to the first one at or before epoch. It returns
        // -1 when epoch lies before the whole history.
        const QJsonArray t = history.value("t").toArray();
        for (int i = t.size() - 1; i >= 0; --i)
            if (t.at(i).toInteger() <= epoch)
                return i;
        return -1;
    }

private slots:
    void initTestCase()
    {
        m_db = std::make_unique<ReportsDb>("reports_health");
        QVERIFY(m_db->ready());
    }
    void cleanupTestCase() { m_db.reset(); }

    // Without samples: every bucket is there, every value null.
    void emptyBuckets_data()
    {
        // Each span is the step count times the step plus one bucket for the current time. For
        // example, 1h is 120 × 30 s = 3600 s, giving 121 buckets; 24h is 144 × 600 s, giving 145;
        // and 30d is 180 × 14400 s, giving 181.
        QTest::addColumn<QString>("range");
        QTest::addColumn<int>("buckets");
        QTest::addColumn<int>("step");
        QTest::newRow("1h") << "1h" << 121 << 30;
        QTest::newRow("6h") << "6h" << 121 << 180;
        QTest::newRow("24h") << "24h" << 145 << 600;
        QTest::newRow("7d") << "7d" << 169 << 3600;
        QTest::newRow("30d") << "30d" << 181 << 14400;
    }

    void emptyBuckets()
    {
        QFETCH(QString, range);
        QFETCH(int, buckets);
        QFETCH(int, step);
        m_db->sql("DELETE FROM kovo.host_samples");
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QJsonObject r = reports::health(range);
        QCOMPARE(r.value("range").toString(), range);
        QVERIFY(r.value("latest").isNull());
        const QJsonObject h = r.value("history").toObject();
        // The key "t" plus the fifteen series, present even with no samples.
        QCOMPARE(h.size(), 16);
        const QJsonArray t = h.value("t").toArray();
        // A daylight-saving change inside 7 or 30 calendar days makes the
        // span an hour longer or shorter.
        const QDateTime spanStart = range.endsWith('d')
            ? QDateTime::currentDateTime().addDays(-range.chopped(1).toInt())
            : QDateTime::currentDateTime().addSecs(-qint64(buckets - 1) * step);
        // This shift is the number of hours by which the calendar span differs from the nominal
        // one. For example, 7d across a spring-forward has a shift of -1, so 168 buckets are
        // expected instead of 169. The tolerance of one covers a bucket boundary being crossed
        // during the test.
        const int shift = int((now - spanStart.toSecsSinceEpoch()) - qint64(buckets - 1) * step) / 3600;
        QVERIFY2(qAbs(t.size() - (buckets + shift * 3600 / step)) <= 1, qPrintable(QString::number(t.size())));
        for (int i = 0; i < t.size(); ++i) {
            // Bucket starts sit on multiples of the step since the epoch, with no gaps between
            // them.
            QCOMPARE(t.at(i).toInteger() % step, 0);
            if (i > 0)
                QCOMPARE(t.at(i).toInteger() - t.at(i - 1).toInteger(), step);
        }
        // The last bucket holds the current time, with 5 seconds allowed for the time the call
        // takes.
        QVERIFY(t.last().toInteger() <= now && now - t.last().toInteger() < step + 5);
        for (const char* name : kSeries) {
            const QJsonArray s = h.value(QLatin1String(name)).toArray();
            QCOMPARE(s.size(), t.size());
            for (const QJsonValue v : s)
                QVERIFY(v.isNull());
        }
    }

    void unknownRanges()
    {
        // Range names are matched exactly, so "24H", unlisted spans and an empty string all give
        // an empty object.
        for (const char* name : {"24H", "", "2h", "90d", "today"})
            QVERIFY2(reports::health(QLatin1String(name)).isEmpty(), name);
    }

    // Averages, maxima and nulls of one bucket.
    void aggregates()
    {
        m_db->sql("DELETE FROM kovo.host_samples");
        // Two samples in one 10-minute bucket an hour ago, one in another
        // bucket with a null CPU share and no memory total, no swap at all.
        m_db->sql("INSERT INTO kovo.host_samples (at, cpu_pct, load1, mem_total_kb, mem_avail_kb, "
                  "cpu_temp_c, pg_connections, apache_busy, net_rx_bps) VALUES "
                  "(date_bin('10 minutes', now() - interval '1 hour', 'epoch') + interval '1 minute', "
                  " 20, 1, 1000, 250, 50, 3, 2, 100),"
                  "(date_bin('10 minutes', now() - interval '1 hour', 'epoch') + interval '2 minutes', "
                  " 40, 3, 1000, 750, 70, 9, 1, 300),"
                  "(date_bin('10 minutes', now() - interval '3 hours', 'epoch') + interval '1 minute', "
                  " NULL, 0.5, 0, 0, NULL, NULL, NULL, 5)");
        // In the full bucket, cpu is the mean (20 + 40) / 2 = 30, load is (1 + 3) / 2 = 2 and
        // netRx is (100 + 300) / 2 = 200. Memory is 50, the mean of the two samples' shares, 25
        // and 75. Temp, pgConnections and apacheBusy take the maxima: 70, 9 and 2.
        const QJsonObject h = reports::health("24h").value("history").toObject();
        const int full = bucketOf(h, QDateTime::currentSecsSinceEpoch() - 3600);
        const int bare = bucketOf(h, QDateTime::currentSecsSinceEpoch() - 3 * 3600);
        // Both instants must fall past the first bucket, inside the 24h window.
        QVERIFY(full > 0 && bare > 0);
        QStringList got;
        for (const char* name : kSeries) {
            const QJsonArray s = h.value(QLatin1String(name)).toArray();
            // In the bare bucket, the null CPU share and the zero memory total give null, while
            // load 0.5 and netRx 5 are kept as they are.
            got << QString("%1 %2 %3").arg(name, QString(json(s.at(full))), QString(json(s.at(bare))));
        }
        QCOMPARE(got, QStringList({"cpu [30] [null]", "iowait [null] [null]", "memory [50] [null]",
                                   "swap [null] [null]", "load [2] [0.5]", "netRx [200] [5]",
                                   "netTx [null] [null]", "diskRead [null] [null]",
                                   "diskWrite [null] [null]", "temp [70] [null]",
                                   "pgConnections [9] [null]", "pgTps [null] [null]",
                                   "apacheRps [null] [null]", "apacheBps [null] [null]",
                                   "apacheBusy [2] [null]"}));
    }

    // Of the two newest samples, the newest with a CPU share.
    void latest_data()
    {
        QTest::addColumn<QString>("older");
        QTest::addColumn<QString>("newer");
        QTest::addColumn<double>("cpu");
        QTest::newRow("newest has a share") << "10" << "20" << 20.0;
        QTest::newRow("only the older has one") << "10" << "NULL" << 10.0;
        QTest::newRow("neither") << "NULL" << "NULL" << -1.0;
    }

    void latest()
    {
        QFETCH(QString, older);
        QFETCH(QString, newer);
        QFETCH(double, cpu);
        m_db->sql("DELETE FROM kovo.host_samples");
        // The row with CPU 99 is moved ten years back, which leaves the two fixed 2024 rows 30 s
        // apart as the two newest.
        m_db->sql(QString("INSERT INTO kovo.host_samples (at, cpu_pct, load1) VALUES "
                          "(now() - interval '3 minutes', 99, 9),"
                          "('2024-06-01 12:00:00Z', %1, 1), ('2024-06-01 12:00:30Z', %2, 2)")
                      .arg(older, newer));
        m_db->sql("UPDATE kovo.host_samples SET at = at - interval '10 years' WHERE cpu_pct = 99");
        const QJsonObject l = reports::health("1h").value("latest").toObject();
        // The latest sample is picked from these two. The newer one is used unless its CPU share
        // is NULL, in which case the older one is used. When both are NULL, the newer one is still
        // reported, with a null cpu.
        QCOMPARE(l.size(), 19);
        QCOMPARE(l.value("at").toInteger(), cpu == 10.0 ? 1717243200 : 1717243230);
        QCOMPARE(json(l.value("cpu")), cpu < 0 ? QByteArray("[null]") : "[" + QByteArray::number(cpu) + "]");
        // NULL load values and memory sizes read as 0, the rest as null.
        QCOMPARE(json(l.value("load")), cpu == 10.0 ? QByteArray("[1,0,0]") : QByteArray("[2,0,0]"));
        QCOMPARE(l.value("memTotalKb").toInteger(), 0);
        for (const char* name : {"iowait", "swapTotalKb", "swapFreeKb", "netRx", "netTx", "diskRead",
                                 "diskWrite", "temp", "pgConnections", "pgTps", "apacheRps",
                                 "apacheBps", "apacheBusy", "apacheSlots"})
            QVERIFY2(l.value(QLatin1String(name)).isNull(), name);
    }

    void alerts()
    {
        // Of these three, the "24h" list holds the load alert closed six days ago and the disk
        // alert still open. The memory alert, closed eight days ago, drops out. The list is
        // ordered newest opened first.
        m_db->sql("INSERT INTO kovo.alerts (kind, subject, message, opened_at, closed_at) VALUES "
                  "('disk', '/', 'root is full', now() - interval '1 year', NULL),"
                  "('load', 'CPU', 'busy', now() - interval '7 days', now() - interval '6 days'),"
                  "('memory', 'RAM', 'low', now() - interval '9 days', now() - interval '8 days')");
        QJsonArray recent = reports::health("24h").value("alerts").toArray();
        QCOMPARE(recent.size(), 2);
        QCOMPARE(recent.at(0).toObject().value("kind").toString(), "load");
        QVERIFY(recent.at(0).toObject().contains("closed"));
        const QJsonObject open = recent.at(1).toObject();
        // An open alert has no "closed" key, and openAlerts() returns exactly that one alert in
        // the same form.
        QCOMPARE(open.keys(), QStringList({"kind", "message", "since", "subject"}));
        QCOMPARE(json(reports::openAlerts()), json(QJsonArray{open}));

        // 60 that qualify: the 50 newest, newest first, in both lists.
        m_db->sql("INSERT INTO kovo.alerts (kind, subject, message, opened_at) "
                  "SELECT 'service', 's' || i, 'down', now() - i * interval '1 minute' "
                  "FROM generate_series(1, 60) i");
        // Both lists stop at 50 entries: s1 (one minute old) to s50, while the ten older ones and
        // the earlier alerts fall off.
        for (const QJsonArray& list : {reports::health("1h").value("alerts").toArray(), reports::openAlerts()}) {
            QCOMPARE(list.size(), 50);
            QCOMPARE(list.first().toObject().value("subject").toString(), "s1");
            QCOMPARE(list.last().toObject().value("subject").toString(), "s50");
        }
    }

    // A failed history statement empties only the history and is logged
    // once; the latest sample's statement fails without a word.
    void failedParts()
    {
        m_db->sql("DELETE FROM kovo.host_samples; "
                  "INSERT INTO kovo.host_samples (at, cpu_pct) VALUES (now(), 5)");
        // After the rename, every statement that reads cpu_pct fails. The scope guard restores the
        // column even when a check fails, so later tests still see the normal table.
        QCOMPARE(m_db->sql("ALTER TABLE kovo.host_samples RENAME COLUMN cpu_pct TO cpu_gone"), QString());
        auto restore = qScopeGuard([&] {
            m_db->sql("ALTER TABLE kovo.host_samples RENAME COLUMN cpu_gone TO cpu_pct");
        });
        kovo::test::LogCapture log;
        const QJsonObject report = reports::health("1h");
        const QJsonObject history = report.value("history").toObject();
        // The history keeps all its keys, each holding an empty array.
        QCOMPARE(history.size(), 16);
        for (auto it = history.begin(); it != history.end(); ++it)
            QVERIFY2(it.value().toArray().isEmpty(), qPrintable(it.key()));
        QVERIFY(report.value("latest").isNull());
        QVERIFY(report.value("alerts").isArray());
        // The alert and postgres parts are still filled, which shows that each part fails on its
        // own.
        QVERIFY(!report.value("postgres").toObject().value("version").toString().isEmpty());
        QStringList sql;
        for (const QString& line : log.lines())
            if (line.startsWith("sql: "))
                sql << line;
        // Exactly one "sql: " line is logged for the whole call.
        QCOMPARE(sql.size(), 1);
    }

    // Sizes of the databases the panel's role may connect to, largest first.
    void databases()
    {
        // The process id keeps the role and database names apart from concurrent runs.
        const QString tag = QString::number(::getpid());
        const QString role = "kvr_role_" + tag;
        QStringList created;
        for (int i = 0; i < 21; ++i)
            created << QString("kvr_db_%1_%2").arg(tag).arg(i);
        // CONNECT on this database is revoked from PUBLIC, so the new role cannot connect to it
        // and it must not be listed.
        const QString hidden = created.at(0);
        // One psql session each way: each statement still runs on its own.
        const auto each = [&](const char* statement) {
            QString all;
            for (const QString& db : created)
                all += QString(statement).arg(db) + ";\n";
            return all;
        };
        // The databases are dropped with FORCE and the role is removed even when a check fails, so
        // nothing from this run stays behind on the server.
        auto cleanup = qScopeGuard([&] {
            m_db->database().psql(each("DROP DATABASE IF EXISTS %1 WITH (FORCE)"));
            m_db->database().psql(QString("DROP OWNED BY %1; DROP ROLE IF EXISTS %1").arg(role));
        });
        m_db->database().psql(each("CREATE DATABASE %1"));
        m_db->database().psql(QString("CREATE ROLE %1 LOGIN PASSWORD '%1' IN ROLE kovo_password_login; "
                                      "REVOKE CONNECT ON DATABASE %2 FROM PUBLIC; "
                                      "GRANT USAGE ON SCHEMA kovo TO %1; "
                                      "GRANT SELECT ON ALL TABLES IN SCHEMA kovo TO %1")
                                  .arg(role, hidden));

        // The panel's connection under that role.
        {
            QTemporaryDir dir;
            const QString ini = dir.filePath("role.ini");
            // A copy of the test config with only the user and the password replaced by the new
            // role.
            QVERIFY(QFile::copy(m_db->config(), ini));
            QSettings settings(ini, QSettings::IniFormat);
            settings.setValue("database/user", role);
            settings.setValue("database/password", role);
            QVERIFY(kovo::db::open(settings, "kovo-test"));
        }
        // Both read-outs must run while the role's connection is the default one.
        const QJsonObject pg = reports::health("6h").value("postgres").toObject();
        const QJsonArray dbs = reports::databaseSizes();
        // Back to the superuser for the rest.
        {
            const QSettings settings(m_db->config(), QSettings::IniFormat);
            QVERIFY(kovo::db::open(settings, "kovo-test"));
        }

        QVERIFY(!pg.value("version").toString().isEmpty());
        QVERIFY(pg.value("maxConnections").toInteger() > 0);
        QVERIFY(pg.value("since").toInteger() > 0);
        // From the 21 databases created, the hidden one must be absent, and so must every template
        // database. The sizes must not increase along the list.
        QCOMPARE(dbs.size(), 20);
        qint64 previous = std::numeric_limits<qint64>::max();
        for (const QJsonValue v : dbs) {
            const QString name = v.toObject().value("name").toString();
            QVERIFY2(name != hidden && !name.startsWith("template"), qPrintable(name));
            QVERIFY(v.toObject().value("size").toInteger() <= previous);
            previous = v.toObject().value("size").toInteger();
        }
    }
};

KOVO_REPORTS_TEST_MAIN(TestReportsHealth)
#include "tst_reports_health.moc"
