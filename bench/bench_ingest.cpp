// Hit ingestion end to end on the private test cluster: the synthetic access
// log through kovo::analytics::Ingest in chunks of 5000 lines, as
// kovo-admin import-log feeds it, against COPY of the same rows into a table
// of the same shape, and the daily roll-up of the busiest day.
//
//   bench_ingest [--lines N] [--keep]
//
// The cluster comes from KOVO_TEST_PGHOST, KOVO_TEST_PGPORT and
// KOVO_TEST_PGUSER (a superuser), as printed by scripts/pg-private.sh.

#include "BenchDb.h"
#include "SyntheticLog.h"

#include "analytics/GeoIp.h"
#include "analytics/Ingest.h"
#include "analytics/LogParser.h"
#include "common/Db.h"
#include "common/Gzip.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace {

using kovo::analytics::Ingest;

constexpr int kChunkLines = 5000; // what kovo-admin import-log hands over per call
const char kColumns[] = "site_id, at, method, path, status, bytes, is_page, ip, visitor, "
                        "session_id, country, source_kind, source, referrer, search_terms, device, "
                        "browser, os, bot, engaged_secs, response_us";

double cpuSeconds()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the server process of this connection has used, read from
// /proc (the cluster runs on this machine); -1 when it cannot be read.
double serverSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may hold blanks: state is the
    // first, utime the 12th and stime the 13th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong())
        / double(sysconf(_SC_CLK_TCK));
}

bool run(const QString& sql)
{
    QSqlQuery q;
    if (q.exec(sql))
        return true;
    std::fprintf(stderr, "bench_ingest: %s\n  in: %s\n", qPrintable(q.lastError().text()),
                 qPrintable(sql.left(200)));
    return false;
}

QString scalar(const QString& sql)
{
    QSqlQuery q;
    if (!q.exec(sql) || !q.next())
        return QString();
    return q.value(0).toString();
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A country table about the size of DB-IP's: IPv4 in /18 blocks, the
// documentation IPv6 prefix in /44 blocks, so every address of the log has
// a range to find.
QByteArray geoFile()
{
    static const char* const kCodes[] = {"DE", "US", "FR", "GB", "NL",
                                         "SE", "JP", "BR", "IN", "CA"};
    QByteArray csv;
    for (int a = 1; a < 224; ++a) {
        for (int b = 0; b < 256; ++b) {
            const QByteArray net = QByteArray::number(a) + '.' + QByteArray::number(b) + '.';
            for (int c = 0; c < 256; c += 64)
                csv += net + QByteArray::number(c) + ".0," + net + QByteArray::number(c + 63)
                    + ".255," + kCodes[(a + b + c) % 10] + '\n';
        }
    }
    for (int i = 0; i < 4096; ++i)
        csv += "2001:db8:" + QByteArray::number(i * 16, 16)
            + "::,2001:db8:" + QByteArray::number(i * 16 + 15, 16) + ":ffff:ffff:ffff:ffff:ffff,"
            + kCodes[i % 10] + '\n';
    return csv;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int lines = 1000000;
    bool keep = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--lines") && i + 1 < args.size())
            lines = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--keep"))
            keep = true;
        else {
            std::fprintf(stderr, "usage: bench_ingest [--lines N] [--keep]\n");
            return 2;
        }
    }
    if (!kovo::bench::haveCluster() || lines < 1) {
        std::fprintf(stderr,
                     "bench_ingest: needs --lines >= 1 and the cluster in KOVO_TEST_PGHOST "
                     "(eval \"$(bash scripts/pg-private.sh start DIR)\")\n");
        return 2;
    }

    QTemporaryDir tmp;
    // The server, another user, writes and reads the COPY file there.
    QFile::setPermissions(tmp.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                              | QFileDevice::ReadOther | QFileDevice::WriteOther
                              | QFileDevice::ExeOther);
    const QString logPath = tmp.filePath(QStringLiteral("access.log"));
    {
        QElapsedTimer clock;
        clock.start();
        const QByteArray log = kovo::bench::syntheticLog(lines);
        if (!writeFile(logPath, log)) {
            std::fprintf(stderr, "bench_ingest: cannot write %s\n", qPrintable(logPath));
            return 1;
        }
        std::printf("log: %d lines, %.1f MB, generated in %.2f s\n", lines, log.size() / 1e6,
                    clock.elapsed() / 1e3);
    }

    kovo::bench::ScratchDatabase scratch(QStringLiteral("bench_ingest"));
    if (!scratch.ready())
        return 1;
    if (keep)
        scratch.keep();
    int rc = 1;

    [&]() {
        const QString host = QString::fromLatin1(kovo::bench::kSyntheticSiteHost);
        if (!run(QStringLiteral("INSERT INTO kovo.sites (host, name) VALUES ('%1', 'Bench')")
                     .arg(host)))
            return;
        const int site = scalar(QStringLiteral("SELECT id FROM kovo.sites")).toInt();

        // Countries are part of the work: every new address is looked up.
        {
            const QString geoPath = tmp.filePath(QStringLiteral("dbip.csv"));
            writeFile(geoPath, geoFile());
            QElapsedTimer clock;
            clock.start();
            bool ok = false;
            const QString result = kovo::analytics::updateGeoIp(geoPath, &ok);
            std::printf("geoip: %s in %.2f s\n", qPrintable(result), clock.elapsed() / 1e3);
            if (!ok)
                return;
        }

        const qint64 backend = scalar(QStringLiteral("SELECT pg_backend_pid()")).toLongLong();
        Ingest ingest;
        if (!ingest.init())
            return;
        Ingest::Result total;
        QElapsedTimer clock;
        clock.start();
        const double cpuStart = cpuSeconds();
        const double serverStart = serverSeconds(backend);
        const QByteArray log = kovo::readMaybeGzip(logPath);
        const QList<QByteArray> all = kovo::analytics::splitLines(log);
        for (qsizetype from = 0; from < all.size(); from += kChunkLines) {
            const Ingest::Result r = ingest.ingest(site, host, all.mid(from, kChunkLines));
            total.lines += r.lines;
            total.stored += r.stored;
            total.skipped += r.skipped;
            total.days.unite(r.days);
        }
        const double secs = clock.nsecsElapsed() / 1e9;
        const double cpu = cpuSeconds() - cpuStart;
        const double server = serverSeconds(backend) - serverStart;
        const double ingestRate = total.lines / secs;
        std::printf("ingest: %d lines, %d stored, %d skipped in %.2f s: %.0f lines/s "
                    "(this process busy %.2f s, its server process %.2f s)\n",
                    total.lines, total.stored, total.skipped, secs, ingestRate, cpu, server);

        // The same rows into a table of the same shape, indexes and keys.
        const QString copyPath = tmp.filePath(QStringLiteral("hits.copy"));
        const QString columns = QString::fromLatin1(kColumns);
        if (!run(QStringLiteral("CREATE TABLE kovo.hits_copy (LIKE kovo.hits INCLUDING ALL)"))
            || !run(QStringLiteral("ALTER TABLE kovo.hits_copy ADD FOREIGN KEY (site_id) "
                                   "REFERENCES kovo.sites ON DELETE CASCADE"))
            || !run(QStringLiteral("COPY (SELECT %1 FROM kovo.hits ORDER BY id) TO '%2'")
                        .arg(columns, copyPath)))
            return;
        clock.restart();
        const double copyServerStart = serverSeconds(backend);
        if (!run(QStringLiteral("COPY kovo.hits_copy (%1) FROM '%2'").arg(columns, copyPath)))
            return;
        const double copySecs = clock.nsecsElapsed() / 1e9;
        const double copyRate = total.stored / copySecs;
        std::printf("copy: %d rows in %.2f s: %.0f rows/s (its server process %.2f s)\n",
                    total.stored, copySecs, copyRate, serverSeconds(backend) - copyServerStart);
        std::printf("ratio ingest/copy: %.2f\n", ingestRate / copyRate);

        QSqlQuery busiest;
        if (!busiest.exec(QStringLiteral("SELECT at::date, count(*) FROM kovo.hits GROUP BY 1 "
                                         "ORDER BY 2 DESC LIMIT 1"))
            || !busiest.next())
            return;
        const QDate day = busiest.value(0).toDate();
        const qint64 dayHits = busiest.value(1).toLongLong();
        clock.restart();
        QSqlQuery rollup;
        rollup.prepare(QStringLiteral("SELECT kovo.rollup_day(?, ?)"));
        rollup.addBindValue(site);
        rollup.addBindValue(day);
        if (!kovo::db::exec(rollup))
            return;
        std::printf("rollup_day: %s, %lld hits, in %.2f s\n", qPrintable(day.toString(Qt::ISODate)),
                    dayHits, clock.nsecsElapsed() / 1e9);
        rc = 0;
    }();

    return rc;
}
