#pragma once

#include <QThreadPool>

#include <functional>

class QObject;

namespace kovo {

// How work off the event loop ended.
enum class SqlOutcome {
    Done,
    TooLong,    // it passed its time: what it found is incomplete
    Unreachable // no connection to the database: it did not run
};

// SQL whose time others' data decide (an account's hits, the files of the
// databases) runs here, never on kovo-web's event loop: on a thread of a
// pool of its own, on a connection made for the work and gone after it (the
// pool's threads differ), whose statements the server cancels once they
// pass the work's time. Work that runs statements of its own checks
// sqlTimeSpent() before each, so that none starts once the time is spent.
class SqlThreads {
public:
    explicit SqlThreads(int threads);
    // Drops the work not yet started and waits for the work running, whose
    // statements are bounded.
    ~SqlThreads();
    SqlThreads(const SqlThreads&) = delete;
    SqlThreads& operator=(const SqlThreads&) = delete;

    // Runs `work` on a thread of the pool with db::database() its own
    // connection, then `done` on the thread of `context`, which must outlive
    // this object.
    void run(QObject* context, int limitMs, std::function<void()> work,
             std::function<void(SqlOutcome)> done);

private:
    QThreadPool m_pool;
};

// Whether the time of the work running on this thread is spent; false
// outside such work.
bool sqlTimeSpent();

} // namespace kovo
