#pragma once

#include <QDateTime>

#include <atomic>

namespace kovo::collect {

// The requests and the bytes sent that the followed access logs record, as
// their lines are stored: Apache's rates, since its status page keeps no
// count of requests. The log threads add, the sampler reads.
class Traffic {
public:
    // Requests that came before `since` (the collector's start) are not
    // counted: the lines a log got while the collector was stopped would
    // all land in one sample.
    explicit Traffic(const QDateTime& since) : m_since(since) {}
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    QDateTime since() const { return m_since; }

    void add(qint64 requests, qint64 bytes)
    {
        m_requests.fetch_add(requests, std::memory_order_relaxed);
        m_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    qint64 requests() const { return m_requests.load(std::memory_order_relaxed); }
    qint64 bytes() const { return m_bytes.load(std::memory_order_relaxed); }

private:
    const QDateTime m_since;
    std::atomic<qint64> m_requests{0};
    std::atomic<qint64> m_bytes{0};
};

} // namespace kovo::collect
