#pragma once

// What the files of kovo::db share and nobody else uses: the few libpq calls
// made beside Qt's driver (DbLibpq.cpp) and the connection of database()
// (Db.cpp).

#include <QSqlDatabase>

class QSqlDriver;

namespace kovo::db::detail {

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

const Libpq& libpq();

// The libpq connection behind a Qt connection; false when it is not one.
bool pgConnection(const QSqlDriver* driver, void** conn);

// libpq's own view of the connection; Qt's isOpen() stays true after the
// server went away.
enum class Status { Good, Broken, Unknown };

Status connectionStatus(const QSqlDatabase& db);

// True, after a warning, when the connection is in libpq's pipeline mode: a
// statement run in between would mix its results with those of the
// statements in flight.
bool pipelineBusy(void* conn);
bool pipelineBusy(const QSqlDriver* driver);

// The connection of database(), as it is (not opened).
QSqlDatabase currentDatabase();

} // namespace kovo::db::detail
