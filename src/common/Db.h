#pragma once

#include "common/SchemaVersion.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <list>

class QLoggingCategory;
class QSettings;
class QSqlQuery;

namespace kovo::db {

// Opens Qt's default connection from the [database] settings and sets the
// session time zone. Logs and returns false when the server cannot be reached.
bool open(const QSettings& settings, const QString& applicationName);

// The connection that the functions here work on, on the calling thread:
// Qt's default connection, unless a UseConnection of this thread names
// another. Code that makes its own QSqlQuery passes it this one.
QSqlDatabase database();

// While it lives, the functions here work on the named connection on the
// calling thread, which must be the connection's own thread.
class UseConnection {
public:
    explicit UseConnection(const QString& name);
    ~UseConnection();
    UseConnection(const UseConnection&) = delete;
    UseConnection& operator=(const UseConnection&) = delete;

private:
    QString m_previous;
};

// Opens a connection named `name` for the calling thread, made like the
// default one (same server, user and options) and given the same session
// time zone; opens it again when it was lost. False, after a warning
// "database: ...", when the server cannot be reached.
bool openCopy(const QString& name);

// Runs `work` with the functions here on a connection of the calling
// thread's own, opened by openCopy(name) for it and closed and removed
// after: for work off the thread of the default connection. False, without
// running it, when the connection could not be opened.
bool onOwnConnection(const QString& name, const std::function<void()>& work);

// Executes an already prepared and bound query; logs "sql: ..." on failure.
bool exec(QSqlQuery& query);

// Runs a statement without bound values (into *result when given) on the
// connection of database(); logs "sql: ..." on failure like exec().
bool execText(const QString& statement, QSqlQuery* result = nullptr);

// Runs a text of several statements (a migration: never split at
// semicolons, function bodies hold them), all of whose results are read: a
// failure after the first statement shows only there. Logs "sql: ..." on
// failure, or hands the error text to `error` instead when given.
bool execScript(const QString& text, QString* error = nullptr);

// A transaction on the connection of database() when the guard is made,
// rolled back when the guard ends without a commit (an early return after a
// failure, for example).
// begin() and commit() log like the functions above; after commit() the
// transaction is over whatever it gave.
class Transaction {
public:
    Transaction();
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begin();
    bool commit();
    bool isActive() const { return m_active; }

    // A query for a statement of the transaction, freed only after the
    // transaction has ended: a prepared statement freed while the
    // transaction is aborted cannot be deallocated (Qt warns, and the server
    // session keeps it).
    QSqlQuery& query();

private:
    QString m_connection;
    bool m_active = false;
    std::list<QSqlQuery> m_queries; // stable references; complete in Db.cpp
};

// False, after a warning "sql: ...", while statements sent ahead (Pipeline)
// are unfinished on the connection of database(). The functions here check it
// themselves; for a query run without them.
bool connectionIdle();

// Highest applied migration, 0 when there is none (or no table yet).
int schemaVersion();

// For a program's start: true when the schema is at kSchemaVersion, else
// false after a critical line in `category` that says to migrate.
bool requireSchema(const QLoggingCategory& category);

// True when the default connection is usable afterwards. Reconnects when
// forced or when libpq reports the connection broken, restoring the time
// zone and every notification subscription.
bool ensure(bool force);

// Counts the connections opened so far on the default connection: changes
// at every open() and every reconnect, so a statement prepared once on the
// old connection can be prepared again on the new one.
int connectionNumber();

// Values for a statement sent through libpq, kept in one buffer. Each value
// is UTF-8 text without NUL, the binary form of the parameter's type as the
// server sends and receives it (integers big-endian, for example), or SQL
// NULL.
class Params {
public:
    void add(QByteArrayView text);
    void addBinary(QByteArrayView bytes);
    void addNull();
    // Adds `count` values of `other`, from its value `first` on.
    void addFrom(const Params& other, qsizetype first, qsizetype count);
    void clear();
    qsizetype size() const { return m_offsets.size(); }
    // Pointers into the buffer, null for SQL NULL; valid until the next change.
    QList<const char*> pointers() const;
    // Per value: its length in bytes and 1 when binary, 0 when text.
    const int* lengths() const { return m_lengths.constData(); }
    const int* formats() const { return m_formats.constData(); }

private:
    QByteArray m_buffer;
    QList<qsizetype> m_offsets; // -1 for NULL
    QList<int> m_lengths;
    QList<int> m_formats;
};

// Statements whose values travel apart from their text, through libpq on the
// connection of database(). Qt's driver quotes every bound value into the text of
// the statement, which for multi-row inserts of thousands of values costs the
// client and the server more than the insert itself. Placeholders are $1, $2,
// .... A failure is logged as warning "sql: ..." and gives false, as with
// exec(). A name given to prepare() lasts as long as the server session or
// until DEALLOCATE.
bool prepare(const QByteArray& name, const QByteArray& statement);
bool execPrepared(const QByteArray& name, const Params& values);
bool execParams(const QByteArray& statement, const Params& values);

// Statements sent through libpq without waiting, so the caller can work while
// the server does. Several can be sent in a row, in groups: endGroup() closes
// the statements sent since the previous group into one, and more can be sent
// before earlier groups are finished. The server runs the statements in order
// and, after one fails, skips the rest of its group only. finish() closes the
// group being sent, if any, and waits for the oldest group still unfinished.
// It gives true when all of that group succeeded; `outcomes`, when given,
// receives one entry per statement of the group, and `firstColumns` the text
// of the first column of each statement's rows (empty for a statement without
// rows). With `errors`, a failed statement's error goes there instead of
// the log, for a caller that decides what to report (one entry per
// statement; empty for success, and for a statement that only followed an
// earlier failure).
//
// While statements are in flight the connection is open for nothing else:
// exec(), execText(), execScript(), a Transaction's begin() and commit() and
// the statements above are refused with a warning "sql: ...", and so is a
// second Pipeline. The destructor
// finishes what is still in flight.
class Pipeline {
public:
    Pipeline() = default;
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Prepares only when this server session does not have the name from an
    // earlier call yet (a reconnect starts a new session, and a statement
    // that failed because the name is gone makes it prepare again). Needs
    // nothing in flight.
    bool prepareOnce(const QByteArray& name, const QByteArray& statement);

    bool sendPrepared(const QByteArray& name, const Params& values);
    bool sendParams(const QByteArray& statement, const Params& values);
    bool endGroup();
    bool finish(QList<bool>* outcomes = nullptr, QList<QByteArrayList>* firstColumns = nullptr,
                QByteArrayList* errors = nullptr);

    // Whether statements are sent and not finished.
    bool isOpen() const { return m_current > 0 || !m_groups.isEmpty(); }

private:
    bool startSend(void* conn);
    bool sent(void* conn, int accepted);
    bool closeGroup(void* conn);

    int m_current = 0; // statements of the group being sent
    QList<int> m_groups; // statement counts of the groups closed and in flight, oldest first
    // Names prepared by prepareOnce(), with the session they live in: the
    // connection and its server process.
    QHash<QByteArray, QPair<void*, int>> m_prepared;
};

// Quotes a name as an SQL identifier.
QString ident(const QString& name);

} // namespace kovo::db
