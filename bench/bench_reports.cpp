// The visitors and page reports on one busy site: hits generated in SQL
// (default 10 million over the 90 local days of the 90d range), rolled up
// per day in parallel, then the 90-day visitors report (from the roll-ups)
// and the 7-day page report of the most viewed path (from the raw hits),
// each timed over several runs.
//
//   bench_reports [--hits N] [--runs N] [--keep] [--database NAME]
//
// --database times the reports again on a database kept by an earlier run
// (--keep), without generating anything. The load average is printed before
// and after the timings: other work on the machine slows them down.
//
// The cluster comes from KOVO_TEST_PGHOST, KOVO_TEST_PGPORT and
// KOVO_TEST_PGUSER (a superuser), as printed by scripts/pg-private.sh.

#include "BenchDb.h"

#include "common/Db.h"
#include "web/Reports.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr int kHitsPerVisitor = 8;
constexpr int kChunks = 10;

// One visitor's eight hits, 25 s apart; visitors arrive evenly over the
// period. Per hundred visitors: 10 crawlers, 1 scanner, 30 people by their
// style sheet, 15 by a search arrival, 15 by the beacon, the rest
// unverified. Bound: site, period start, period length in seconds, total
// visitors, first and last visitor number.
const char kGenerate[] = R"(
INSERT INTO kovo.hits (site_id, at, method, path, status, bytes, is_page, visitor, session_id,
                       country, source_kind, source, referrer, search_terms, device, browser, os,
                       bot, engaged_secs, response_us)
SELECT ?::integer,
       ?::timestamptz + make_interval(secs => ?::float8 * n / ?::float8 + k * 25),
       CASE WHEN k = 7 AND c BETWEEN 56 AND 70 THEN 'BEACON' ELSE 'GET' END,
       CASE WHEN k = 1 AND c = 10 THEN '/.env'
            WHEN k = 1 AND c BETWEEN 11 AND 40 THEN '/assets/site.css'
            WHEN k = 1 THEN '/favicon.ico'
            WHEN k = 6 AND n % 7 = 0 THEN '/missing-' || n % 50
            WHEN k = 6 THEN '/img/photo-' || n % 90 || '.png'
            WHEN k = 7 AND c BETWEEN 56 AND 70 THEN page
            WHEN k = 7 THEN '/api/ping'
            ELSE page END,
       CASE WHEN k = 1 AND c = 10 THEN 404
            WHEN k = 6 AND n % 7 = 0 THEN 404
            WHEN k = 7 AND c BETWEEN 56 AND 70 THEN 204
            ELSE 200 END,
       1000,
       k IN (0, 2, 3, 4, 5) OR (k = 6 AND n % 7 = 0),
       decode(md5('v' || n), 'hex'),
       n,
       (ARRAY['DE', 'US', 'FR', 'GB', 'NL', 'SE', 'JP', 'BR', 'IN', NULL])[1 + n % 10],
       CASE WHEN k = 0 AND c BETWEEN 41 AND 55 THEN 'search' WHEN k = 0 THEN 'direct'
            ELSE 'internal' END,
       CASE WHEN k = 0 AND c BETWEEN 41 AND 55 THEN 'Google' END,
       CASE WHEN k = 0 AND c BETWEEN 41 AND 55 THEN 'https://www.google.com/' END,
       CASE WHEN k = 0 AND c BETWEEN 41 AND 55 THEN 'term ' || n % 300 END,
       (ARRAY['desktop', 'mobile', 'tablet'])[1 + n % 3],
       CASE WHEN c < 10 THEN (ARRAY['Googlebot', 'Bingbot', 'GPTBot'])[1 + c % 3]
            ELSE (ARRAY['Firefox', 'Chrome', 'Safari', 'Edge', 'Opera'])[1 + n % 5] END,
       (ARRAY['Linux', 'Windows', 'macOS', 'Android', 'iOS'])[1 + n / 3 % 5],
       CASE WHEN c < 10 THEN (ARRAY['Googlebot', 'Bingbot', 'GPTBot'])[1 + c % 3] END,
       CASE WHEN k = 7 AND c BETWEEN 56 AND 70 THEN 5 + n % 120 END,
       1000 + (n * (k + 1)) % 50000
FROM generate_series(?::bigint, ?::bigint) AS v(n)
CROSS JOIN generate_series(0, 7) AS g(k)
CROSS JOIN LATERAL (SELECT n % 100 AS c,
                           CASE WHEN (n + k) % 5 = 0 THEN '/'
                                ELSE '/p/' || (n * 31 + k * 17) % 400 END AS page) AS d
)";

bool exec(QSqlQuery& q, const QString& sql, const QVariantList& values)
{
    q.prepare(sql);
    for (const QVariant& v : values)
        q.addBindValue(v);
    return kovo::db::exec(q);
}

// Runs kovo.rollup_day for every day on `workers` connections of their own,
// in the session time zone of the default connection.
bool rollUp(int site, const QList<QDate>& days, int workers)
{
    QSqlQuery zone;
    if (!exec(zone, QStringLiteral("SELECT current_setting('TimeZone')"), {}) || !zone.next())
        return false;
    const QString timeZone = zone.value(0).toString();
    const QSqlDatabase main = QSqlDatabase::database();
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            const QString name = QStringLiteral("rollup%1").arg(w);
            {
                QSqlDatabase db = QSqlDatabase::cloneDatabase(main, name);
                if (!db.open()) {
                    std::fprintf(stderr, "bench_reports: %s\n", qPrintable(db.lastError().text()));
                    ok = false;
                    return;
                }
                {
                    // Gone before the connection closes.
                    QSqlQuery q(db);
                    q.prepare(QStringLiteral("SELECT set_config('TimeZone', ?, false)"));
                    q.addBindValue(timeZone);
                    ok = q.exec() && ok;
                    for (int i = next++; i < days.size(); i = next++) {
                        q.prepare(QStringLiteral("SELECT kovo.rollup_day(?, ?)"));
                        q.addBindValue(site);
                        q.addBindValue(days.at(i));
                        if (!q.exec()) {
                            std::fprintf(stderr, "bench_reports: %s\n",
                                         qPrintable(q.lastError().text()));
                            ok = false;
                        }
                    }
                }
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
        });
    }
    for (std::thread& t : threads)
        t.join();
    return ok;
}

void printLoad(const char* when)
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (f.open(QIODevice::ReadOnly))
        std::printf("load average %s: %s", when, f.readLine().constData());
}

// Runs the report `runs` times and prints each time and the median.
void timeIt(const char* label, int runs, const std::function<QJsonObject()>& report,
            double targetMs)
{
    std::vector<double> ms;
    QJsonObject last;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        last = report();
        ms.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::printf("%s:", label);
    for (const double m : ms)
        std::printf(" %.1f", m);
    std::sort(ms.begin(), ms.end());
    const double median = ms.at(ms.size() / 2);
    std::printf(" ms; median %.1f ms, best %.1f ms (target under %.0f ms: %s)\n", median,
                ms.front(), targetMs, median < targetMs ? "met" : "MISSED");
}

// The site of a kept database.
int benchSite()
{
    QSqlQuery q;
    if (!exec(q, QStringLiteral("SELECT id FROM kovo.sites WHERE host = 'bench.example'"), {})
        || !q.next()) {
        std::fprintf(stderr, "bench_reports: the database holds no benchmark site\n");
        return -1;
    }
    return q.value(0).toInt();
}

// A new site with `hits` hits over the 90 local days up to now, rolled up;
// its id, or -1 after a message.
int generate(qint64 hits)
{
    QSqlQuery q;
    if (!exec(q, QStringLiteral("INSERT INTO kovo.sites (host, name) VALUES ('bench.example', "
                                "'Bench') RETURNING id"),
              {})
        || !q.next())
        return -1;
    const int site = q.value(0).toInt();

    // The 90 local days of the 90d range, up to now.
    const kovo::reports::Range range = *kovo::reports::rangeFor(QStringLiteral("90d"));
    const QDateTime start = range.from;
    const qint64 span = start.secsTo(QDateTime::currentDateTime()) - kHitsPerVisitor * 25;
    const qint64 visitors = hits / kHitsPerVisitor;

    QElapsedTimer clock;
    clock.start();
    for (int c = 0; c < kChunks; ++c) {
        const qint64 first = visitors * c / kChunks;
        const qint64 last = visitors * (c + 1) / kChunks - 1;
        QSqlQuery insert;
        if (!exec(insert, QString::fromLatin1(kGenerate),
                  {site, start, double(span), double(visitors), first, last}))
            return -1;
        std::printf("\rgenerating hits: %d%%", (c + 1) * 100 / kChunks);
        std::fflush(stdout);
    }
    kovo::db::execText(QStringLiteral("ANALYZE kovo.hits"));
    std::printf("\rhits: %lld over 90 days generated in %.1f s\n", visitors * kHitsPerVisitor,
                clock.elapsed() / 1e3);

    clock.restart();
    QList<QDate> days;
    for (QDate d = range.from.date(); d < range.to.date(); d = d.addDays(1))
        days.append(d);
    const int workers = int(std::max(1u, std::thread::hardware_concurrency()));
    if (!rollUp(site, days, workers))
        return -1;
    kovo::db::execText(QStringLiteral("ANALYZE kovo.rollup"));
    QSqlQuery rows;
    exec(rows, QStringLiteral("SELECT count(*) FROM kovo.rollup"), {});
    rows.next();
    std::printf("roll-ups: %lld days on %d connections in %.1f s, %lld rows\n",
                qint64(days.size()), workers, clock.elapsed() / 1e3, rows.value(0).toLongLong());
    return site;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qint64 hits = 10000000;
    int runs = 5;
    bool keep = false;
    QString existing;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--hits") && i + 1 < args.size())
            hits = args.at(++i).toLongLong();
        else if (args.at(i) == QLatin1String("--runs") && i + 1 < args.size())
            runs = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--keep"))
            keep = true;
        else if (args.at(i) == QLatin1String("--database") && i + 1 < args.size())
            existing = args.at(++i);
        else {
            std::fprintf(stderr, "usage: bench_reports [--hits N] [--runs N] [--keep] "
                                 "[--database NAME]\n");
            return 2;
        }
    }
    if (!kovo::bench::haveCluster() || hits < kHitsPerVisitor || runs < 1) {
        std::fprintf(stderr,
                     "bench_reports: needs --hits >= 8, --runs >= 1 and the cluster in "
                     "KOVO_TEST_PGHOST (eval \"$(bash scripts/pg-private.sh start DIR)\")\n");
        return 2;
    }

    kovo::bench::ScratchDatabase scratch(QStringLiteral("bench_reports"), QString(), existing);
    if (!scratch.ready())
        return 1;
    if (keep)
        scratch.keep();
    const int site = existing.isEmpty() ? generate(hits) : benchSite();
    if (site < 0)
        return 1;

    const QJsonObject v = kovo::reports::visitors(site, QStringLiteral("90d"), false);
    const QJsonObject totals = v.value(QStringLiteral("totals")).toObject();
    std::printf("visitors 90d: %lld visitors, %lld page views, %lld requests\n",
                totals.value(QStringLiteral("visitors")).toInteger(),
                totals.value(QStringLiteral("pageviews")).toInteger(),
                totals.value(QStringLiteral("requests")).toInteger());
    const QString path = v.value(QStringLiteral("pages")).toArray().at(0).toArray().at(0).toString();

    printLoad("before the timings");
    timeIt("visitors report, 90d, people", runs,
           [&] { return kovo::reports::visitors(site, QStringLiteral("90d"), false); }, 100);
    timeIt("visitors report, 90d, all", runs,
           [&] { return kovo::reports::visitors(site, QStringLiteral("90d"), true); }, 100);
    const QJsonObject p = kovo::reports::page(site, QStringLiteral("7d"), path, false);
    std::printf("page %s, 7d: %lld views, %lld visitors\n", qPrintable(path),
                p.value(QStringLiteral("views")).toInteger(),
                p.value(QStringLiteral("visitors")).toInteger());
    timeIt("page report, 7d, people", runs,
           [&] { return kovo::reports::page(site, QStringLiteral("7d"), path, false); }, 1000);
    timeIt("page report, 7d, all", runs,
           [&] { return kovo::reports::page(site, QStringLiteral("7d"), path, true); }, 1000);
    printLoad("after the timings");
    return 0;
}
