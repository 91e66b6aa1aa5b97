#pragma once

#include <QByteArray>
#include <QByteArrayList>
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

// Values for a statement sent through libpq, kept in one buffer. Each value
// is UTF-8 text without NUL, the binary form of the parameter's type as the
// server sends and receives it (integers big-endian, for example), or SQL
// NULL.
class Params {
public:
    void add(QByteArrayView text);
    void addBinary(QByteArrayView bytes);
    void addNull();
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
// default connection. Qt's driver quotes every bound value into the text of
// the statement, which for multi-row inserts of thousands of values costs the
// client and the server more than the insert itself. Placeholders are $1, $2,
// .... A failure is logged as warning "sql: ..." and gives false, as with
// exec(). A name given to prepare() lasts as long as the server session or
// until DEALLOCATE; prepareOnce() prepares only when this session does not
// have the name from an earlier call yet (a reconnect starts a new session).
bool prepare(const QByteArray& name, const QByteArray& statement);
bool prepareOnce(const QByteArray& name, const QByteArray& statement);
bool execPrepared(const QByteArray& name, const Params& values);
bool execParams(const QByteArray& statement, const Params& values);

// The same, sent without waiting, so the caller can work while the server
// does. Several can be sent in a row, in groups: endSentGroup() closes the
// statements sent since the previous group into one, and more can be sent
// before earlier groups are finished. The server runs the statements in
// order and, after one fails, skips the rest of its group only.
// finishSent() closes the group being sent, if any, and waits for the
// oldest group still unfinished. It gives true when all of that group
// succeeded; `outcomes`, when given, receives one entry per statement of
// the group, and `firstColumns` the text of the first column of each
// statement's rows (empty for a statement without rows). Nothing else may
// use the connection until every group is finished.
bool sendPrepared(const QByteArray& name, const Params& values);
bool sendParams(const QByteArray& statement, const Params& values);
bool endSentGroup();
bool finishSent(QList<bool>* outcomes = nullptr, QList<QByteArrayList>* firstColumns = nullptr);

// Quotes a name as an SQL identifier.
QString ident(const QString& name);

} // namespace kovo::db
