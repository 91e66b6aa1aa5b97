#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

class QSettings;
class QSqlQuery;

namespace kovo::db {

constexpr int kSchemaVersion = 11;

// Opens Qt's default connection from the [database] settings and sets the
// session time zone. Logs and returns false when the server cannot be reached.
bool open(const QSettings& settings, const QString& applicationName);

// Executes an already prepared and bound query; logs "sql: ..." on failure.
bool exec(QSqlQuery& query);

// Runs a statement without bound values (into *result when given), and
// begins or commits a transaction on the default connection; each logs
// "sql: ..." on failure like exec().
bool execText(const QString& statement, QSqlQuery* result = nullptr);
bool begin();
bool commit();

// Highest applied migration, 0 when there is none (or no table yet).
int schemaVersion();

// True when the default connection is usable afterwards. Reconnects when
// forced or when libpq reports the connection broken, restoring the time
// zone and every notification subscription.
bool ensure(bool force);

// Text values for a statement sent through libpq, kept in one buffer. Each
// value is UTF-8 text without NUL, or SQL NULL.
class Params {
public:
    void add(QByteArrayView text);
    void addNull();
    void clear();
    qsizetype size() const { return m_offsets.size(); }
    // Pointers into the buffer, null for SQL NULL; valid until the next change.
    QList<const char*> pointers() const;

private:
    QByteArray m_buffer;
    QList<qsizetype> m_offsets; // -1 for NULL
};

// Statements whose values travel apart from their text, through libpq on the
// default connection. Qt's driver quotes every bound value into the text of
// the statement, which for multi-row inserts of thousands of values costs the
// client and the server more than the insert itself. Placeholders are $1, $2,
// .... A failure is logged as warning "sql: ..." and gives false, as with
// exec(). A name given to prepare() lasts as long as the connection or until
// DEALLOCATE.
bool prepare(const QByteArray& name, const QByteArray& statement);
bool execPrepared(const QByteArray& name, const Params& values);
bool execParams(const QByteArray& statement, const Params& values);

// The same, sent without waiting, so the caller can work while the server
// does; finishSent() then waits for the outcome. Nothing else may use the
// connection in between.
bool sendPrepared(const QByteArray& name, const Params& values);
bool sendParams(const QByteArray& statement, const Params& values);
bool finishSent();

// Quotes a name as an SQL identifier.
QString ident(const QString& name);

} // namespace kovo::db
