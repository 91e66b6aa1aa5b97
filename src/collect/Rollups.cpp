#include "collect/Rollups.h"

#include "common/Db.h"
#include "common/Log.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace kovo::collect {

namespace {

const char kConnection[] = "kovo-collect-rollups";

// The roll-up connection, opened (again) when needed with the main one's
// settings and time zone.
bool connection(QSqlDatabase* db, const QString& timeZone)
{
    *db = QSqlDatabase::database(QLatin1String(kConnection), false);
    if (!db->isValid())
        *db = QSqlDatabase::cloneDatabase(QLatin1String(QSqlDatabase::defaultConnection),
                                          QLatin1String(kConnection));
    if (db->isOpen())
        return true;
    if (!db->open()) {
        qCWarning(lcCollect, "database: %s", qUtf8Printable(db->lastError().text()));
        return false;
    }
    QSqlQuery zone(*db);
    zone.prepare(QStringLiteral("SELECT set_config('TimeZone', ?, false)"));
    zone.addBindValue(timeZone);
    return db::exec(zone);
}

void rollUp(const DaysBySite& days, const QString& timeZone)
{
    QSqlDatabase db;
    if (!connection(&db, timeZone))
        return;
    for (auto it = days.cbegin(); it != days.cend(); ++it)
        for (const QDate& day : it.value()) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT kovo.rollup_day(?, ?)"));
            q.addBindValue(it.key());
            q.addBindValue(day);
            if (!db::exec(q) && !db.isOpen())
                return;
        }
}

QString sessionTimeZone()
{
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT current_setting('TimeZone')"));
    return db::exec(q) && q.next() ? q.value(0).toString() : QString();
}

} // namespace

Rollups::Rollups() : m_context(std::make_unique<QObject>())
{
    m_context->moveToThread(&m_thread);
    m_thread.start();
}

Rollups::~Rollups()
{
    QMetaObject::invokeMethod(
        m_context.get(),
        [this] {
            m_context.reset();
            QSqlDatabase::removeDatabase(QLatin1String(kConnection));
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

bool Rollups::start(const DaysBySite& days)
{
    if (m_busy.exchange(true))
        return false;
    const QString timeZone = sessionTimeZone();
    QMetaObject::invokeMethod(
        m_context.get(),
        [this, days, timeZone] {
            rollUp(days, timeZone);
            m_busy = false;
        },
        Qt::QueuedConnection);
    return true;
}

} // namespace kovo::collect
