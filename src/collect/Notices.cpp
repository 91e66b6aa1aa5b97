/*
 * Hands each notification to a one-thread pool and counts in a shared counter how many are
 * pending, so tasks can still decrement it.
 */
#include "collect/Notices.h"

#include "common/Log.h"

#include <utility>

namespace kovo::collect {

Notices::Notices(notify::Config config) : m_config(std::move(config))
{
    m_thread.setMaxThreadCount(1);
}

Notices::~Notices()
{
    m_thread.clear();
}

void Notices::send(const notify::Message& message)
{
    // The count before adding includes the one under way, so at most 33 (one running, 32 waiting)
    // are in flight.
    if (m_waiting->fetch_add(1) >= kMaxWaitingNotices + 1) {
        m_waiting->fetch_sub(1);
        qCWarning(lcCollect, "collect: notification not sent, too many are waiting: %s",
                  qUtf8Printable(message.text));
        return;
    }
    m_thread.start([config = m_config, message, waiting = m_waiting] {
        notify::send(config, message);
        waiting->fetch_sub(1);
    });
}

} // namespace kovo::collect
