// The connection: opening it and its copies, reconnecting, plain statements
// and transactions.

#include "common/Db.h"
#include "common/DbDetail.h"
#include "common/Log.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTimeZone>
#include <QVariant>

#include <utility>

namespace kovo::db {

using detail::connectionStatus;
using detail::currentDatabase;
using detail::pipelineBusy;
using detail::Status;

namespace {

// What the connection must get back after a reconnect lives on its driver
// object, which a reconnect keeps: the session time zone, and the channels
// the connection listened on (closing the driver forgets them, and after a
// failed reconnect the next successful one must still listen again).
constexpr char kTimeZone[] = "kovoTimeZone";
constexpr char kChannels[] = "kovoChannels";

// Raised only by open() and by a successful reconnect in ensure(), never by openCopy(), so it
// follows the default connection alone.
int gConnectionNumber = 0;

// The session time zone of open(), for the connections that openCopy()
// makes on other threads.
QMutex gZoneLock;
// Written by open() and read by openCopy() under gZoneLock; empty until an open() has succeeded.
QString gZone;

// The connection of database() on this thread; empty for the default one.
thread_local QString tConnection;

// An empty tConnection means either no UseConnection on this thread or one that named the empty
// string; both map to the default connection.
QString currentName()
{
    return tConnection.isEmpty() ? QLatin1String(QSqlDatabase::defaultConnection) : tConnection;
}

// Takes the zone from the driver's property rather than from gZone, so each connection gets back
// the zone it was given when ensure() reconnects it. The false passed to set_config makes the zone
// last for the session, not just the current transaction.
void setTimeZone(const QSqlDatabase& db)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT set_config('TimeZone', ?, false)"));
    q.addBindValue(db.driver()->property(kTimeZone).toString());
    exec(q);
}

// The false asks Qt not to open the connection, so ensure() can inspect it while closed.
QSqlDatabase defaultDatabase()
{
    return QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
}

// Always returns false, so callers can write `ok || failed(error)` and log only when the call
// failed.
bool failed(const QSqlError& error)
{
    qCWarning(lcDb, "sql: %s", qUtf8Printable(error.text()));
    return false;
}

} // namespace

QSqlDatabase detail::currentDatabase()
{
    return QSqlDatabase::database(currentName(), false);
}

bool open(const QSettings& settings, const QString& applicationName)
{
    // Without a connection name this registers Qt's default connection, which database() hands out
    // whenever no UseConnection is active.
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
    // Without database/timezone the host's system zone id is used.
    const QString zone = settings.value(QStringLiteral("database/timezone"),
                                        QString::fromUtf8(QTimeZone::systemTimeZoneId()))
                             .toString();
    // Kept on the driver object, which survives close() and open(), so setTimeZone() finds it
    // again after a reconnect without the settings.
    db.driver()->setProperty(kTimeZone, zone);
    setTimeZone(db);
    // gZone is only published once the connection works, so a failed open() leaves it unchanged.
    const QMutexLocker lock(&gZoneLock);
    gZone = zone;
    return true;
}

QSqlDatabase database()
{
    return QSqlDatabase::database(currentName());
}

// std::exchange keeps the previous name, so guards nest: each destructor restores what was set
// before its own constructor ran.
UseConnection::UseConnection(const QString& name) : m_previous(std::exchange(tConnection, name)) {}

UseConnection::~UseConnection()
{
    tConnection = m_previous;
}

// Reuses an existing connection of this name while it is open and not reported broken. A status of
// Unknown, as when libpq was not found, counts as usable.
bool openCopy(const QString& name)
{
    QSqlDatabase db = QSqlDatabase::database(name, false);
    // The clone copies the default connection's parameters, but it gets a new driver object, so
    // the time zone property is set on it below.
    if (!db.isValid())
        db = QSqlDatabase::cloneDatabase(QLatin1String(QSqlDatabase::defaultConnection), name);
    if (db.isOpen() && connectionStatus(db) != Status::Broken)
        return true;
    // Closes first, so a broken handle is dropped before the connection is opened again.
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

bool onOwnConnection(const QString& name, const std::function<void()>& work)
{
    const bool opened = openCopy(name);
    if (opened) {
        const UseConnection use(name);
        work();
    }
    // The connection is closed and removed even when the open failed, so no named connection is
    // left behind. By then `use` has ended, so the thread is back on its previous connection.
    QSqlDatabase::database(name, false).close();
    QSqlDatabase::removeDatabase(name);
    return opened;
}

int connectionNumber()
{
    return gConnectionNumber;
}

bool exec(QSqlQuery& query)
{
    // pipelineBusy() logs its own warning, so a refusal adds no "sql: ..." line.
    if (pipelineBusy(query.driver()))
        return false;
    return query.exec() || failed(query.lastError());
}

bool execText(const QString& statement, QSqlQuery* result)
{
    QSqlQuery local(database());
    // The local query is built either way; without `result` it holds the statement and is
    // discarded together with its rows.
    QSqlQuery& q = result ? *result : local;
    if (pipelineBusy(q.driver()))
        return false;
    return q.exec(statement) || failed(q.lastError());
}

bool execScript(const QString& text, QString* error)
{
    QSqlQuery q(database());
    if (pipelineBusy(q.driver()))
        return false;
    if (q.exec(text)) {
        // Each statement of the script produces a result. Stepping through all of them is what
        // brings out an error in a later statement, which lastError() then holds.
        while (q.nextResult()) {
        }
        if (!q.lastError().isValid())
            return true;
    }
    if (!error)
        return failed(q.lastError());
    *error = q.lastError().text();
    return false;
}

// The connection name is fixed here, so a UseConnection that ends before the transaction does not
// move it to another connection.
Transaction::Transaction() : m_connection(currentName()) {}

Transaction::~Transaction()
{
    // Silent: the failure that led here was logged where it happened.
    if (m_active) {
        // Like every statement here, the rollback is skipped while a Pipeline is in flight.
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
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    // A refused or failed BEGIN leaves m_active false, so the destructor does not try a rollback.
    m_active = !pipelineBusy(db.driver()) && (db.transaction() || failed(db.lastError()));
    return m_active;
}

bool Transaction::commit()
{
    if (!m_active)
        return false;
    // Cleared before the commit is tried, so the destructor does not roll back after a failed or
    // refused commit either.
    m_active = false;
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    return !pipelineBusy(db.driver()) && (db.commit() || failed(db.lastError()));
}

QSqlQuery& Transaction::query()
{
    // std::list keeps elements in place as more are added, so references returned earlier stay
    // valid until the guard is destroyed.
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
    // to_regclass gives NULL for a missing table instead of raising an error. A fresh database
    // therefore reads as 0, and nothing is logged because plain exec() calls are used.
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
    // Unknown status counts as usable, so without libpq only `force` makes it reconnect.
    if (!force && db.isOpen() && connectionStatus(db) != Status::Broken)
        return true;

    // Saves the subscriptions before close() drops them. An empty list keeps the list stored
    // earlier, so channels lost in a failed reconnect are still listened to again on the next
    // successful one.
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
    // Raised only after a successful open, so statements prepared under the old number are
    // prepared again.
    ++gConnectionNumber;
    setTimeZone(db);
    const QStringList channels = db.driver()->property(kChannels).toStringList();
    for (const QString& channel : channels)
        db.driver()->subscribeToNotification(channel);
    qCInfo(lcDb, "database: reconnected");
    return true;
}

QString ident(const QString& name)
{
    QString clean = name;
    // NUL characters are removed and each double quote is doubled, so a"b becomes "a""b".
    clean.remove(QChar(0));
    clean.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + clean + QLatin1Char('"');
}

} // namespace kovo::db
