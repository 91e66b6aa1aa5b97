#pragma once

#include "analytics/HitRow.h"
#include "common/Db.h"

#include <QByteArray>
#include <QList>

#include <deque>
#include <optional>
#include <vector>

namespace kovo::analytics {

// Rows per insert statement.
constexpr int kBatchRows = 200;

// Stores the rows of one ingestion call, inside the caller's transaction.
// The statements are sent without waiting for each other: the next batch is
// queued behind the one the server is storing, so the server does not wait
// for the client between batches. Values travel in the binary form of their
// column's type where there is one.
//
// A row the server refuses costs only itself. Batches share a savepoint, a
// few at a time; when a statement fails, the transaction goes back to that
// savepoint, the failed batch's rows are tried one at a time (each under a
// savepoint that is undone at once, then the accepted ones are inserted
// together), and the batches since the savepoint are sent again. A call
// sets few savepoints, however large: PostgreSQL keeps 64 subtransactions
// of a transaction in shared memory, and beyond that every other session
// has to look them up in pg_subtrans.
class HitWriter {
public:
    // `expectedRows`, the most rows the call can give, sets how many batches
    // share a savepoint. Full batches use a statement the session prepares
    // once (`statements` remembers it from call to call); that needs an idle
    // connection, so it happens here, before anything is sent.
    HitWriter(db::Pipeline& statements, qsizetype expectedRows);
    HitWriter(const HitWriter&) = delete;
    HitWriter& operator=(const HitWriter&) = delete;

    // Queues a batch of at most kBatchRows rows and lets the one before it
    // finish.
    void write(int siteId, const QList<HitRow>& rows);

    // Waits for everything sent and leaves the transaction fit for its
    // commit; gives the rows it holds, or -1 when it must not be committed
    // (a failure left nothing to go back to).
    int end();

private:
    enum class Kind { SetUp, Savepoint, Release, Insert };
    enum class Mode { Whole, RowByRow, Dropped };

    struct Batch {
        int index = 0; // in the call; index / m_perSavepoint is its savepoint's
        qsizetype rows = 0;
        db::Params values;
        Mode mode = Mode::Whole;
        QByteArray error; // why the batch failed whole
        bool tried = false; // RowByRow: its rows were tried
        db::Params accepted; // the rows the server took one at a time
        qsizetype acceptedRows = 0;
        qsizetype stored = 0; // rows its settled insert stored
    };

    // One group of statements in flight.
    struct Sent {
        int batch = 0;
        QList<Kind> kinds;
    };

    struct Failure {
        int batch = 0;
        Kind kind = Kind::Insert;
        QByteArray error;
    };

    // The transaction's savepoint, as the settled statements left it (known)
    // or as it is when everything in flight succeeds (planned).
    struct State {
        bool setUp = false;
        bool savepoint = false;
        int group = -1; // the savepoint's batches: index / m_perSavepoint

        // A statement of batches of `group` succeeded.
        void apply(Kind kind, int batchGroup);
    };

    bool send(Batch& batch);
    bool queue(Sent* sent, Kind kind, const char* sql);
    void tryRows(Batch& batch);
    void settle(qsizetype keep);
    void finishOldest();
    void recover();
    void confirmBefore(int group);
    Batch* find(int index);

    db::Pipeline& m_statements;
    bool m_prepared;
    int m_perSavepoint = 1;
    int m_written = 0;
    // The batches since the known savepoint, kept to be sent again.
    std::deque<Batch> m_window;
    std::vector<db::Params> m_spare; // buffers of confirmed batches, for reuse
    QList<Sent> m_flight; // oldest first
    qsizetype m_confirmed = 0; // rows stored before the known savepoint
    State m_known;
    State m_planned;
    std::optional<Failure> m_failure; // not mended yet
    bool m_stopped = false; // nothing more is sent; what is stored stays
    bool m_broken = false;  // the transaction is lost
};

} // namespace kovo::analytics
