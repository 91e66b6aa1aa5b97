#pragma once

#include <QDate>
#include <QHash>
#include <QSet>

namespace kovo::analytics {
class Ingest;
}

namespace kovo::collect {

// The most bytes read from one log in one pass.
constexpr qint64 kMaxReadPerTick = 8388608;

// Local days that received hits, by site id, waiting for their roll-up.
using DaysBySite = QHash<int, QSet<QDate>>;

// One pass over every registered access log: the complete lines added since
// the stored position go to the ingestion, and the new position is stored in
// the same transaction as their hits. The days the ingestion reports are
// added to `touched`.
void followLogs(analytics::Ingest& ingest, DaysBySite& touched);

} // namespace kovo::collect
