#pragma once

#include "analytics/HitRow.h"
#include "common/Db.h"

#include <QList>

namespace kovo::analytics {

// Rows per insert statement.
constexpr int kBatchRows = 200;

// Stores the rows of one ingestion call, inside the caller's transaction.
// The statements are sent in groups (the savepoint work that is due, then one
// batch's insert) without waiting for each other: the next batch is queued
// behind the one the server is storing, so the server does not wait for the
// client between batches. Every batch runs under a savepoint, so a batch that
// fails loses only itself; a batch queued behind a failed one ran into the
// failed transaction and is sent again. Values travel in the binary form of
// their column's type where there is one.
class HitWriter {
public:
    // Full batches use a statement the session prepares once (`statements`
    // remembers it from call to call); that needs an idle connection, so it
    // happens here, before anything is sent.
    explicit HitWriter(db::Pipeline& statements);
    HitWriter(const HitWriter&) = delete;
    HitWriter& operator=(const HitWriter&) = delete;

    // Queues a batch of at most kBatchRows rows and lets the one before it
    // finish; gives the rows stored by batches that finished. Without a
    // savepoint to return to after a failure, nothing is sent and the rows
    // are lost. With `drawVisitNumbers`, numbers are drawn behind the insert
    // unless a draw is already in flight (see takeVisitNumbers()).
    int write(int siteId, const QList<HitRow>& rows, bool drawVisitNumbers);

    // Waits for everything in flight; gives the rows stored.
    int settle();

    // Settles everything and leaves the transaction fit for its commit,
    // also after a failure of the last batch; gives the rows stored.
    int end();

    // Visit numbers drawn by the batches settled so far.
    QList<qint64> takeVisitNumbers() { return std::exchange(m_visitNumbers, {}); }

private:
    enum class Kind { SetUp, Savepoint, Release, RollbackTo, Insert, VisitNumbers };

    struct State {
        bool setUp = false;
        bool savepoint = false; // kovo_batch exists
        bool dirty = false; // rows stored since it was set
        bool aborted = false; // a statement failed since then

        void apply(Kind kind, bool ok);
    };

    struct Batch {
        const db::Params* values;
        qsizetype rows;
        QList<Kind> kinds; // the statements sent for it, in order
    };

    void send(const db::Params* values, qsizetype rows, bool drawVisitNumbers = false);
    bool queue(Batch* batch, Kind kind, const QByteArray& sql);
    void drain(qsizetype keep);
    bool finish(const Batch& batch);

    db::Pipeline& m_statements;
    bool m_prepared;
    // A batch's values stay put until it is settled: two buffers in turn.
    db::Params m_buffers[2];
    int m_turn = 0;
    QList<Batch> m_flight; // sent and not yet settled, oldest first
    int m_stored = 0; // rows of the batches finished since the last report
    bool m_drawing = false; // a draw of visit numbers is in flight
    QList<qint64> m_visitNumbers; // drawn and not yet taken
    State m_known; // as the settled statements left the transaction
    State m_planned; // as it is when everything in flight succeeds
};

} // namespace kovo::analytics
