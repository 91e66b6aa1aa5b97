// Parse + classify throughput on a synthetic access log, compared with
// GoAccess on the same file when it is installed.
//
//   bench_parse [--lines N] [--runs N] [--out FILE]

#include "analytics/Classifier.h"
#include "analytics/LogParser.h"
#include "SyntheticLog.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

using kovo::analytics::classifyClient;
using kovo::analytics::classifySource;
using kovo::analytics::isPage;
using kovo::analytics::parseCombined;

// Tells GoAccess to read the same fields parseCombined takes from each line, ending with %D, the
// response time in microseconds.
const char kGoAccessFormat[] = "%h %^[%d:%t %^] \"%r\" %s %b \"%R\" \"%u\" %D";

// Counters summed over one pass. checksum folds in the status, the response time modulo 7 and the
// name lengths of each parsed line, so repeated runs on one file must print the same value.
struct Tally {
    qint64 lines = 0;
    qint64 parsed = 0;
    qint64 pages = 0;
    qint64 bots = 0;
    qint64 search = 0;
    qint64 campaign = 0;
    qint64 checksum = 0;
};

// What the ingestion does per line, minus the database: read, parse, decode
// the path, classify.
Tally parseAndClassify(const QString& path)
{
    Tally t;
    QFile f(path);
    // An unreadable file yields an all-zero tally, and main then reports 0 lines/s.
    if (!f.open(QIODevice::ReadOnly))
        return t;
    const QByteArray data = f.readAll();
    const QString site = QString::fromLatin1(kovo::bench::kSyntheticSiteHost);
    qsizetype start = 0;
    // Each line runs up to the next '\n'. A file ending in '\n' adds no empty last line: for
    // "a\nb\n" start becomes 2, then 4, which equals the size, so 2 lines are counted.
    while (start < data.size()) {
        qsizetype end = data.indexOf('\n', start);
        if (end < 0)
            end = data.size();
        const QByteArrayView line(data.constData() + start, end - start);
        start = end + 1;
        ++t.lines;
        const std::optional<kovo::analytics::LogLine> hit = parseCombined(line);
        if (!hit)
            continue;
        ++t.parsed;
        // The query is cut off before decoding, so "/a%20b?x=1" becomes "/a b". isPage gets this
        // path, while classifySource still gets the raw target with its query.
        const qsizetype q = hit->target.indexOf('?');
        const QString decoded = QString::fromUtf8(QByteArray::fromPercentEncoding(q < 0 ? hit->target : hit->target.left(q)));
        // The booleans add 1 or 0 to their counters.
        t.pages += isPage(hit->method, decoded);
        const kovo::analytics::Client client = classifyClient(hit->userAgent);
        const kovo::analytics::Source source = classifySource(hit->referrer, hit->target, site);
        t.bots += !client.bot.isEmpty();
        t.search += source.kind == QLatin1String("search");
        t.campaign += source.kind == QLatin1String("campaign");
        t.checksum += hit->status + hit->responseUs % 7 + client.browser.size() + source.name.size();
    }
    return t;
}

struct ChildTime {
    double wall = -1;
    double cpu = -1;
    int exitCode = -1;
};

// Runs a program with its output thrown away; wall and CPU seconds.
ChildTime runChild(const QByteArray& program, const QList<QByteArray>& args)
{
    ChildTime t;
    // argv points into the buffers of `all`, which must outlive execvp.
    std::vector<char*> argv;
    QList<QByteArray> all{program};
    all += args;
    for (QByteArray& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = fork();
    // In the child, stdout and stderr go to /dev/null. If exec fails, the child exits with 127,
    // which main treats as a failure.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // When fork fails, every field stays -1, so main sees exit code -1 and stops.
    if (pid < 0)
        return t;
    int status = 0;
    struct rusage usage {};
    // wait4 returns the child's own CPU usage. Wall time also covers fork and exec.
    wait4(pid, &status, 0, &usage);
    t.wall = clock.nsecsElapsed() / 1e9;
    t.cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // A child killed by a signal gets -1.
    t.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int lines = 1000000;
    int runs = 3;
    QString out;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--lines") && i + 1 < args.size())
            lines = args.at(++i).toInt();
        else if (a == QLatin1String("--runs") && i + 1 < args.size())
            runs = qMax(1, args.at(++i).toInt());
        else if (a == QLatin1String("--out") && i + 1 < args.size())
            out = args.at(++i);
        else {
            std::fprintf(stderr, "usage: bench_parse [--lines N] [--runs N] [--out FILE]\n");
            return 2;
        }
    }
    if (lines < 1) {
        std::fprintf(stderr, "bench_parse: --lines must be at least 1\n");
        return 2;
    }

    QTemporaryDir tmp;
    // With --out the log stays for later use; otherwise it disappears with tmp when main returns.
    const QString path = out.isEmpty() ? tmp.filePath(QStringLiteral("access.log")) : out;
    {
        QElapsedTimer clock;
        clock.start();
        const QByteArray log = kovo::bench::syntheticLog(lines);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(log) != log.size()) {
            std::fprintf(stderr, "bench_parse: cannot write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("log: %s, %d lines, %.1f MB, generated in %.2f s\n", qPrintable(path), lines,
                    log.size() / 1e6, clock.elapsed() / 1e3);
    }

    double best = 0;
    Tally tally;
    // Keeps the fastest run. The tally of the last run is printed, since every run reads the same
    // file.
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer clock;
        clock.start();
        tally = parseAndClassify(path);
        const double secs = clock.nsecsElapsed() / 1e9;
        best = r == 0 ? secs : qMin(best, secs);
    }
    // The rate counts every line, parsed or not.
    const double ours = tally.lines / best;
    std::printf("kovodesk parse+classify (1 thread, best of %d): %.3f s, %.0f lines/s\n", runs, best, ours);
    std::printf("  parsed %lld of %lld, pages %lld, bots %lld, search %lld, campaign %lld (checksum %lld)\n",
                tally.parsed, tally.lines, tally.pages, tally.bots, tally.search, tally.campaign,
                tally.checksum);

    const QString goaccess = QStandardPaths::findExecutable(QStringLiteral("goaccess"));
    if (goaccess.isEmpty()) {
        std::printf("goaccess: not installed (apt-get install goaccess), no comparison\n");
        return 0;
    }
    const QList<QByteArray> gaArgs{path.toLocal8Bit(), QByteArray("--no-global-config"),
                                   QByteArray("--log-format=") + kGoAccessFormat,
                                   "--date-format=%d/%b/%Y", "--time-format=%T", "--process-and-exit"};
    // Runs GoAccess `runs` times and keeps the run with the least wall time, reporting its CPU
    // time alongside.
    ChildTime bestGa;
    for (int r = 0; r < runs; ++r) {
        const ChildTime ga = runChild(goaccess.toLocal8Bit(), gaArgs);
        if (ga.exitCode != 0) {
            std::fprintf(stderr, "goaccess failed with exit code %d\n", ga.exitCode);
            return 1;
        }
        if (r == 0 || ga.wall < bestGa.wall)
            bestGa = ga;
    }
    // Uses our line count, since GoAccess reads the same file.
    const double theirs = tally.lines / bestGa.wall;
    std::printf("goaccess --process-and-exit (best of %d): %.3f s wall, %.3f s CPU, %.0f lines/s\n",
                runs, bestGa.wall, bestGa.cpu, theirs);
    // Above 1 means kovodesk is faster: 1,000,000 lines in 0.5 s against 1.0 s gives 2,000,000 /
    // 1,000,000 = 2.00.
    std::printf("ratio kovodesk/goaccess: %.2f\n", ours / theirs);
    return 0;
}
