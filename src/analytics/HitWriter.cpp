#include "analytics/HitWriter.h"

#include "analytics/SqlText.h"
#include "analytics/Visits.h"

#include <QLocale>
#include <QtEndian>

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
    if (r.engagedSecs.isNull())
        values->addNull();
    else
        values->add(
            QByteArray::number(r.engagedSecs.toDouble(), 'g', QLocale::FloatingPointShortest));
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
constexpr char kSavepoint[] = "SAVEPOINT kovo_batch";
constexpr char kRollback[] = "ROLLBACK TO SAVEPOINT kovo_batch";

// The text of a full batch, made once: it has 4200 placeholders.
const QByteArray& fullBatchText()
{
    static const QByteArray text = insertText(kBatchRows);
    return text;
}

} // namespace

HitWriter::HitWriter(db::Pipeline& statements)
    : m_statements(statements)
    , m_prepared(statements.prepareOnce(kBatchStatement, fullBatchText()))
{
}

int HitWriter::write(int siteId, const QList<HitRow>& rows, bool drawVisitNumbers)
{
    db::Params& values = m_buffers[m_turn];
    m_turn ^= 1;
    addRows(&values, siteId, rows);
    send(&values, rows.size(), drawVisitNumbers);
    drain(1);
    return std::exchange(m_stored, 0);
}

int HitWriter::settle()
{
    drain(0);
    return std::exchange(m_stored, 0);
}

int HitWriter::end()
{
    drain(0);
    if (m_known.aborted && m_known.savepoint) {
        Batch rollback{nullptr, 0, {}};
        if (queue(&rollback, Kind::RollbackTo, kRollback)) {
            m_statements.endGroup();
            m_flight.append(rollback);
        }
        drain(0);
    }
    return std::exchange(m_stored, 0);
}

void HitWriter::State::apply(Kind kind, bool ok)
{
    // The transaction stays failed until the rollback to the savepoint.
    if (!ok) {
        aborted = true;
        return;
    }
    switch (kind) {
    case Kind::SetUp:
        setUp = true;
        break;
    case Kind::Savepoint:
        savepoint = true;
        dirty = false;
        break;
    case Kind::Release:
        savepoint = false;
        break;
    case Kind::RollbackTo:
        aborted = false;
        dirty = false;
        break;
    case Kind::Insert:
        dirty = true;
        break;
    case Kind::VisitNumbers:
        break;
    }
}

// `values` must stay unchanged until the batch is settled.
void HitWriter::send(const db::Params* values, qsizetype rows, bool drawVisitNumbers)
{
    Batch batch{values, rows, {}};
    State& plan = m_planned;
    bool ok = true;
    if (plan.aborted) {
        ok = plan.savepoint && queue(&batch, Kind::RollbackTo, kRollback);
    } else if (!plan.savepoint) {
        // The batches' plan does not depend on their values: one generic
        // plan instead of one for each of the first executions.
        ok = (plan.setUp
              || queue(&batch, Kind::SetUp, "SET LOCAL plan_cache_mode = force_generic_plan"))
            && queue(&batch, Kind::Savepoint, kSavepoint);
    } else if (plan.dirty) {
        ok = queue(&batch, Kind::Release, "RELEASE SAVEPOINT kovo_batch")
            && queue(&batch, Kind::Savepoint, kSavepoint);
    }
    if (ok) {
        ok = rows == kBatchRows && m_prepared
            ? m_statements.sendPrepared(kBatchStatement, *values)
            : m_statements.sendParams(insertText(rows), *values);
        if (ok)
            batch.kinds.append(Kind::Insert);
    }
    if (ok && drawVisitNumbers && !m_drawing)
        m_drawing = queue(&batch, Kind::VisitNumbers, visitNumberDraw(kVisitNumberBlock));
    m_statements.endGroup();
    for (const Kind kind : std::as_const(batch.kinds))
        plan.apply(kind, true);
    if (!batch.kinds.isEmpty())
        m_flight.append(batch);
    if (!ok)
        drain(0); // what was sent still has to finish
}

bool HitWriter::queue(Batch* batch, Kind kind, const QByteArray& sql)
{
    if (!m_statements.sendParams(sql, db::Params()))
        return false;
    batch->kinds.append(kind);
    return true;
}

// Waits until at most `keep` batches are in flight.
void HitWriter::drain(qsizetype keep)
{
    while (m_flight.size() > keep) {
        const Batch batch = m_flight.takeFirst();
        if (finish(batch) || m_flight.isEmpty())
            continue;
        // The batches queued behind the failed one ran into the failed
        // transaction: after the rollback to the savepoint they go again.
        const QList<Batch> behind = std::exchange(m_flight, {});
        for (const Batch& later : behind)
            finish(later);
        m_planned = m_known;
        for (const Batch& later : behind)
            send(later.values, later.rows);
    }
    if (m_flight.isEmpty())
        m_planned = m_known;
}

// Waits for the batch's statements; false when one failed.
bool HitWriter::finish(const Batch& batch)
{
    QList<bool> outcomes;
    QList<QByteArrayList> columns;
    m_statements.finish(&outcomes, &columns);
    bool all = true;
    for (qsizetype i = 0; i < batch.kinds.size(); ++i) {
        const Kind kind = batch.kinds.at(i);
        const bool ok = i < outcomes.size() && outcomes.at(i);
        if (kind == Kind::VisitNumbers) {
            // Numbers drawn are the caller's even when the batch is rolled back.
            m_drawing = false;
            for (const QByteArray& id : columns.value(i))
                m_visitNumbers.append(id.toLongLong());
            continue;
        }
        m_known.apply(kind, ok);
        all = all && ok;
        if (ok && kind == Kind::Insert)
            m_stored += int(batch.rows);
    }
    return all;
}

} // namespace kovo::analytics
