#include "common/Db.h"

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

QString g_timeZone;
// Channels the connection listened on: closing the driver forgets them, and
// after a failed reconnect the next successful one must still listen again.
QStringList g_channels;

using PQstatusFn = int (*)(const void*);

void setTimeZone()
{
    QSqlQuery q(QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false));
    q.prepare(QStringLiteral("SELECT set_config('TimeZone', ?, false)"));
    q.addBindValue(g_timeZone);
    exec(q);
}

// libpq's own view of the connection; Qt's isOpen() stays true after the
// server went away. The library is looked up only if the driver loaded it.
enum class Status { Good, Broken, Unknown };

Status connectionStatus(const QSqlDatabase& db)
{
    static const PQstatusFn pqStatus = []() -> PQstatusFn {
        void* lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
        if (!lib)
            return nullptr;
        return reinterpret_cast<PQstatusFn>(dlsym(lib, "PQstatus"));
    }();
    if (!pqStatus || !db.driver())
        return Status::Unknown;
    const QVariant handle = db.driver()->handle();
    if (qstrcmp(handle.typeName(), "PGconn*") != 0)
        return Status::Unknown;
    const void* conn = *static_cast<void* const*>(handle.data());
    if (!conn)
        return Status::Broken;
    return pqStatus(conn) == 0 ? Status::Good : Status::Broken;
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
        qCritical("database: %s", qUtf8Printable(db.lastError().text()));
        return false;
    }
    g_timeZone = settings.value(QStringLiteral("database/timezone"),
                                QString::fromUtf8(QTimeZone::systemTimeZoneId())).toString();
    setTimeZone();
    return true;
}

bool exec(QSqlQuery& query)
{
    if (query.exec())
        return true;
    qWarning("sql: %s", qUtf8Printable(query.lastError().text()));
    return false;
}

int schemaVersion()
{
    const QSqlDatabase db = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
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
    QSqlDatabase db = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
    if (!force && db.isOpen() && connectionStatus(db) != Status::Broken)
        return true;

    if (db.driver()) {
        const QStringList current = db.driver()->subscribedToNotifications();
        if (!current.isEmpty())
            g_channels = current;
    }
    db.close();
    if (!db.open()) {
        qWarning("database: reconnect failed: %s", qUtf8Printable(db.lastError().text()));
        return false;
    }
    setTimeZone();
    for (const QString& channel : std::as_const(g_channels))
        db.driver()->subscribeToNotification(channel);
    qInfo("database: reconnected");
    return true;
}

QString ident(const QString& name)
{
    QString clean = name;
    clean.remove(QChar(0));
    clean.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + clean + QLatin1Char('"');
}

} // namespace kovo::db
