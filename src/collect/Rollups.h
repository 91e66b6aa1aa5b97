#pragma once

#include "collect/Follow.h"

#include <QThread>

#include <atomic>
#include <memory>

namespace kovo::collect {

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
    bool start(const DaysBySite& days);

private:
    QThread m_thread;
    std::unique_ptr<QObject> m_context; // lives on m_thread
    std::atomic<bool> m_busy{false};
};

} // namespace kovo::collect
