/*
 * Runs SQL work on a pool thread over a connection named for that work alone, with the server's
 * statement_timeout and a thread-local deadline both set to the work's limit, then posts the
 * outcome to the context object's thread. The deadline is per thread, so sqlTimeSpent() sees only
 * the work on its own thread and is false outside it.
 */
#include "web/SqlThreads.h"

#include "common/Db.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QObject>

#include <atomic>

namespace kovo {

namespace {

// Names of the connections, one for each piece of work.
std::atomic<quint64> gConnections{0};

thread_local QDeadlineTimer tDeadline{QDeadlineTimer::Forever};

SqlOutcome runOnOwnConnection(int limitMs, const std::function<void()>& work)
{
    // Each call gets a new name: the third call uses "kovo-web-sql-3".
    const QString name = QStringLiteral("kovo-web-sql-%1").arg(++gConnections);
    // Stays Unreachable unless the timeout statement succeeds, in which case the work does not
    // run.
    SqlOutcome outcome = SqlOutcome::Unreachable;
    db::onOwnConnection(name, [&] {
        if (db::execText(QStringLiteral("SET statement_timeout = %1").arg(limitMs))) {
            tDeadline = QDeadlineTimer(limitMs);
            work();
            // Checked after the work returns, so work whose last statement ended past the limit
            // also counts as TooLong.
            outcome = tDeadline.hasExpired() ? SqlOutcome::TooLong : SqlOutcome::Done;
            // Reset because the pool thread is reused by later work.
            tDeadline = QDeadlineTimer(QDeadlineTimer::Forever);
        }
    });
    return outcome;
}

} // namespace

SqlThreads::SqlThreads(int threads)
{
    m_pool.setMaxThreadCount(threads);
}

SqlThreads::~SqlThreads()
{
    // Queued work is dropped before the wait, so only work already running delays destruction.
    m_pool.clear();
    m_pool.waitForDone();
}

void SqlThreads::run(QObject* context, int limitMs, std::function<void()> work,
                     std::function<void(SqlOutcome)> done)
{
    m_pool.start([context, limitMs, work = std::move(work), done = std::move(done)] {
        const SqlOutcome outcome = runOnOwnConnection(limitMs, work);
        QMetaObject::invokeMethod(
            context, [done, outcome] { done(outcome); }, Qt::QueuedConnection);
    });
}

bool sqlTimeSpent()
{
    return tDeadline.hasExpired();
}

} // namespace kovo
