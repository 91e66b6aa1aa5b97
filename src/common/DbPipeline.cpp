// Statements through libpq beside Qt's driver: their values, those run and
// waited for, and those sent ahead in groups (Pipeline).

#include "common/Db.h"
#include "common/DbDetail.h"
#include "common/Log.h"

#include <QSqlDriver>

#include <utility>

namespace kovo::db {

using detail::currentDatabase;
using detail::Libpq;
using detail::libpq;
using detail::pgConnection;
using detail::pipelineBusy;

namespace {

// Result states, as libpq numbers them.
constexpr int kCommandOk = 1;
constexpr int kTuplesOk = 2;
constexpr int kPipelineSync = 10;
constexpr int kPipelineAborted = 11;

// The libpq handle of database(), or null after logging why not.
void* statementConnection()
{
    void* conn = nullptr;
    if (!libpq().complete() || !pgConnection(currentDatabase().driver(), &conn) || !conn) {
        qCWarning(lcDb, "sql: no PostgreSQL connection to run the statement on");
        return nullptr;
    }
    return conn;
}

// The same for a statement run and waited for.
void* idleConnection()
{
    void* conn = statementConnection();
    return conn && !pipelineBusy(conn) ? conn : nullptr;
}

// Logs a failed statement's error, or hands it to `error` when given. A
// statement sent without waiting and skipped after an earlier failure has
// nothing more to say, and neither has one refused because the transaction
// failed before it: the cause was reported when it happened. A prepared
// statement gone from the session (DEALLOCATE, DISCARD) makes `prepared`
// forget what it remembers.
bool outcome(void* conn, Libpq::Result result, bool sentAhead = false,
            QHash<QByteArray, QPair<void*, int>>* prepared = nullptr, QByteArray* error = nullptr)
{
    const Libpq& api = libpq();
    const int status = result ? api.resultStatus(result) : -1;
    const bool ok = status == kCommandOk || status == kTuplesOk;
    const char* state = result && !ok ? api.resultErrorField(result, 'C') : nullptr;
    const bool echo = sentAhead && qstrcmp(state, "25P02") == 0; // in failed transaction
    if (prepared && qstrcmp(state, "26000") == 0)
        prepared->clear();
    if (!ok && status != kPipelineAborted && !echo) {
        const QByteArray why
            = QByteArray(result ? api.resultErrorMessage(result) : api.errorMessage(conn)).trimmed();
        if (error)
            *error = why;
        else
            qCWarning(lcDb, "sql: %s", why.constData());
    }
    if (result)
        api.clear(result);
    return ok;
}

void logConnectionError(void* conn)
{
    qCWarning(lcDb, "sql: %s", QByteArray(libpq().errorMessage(conn)).trimmed().constData());
}

} // namespace

void Params::add(QByteArrayView text)
{
    m_offsets.append(m_buffer.size());
    m_lengths.append(int(text.size()));
    m_formats.append(0);
    m_buffer.append(text);
    m_buffer.append('\0');
}

void Params::addBinary(QByteArrayView bytes)
{
    m_offsets.append(m_buffer.size());
    m_lengths.append(int(bytes.size()));
    m_formats.append(1);
    m_buffer.append(bytes);
}

void Params::addNull()
{
    m_offsets.append(-1);
    m_lengths.append(0);
    m_formats.append(0);
}

void Params::addFrom(const Params& other, qsizetype first, qsizetype count)
{
    for (qsizetype i = first; i < first + count; ++i) {
        const qsizetype offset = other.m_offsets.at(i);
        const QByteArrayView value(other.m_buffer.constData() + qMax(offset, qsizetype(0)),
                                   other.m_lengths.at(i));
        if (offset < 0)
            addNull();
        else if (other.m_formats.at(i) == 1)
            addBinary(value);
        else
            add(value);
    }
}

void Params::clear()
{
    // Keeps the memory for the next statement of the same size.
    m_buffer.resize(0);
    m_offsets.resize(0);
    m_lengths.resize(0);
    m_formats.resize(0);
}

QList<const char*> Params::pointers() const
{
    QList<const char*> out;
    out.reserve(m_offsets.size());
    for (const qsizetype offset : m_offsets)
        out.append(offset < 0 ? nullptr : m_buffer.constData() + offset);
    return out;
}

bool prepare(const QByteArray& name, const QByteArray& statement)
{
    void* conn = idleConnection();
    return conn
        && outcome(conn, libpq().prepare(conn, name.constData(), statement.constData(), 0, nullptr));
}

bool execPrepared(const QByteArray& name, const Params& values)
{
    void* conn = idleConnection();
    if (!conn)
        return false;
    const QList<const char*> ptrs = values.pointers();
    return outcome(conn, libpq().execPrepared(conn, name.constData(), int(ptrs.size()),
                                             ptrs.constData(), values.lengths(), values.formats(),
                                             0));
}

bool execParams(const QByteArray& statement, const Params& values)
{
    void* conn = idleConnection();
    if (!conn)
        return false;
    const QList<const char*> ptrs = values.pointers();
    return outcome(conn, libpq().execParams(conn, statement.constData(), int(ptrs.size()), nullptr,
                                           ptrs.constData(), values.lengths(), values.formats(),
                                           0));
}

Pipeline::~Pipeline()
{
    while (isOpen()) {
        if (!statementConnection()) {
            // Gone with its connection: nothing will come back.
            m_current = 0;
            m_groups.clear();
            break;
        }
        finish();
    }
}

bool Pipeline::prepareOnce(const QByteArray& name, const QByteArray& statement)
{
    void* conn = idleConnection();
    if (!conn)
        return false;
    const QPair<void*, int> session(conn, libpq().backendPid(conn));
    if (m_prepared.value(name) == session)
        return true;
    if (!outcome(conn, libpq().prepare(conn, name.constData(), statement.constData(), 0, nullptr),
                 false, &m_prepared))
        return false;
    m_prepared.insert(name, session);
    return true;
}

// Makes room for one more statement sent without waiting. The connection's
// pipeline mode belongs to one object: with nothing of ours in flight, it
// must be off.
bool Pipeline::startSend(void* conn)
{
    if (isOpen())
        return true;
    if (pipelineBusy(conn))
        return false;
    if (libpq().enterPipelineMode(conn))
        return true;
    logConnectionError(conn);
    return false;
}

// Pushes what was queued to the server, so it starts while the caller works.
bool Pipeline::sent(void* conn, int accepted)
{
    if (accepted && libpq().flush(conn) == 0) {
        ++m_current;
        return true;
    }
    logConnectionError(conn);
    // Nothing of this one will come back; earlier ones still do.
    if (!isOpen())
        libpq().exitPipelineMode(conn);
    return false;
}

// Ends the group being sent: after a failure the server skips only the rest
// of it.
bool Pipeline::closeGroup(void* conn)
{
    if (m_current == 0)
        return true;
    m_groups.append(std::exchange(m_current, 0));
    if (libpq().pipelineSync(conn) == 1)
        return true;
    logConnectionError(conn);
    return false;
}

bool Pipeline::sendPrepared(const QByteArray& name, const Params& values)
{
    void* conn = statementConnection();
    if (!conn || !startSend(conn))
        return false;
    const QList<const char*> ptrs = values.pointers();
    return sent(conn, libpq().sendQueryPrepared(conn, name.constData(), int(ptrs.size()),
                                                ptrs.constData(), values.lengths(),
                                                values.formats(), 0));
}

bool Pipeline::sendParams(const QByteArray& statement, const Params& values)
{
    void* conn = statementConnection();
    if (!conn || !startSend(conn))
        return false;
    const QList<const char*> ptrs = values.pointers();
    return sent(conn, libpq().sendQueryParams(conn, statement.constData(), int(ptrs.size()),
                                              nullptr, ptrs.constData(), values.lengths(),
                                              values.formats(), 0));
}

bool Pipeline::endGroup()
{
    if (m_current == 0)
        return true;
    void* conn = statementConnection();
    return conn && closeGroup(conn);
}

bool Pipeline::finish(QList<bool>* outcomes, QList<QByteArrayList>* firstColumns,
                      QByteArrayList* errors)
{
    if (outcomes)
        outcomes->clear();
    if (firstColumns)
        firstColumns->clear();
    if (errors)
        errors->clear();
    if (!isOpen())
        return true;
    void* conn = statementConnection();
    if (!conn)
        return false;
    const Libpq& api = libpq();
    bool alive = closeGroup(conn);
    const int count = m_groups.takeFirst();
    // Each statement gives its result and then none; the end of the group
    // gives the sync point. A lost connection gives nothing at all.
    bool all = alive;
    for (int i = 0; i < count; ++i) {
        bool ok = false;
        QByteArrayList column;
        QByteArray error;
        if (alive) {
            Libpq::Result result = api.getResult(conn);
            alive = result != nullptr;
            if (firstColumns && result && api.resultStatus(result) == kTuplesOk) {
                const int rows = api.ntuples(result);
                column.reserve(rows);
                for (int row = 0; row < rows; ++row)
                    column.append(QByteArray(api.getvalue(result, row, 0),
                                             api.getlength(result, row, 0)));
            }
            ok = outcome(conn, result, true, &m_prepared, errors ? &error : nullptr);
            while (alive && (result = api.getResult(conn)))
                api.clear(result);
        }
        all = all && ok;
        if (outcomes)
            outcomes->append(ok);
        if (firstColumns)
            firstColumns->append(column);
        if (errors)
            errors->append(error);
    }
    if (alive) {
        Libpq::Result sync = api.getResult(conn);
        alive = sync && api.resultStatus(sync) == kPipelineSync;
        if (sync)
            api.clear(sync);
    }
    if (!alive) {
        // Nothing more will come: the later groups are lost as well.
        m_groups.clear();
        all = false;
    }
    if (!isOpen() && !api.exitPipelineMode(conn)) {
        logConnectionError(conn);
        all = false;
    }
    return all;
}

} // namespace kovo::db
