// Log following: each registered access log is read on from where the last
// pass stopped, complete lines only, and the position moves in the same
// transaction that stores the lines' hits, so a line is stored once whenever
// the process stops.

#include "collect/Follow.h"
#include "collect/Rollups.h"

#include "analytics/Ingest.h"
#include "common/Db.h"
#include "common/Log.h"

#include <QFile>
#include <QSqlQuery>

#include <sys/stat.h>

namespace kovo::collect {

namespace {

void follow(analytics::Ingest& ingest, const LogSource& source, DaysBySite& touched)
{
    struct stat st {};
    if (::stat(source.path.toLocal8Bit().constData(), &st) != 0)
        return;
    const qint64 inode = qint64(st.st_ino);
    const qint64 size = qint64(st.st_size);
    // A new file under the name (rotation) or one cut below the position
    // (truncation) is read from its start.
    qint64 start = source.offset;
    if (source.inode.isNull() || source.inode.toLongLong() != inode || size < start)
        start = 0;
    if (size == start)
        return;

    QFile file(source.path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(start)) {
        qCWarning(lcCollect, "collect: cannot read %s", qUtf8Printable(source.path));
        return;
    }
    const QByteArray data = file.read(kMaxReadPerTick);
    // Only complete lines: a partial one is read again once it is finished.
    const qsizetype end = data.lastIndexOf('\n');
    if (end < 0)
        return;
    const QList<QByteArray> lines = data.left(end + 1).split('\n');
    const qint64 position = start + end + 1;

    const analytics::Ingest::Result result =
        ingest.ingest(source.siteId, source.host, lines,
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
    if (result.saved && result.stored > 0)
        touched[source.siteId].unite(result.days);
}

} // namespace

QList<LogSource> logSources()
{
    QList<LogSource> list;
    QSqlQuery q(db::database());
    q.prepare(QStringLiteral("SELECT l.id, l.path, l.inode, l.read_offset, l.site_id, s.host "
                             "FROM kovo.log_sources l JOIN kovo.sites s ON s.id = l.site_id"));
    if (!db::exec(q))
        return list;
    while (q.next())
        list.append(LogSource{q.value(0).toInt(), q.value(1).toString(), q.value(2),
                              q.value(3).toLongLong(), q.value(4).toInt(), q.value(5).toString()});
    return list;
}

void followLogs(analytics::Ingest& ingest, const QList<LogSource>& logs, DaysBySite& touched)
{
    for (const LogSource& source : logs)
        follow(ingest, source, touched);
}

} // namespace kovo::collect
