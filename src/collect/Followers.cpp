/*
 * Spreads each pass over the logs across four threads by site and merges their touched days back
 * on the creating thread. Each worker owns a thread, a QObject living there to receive queued
 * calls, a named connection and a lazily made ingestion. m_pending counts the workers still busy,
 * and m_again holds one request that arrived meanwhile.
 */
#include "collect/Followers.h"
#include "collect/Traffic.h"

#include "analytics/Ingest.h"
#include "common/Db.h"
#include "common/Log.h"

#include <QSqlDatabase>
#include <QThread>

#include <utility>

namespace kovo::collect {

namespace {

// Threads for the logs: a few sessions store several times what one can,
// and the server has cores for them.
constexpr int kWorkers = 4;

} // namespace

struct Followers::Worker {
    QThread thread;
    std::unique_ptr<QObject> context; // lives on `thread`
    QString connection;
    // Made, used and dropped on `thread`: its statements belong to the
    // thread's connection.
    std::unique_ptr<analytics::Ingest> ingest;
    RotatedQuiet quiet; // of this thread's logs

    DaysBySite follow(const QList<LogSource>& logs, Traffic& traffic)
    {
        DaysBySite touched;
        // Opened on the worker's own thread, once per pass if it is not already open.
        if (!db::openCopy(connection))
            return touched;
        const db::UseConnection use(connection);
        if (!ingest) {
            auto made = std::make_unique<analytics::Ingest>();
            // A failed init leaves ingest empty, so the next pass tries again.
            if (!made->init()) {
                qCWarning(lcCollect, "collect: cannot read the visitor secret");
                return touched;
            }
            made->countRequestsFrom(traffic.since());
            ingest = std::move(made);
        }
        followLogs(*ingest, logs, touched, traffic, quiet);
        return touched;
    }
};

Followers::Followers(DaysBySite& touched, Traffic& traffic)
    : m_touched(touched), m_traffic(traffic)
{
    for (int i = 0; i < kWorkers; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->connection = QStringLiteral("kovo-collect-follow-%1").arg(i + 1);
        worker->context = std::make_unique<QObject>();
        worker->context->moveToThread(&worker->thread);
        worker->thread.start();
        m_workers.push_back(std::move(worker));
    }
}

Followers::~Followers()
{
    for (const std::unique_ptr<Worker>& worker : m_workers) {
        Worker* w = worker.get();
        // Behind a pass still running, if any.
        QMetaObject::invokeMethod(
            w->context.get(),
            [w] {
                // Queued behind any pass already on this thread, so the ingestion and connection
                // are dropped on the thread that used them before it stops.
                w->ingest.reset();
                QSqlDatabase::removeDatabase(w->connection);
            },
            Qt::BlockingQueuedConnection);
        w->thread.quit();
        w->thread.wait();
    }
}

void Followers::start()
{
    if (m_pending > 0) {
        m_again = true;
        return;
    }
    QHash<int, QList<LogSource>> shares;
    for (const LogSource& log : logSources())
        shares[int(uint(log.siteId) % kWorkers)].append(log);
    for (auto it = shares.cbegin(); it != shares.cend(); ++it) {
        Worker* w = m_workers[size_t(it.key())].get();
        // Only workers that received logs are counted. With no logs nothing is posted, and
        // m_pending stays 0.
        ++m_pending;
        QMetaObject::invokeMethod(
            w->context.get(),
            [this, w, logs = it.value()] {
                const DaysBySite days = w->follow(logs, m_traffic);
                // Results go to m_home, on the creating thread, so m_touched and m_pending change
                // only there.
                QMetaObject::invokeMethod(
                    &m_home,
                    [this, days] {
                        for (auto day = days.cbegin(); day != days.cend(); ++day)
                            m_touched[day.key()].unite(day.value());
                        // Runs one more pass only after the last worker finishes, and
                        // std::exchange clears the request.
                        if (--m_pending == 0 && std::exchange(m_again, false)
                            && db::ensure(false))
                            start();
                    },
                    Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    }
}

} // namespace kovo::collect
