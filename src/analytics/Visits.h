#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

namespace kovo::analytics {

// Visitors and their visits: a visitor is a daily hash of the site, the
// address and the user agent under the secret; a visit goes on while the
// visitor's hits are at most 30 minutes apart. Kept in memory for as long
// as the ingestion runs.
class Visits {
public:
    void setSecret(const QByteArray& secret) { m_secret = secret; }

    QByteArray visitorHash(int siteId, const QString& ip, const QByteArray& userAgent,
                           QDate day) const;
    // The visit number of a visitor's hit, from the numbers in hand (no
    // statement); 0 when none is left.
    qint64 numberFor(const QByteArray& visitor, const QDateTime& at);

    // Draws from kovo.session_seq, when fewer are in hand, numbers for
    // `wanted` new visits, at least a block: the ingestion draws for every
    // line of a call before its transaction, so that no statement inside it
    // can fail and take stored rows with it.
    void draw(qsizetype wanted);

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
