#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace kovo::analytics {

// Turns access-log lines of one site into kovo.hits rows: classified, with a
// daily visitor hash, a visit number and a country. Kept by its caller for
// as long as it runs, because the visits and countries live in its memory.
class Ingest {
public:
    struct Session {
        qint64 id = 0; // 0: no visit number taken yet
        QDateTime last;
    };

    struct Result {
        int lines = 0;
        int stored = 0; // rows committed
        int skipped = 0;
        QSet<QDate> days; // local dates of the hits, to roll up
    };

    // Loads the visitor secret; false when the analytics tables are missing.
    bool init();

    // Stores the hits of the lines in one transaction and sends kovo_hits
    // with the site id when rows were committed. siteHost is the site's host
    // in lower case.
    Result ingest(int siteId, const QString& siteHost, const QList<QByteArray>& lines);

    // Recomputes the daily roll-ups of the given local dates of a site; a
    // day that fails is logged and the others still run. Gives the number
    // of days rolled up.
    static int rollup(int siteId, const QSet<QDate>& days);

    QByteArray visitorHash(int siteId, const QString& ip, const QByteArray& userAgent,
                           QDate day) const;
    qint64 sessionFor(const QByteArray& visitor, const QDateTime& at);
    QString country(const QString& ip);

private:
    void takeIds(qsizetype wanted);
    void remember(const QString& ip, const QString& country);
    void prefetchCountries(const QList<QByteArray>& lines);
    void pruneSessions();

    QByteArray m_secret;
    QHash<QByteArray, Session> m_sessions;
    QHash<QString, QString> m_countries;
    bool m_haveGeo = false;
    QList<qint64> m_ids; // visit numbers taken from the sequence, not yet given out
};

} // namespace kovo::analytics
