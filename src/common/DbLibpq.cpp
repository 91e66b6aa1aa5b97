// The libpq calls made beside Qt's driver, looked up in the library the
// driver loaded.

#include "common/DbDetail.h"
#include "common/Log.h"

#include <QSqlDriver>
#include <QVariant>

#include <dlfcn.h>

namespace kovo::db::detail {

namespace {

constexpr int kPipelineOff = 0; // PQpipelineStatus()

// A symbol that dlsym does not find leaves its pointer null; complete() checks whether every
// pointer was found.
template <typename F>
void resolve(void* lib, F* fn, const char* name)
{
    *fn = reinterpret_cast<F>(dlsym(lib, name));
}

} // namespace

const Libpq& libpq()
{
    // A function-local static, so the lookup runs once, on the first call, even when several
    // threads call at the same time.
    static const Libpq api = [] {
        Libpq a;
        // RTLD_NOLOAD finds libpq only if it is already loaded. The result is cached, so a first
        // call made before Qt's PostgreSQL driver has loaded libpq leaves every pointer null for
        // the rest of the process.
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

bool pgConnection(const QSqlDriver* driver, void** conn)
{
    if (!driver)
        return false;
    // The QVariant's type name is checked before its data is read as a pointer, since any other
    // driver's handle holds something else.
    const QVariant handle = driver->handle();
    // Qt names the type after libpq's struct, PGconn being its typedef.
    if (qstrcmp(handle.typeName(), "pg_conn*") != 0 && qstrcmp(handle.typeName(), "PGconn*") != 0)
        return false;
    *conn = *static_cast<void* const*>(handle.data());
    return true;
}

Status connectionStatus(const QSqlDatabase& db)
{
    void* conn = nullptr;
    if (!libpq().status || !pgConnection(db.driver(), &conn))
        return Status::Unknown;
    // A PostgreSQL driver whose handle is null counts as broken.
    if (!conn)
        return Status::Broken;
    // 0 is libpq's CONNECTION_OK; every other status counts as broken.
    return libpq().status(conn) == 0 ? Status::Good : Status::Broken;
}

bool pipelineBusy(void* conn)
{
    // A null connection, or a libpq without PQpipelineStatus, counts as idle, so the statement
    // goes ahead.
    if (!conn || !libpq().pipelineStatus || libpq().pipelineStatus(conn) == kPipelineOff)
        return false;
    qCWarning(lcDb, "sql: refused while statements sent ahead are unfinished on the connection");
    return true;
}

bool pipelineBusy(const QSqlDriver* driver)
{
    void* conn = nullptr;
    // A driver that is not a libpq one is never reported busy.
    return pgConnection(driver, &conn) && pipelineBusy(conn);
}

} // namespace kovo::db::detail
