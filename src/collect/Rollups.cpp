#include "collect/Rollups.h"

#include "common/Db.h"
#include "common/Log.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace kovo::collect {

namespace {

const char kConnection[] = "kovo-collect-rollups";

void rollUp(const DaysBySite& days)
{
    if (!db::openCopy(QLatin1String(kConnection)))
        return;
    const QSqlDatabase db = QSqlDatabase::database(QLatin1String(kConnection), false);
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
    QMetaObject::invokeMethod(
        m_context.get(),
        [this, days] {
            rollUp(days);
            m_busy = false;
        },
        Qt::QueuedConnection);
    return true;
}

} // namespace kovo::collect
