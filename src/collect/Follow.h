#pragma once

#include <QDate>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariant>

namespace kovo::analytics {
class Ingest;
}

namespace kovo::collect {

class Traffic;

// The most bytes read from one log in one pass.
constexpr qint64 kMaxReadPerTick = 8388608;

// Local days that received hits, by site id, waiting for their roll-up.
using DaysBySite = QHash<int, QSet<QDate>>;

// A registered access log, with where the last pass stopped in it.
struct LogSource {
    int id = 0;
    QString path;
    QVariant inode; // NULL before the first read of the file
    qint64 offset = 0;
    int siteId = 0;
    QString host;
};

// Per log in the middle of a rotation: since when its renamed file has had
// nothing new.
using RotatedQuiet = QHash<int, QElapsedTimer>;

// Every registered access log with its site's host; empty when they cannot
// be read. A log not read yet under its source starts where a removed
// source of the same file stopped.
QList<LogSource> logSources();

// Follows the logs in turn, on the connection of db::database(): the
// complete lines added since the stored position go to the ingestion, and
// the new position is stored in the same transaction as their hits. After a
// rotation the renamed file is read to its end before the new one. The days
// the ingestion reports are added to `touched`, the stored lines' requests
// and bytes to `traffic`; `quiet` is kept from pass to pass.
void followLogs(analytics::Ingest& ingest, const QList<LogSource>& logs, DaysBySite& touched,
                Traffic& traffic, RotatedQuiet& quiet);

} // namespace kovo::collect
