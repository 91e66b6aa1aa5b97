// Alert streaks: a condition opens its alert after a run of bad results and
// closes it after a run of good ones, with a notification each time.

#include "collect/Health.h"

#include "common/Db.h"
#include "common/Log.h"

#include <QSqlQuery>
#include <QVariant>

namespace kovo {

// A positive streak counts bad results in a row and a negative one counts good results; a change
// resets it to 1 or -1. With samples 3, bad results go 1, 2, 3 and the alert opens at 3; good ones
// then go -1, -2, -3 and it closes at -3. The tests are for equality, so each run acts once.
void Health::check(const QString& kind, const QString& subject, bool bad, const QString& message,
                   int samples)
{
    const QString key = kind + QLatin1Char('/') + subject;
    // The first check of a key creates its entry at 0.
    int& streak = m_streak[key];
    streak = bad ? qMax(streak + 1, 1) : qMin(streak - 1, -1);

    if (streak == samples) {
        QSqlQuery q;
        q.prepare(QStringLiteral(
            "INSERT INTO kovo.alerts (kind, subject, message) VALUES (?, ?, ?) "
            "ON CONFLICT (kind, subject) WHERE closed_at IS NULL DO NOTHING"));
        q.addBindValue(kind);
        q.addBindValue(subject);
        q.addBindValue(message);
        // No row is inserted while an alert is already open for this kind and subject, for
        // instance one left open from before a restart; then nothing is logged or sent.
        if (!db::exec(q) || q.numRowsAffected() != 1)
            return;
        qCWarning(lcCollect, "alert: %s", qUtf8Printable(message));
        m_notices.send(notify::Message{kind, subject, message, false, 0});
    } else if (streak == -samples) {
        QSqlQuery q;
        q.prepare(QStringLiteral(
            "UPDATE kovo.alerts SET closed_at = now() "
            "WHERE kind = ? AND subject = ? AND closed_at IS NULL "
            "RETURNING message, floor(extract(epoch FROM closed_at - opened_at))::bigint"));
        q.addBindValue(kind);
        q.addBindValue(subject);
        if (!db::exec(q) || !q.next())
            return;
        const QString stored = q.value(0).toString();
        const qint64 openSeconds = q.value(1).toLongLong();
        q.finish();
        qCInfo(lcCollect, "alert cleared: %s", qUtf8Printable(stored));
        m_notices.send(notify::Message{kind, subject, stored, true, openSeconds});
    } else if (streak > samples && bad) {
        QSqlQuery q;
        q.prepare(QStringLiteral("UPDATE kovo.alerts SET message = ? "
                                 "WHERE kind = ? AND subject = ? AND closed_at IS NULL"));
        q.addBindValue(message);
        q.addBindValue(kind);
        q.addBindValue(subject);
        db::exec(q);
    }
}

} // namespace kovo
