#pragma once

#include "collect/Follow.h"

#include <QThread>

#include <atomic>
#include <memory>

class QSqlQuery;

namespace kovo::collect {

// Days before today that received hits are noted in the database in the
// transaction that stores the hits, and forgotten only once rolled up: a
// collector stopped before the next maintenance run still rolls them up
// after its restart (today's roll-up runs on every maintenance run anyway).
bool notePendingDays(QSqlQuery& query, int siteId, const QSet<QDate>& days);
DaysBySite pendingDays();

// The daily roll-ups, on a thread and a database connection of their own:
// a busy day takes seconds to roll up, and the main thread goes on
// following the logs meanwhile.
class Rollups {
public:
    Rollups();
    ~Rollups();
    Rollups(const Rollups&) = delete;
    Rollups& operator=(const Rollups&) = delete;

    // Hands the days over, unless the previous hand-over is still being
    // rolled up (then false, and the caller keeps them for the next time).
    // The roll-ups see the main connection's session time zone.
    // Days in `noted` were noted by notePendingDays() and are forgotten as
    // they are rolled up.
    bool start(const DaysBySite& days, const DaysBySite& noted);

private:
    QThread m_thread;
    std::unique_ptr<QObject> m_context; // lives on m_thread
    std::atomic<bool> m_busy{false};
};

} // namespace kovo::collect
