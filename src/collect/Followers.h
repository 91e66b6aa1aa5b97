#pragma once

#include "collect/Follow.h"

#include <QObject>

#include <memory>
#include <vector>

namespace kovo::collect {

// Log passes on a few threads, each with a database connection of its own,
// so that the logs of different sites are stored at the same time. A site
// always goes to the same thread, whose ingestion keeps that site's visits.
// A pass is over when every thread is through with its logs, and the next
// one starts only then: no log is read twice at once.
class Followers {
public:
    // The days that receive hits are added to `touched`, on the thread that
    // makes the object, as each thread finishes its part of a pass; the
    // stored lines' requests and bytes go to `traffic` as they are stored.
    Followers(DaysBySite& touched, Traffic& traffic);
    ~Followers();
    Followers(const Followers&) = delete;
    Followers& operator=(const Followers&) = delete;

    // Starts a pass over every registered log. While the previous pass is
    // still running, the new one starts as soon as that one is over.
    void start();

private:
    struct Worker;

    DaysBySite& m_touched;
    Traffic& m_traffic;
    QObject m_home; // where the threads' results arrive
    std::vector<std::unique_ptr<Worker>> m_workers;
    int m_pending = 0; // threads still busy with the current pass
    bool m_again = false; // a pass was asked for meanwhile
};

} // namespace kovo::collect
