#include "collect/Rollups.h"

#include "common/Db.h"
#include "common/Log.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace kovo::collect {

namespace {

const char kConnection[] = "kovo-collect-rollups";

// One day's roll-up in a transaction of its own. A noted day is forgotten in
// that transaction, before the roll-up reads the hits: a stop in between
// keeps it noted. Noting a day updates its row when there is one, so the
// row stays locked by either side until its transaction ends: hits noted
// while the row is deleted wait for this transaction and note the day
// again; a deletion that waited for hits being noted is followed by a
// roll-up that sees them.
bool rollUpDay(int siteId, const QDate& day, bool noted)
{
    db::Transaction transaction;
    if (!transaction.begin())
        return false;
    if (noted) {
        QSqlQuery& forget = transaction.query();
        forget.prepare(
            QStringLiteral("DELETE FROM kovo.rollup_pending WHERE site_id = ? AND day = ?"));
        forget.addBindValue(siteId);
        forget.addBindValue(day);
        if (!db::exec(forget))
            return false;
    }
    QSqlQuery& rollup = transaction.query();
    rollup.prepare(QStringLiteral("SELECT kovo.rollup_day(?, ?)"));
    rollup.addBindValue(siteId);
    rollup.addBindValue(day);
    return db::exec(rollup) && transaction.commit();
}

void rollUp(const DaysBySite& days, const DaysBySite& noted)
{
    if (!db::openCopy(QLatin1String(kConnection)))
        return;
    const db::UseConnection use{QLatin1String(kConnection)};
    const QSqlDatabase db = QSqlDatabase::database(QLatin1String(kConnection), false);
    for (auto it = days.cbegin(); it != days.cend(); ++it) {
        const QSet<QDate> notedDays = noted.value(it.key());
        for (const QDate& day : it.value())
            if (!rollUpDay(it.key(), day, notedDays.contains(day)) && !db.isOpen())
                return;
    }
}

} // namespace

bool notePendingDays(QSqlQuery& query, int siteId, const QSet<QDate>& days)
{
    const QDate today = QDate::currentDate();
    QStringList texts;
    for (const QDate& day : days)
        if (day < today)
            texts.append(day.toString(Qt::ISODate));
    if (texts.isEmpty())
        return true;
    query.prepare(QStringLiteral(
        "INSERT INTO kovo.rollup_pending (site_id, day) "
        "SELECT ?, unnest(CAST(? AS date[])) "
        "ON CONFLICT (site_id, day) DO UPDATE SET noted_at = excluded.noted_at"));
    query.addBindValue(siteId);
    query.addBindValue(QLatin1Char('{') + texts.join(QLatin1Char(',')) + QLatin1Char('}'));
    return db::exec(query);
}

DaysBySite pendingDays()
{
    DaysBySite days;
    QSqlQuery q(db::database());
    if (!db::execText(QStringLiteral("SELECT site_id, day FROM kovo.rollup_pending"), &q))
        return days;
    while (q.next())
        days[q.value(0).toInt()].insert(q.value(1).toDate());
    return days;
}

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

bool Rollups::start(const DaysBySite& days, const DaysBySite& noted)
{
    if (m_busy.exchange(true))
        return false;
    QMetaObject::invokeMethod(
        m_context.get(),
        [this, days, noted] {
            rollUp(days, noted);
            m_busy = false;
        },
        Qt::QueuedConnection);
    return true;
}

} // namespace kovo::collect
