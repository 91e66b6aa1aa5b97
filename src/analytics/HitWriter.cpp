#include "analytics/HitWriter.h"

#include "analytics/SqlText.h"
#include "common/Log.h"

#include <QtEndian>

#include <cstring>
#include <utility>

namespace kovo::analytics {

namespace {

constexpr int kColumns = 21;
constexpr int kMaxMethod = 16;
constexpr int kMaxReferrer = 1000;
constexpr qint64 kMaxResponseUs = 2147483646;

// The statement for a batch, with the placeholders numbered as the server
// reads them.
QByteArray insertText(qsizetype rows)
{
    QByteArray text
        = "INSERT INTO kovo.hits (site_id, at, method, path, status, bytes, is_page, ip, "
          "visitor, session_id, country, source_kind, source, referrer, search_terms, "
          "device, browser, os, bot, engaged_secs, response_us) VALUES ";
    text.reserve(text.size() + rows * kColumns * 7);
    int n = 0;
    for (qsizetype row = 0; row < rows; ++row) {
        text += row ? ", (" : "(";
        for (int column = 0; column < kColumns; ++column) {
            if (column)
                text += ", ";
            const QByteArray placeholder = '$' + QByteArray::number(++n);
            text += column == 7 ? "CAST(" + placeholder + " AS inet)" : placeholder;
        }
        text += ')';
    }
    return text;
}

void addText(db::Params* values, const QString& text)
{
    values->add(sqlText(text).toUtf8());
}

void addTextOrNull(db::Params* values, const QString& text)
{
    const QString clean = sqlText(text);
    if (clean.isEmpty())
        values->addNull();
    else
        values->add(clean.toUtf8());
}

// Numbers, flags, times and hashes travel in the binary form of their
// column's type: nothing for the server to parse.
template <typename Int>
void addInteger(db::Params* values, Int n)
{
    const Int big = qToBigEndian(n);
    values->addBinary(QByteArrayView(reinterpret_cast<const char*>(&big), sizeof big));
}

// A timestamp with time zone: microseconds since 2000-01-01 00:00 UTC.
void addTime(db::Params* values, const QDateTime& at)
{
    constexpr qint64 kEpoch2000Ms = 946684800000;
    addInteger<qint64>(values, (at.toMSecsSinceEpoch() - kEpoch2000Ms) * 1000);
}

// The 21 values of a row, in the order of the statement's columns.
void addRow(db::Params* values, qint32 siteId, const HitRow& r)
{
    addInteger<qint32>(values, siteId);
    addTime(values, r.log.at);
    addText(values, QString::fromLatin1(r.log.method.left(kMaxMethod)));
    addText(values, r.path.left(kMaxHitPath));
    addInteger<qint16>(values, qint16(r.log.status)); // checked when the line was read
    addInteger<qint64>(values, r.log.bytes);
    const char page = r.page ? 1 : 0;
    values->addBinary(QByteArrayView(&page, 1));
    addTextOrNull(values, r.ip);
    values->addBinary(r.visitor);
    addInteger<qint64>(values, r.session);
    addTextOrNull(values, r.country);
    addText(values, r.source.kind);
    addTextOrNull(values, r.source.name);
    addTextOrNull(values, QString::fromUtf8(r.log.referrer.left(kMaxReferrer)));
    addTextOrNull(values, r.source.searchTerms);
    addText(values, r.client.device);
    addText(values, r.client.browser);
    addText(values, r.client.os);
    addTextOrNull(values, r.client.bot);
    if (r.engagedSecs.isNull()) {
        values->addNull();
    } else {
        const float secs = float(r.engagedSecs.toDouble()); // a real
        quint32 bits = 0;
        std::memcpy(&bits, &secs, sizeof bits);
        addInteger<quint32>(values, bits);
    }
    if (r.log.responseUs >= 0 && r.log.responseUs <= kMaxResponseUs)
        addInteger<qint32>(values, qint32(r.log.responseUs));
    else
        values->addNull();
}

void addRows(db::Params* values, int siteId, const QList<HitRow>& rows)
{
    values->clear();
    for (const HitRow& row : rows)
        addRow(values, siteId, row);
}

constexpr char kBatchStatement[] = "kovo_hits_batch";
constexpr char kRollback[] = "ROLLBACK TO SAVEPOINT kovo_batch";
// Savepoints of a call at most: well within the 64 subtransactions that
// PostgreSQL keeps per transaction. Rows tried one at a time add none: their
// savepoints are undone.
constexpr qsizetype kSavepoints = 32;
// Rows tried one at a time that are in flight at once.
constexpr qsizetype kRowsAhead = 16;

// The text of a full batch, made once: it has 4200 placeholders.
const QByteArray& fullBatchText()
{
    static const QByteArray text = insertText(kBatchRows);
    return text;
}

void report(const QByteArray& error)
{
    if (!error.isEmpty())
        qCWarning(lcDb, "sql: %s", error.constData());
}

} // namespace

HitWriter::HitWriter(db::Pipeline& statements, qsizetype expectedRows)
    : m_statements(statements)
    , m_prepared(statements.prepareOnce(kBatchStatement, fullBatchText()))
{
    const qsizetype batches = (expectedRows + kBatchRows - 1) / kBatchRows;
    m_perSavepoint = int(qMax<qsizetype>(1, (batches + kSavepoints - 1) / kSavepoints));
}

void HitWriter::write(int siteId, const QList<HitRow>& rows)
{
    if (m_stopped || m_broken)
        return;
    Batch batch;
    batch.index = m_written++;
    batch.rows = rows.size();
    if (!m_spare.empty()) {
        batch.values = std::move(m_spare.back());
        m_spare.pop_back();
    }
    addRows(&batch.values, siteId, rows);
    m_window.push_back(std::move(batch));
    send(m_window.back());
    settle(1);
}

int HitWriter::end()
{
    settle(0);
    if (m_broken)
        return -1;
    qsizetype stored = m_confirmed;
    for (const Batch& batch : m_window)
        stored += batch.stored;
    return int(stored);
}

// Sends a batch's statements: the savepoint first when the batch is the first
// of its group to go. False when the transaction needs mending first.
bool HitWriter::send(Batch& batch)
{
    if (batch.mode == Mode::Dropped)
        return true;
    Sent sent{batch.index, {}};
    bool ok = true;
    const int group = batch.index / m_perSavepoint;
    if (m_planned.group != group) {
        // The batches' plan does not depend on their values: one generic
        // plan instead of one for each of the first executions.
        ok = (m_planned.setUp
              || queue(&sent, Kind::SetUp, "SET LOCAL plan_cache_mode = force_generic_plan"))
            && (!m_planned.savepoint || queue(&sent, Kind::Release, "RELEASE SAVEPOINT kovo_batch"))
            && queue(&sent, Kind::Savepoint, "SAVEPOINT kovo_batch");
    }
    if (ok && batch.mode == Mode::RowByRow) {
        // The rows are tried once everything before them has settled.
        m_statements.endGroup();
        if (!sent.kinds.isEmpty())
            m_flight.append(std::exchange(sent, Sent{batch.index, {}}));
        while (!m_flight.isEmpty())
            finishOldest();
        if (m_failure)
            return false;
        if (!batch.tried)
            tryRows(batch);
        if (m_failure || m_broken)
            return false;
        if (batch.acceptedRows > 0 && m_statements.sendParams(insertText(batch.acceptedRows),
                                                              batch.accepted))
            sent.kinds.append(Kind::Insert);
        else
            ok = batch.acceptedRows == 0;
    } else if (ok) {
        ok = batch.rows == kBatchRows && m_prepared
            ? m_statements.sendPrepared(kBatchStatement, batch.values)
            : m_statements.sendParams(insertText(batch.rows), batch.values);
        if (ok)
            sent.kinds.append(Kind::Insert);
    }
    m_statements.endGroup();
    if (!sent.kinds.isEmpty())
        m_flight.append(sent);
    if (!ok) {
        // Not sent (the connection failed): what the transaction holds is
        // not known any more.
        m_broken = true;
        return false;
    }
    return true;
}

// A statement of the transaction's own, planned to succeed.
bool HitWriter::queue(Sent* sent, Kind kind, const char* sql)
{
    if (!m_statements.sendParams(sql, db::Params()))
        return false;
    sent->kinds.append(kind);
    m_planned.apply(kind, sent->batch / m_perSavepoint);
    return true;
}

void HitWriter::State::apply(Kind kind, int batchGroup)
{
    switch (kind) {
    case Kind::SetUp:
        setUp = true;
        break;
    case Kind::Release:
        savepoint = false;
        break;
    case Kind::Savepoint:
        savepoint = true;
        group = batchGroup;
        break;
    case Kind::Insert:
        break;
    }
}

// The rows of a batch that failed, one at a time, each under a savepoint that
// is undone at once: trying leaves no subtransaction behind. The accepted
// rows are gathered to be inserted together. Each refusal is logged, or one
// only when the server refused them all; the batch's own failure is logged
// when no row alone was refused.
void HitWriter::tryRows(Batch& batch)
{
    const QByteArray single = insertText(1);
    QByteArrayList refusals;
    batch.accepted.clear();
    batch.acceptedRows = 0;
    qsizetype sent = 0;
    qsizetype done = 0;
    const auto finishRow = [&] {
        QList<bool> tried;
        QList<bool> undone;
        QByteArrayList errors;
        QByteArrayList undoErrors;
        m_statements.finish(&tried, nullptr, &errors);
        m_statements.finish(&undone, nullptr, &undoErrors);
        const qsizetype row = done++;
        if (undone.size() != 2 || !undone.at(0) || !undone.at(1) || !tried.value(0)) {
            if (!m_failure)
                m_failure = Failure{batch.index, Kind::Savepoint,
                                    errors.value(0) + undoErrors.value(0) + undoErrors.value(1)};
        } else if (tried.value(1)) {
            batch.accepted.addFrom(batch.values, row * kColumns, kColumns);
            ++batch.acceptedRows;
        } else {
            refusals.append(errors.value(1));
        }
    };
    db::Params values;
    for (qsizetype row = 0; row < batch.rows; ++row) {
        values.clear();
        values.addFrom(batch.values, row * kColumns, kColumns);
        const bool ok = m_statements.sendParams("SAVEPOINT kovo_row", db::Params())
            && m_statements.sendParams(single, values) && m_statements.endGroup()
            && m_statements.sendParams("ROLLBACK TO SAVEPOINT kovo_row", db::Params())
            && m_statements.sendParams("RELEASE SAVEPOINT kovo_row", db::Params())
            && m_statements.endGroup();
        if (!ok) {
            m_broken = true;
            break;
        }
        ++sent;
        while (sent - done > kRowsAhead)
            finishRow();
    }
    while (done < sent)
        finishRow();
    if (m_failure || m_broken)
        return;
    batch.tried = true;
    if (refusals.isEmpty())
        report(batch.error);
    else if (refusals.size() == batch.rows)
        report(refusals.value(0));
    else
        for (const QByteArray& refusal : std::as_const(refusals))
            report(refusal);
}

// Waits until at most `keep` groups of statements are in flight, mending
// failures on the way.
void HitWriter::settle(qsizetype keep)
{
    while (!m_broken) {
        while (m_flight.size() > keep || (m_failure && !m_flight.isEmpty()))
            finishOldest();
        if (!m_failure)
            return;
        recover();
    }
    // Lost with the transaction: nothing will be mended. All that was sent
    // comes back first, so that the transaction can be rolled back.
    while (!m_flight.isEmpty())
        finishOldest();
    while (m_statements.isOpen())
        m_statements.finish();
}

// Waits for the oldest group in flight. After a failure, everything sent
// behind it ran into the failed transaction and changed nothing.
void HitWriter::finishOldest()
{
    const Sent sent = m_flight.takeFirst();
    QList<bool> outcomes;
    QByteArrayList errors;
    m_statements.finish(&outcomes, nullptr, &errors);
    for (qsizetype i = 0; i < sent.kinds.size() && !m_failure; ++i) {
        const Kind kind = sent.kinds.at(i);
        if (!outcomes.value(i)) {
            m_failure = Failure{sent.batch, kind, errors.value(i)};
            break;
        }
        m_known.apply(kind, sent.batch / m_perSavepoint);
        if (kind == Kind::Savepoint) {
            confirmBefore(m_known.group);
        } else if (kind == Kind::Insert) {
            if (Batch* batch = find(sent.batch))
                batch->stored = batch->mode == Mode::RowByRow ? batch->acceptedRows : batch->rows;
        }
    }
}

// Goes back to the savepoint after a failure, settles what failed (its rows
// one at a time, or, when that was done, the batch given up) and sends the
// batches since the savepoint again.
void HitWriter::recover()
{
    const Failure failure = *std::exchange(m_failure, std::nullopt);
    if (!m_known.savepoint || !m_statements.sendParams(kRollback, db::Params())
        || !m_statements.finish()) {
        report(failure.error);
        m_broken = true;
        return;
    }
    m_planned = m_known;
    for (Batch& batch : m_window)
        batch.stored = 0;
    Batch* failed = find(failure.batch);
    if (failure.kind != Kind::Insert || !failed) {
        // Not a row's fault: the rest of the call is not stored.
        report(failure.error);
        m_stopped = true;
        return;
    }
    if (failed->mode == Mode::Whole && failed->rows > 1) {
        failed->mode = Mode::RowByRow; // each refusal is logged then
        failed->error = failure.error;
    } else {
        report(failure.error);
        failed->mode = Mode::Dropped;
    }
    for (Batch& batch : m_window) {
        if (!send(batch))
            return;
    }
}

// The batches before the savepoint of `group` are stored for good.
void HitWriter::confirmBefore(int group)
{
    while (!m_window.empty() && m_window.front().index / m_perSavepoint < group) {
        Batch& batch = m_window.front();
        m_confirmed += batch.stored;
        batch.values.clear();
        m_spare.push_back(std::move(batch.values));
        m_window.pop_front();
    }
}

HitWriter::Batch* HitWriter::find(int index)
{
    if (m_window.empty() || index < m_window.front().index)
        return nullptr;
    const auto at = std::size_t(index - m_window.front().index);
    return at < m_window.size() ? &m_window[at] : nullptr;
}

} // namespace kovo::analytics
