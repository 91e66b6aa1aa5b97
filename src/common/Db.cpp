#include "common/Db.h"
#include "common/Log.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTimeZone>
#include <QVariant>

#include <dlfcn.h>

#include <utility>

namespace kovo::db {

namespace {

// What the connection must get back after a reconnect lives on its driver
// object, which a reconnect keeps: the session time zone, and the channels
// the connection listened on (closing the driver forgets them, and after a
// failed reconnect the next successful one must still listen again).
constexpr char kTimeZone[] = "kovoTimeZone";
constexpr char kChannels[] = "kovoChannels";

int gConnectionNumber = 0;

// The session time zone of open(), for the connections that openCopy()
// makes on other threads.
QMutex gZoneLock;
QString gZone;

// The connection of database() on this thread; empty for the default one.
thread_local QString tConnection;

QString currentName()
{
    return tConnection.isEmpty() ? QLatin1String(QSqlDatabase::defaultConnection) : tConnection;
}

void setTimeZone(const QSqlDatabase& db)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT set_config('TimeZone', ?, false)"));
    q.addBindValue(db.driver()->property(kTimeZone).toString());
    exec(q);
}

// The few libpq calls used beside Qt's driver, looked up only if the driver
// loaded the library; the programs do not link it themselves.
struct Libpq {
    using Result = void*;
    int (*status)(const void* conn) = nullptr;
    Result (*prepare)(void* conn, const char* name, const char* query, int nParams,
                      const unsigned int* types) = nullptr;
    Result (*execPrepared)(void* conn, const char* name, int nParams, const char* const* values,
                           const int* lengths, const int* formats, int resultFormat) = nullptr;
    Result (*execParams)(void* conn, const char* command, int nParams, const unsigned int* types,
                         const char* const* values, const int* lengths, const int* formats,
                         int resultFormat) = nullptr;
    int (*sendQueryPrepared)(void* conn, const char* name, int nParams, const char* const* values,
                             const int* lengths, const int* formats, int resultFormat) = nullptr;
    int (*sendQueryParams)(void* conn, const char* command, int nParams, const unsigned int* types,
                           const char* const* values, const int* lengths, const int* formats,
                           int resultFormat) = nullptr;
    Result (*getResult)(void* conn) = nullptr;
    int (*resultStatus)(const void* result) = nullptr;
    char* (*resultErrorMessage)(const void* result) = nullptr;
    char* (*resultErrorField)(const void* result, int field) = nullptr;
    char* (*errorMessage)(const void* conn) = nullptr;
    void (*clear)(Result result) = nullptr;
    int (*ntuples)(const void* result) = nullptr;
    char* (*getvalue)(const void* result, int row, int column) = nullptr;
    int (*getlength)(const void* result, int row, int column) = nullptr;
    int (*backendPid)(const void* conn) = nullptr;
    int (*enterPipelineMode)(void* conn) = nullptr;
    int (*exitPipelineMode)(void* conn) = nullptr;
    int (*pipelineSync)(void* conn) = nullptr;
    int (*flush)(void* conn) = nullptr;
    int (*pipelineStatus)(const void* conn) = nullptr;

    bool complete() const
    {
        return status && prepare && execPrepared && execParams && sendQueryPrepared
            && sendQueryParams && getResult && resultStatus && resultErrorMessage
            && resultErrorField && errorMessage && clear && ntuples && getvalue && getlength
            && backendPid && enterPipelineMode && exitPipelineMode && pipelineSync && flush
            && pipelineStatus;
    }
};

template <typename F>
void resolve(void* lib, F* fn, const char* name)
{
    *fn = reinterpret_cast<F>(dlsym(lib, name));
}

const Libpq& libpq()
{
    static const Libpq api = [] {
        Libpq a;
        void* lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
        if (!lib)
            return a;
        resolve(lib, &a.status, "PQstatus");
        resolve(lib, &a.prepare, "PQprepare");
        resolve(lib, &a.execPrepared, "PQexecPrepared");
        resolve(lib, &a.execParams, "PQexecParams");
        resolve(lib, &a.sendQueryPrepared, "PQsendQueryPrepared");
        resolve(lib, &a.sendQueryParams, "PQsendQueryParams");
        resolve(lib, &a.getResult, "PQgetResult");
        resolve(lib, &a.resultStatus, "PQresultStatus");
        resolve(lib, &a.resultErrorMessage, "PQresultErrorMessage");
        resolve(lib, &a.resultErrorField, "PQresultErrorField");
        resolve(lib, &a.errorMessage, "PQerrorMessage");
        resolve(lib, &a.clear, "PQclear");
        resolve(lib, &a.ntuples, "PQntuples");
        resolve(lib, &a.getvalue, "PQgetvalue");
        resolve(lib, &a.getlength, "PQgetlength");
        resolve(lib, &a.backendPid, "PQbackendPID");
        resolve(lib, &a.enterPipelineMode, "PQenterPipelineMode");
        resolve(lib, &a.exitPipelineMode, "PQexitPipelineMode");
        resolve(lib, &a.pipelineSync, "PQpipelineSync");
        resolve(lib, &a.flush, "PQflush");
        resolve(lib, &a.pipelineStatus, "PQpipelineStatus");
        return a;
    }();
    return api;
}

// The libpq connection behind a Qt connection; false when it is not one.
bool pgConnection(const QSqlDriver* driver, void** conn)
{
    if (!driver)
        return false;
    const QVariant handle = driver->handle();
    // Qt names the type after libpq's struct, PGconn being its typedef.
    if (qstrcmp(handle.typeName(), "pg_conn*") != 0 && qstrcmp(handle.typeName(), "PGconn*") != 0)
        return false;
    *conn = *static_cast<void* const*>(handle.data());
    return true;
}

// libpq's own view of the connection; Qt's isOpen() stays true after the
// server went away.
enum class Status { Good, Broken, Unknown };

Status connectionStatus(const QSqlDatabase& db)
{
    void* conn = nullptr;
    if (!libpq().status || !pgConnection(db.driver(), &conn))
        return Status::Unknown;
    if (!conn)
        return Status::Broken;
    return libpq().status(conn) == 0 ? Status::Good : Status::Broken;
}

// Result states, as libpq numbers them.
constexpr int kCommandOk = 1;
constexpr int kTuplesOk = 2;
constexpr int kPipelineSync = 10;
constexpr int kPipelineAborted = 11;
constexpr int kPipelineOff = 0; // PQpipelineStatus()

// True, after a warning, when the connection is in libpq's pipeline mode: a
// statement run in between would mix its results with those of the
// statements in flight.
bool pipelineBusy(void* conn)
{
    if (!conn || !libpq().pipelineStatus || libpq().pipelineStatus(conn) == kPipelineOff)
        return false;
    qCWarning(lcDb, "sql: refused while statements sent ahead are unfinished on the connection");
    return true;
}

bool pipelineBusy(const QSqlDriver* driver)
{
    void* conn = nullptr;
    return pgConnection(driver, &conn) && pipelineBusy(conn);
}

QSqlDatabase defaultDatabase()
{
    return QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
}

// The connection of database(), as it is (not opened).
QSqlDatabase currentDatabase()
{
    return QSqlDatabase::database(currentName(), false);
}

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

bool failed(const QSqlError& error)
{
    qCWarning(lcDb, "sql: %s", qUtf8Printable(error.text()));
    return false;
}

} // namespace

bool open(const QSettings& settings, const QString& applicationName)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"));
    db.setHostName(settings.value(QStringLiteral("database/host"),
                                  QStringLiteral("/var/run/postgresql")).toString());
    db.setPort(settings.value(QStringLiteral("database/port"), 5432).toInt());
    db.setDatabaseName(settings.value(QStringLiteral("database/name"),
                                      QStringLiteral("kovodesk")).toString());
    db.setUserName(settings.value(QStringLiteral("database/user")).toString());
    db.setPassword(settings.value(QStringLiteral("database/password")).toString());
    db.setConnectOptions(QStringLiteral("application_name=") + applicationName
                         + QStringLiteral(";options='-c client_min_messages=warning'"));
    if (!db.open()) {
        qCCritical(lcDb, "database: %s", qUtf8Printable(db.lastError().text()));
        return false;
    }
    ++gConnectionNumber;
    const QString zone = settings.value(QStringLiteral("database/timezone"),
                                        QString::fromUtf8(QTimeZone::systemTimeZoneId()))
                             .toString();
    db.driver()->setProperty(kTimeZone, zone);
    setTimeZone(db);
    const QMutexLocker lock(&gZoneLock);
    gZone = zone;
    return true;
}

QSqlDatabase database()
{
    return QSqlDatabase::database(currentName());
}

UseConnection::UseConnection(const QString& name) : m_previous(std::exchange(tConnection, name)) {}

UseConnection::~UseConnection()
{
    tConnection = m_previous;
}

bool openCopy(const QString& name)
{
    QSqlDatabase db = QSqlDatabase::database(name, false);
    if (!db.isValid())
        db = QSqlDatabase::cloneDatabase(QLatin1String(QSqlDatabase::defaultConnection), name);
    if (db.isOpen() && connectionStatus(db) != Status::Broken)
        return true;
    db.close();
    if (!db.open()) {
        qCWarning(lcDb, "database: %s", qUtf8Printable(db.lastError().text()));
        return false;
    }
    {
        const QMutexLocker lock(&gZoneLock);
        db.driver()->setProperty(kTimeZone, gZone);
    }
    setTimeZone(db);
    return true;
}

int connectionNumber()
{
    return gConnectionNumber;
}

bool exec(QSqlQuery& query)
{
    if (pipelineBusy(query.driver()))
        return false;
    return query.exec() || failed(query.lastError());
}

bool execText(const QString& statement, QSqlQuery* result)
{
    QSqlQuery local(database());
    QSqlQuery& q = result ? *result : local;
    if (pipelineBusy(q.driver()))
        return false;
    return q.exec(statement) || failed(q.lastError());
}

namespace {

// `db` as QSqlDatabase::database() gives it: opened when it was closed.
bool beginOn(QSqlDatabase db)
{
    if (pipelineBusy(db.driver()))
        return false;
    return db.transaction() || failed(db.lastError());
}

bool commitOn(QSqlDatabase db)
{
    if (pipelineBusy(db.driver()))
        return false;
    return db.commit() || failed(db.lastError());
}

} // namespace

bool begin()
{
    return beginOn(database());
}

bool commit()
{
    return commitOn(database());
}

Transaction::Transaction() : m_connection(currentName()) {}

Transaction::~Transaction()
{
    // Silent: the failure that led here was logged where it happened.
    if (m_active) {
        QSqlDatabase db = QSqlDatabase::database(m_connection);
        if (!pipelineBusy(db.driver()))
            db.rollback();
    }
    // The queries go after the rollback, being members.
}

bool Transaction::begin()
{
    if (m_active)
        return false;
    m_active = beginOn(QSqlDatabase::database(m_connection));
    return m_active;
}

bool Transaction::commit()
{
    if (!m_active)
        return false;
    m_active = false;
    return commitOn(QSqlDatabase::database(m_connection));
}

QSqlQuery& Transaction::query()
{
    m_queries.emplace_back(QSqlDatabase::database(m_connection));
    return m_queries.back();
}

bool connectionIdle()
{
    return !pipelineBusy(currentDatabase().driver());
}

int schemaVersion()
{
    const QSqlDatabase db = currentDatabase();
    if (pipelineBusy(db.driver()))
        return 0;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT to_regclass('kovo.schema_migrations') IS NOT NULL"))
        || !q.next() || !q.value(0).toBool())
        return 0;
    QSqlQuery v(db);
    if (!v.exec(QStringLiteral("SELECT coalesce(max(version), 0) FROM kovo.schema_migrations"))
        || !v.next())
        return 0;
    return v.value(0).toInt();
}

bool ensure(bool force)
{
    QSqlDatabase db = defaultDatabase();
    if (!force && db.isOpen() && connectionStatus(db) != Status::Broken)
        return true;

    if (db.driver()) {
        const QStringList current = db.driver()->subscribedToNotifications();
        if (!current.isEmpty())
            db.driver()->setProperty(kChannels, current);
    }
    db.close();
    if (!db.open()) {
        qCWarning(lcDb, "database: reconnect failed: %s", qUtf8Printable(db.lastError().text()));
        return false;
    }
    ++gConnectionNumber;
    setTimeZone(db);
    const QStringList channels = db.driver()->property(kChannels).toStringList();
    for (const QString& channel : channels)
        db.driver()->subscribeToNotification(channel);
    qCInfo(lcDb, "database: reconnected");
    return true;
}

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

QString ident(const QString& name)
{
    QString clean = name;
    clean.remove(QChar(0));
    clean.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + clean + QLatin1Char('"');
}

} // namespace kovo::db
