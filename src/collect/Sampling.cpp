// Host sampling: counters and levels from /proc, /sys, the disks, PostgreSQL,
// Apache's status page and the followed logs, one row per sample, and the
// sample's checks.

#include "collect/Health.h"
#include "collect/HealthTables.h"
#include "collect/Traffic.h"

#include "common/AgentProtocol.h"
#include "common/Db.h"
#include "common/HttpCall.h"
#include "common/System.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QThread>
#include <QVariant>

#include <cmath>
#include <optional>

namespace kovo {

namespace {

// Gives an empty array when the file cannot be opened, so the parsers below see no fields and
// their counts come out as zero instead of failing.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// simplified() trims and collapses runs of whitespace, so splitting on one space yields the
// columns of a /proc line: "cpu  10 20" gives "cpu", "10", "20".
QList<QByteArray> fields(const QByteArray& line)
{
    return line.simplified().split(' ');
}

// Gives 0 when the line has too few columns or the column is not a number, because toLongLong
// yields 0 on failure.
qint64 field(const QList<QByteArray>& list, qsizetype i)
{
    return i < list.size() ? list.at(i).toLongLong() : 0;
}

// The colon in the prefix keeps a key from matching a longer one, and fields() drops the unit:
// "MemTotal:   16384 kB" gives 16384. A missing key gives 0.
qint64 meminfo(const QByteArray& text, const QByteArray& key)
{
    const QByteArray prefix = key + ':';
    for (const QByteArray& line : text.split('\n'))
        if (line.startsWith(prefix))
            return field(fields(line.mid(prefix.size())), 0);
    return 0;
}

// Takes the hottest temp*_input reading over the hwmon devices whose name is one of
// kCpuSensorDrivers. The files hold millidegrees, so 45000 becomes 45.0. Gives nullopt when no
// such sensor reads above zero.
std::optional<double> cpuTemperature()
{
    const QDir hwmon(QStringLiteral("/sys/class/hwmon"));
    double hottest = 0;
    for (const QString& sub : hwmon.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir dir(hwmon.filePath(sub));
        const QByteArray name = readFile(dir.filePath(QStringLiteral("name"))).trimmed();
        bool cpu = false;
        for (const char* driver : health::kCpuSensorDrivers)
            cpu = cpu || name == driver;
        if (!cpu)
            continue;
        for (const QString& input :
             dir.entryList({QStringLiteral("temp*_input")}, QDir::Files | QDir::System)) {
            const double c = readFile(dir.filePath(input)).trimmed().toDouble() / 1000;
            hottest = qMax(hottest, c);
        }
    }
    return hottest > 0 ? std::optional<double>(hottest) : std::nullopt;
}

// "Key: value" lines of Apache's status page, asked for with its secret;
// empty when it cannot be had.
QHash<QByteArray, QByteArray> apacheStatus(const QString& url, const QByteArray& secret)
{
    QHash<QByteArray, QByteArray> values;
    net::Request request;
    request.url = QUrl(url);
    request.idleMs = health::kApacheStatusMs;
    request.totalMs = health::kApacheStatusMs;
    // The secret goes to the configured address only, never on to where a
    // redirect points.
    request.followRedirects = false;
    if (!secret.isEmpty())
        request.headers.append({health::kApacheStatusHeader, secret});
    const net::Response response = net::fetch(request);
    if (response.ok()) {
        for (const QByteArray& line : response.body.split('\n')) {
            // The split is at the first colon, so a value may itself hold colons; lines with no
            // colon, or with one at the start, are dropped.
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                values.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }
    }
    return values;
}

// Runs on the default connection and gives the first column of the first row, or 0 when the query
// fails or returns no row.
qint64 scalar(const QString& sql)
{
    QSqlQuery q;
    q.prepare(sql);
    return db::exec(q) && q.next() ? q.value(0).toLongLong() : 0;
}

// A rate per second, or NULL when the counter fell (it restarted).
QVariant rate(qint64 now, qint64 before, double seconds)
{
    // For example, 5000 now, 2000 before and 30 seconds give 100 per second.
    return now < before ? QVariant() : QVariant(double(now - before) / seconds);
}

// Gives t.defaultValue when the setting named by t.key is missing.
double threshold(const QSettings& settings, const health::Threshold& t)
{
    return settings.value(QLatin1String(t.key), t.defaultValue).toDouble();
}

} // namespace

Health::Health(const QSettings& settings, const collect::Traffic& traffic)
    : m_traffic(traffic),
      m_services(system::monitoredServices(settings)),
      m_agentSocket(settings
                        .value(QStringLiteral("agent/socket"),
                               QLatin1String(kDefaultAgentSocket))
                        .toString()),
      m_notices(notify::load(settings)),
      m_enforceDbLimit(
          settings.value(QStringLiteral("hosting/db_limit_read_only"), true).toBool()),
      m_apacheStatusUrl(settings
                            .value(QStringLiteral("health/apache_status_url"),
                                   QLatin1String(health::kApacheStatusUrl))
                            .toString()),
      m_apacheStatusSecret(
          settings.value(QStringLiteral("health/apache_status_secret")).toString().trimmed().toUtf8()),
      m_diskPct(threshold(settings, health::kDiskPct)),
      m_memPct(threshold(settings, health::kMemoryPct)),
      m_loadPerCpu(threshold(settings, health::kLoadPerCpu)),
      m_tempC(threshold(settings, health::kTemperatureC)),
      m_apacheBusyPct(threshold(settings, health::kApacheBusyPct))
{
}

// Every value here is a running total stamped with the time in ms; sampleOnce turns two of these
// readings into rates.
Health::Counters Health::read() const
{
    Counters c;
    c.atMs = QDateTime::currentMSecsSinceEpoch();

    // The first line of /proc/stat is the "cpu" total. Fields 1 to 8 are user, nice, system, idle,
    // iowait, irq, softirq and steal. Busy is the total less idle and iowait: a total of 1000 with
    // idle 700 and iowait 50 gives 250.
    const QList<QByteArray> cpu = fields(readFile(QStringLiteral("/proc/stat")).split('\n').value(0));
    for (qsizetype i = 1; i <= 8; ++i)
        c.cpuTotal += field(cpu, i);
    c.cpuIowait = field(cpu, 5);
    c.cpuBusy = c.cpuTotal - field(cpu, 4) - c.cpuIowait;

    // In /proc/net/dev each interface line has "name:" and then columns; column 0 counts received
    // bytes and column 8 sent bytes. The header lines have no colon, and loopback is skipped.
    for (const QByteArray& line : readFile(QStringLiteral("/proc/net/dev")).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed() == "lo")
            continue;
        const QList<QByteArray> f = fields(line.mid(colon + 1));
        c.netRx += field(f, 0);
        c.netTx += field(f, 8);
    }

    static const QRegularExpression wholeDisk(QLatin1String(health::kWholeDisk));
    // In /proc/diskstats field 2 is the device name and fields 5 and 9 are sectors read and
    // written. Only names matching kWholeDisk count, and short lines such as the empty last one
    // are skipped.
    for (const QByteArray& line : readFile(QStringLiteral("/proc/diskstats")).split('\n')) {
        const QList<QByteArray> f = fields(line);
        if (f.size() < 10 || !wholeDisk.match(QString::fromLatin1(f.at(2))).hasMatch())
            continue;
        c.diskRead += field(f, 5) * health::kSectorBytes;
        c.diskWrite += field(f, 9) * health::kSectorBytes;
    }

    // Commits plus rollbacks over all databases, a running total; coalesce gives 0 when there are
    // no rows.
    c.pgXacts = scalar(QStringLiteral(
        "SELECT coalesce(sum(xact_commit + xact_rollback), 0) FROM pg_stat_database"));

    // An empty URL leaves c.apache false, so every Apache column of the sample is stored as NULL.
    if (!m_apacheStatusUrl.isEmpty()) {
        const QHash<QByteArray, QByteArray> status =
            apacheStatus(m_apacheStatusUrl, m_apacheStatusSecret);
        // The page counts no requests: Apache's extended status, which
        // would, also shows every request's line to whoever reaches the
        // page's handler, accounts' .htaccess files included. The followed
        // logs count them.
        if (status.contains("Scoreboard")) {
            c.apache = true;
            c.apacheRequests = m_traffic.requests();
            c.apacheBytes = m_traffic.bytes();
            c.apacheBusy = status.value("BusyWorkers").toInt();
            // The Scoreboard value has one character per worker slot, so its length is the slot
            // count.
            c.apacheSlots = int(status.value("Scoreboard").size());
        }
    }
    // A reading is valid only once taken, so the first sample after start, whose m_prev is not
    // valid, stores no rates.
    c.valid = true;
    return c;
}

void Health::sample()
{
    // A tick during the sample's own network waits is skipped: it would take
    // its rates against a reading older than its own and feed the streaks
    // twice.
    if (m_sampling)
        return;
    m_sampling = true;
    sampleOnce();
    m_sampling = false;
}

// Rates need an earlier valid reading with an earlier timestamp. cpuSpan is the jiffies elapsed,
// at least 1 so no division by zero can occur: a busy gain of 250 over a span of 1000 gives
// cpu_pct 25.
void Health::sampleOnce()
{
    const Counters now = read();
    // A clock set back, or two readings in the same millisecond, would give zero or negative
    // seconds; such a sample stores NULL rates.
    const bool rates = m_prev.valid && now.atMs > m_prev.atMs;
    const double seconds = rates ? double(now.atMs - m_prev.atMs) / 1000 : 1;
    const double cpuSpan = rates ? double(qMax<qint64>(1, now.cpuTotal - m_prev.cpuTotal)) : 1;

    const QList<QByteArray> load = fields(readFile(QStringLiteral("/proc/loadavg")));
    const QByteArray mem = readFile(QStringLiteral("/proc/meminfo"));
    const QStorageInfo root(QStringLiteral("/"));
    const std::optional<double> temperature = cpuTemperature();
    const qint64 connections = scalar(QStringLiteral(
        "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'"));
    const qint64 memTotal = meminfo(mem, "MemTotal");
    const qint64 memAvail = meminfo(mem, "MemAvailable");
    // The three fields of /proc/loadavg are the 1, 5 and 15 minute load averages.
    const double load1 = load.value(0).toDouble();

    // Both readings need Apache, or the request and byte deltas would span a time when the page
    // could not be read.
    const bool apacheRates = rates && now.apache && m_prev.apache;
    // The values are bound by position, 23 in the column order of the INSERT, so a new column
    // needs its bind at the matching place.
    QSqlQuery q;
    q.prepare(QStringLiteral(
        "INSERT INTO kovo.host_samples (load1, load5, load15, mem_total_kb, mem_avail_kb, "
        "disk_total_bytes, disk_avail_bytes, cpu_pct, iowait_pct, swap_total_kb, swap_free_kb, "
        "net_rx_bps, net_tx_bps, disk_read_bps, disk_write_bps, cpu_temp_c, pg_connections, "
        "pg_tps, apache_rps, apache_bps, apache_busy, apache_slots, disk_used_bytes) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(load1);
    q.addBindValue(load.value(1).toDouble());
    q.addBindValue(load.value(2).toDouble());
    q.addBindValue(memTotal);
    q.addBindValue(memAvail);
    q.addBindValue(root.bytesTotal());
    q.addBindValue(root.bytesAvailable());
    q.addBindValue(rates ? QVariant(double(now.cpuBusy - m_prev.cpuBusy) * 100 / cpuSpan) : QVariant());
    q.addBindValue(rates ? QVariant(double(now.cpuIowait - m_prev.cpuIowait) * 100 / cpuSpan)
                         : QVariant());
    q.addBindValue(meminfo(mem, "SwapTotal"));
    q.addBindValue(meminfo(mem, "SwapFree"));
    q.addBindValue(rates ? rate(now.netRx, m_prev.netRx, seconds) : QVariant());
    q.addBindValue(rates ? rate(now.netTx, m_prev.netTx, seconds) : QVariant());
    q.addBindValue(rates ? rate(now.diskRead, m_prev.diskRead, seconds) : QVariant());
    q.addBindValue(rates ? rate(now.diskWrite, m_prev.diskWrite, seconds) : QVariant());
    q.addBindValue(temperature ? QVariant(*temperature) : QVariant());
    q.addBindValue(int(connections));
    q.addBindValue(rates ? rate(now.pgXacts, m_prev.pgXacts, seconds) : QVariant());
    q.addBindValue(apacheRates ? rate(now.apacheRequests, m_prev.apacheRequests, seconds)
                               : QVariant());
    q.addBindValue(apacheRates ? rate(now.apacheBytes, m_prev.apacheBytes, seconds) : QVariant());
    q.addBindValue(now.apache ? QVariant(now.apacheBusy) : QVariant());
    q.addBindValue(now.apache ? QVariant(now.apacheSlots) : QVariant());
    // Total minus free, which counts reserved blocks as used, so used plus available can fall
    // short of the total.
    q.addBindValue(root.bytesTotal() - root.bytesFree());
    db::exec(q);
    // m_prev moves on even when the insert failed, so the next rates cover one interval only.
    m_prev = now;

    // Rows older than kKeepDays are deleted on each sample.
    QSqlQuery prune;
    prune.prepare(QStringLiteral(
        "DELETE FROM kovo.host_samples WHERE at < now() - make_interval(days => ?)"));
    prune.addBindValue(health::kKeepDays);
    prune.exec(); // a failure here is not worth a line every sample

    // The checks run with no transaction open; their notifications go out on
    // a thread of their own (Notices).
    const double memPct = memTotal > 0 ? double(memTotal - memAvail) * 100 / double(memTotal) : 0;
    // Each check opens its alert only after kStreak bad samples in a row, and closes it after as
    // many good ones.
    check(QStringLiteral("memory"), QStringLiteral("RAM"), memPct >= m_memPct,
          QStringLiteral("Memory %1% used").arg(std::lround(memPct)), kStreak);
    // Runs only when the page was read and has slots, so no division by zero occurs: 150 busy of
    // 200 slots gives 75%.
    if (now.apache && now.apacheSlots > 0)
        check(QStringLiteral("apache"), QStringLiteral("workers"),
              double(now.apacheBusy) * 100 / now.apacheSlots >= m_apacheBusyPct,
              QStringLiteral("Apache is using %1 of %2 workers; new visitors wait in line")
                  .arg(now.apacheBusy)
                  .arg(now.apacheSlots),
              kStreak);
    // The limit grows with the logical CPU count: 8 CPUs at 1.5 per CPU alert at a load of 12.
    const int cpus = QThread::idealThreadCount();
    check(QStringLiteral("load"), QStringLiteral("CPU"), load1 >= cpus * m_loadPerCpu,
          QStringLiteral("Load %1 on %2 CPUs").arg(load1, 0, 'f', 1).arg(cpus), kStreak);
    if (temperature)
        check(QStringLiteral("temperature"), QStringLiteral("CPU"), *temperature >= m_tempC,
              QStringLiteral("CPU at %1 °C").arg(std::lround(*temperature)), kStreak);
    // Each mount keeps a streak of its own under "disk/<mount>". Used 90 with avail 10 gives 90%
    // full.
    for (const QJsonValue& v : system::disks()) {
        const QJsonObject disk = v.toObject();
        // As df counts it: of what users could fill, the share in use.
        const double used = disk.value(QStringLiteral("used")).toDouble();
        const double room = used + disk.value(QStringLiteral("avail")).toDouble();
        const double full = room > 0 ? used * 100 / room : 0;
        const QString mount = disk.value(QStringLiteral("mount")).toString();
        check(QStringLiteral("disk"), mount, full >= m_diskPct,
              QStringLiteral("Disk %1 is %2% full").arg(mount).arg(std::lround(full)), kStreak);
    }
    // A service counts as bad when it is not loaded or not active, and the message tells those
    // cases apart.
    for (const QJsonValue& v : system::serviceStatus(m_services)) {
        const QJsonObject service = v.toObject();
        const QString name = service.value(QStringLiteral("name")).toString();
        const bool loaded = service.value(QStringLiteral("loaded")).toBool();
        const bool active = service.value(QStringLiteral("active")).toBool();
        check(QStringLiteral("service"), name, !loaded || !active,
              loaded ? QStringLiteral("Service %1 is not running (%2)")
                           .arg(name, service.value(QStringLiteral("sub")).toString())
                     : QStringLiteral("Service %1 is not installed").arg(name),
              kStreak);
    }
}

} // namespace kovo
