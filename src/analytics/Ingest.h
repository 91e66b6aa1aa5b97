#pragma once

#include "analytics/GeoIp.h"
#include "analytics/Visits.h"
#include "common/Db.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <limits>

class QSqlQuery;

namespace kovo::analytics {

struct HitRow;

// Turns access-log lines of one site into kovo.hits rows: classified, with a
// daily visitor hash, a visit number and a country. Kept by its caller for
// as long as it runs, because the visits and countries live in its memory.
// The parts: the row from a line (HitRow.h), visitors and visit numbers
// (Visits.h), countries (GeoIp.h) and the writer of the rows (HitWriter.h).
class Ingest {
public:
    struct Result {
        int lines = 0;
        int stored = 0; // rows committed
        int skipped = 0;
        // The log entries among the lines (rows or not) whose request came
        // at or after countRequestsFrom's time, and the bytes they sent.
        qint64 requests = 0;
        qint64 bytes = 0;
        QSet<QDate> days; // local dates of the hits, to roll up
        // The call's rows and its own work (below) are committed; also true
        // when there was nothing to store.
        bool saved = false;
    };

    // Work that must be stored together with a call's rows, or not at all
    // (a reader's position in its log): it runs in the call's transaction
    // after the rows, with a query of that transaction and the local dates
    // of the rows, and false undoes the whole call.
    using AlsoStore = std::function<bool(QSqlQuery&, const QSet<QDate>& days)>;

    // Loads the visitor secret; false when the analytics tables are missing.
    bool init();

    // Results count only the requests from `at` on (all of them until set).
    void countRequestsFrom(const QDateTime& at) { m_countFromMs = at.toMSecsSinceEpoch(); }

    // Stores the hits of the lines in one transaction and sends kovo_hits
    // with the site id when rows were committed. siteHost is the site's host
    // in lower case.
    Result ingest(int siteId, const QString& siteHost, const QList<QByteArray>& lines,
                  const AlsoStore& alsoStore = AlsoStore());

    // Recomputes the daily roll-ups of the given local dates of a site; a
    // day that fails is logged and the others still run. Gives the number
    // of days rolled up.
    static int rollup(int siteId, const QSet<QDate>& days);

    QString country(const QString& ip) { return m_countries.country(ip); }

private:
    void prefetchCountries(const QList<QByteArray>& lines);
    void countRequest(const HitRow& row, Result* result) const;

    Visits m_visits;
    CountryLookup m_countries;
    db::Pipeline m_statements; // remembers the statement prepared for the batches
    qint64 m_countFromMs = std::numeric_limits<qint64>::min();
};

} // namespace kovo::analytics
