#pragma once

#include <QString>

#include <atomic>
#include <thread>

// The end of an account waits on no one but the superuser: while an
// EndWatch lives, the superuser's sessions its thread starts carry a tag of
// their own, and a second session asks the server, again and again, who
// blocks each of them that waits for a lock (pg_blocking_pids), and ends
// each blocker that is not a superuser's: another account's transaction
// that holds a row the end changes, a lock on a table, the account's own.
namespace kovo::hosting {

class EndWatch {
public:
    EndWatch();
    ~EndWatch();
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;

private:
    QString m_tag;
    QString m_before;
    std::atomic<bool> m_done{false};
    std::thread m_watcher;
};

} // namespace kovo::hosting
