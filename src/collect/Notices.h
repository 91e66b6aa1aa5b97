#pragma once

#include "common/Notify.h"

#include <QThreadPool>

#include <atomic>
#include <memory>

namespace kovo::collect {

// Notifications waiting to be sent beyond the one under way; more are
// dropped (and logged): a peer that never answers holds at most these.
constexpr int kMaxWaitingNotices = 32;

// Sends the alerts' notifications one at a time on a thread of their own,
// never on the main thread: the mail dialogue blocks its thread for each of
// its waits and for the lookup of the server's name.
class Notices {
public:
    explicit Notices(notify::Config config);
    // Drops what waits and waits for the notification under way, which
    // ends within its own waits.
    ~Notices();
    Notices(const Notices&) = delete;
    Notices& operator=(const Notices&) = delete;

    void send(const notify::Message& message);

private:
    const notify::Config m_config;
    std::shared_ptr<std::atomic<int>> m_waiting = std::make_shared<std::atomic<int>>(0);
    QThreadPool m_thread;
};

} // namespace kovo::collect
