#include "collect/Rollups.h"

#include "common/Db.h"
#include "common/Log.h"
#include "common/StoredSettings.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace kovo::collect {

namespace {

const char kConnection[] = "kovo-collect-rollups";
// The noted days: "SITE:YYYY-MM-DD" entries, separated by spaces.
const char kPendingKey[] = "rollup_pending";

QString pendingEntry(int siteId, const QDate& day)
{
    return QString::number(siteId) + QLatin1Char(':') + day.toString(Qt::ISODate);
}

// One day's roll-up in a transaction of its own. A noted day is forgotten in
// that transaction: a stop in between keeps it noted, and a day noted again
// meanwhile waits for this transaction (the settings row is locked) and
// stays noted.
bool rollUpDay(int siteId, const QDate& day, bool noted)
{
    db::Transaction transaction;
    if (!transaction.begin())
        return false;
    if (noted) {
        QSqlQuery& forget = transaction.query();
        forget.prepare(QStringLiteral(
            "UPDATE kovo.settings SET value = coalesce((SELECT string_agg(e, ' ') "
            "FROM unnest(string_to_array(value, ' ')) e WHERE e <> '' AND e <> ?), '') "
            "WHERE key = ?"));
        forget.addBindValue(pendingEntry(siteId, day));
        forget.addBindValue(QLatin1String(kPendingKey));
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
    QStringList entries;
    for (const QDate& day : days)
        if (day < today)
            entries.append(pendingEntry(siteId, day));
    if (entries.isEmpty())
        return true;
    query.prepare(QStringLiteral(
        "INSERT INTO kovo.settings AS s (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE "
        "SET value = (SELECT string_agg(DISTINCT e, ' ') "
        "FROM unnest(string_to_array(s.value || ' ' || excluded.value, ' ')) e WHERE e <> '')"));
    query.addBindValue(QLatin1String(kPendingKey));
    query.addBindValue(entries.join(QLatin1Char(' ')));
    return db::exec(query);
}

DaysBySite pendingDays()
{
    DaysBySite days;
    const std::optional<QString> value = db::storedSetting(QLatin1String(kPendingKey));
    if (!value)
        return days;
    for (const QString& entry : value->split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        bool ok = false;
        const int siteId = entry.left(colon).toInt(&ok);
        const QDate day = QDate::fromString(entry.mid(colon + 1), Qt::ISODate);
        if (colon > 0 && ok && day.isValid())
            days[siteId].insert(day);
    }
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
