// kovo-collect following three growing access logs: the lines of the
// synthetic log, stamped with the time they are written, are appended to
// each log at a steady rate for a while, and the real collector follows
// them into a throw-away database. The position it stores moves in the same
// transaction as the hits, so a line counts as stored once the position has
// passed its end.
//
//   bench_collect [--seconds N] [--mib-per-second N]
//
// Prints the lag behind the newest line (median and worst), the hits stored
// against the lines written that make a hit, and the collector's CPU use.
// The cluster comes from KOVO_TEST_PGHOST, KOVO_TEST_PGPORT and
// KOVO_TEST_PGUSER (a superuser), as printed by scripts/pg-private.sh.

#include "BenchDb.h"
#include "SyntheticLog.h"

#include "analytics/HitRow.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSites = 3;
constexpr int kWriteMs = 20;  // appends this often
constexpr int kPollMs = 50;   // reads the stored positions this often
constexpr int kDrainMs = 300000; // long enough to see every line stored

// A growing log: its file, what it has been given and when.
struct Log {
    QString host;
    QString path;
    int sourceId = 0;
    QFile file;
    qint64 written = 0;
    qint64 lines = 0;
    qint64 rows = 0; // written lines that make a hit
    std::vector<std::pair<qint64, qint64>> chunks; // end offset, written at (ms)
    size_t covered = 0; // chunks the position has passed
};

double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// The synthetic lines with their time replaced by now (the field between
// '[' and ']' keeps its length).
QByteArray stamped(const QList<QByteArray>& lines, qsizetype from, qsizetype count,
                   const QByteArray& now)
{
    QByteArray out;
    for (qsizetype i = from; i < from + count; ++i) {
        QByteArray line = lines.at(i % lines.size());
        const qsizetype open = line.indexOf('[');
        const qsizetype close = line.indexOf(']', open);
        if (open >= 0 && close - open - 1 == now.size())
            line.replace(open + 1, now.size(), now);
        out += line;
        out += '\n';
    }
    return out;
}

// CPU seconds of the collector's database sessions (its server processes on
// this machine).
double serverSeconds()
{
    QSqlQuery q;
    if (!q.exec(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = 'kovo-collect'")))
        return -1;
    double sum = 0;
    while (q.next())
        sum += qMax(0.0, cpuSeconds(q.value(0).toLongLong()));
    return sum;
}

double percentile(std::vector<qint64> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return double(values.at(size_t(p * double(values.size() - 1))));
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    int seconds = 60;
    double mibPerSecond = 4;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--seconds"))
            seconds = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--mib-per-second"))
            mibPerSecond = args.at(i + 1).toDouble();
    }
    if (!kovo::bench::haveCluster()) {
        std::fprintf(stderr, "bench_collect: no cluster (run scripts/bench-collect.sh)\n");
        return 1;
    }
    kovo::bench::ScratchDatabase scratch(
        QStringLiteral("bench_collect"),
        QStringLiteral("[health]\napache_status_url=\nservices=\n[agent]\nsocket=/nonexistent\n"));
    if (!scratch.ready())
        return 1;
    QSqlQuery q;
    q.exec(QStringLiteral("INSERT INTO kovo.settings (key, value) VALUES ('geoip_server', "
                          "'http://127.0.0.1:1') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"));

    const QByteArray text = kovo::bench::syntheticLog(200000);
    const QList<QByteArray> synthetic = kovo::analytics::splitLines(text); // views into text
    QList<QByteArray> lines;
    for (const QByteArray& l : synthetic)
        if (!l.trimmed().isEmpty())
            lines.append(QByteArray(l.constData(), l.size()));
    qint64 bytesPerLine = 0;
    for (const QByteArray& l : lines)
        bytesPerLine += l.size() + 1;
    bytesPerLine /= lines.size();

    const QString folder = QString::fromLatin1(qgetenv("TMPDIR").isEmpty() ? "/tmp" : qgetenv("TMPDIR"));
    std::vector<Log> logs(kSites);
    for (int i = 0; i < kSites; ++i) {
        Log& log = logs[size_t(i)];
        log.host = QStringLiteral("site%1.example.com").arg(i + 1);
        log.path = QStringLiteral("%1/bench-collect-%2-%3.log").arg(folder).arg(::getpid()).arg(i + 1);
        log.file.setFileName(log.path);
        if (!log.file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            return 1;
        QSqlQuery add;
        add.prepare(QStringLiteral("WITH s AS (INSERT INTO kovo.sites (host, name) VALUES (?, ?) "
                                   "RETURNING id) INSERT INTO kovo.log_sources (site_id, path) "
                                   "SELECT id, ? FROM s RETURNING id"));
        add.addBindValue(log.host);
        add.addBindValue(log.host);
        add.addBindValue(log.path);
        if (!add.exec() || !add.next())
            return 1;
        log.sourceId = add.value(0).toInt();
    }

    QProcess collector;
    collector.setProgram(QStringLiteral(KOVO_COLLECT_PROGRAM));
    collector.setArguments({QStringLiteral("-c"), scratch.config()});
    collector.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    collector.start();
    if (!collector.waitForStarted())
        return 1;
    QThread::msleep(3000); // its start-up: first sample, first pass, first maintenance
    const qint64 pid = collector.processId();
    const double cpuBefore = cpuSeconds(pid);
    const double serverBefore = serverSeconds();

    const qint64 bytesPerSecond = qint64(mibPerSecond * 1048576);
    std::printf("bench_collect: %d logs at %.1f MiB/s each for %d s, about %lld bytes per line\n",
                kSites, mibPerSecond, seconds, (long long)bytesPerLine);
    std::fflush(stdout);

    QElapsedTimer clock;
    clock.start();
    qint64 lastPoll = -kPollMs;
    std::vector<qint64> lags;
    auto poll = [&] {
        QSqlQuery p;
        if (!p.exec(QStringLiteral("SELECT id, read_offset FROM kovo.log_sources")))
            return;
        const qint64 now = clock.elapsed();
        while (p.next())
            for (Log& log : logs)
                if (log.sourceId == p.value(0).toInt())
                    while (log.covered < log.chunks.size()
                           && log.chunks[log.covered].first <= p.value(1).toLongLong())
                        lags.push_back(now - log.chunks[log.covered++].second);
    };

    const qint64 writeMs = qint64(seconds) * 1000;
    while (clock.elapsed() < writeMs) {
        const qint64 now = clock.elapsed();
        const QByteArray stamp =
            QLocale::c().toString(QDateTime::currentDateTimeUtc(), QStringLiteral("dd/MMM/yyyy:HH:mm:ss")).toLatin1()
            + " +0000";
        for (size_t n = 0; n < logs.size(); ++n) {
            Log& log = logs[n];
            const qint64 first = log.lines + qint64(n) * 1000; // the logs differ
            const qint64 due = bytesPerSecond * now / 1000 - log.written;
            if (due <= 0)
                continue;
            const qint64 count = qMax<qint64>(1, due / bytesPerLine);
            const QByteArray chunk = stamped(lines, first, count, stamp);
            if (log.file.write(chunk) != chunk.size())
                return 1;
            for (qint64 i = 0; i < count; ++i) {
                kovo::analytics::HitRow row;
                const QByteArray& l = lines.at((first + i) % lines.size());
                if (kovo::analytics::rowFromLine(l, log.host, &row) == kovo::analytics::LineKind::Row)
                    ++log.rows;
            }
            log.written += chunk.size();
            log.lines += count;
            log.chunks.emplace_back(log.written, clock.elapsed());
        }
        if (now - lastPoll >= kPollMs) {
            poll();
            lastPoll = now;
        }
        QThread::msleep(kWriteMs);
    }
    const double cpuWriting = cpuSeconds(pid);
    const double serverWriting = serverSeconds();
    const qint64 wroteFor = clock.elapsed();
    // Then until every position has reached its file's end.
    auto done = [&] {
        for (const Log& log : logs)
            if (log.covered < log.chunks.size())
                return false;
        return true;
    };
    while (!done() && clock.elapsed() < writeMs + kDrainMs) {
        poll();
        QThread::msleep(kPollMs);
    }
    collector.kill();
    collector.waitForFinished();

    qint64 written = 0;
    qint64 rows = 0;
    qint64 bytes = 0;
    for (const Log& log : logs) {
        written += log.lines;
        rows += log.rows;
        bytes += log.written;
    }
    QSqlQuery c;
    c.exec(QStringLiteral("SELECT count(*) FROM kovo.hits"));
    const qint64 stored = c.next() ? c.value(0).toLongLong() : -1;
    std::printf("written:  %lld lines (%.1f MiB), %lld of them make a hit\n", (long long)written,
                double(bytes) / 1048576, (long long)rows);
    std::printf("stored:   %lld hits (%s)\n", (long long)stored,
                stored == rows ? "every line once" : "MISMATCH");
    std::printf("lag:      median %.2f s, worst %.2f s (%zu chunks; %s)\n",
                percentile(lags, 0.5) / 1000, percentile(lags, 1.0) / 1000, lags.size(),
                done() ? "all caught up" : "NOT caught up");
    std::printf("collector CPU while writing: %.2f cores (%.1f s in %.1f s)\n",
                (cpuWriting - cpuBefore) / (double(wroteFor) / 1000), cpuWriting - cpuBefore,
                double(wroteFor) / 1000);
    std::printf("its database sessions meanwhile: %.2f cores\n",
                (serverWriting - serverBefore) / (double(wroteFor) / 1000));
    for (const Log& log : logs)
        QFile::remove(log.path);
    return stored == rows && done() ? 0 : 1;
}
