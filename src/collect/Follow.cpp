// Log following: each registered access log is read on from where the last
// pass stopped, complete lines only, and the position moves in the same
// transaction that stores the lines' hits, so a line is stored once whenever
// the process stops.

#include "collect/Follow.h"
#include "collect/Rollups.h"
#include "collect/Traffic.h"

#include "analytics/Ingest.h"
#include "common/Db.h"
#include "common/Log.h"
#include "common/RegularFile.h"

#include <QFile>
#include <QSqlQuery>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::collect {

namespace {

// After a rotation Apache writes on into the renamed file until it reopens
// its logs (the reload right after the rotation), and requests still running
// then finish into it: the new file is started once the renamed one has had
// nothing new for this long.
constexpr qint64 kRotatedQuietMs = 10000;

// Where logrotate puts the file it renamed, beside the new one.
QByteArray rotatedName(const QByteArray& path)
{
    return path + ".1";
}

// The regular file at `path`, opened, with its status; false when there is
// none to read.
bool openLog(QFile& file, const QByteArray& path, struct stat* status, LastLink link)
{
    bool refused = false;
    const int fd = openRegular(path, O_RDONLY, &refused, status, link);
    if (fd < 0)
        return false;
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return false;
}

// What one pass over a log adds to.
struct Pass {
    analytics::Ingest& ingest;
    DaysBySite& touched;
    Traffic& traffic;
    RotatedQuiet& quiet;
};

// Stores the complete lines of the open `file` (inode `inode`, `size` bytes
// when looked at) from `start` on, with the position after them; false when
// it had none.
bool ingestFrom(const Pass& pass, const LogSource& source, QFile& file, qint64 inode, qint64 start,
                qint64 size)
{
    if (!file.seek(start)) {
        qCWarning(lcCollect, "collect: cannot read %s", qUtf8Printable(source.path));
        return false;
    }
    const QByteArray data = file.read(qBound<qint64>(0, size - start, kMaxReadPerTick));
    // Only complete lines: a partial one is read again once it is finished.
    const qsizetype end = data.lastIndexOf('\n');
    if (end < 0)
        return false;
    const QList<QByteArray> lines = data.left(end + 1).split('\n');
    const qint64 position = start + end + 1;

    const analytics::Ingest::Result result =
        pass.ingest.ingest(source.siteId, source.host, lines,
                           [&](QSqlQuery& q, const QSet<QDate>& days) {
                               q.prepare(QStringLiteral(
                                   "UPDATE kovo.log_sources SET inode = ?, read_offset = ?, "
                                   "updated_at = now() WHERE id = ?"));
                               q.addBindValue(inode);
                               q.addBindValue(position);
                               q.addBindValue(source.id);
                               return db::exec(q) && q.numRowsAffected() == 1
                                   && notePendingDays(q, source.siteId, days);
                           });
    if (result.skipped > 0)
        qCWarning(lcCollect, "collect: %s: %d lines were not log entries",
                  qUtf8Printable(source.path), result.skipped);
    if (!result.saved)
        return true;
    pass.traffic.add(result.requests, result.bytes);
    if (result.stored > 0)
        pass.touched[source.siteId].unite(result.days);
    return true;
}

// The followed file after its name went to a new file (or none): found by
// its inode under the rotated name in the same folder, it is read on. True
// while it has lines or may still get some, so the new file waits.
bool followRotated(const Pass& pass, const LogSource& source, const QByteArray& path)
{
    const qint64 inode = source.inode.toLongLong();
    QFile file;
    struct stat st {};
    if (!openLog(file, rotatedName(path), &st, LastLink::Refuse) || qint64(st.st_ino) != inode)
        return false;
    const bool read = qint64(st.st_size) > source.offset
        && ingestFrom(pass, source, file, inode, source.offset, qint64(st.st_size));
    QElapsedTimer& since = pass.quiet[source.id];
    if (read || !since.isValid())
        since.start();
    return !since.hasExpired(kRotatedQuietMs);
}

void follow(const Pass& pass, const LogSource& source)
{
    const QByteArray path = source.path.toLocal8Bit();
    struct stat st {};
    const bool there = ::stat(path.constData(), &st) == 0;
    const qint64 inode = qint64(st.st_ino);
    if (!source.inode.isNull() && (!there || source.inode.toLongLong() != inode)) {
        if (followRotated(pass, source, path) || !there)
            return;
    }
    pass.quiet.remove(source.id);
    if (!there)
        return;
    const qint64 size = qint64(st.st_size);
    // A new file under the name (rotation) or one cut below the position
    // (truncation) is read from its start.
    qint64 start = source.offset;
    if (source.inode.isNull() || source.inode.toLongLong() != inode || size < start)
        start = 0;
    if (size == start)
        return;

    QFile file;
    struct stat opened {};
    if (!openLog(file, path, &opened, LastLink::Follow)) {
        qCWarning(lcCollect, "collect: cannot read %s", qUtf8Printable(source.path));
        return;
    }
    // Renamed again between the look and the open: the next pass sees it.
    if (qint64(opened.st_ino) == inode)
        ingestFrom(pass, source, file, inode, start, qint64(opened.st_size));
}

} // namespace

QList<LogSource> logSources()
{
    QList<LogSource> list;
    QSqlQuery q(db::database());
    // A source not read yet goes on where a source of the same file that is
    // gone stopped: those lines were counted.
    q.prepare(QStringLiteral(
        "SELECT l.id, l.path, coalesce(l.inode, r.inode), "
        "CASE WHEN l.inode IS NULL THEN coalesce(r.read_offset, 0) ELSE l.read_offset END, "
        "l.site_id, s.host "
        "FROM kovo.log_sources l JOIN kovo.sites s ON s.id = l.site_id "
        "LEFT JOIN kovo.log_files_read r ON r.path = l.path"));
    if (!db::exec(q))
        return list;
    while (q.next())
        list.append(LogSource{q.value(0).toInt(), q.value(1).toString(), q.value(2),
                              q.value(3).toLongLong(), q.value(4).toInt(), q.value(5).toString()});
    return list;
}

void followLogs(analytics::Ingest& ingest, const QList<LogSource>& logs, DaysBySite& touched,
                Traffic& traffic, RotatedQuiet& quiet)
{
    const Pass pass{ingest, touched, traffic, quiet};
    for (const LogSource& source : logs)
        follow(pass, source);
}

} // namespace kovo::collect
