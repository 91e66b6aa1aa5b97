#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

namespace kovo::analytics {

// Visit numbers are drawn from the sequence kovo.session_seq in blocks, ahead
// of need: one statement per new visit would cost a round trip per line of a
// log whose visitors come back only now and then.
constexpr qsizetype kVisitNumberBlock = 1000;

// The statement that draws `count` visit numbers, one row each.
QByteArray visitNumberDraw(qsizetype count);

// Visitors and their visits: a visitor is a daily hash of the site, the
// address and the user agent under the secret; a visit goes on while the
// visitor's hits are at most 30 minutes apart. Kept in memory for as long
// as the ingestion runs.
class Visits {
public:
    void setSecret(const QByteArray& secret) { m_secret = secret; }

    QByteArray visitorHash(int siteId, const QString& ip, const QByteArray& userAgent,
                           QDate day) const;
    // The visit number of a visitor's hit; 0 when none could be drawn.
    qint64 numberFor(const QByteArray& visitor, const QDateTime& at);

    // Draws numbers enough for `wanted` new visits, within the block limits.
    void draw(qsizetype wanted);
    // Numbers drawn elsewhere (behind the batches while they are stored).
    void add(const QList<qint64>& numbers) { m_numbers.append(numbers); }
    qsizetype inHand() const { return m_numbers.size(); }

    // Forgets visits long over once there are many.
    void prune();

private:
    struct Visit {
        qint64 id = 0; // 0: no visit number taken yet
        QDateTime last;
    };

    QByteArray m_secret;
    QHash<QByteArray, Visit> m_visits;
    QList<qint64> m_numbers; // taken from the sequence, not yet given out
};

} // namespace kovo::analytics
