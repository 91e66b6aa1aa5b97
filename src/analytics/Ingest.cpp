#include "analytics/Ingest.h"

#include "analytics/HitRow.h"
#include "analytics/HitWriter.h"
#include "common/StoredSettings.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <utility>

namespace kovo::analytics {

namespace {

// The local date of a hit. Zone offsets, and the moments they change, fall
// on quarter hours, so a date holds for a whole quarter hour of UTC time and
// the costly local-time conversion is needed once per quarter hour only.
class LocalDays {
public:
    QDate of(const QDateTime& at)
    {
        const qint64 secs = at.toSecsSinceEpoch();
        const qint64 quarter = (secs >= 0 ? secs : secs - 899) / 900;
        if (quarter != m_quarter || !m_day.isValid()) {
            m_quarter = quarter;
            m_day = at.toLocalTime().date();
        }
        return m_day;
    }

private:
    qint64 m_quarter = 0;
    QDate m_day;
};

} // namespace

bool Ingest::init()
{
    const std::optional<QString> secret = db::storedSetting(QStringLiteral("visitor_secret"));
    if (!secret)
        return false;
    m_visits.setSecret(secret->toLatin1());
    m_countries.check();
    return true;
}

Ingest::Result Ingest::ingest(int siteId, const QString& siteHost, const QList<QByteArray>& lines,
                              const AlsoStore& alsoStore)
{
    Result result;
    // A country table loaded after start-up is picked up without a restart.
    if (!m_countries.hasTable())
        m_countries.check();
    // Countries and visit numbers for every line, before the transaction:
    // inside it, only the rows are written, so that no other statement can
    // fail and take stored rows with it.
    prefetchCountries(lines);
    m_visits.draw(lines.size());

    // Lines become rows a batch at a time; each batch is queued behind the
    // one the server is storing, and the next is made meanwhile.
    db::Transaction transaction;
    bool beginFailed = false;
    HitWriter writer(m_statements, lines.size());
    QList<HitRow> batch;
    batch.reserve(kBatchRows);
    LocalDays days;
    qsizetype next = 0;
    for (;;) {
        batch.clear();
        while (batch.size() < kBatchRows && next < lines.size()) {
            HitRow row;
            switch (rowFromLine(lines.at(next++), siteHost, &row)) {
            case LineKind::Blank:
                continue;
            case LineKind::NotLogEntry:
                ++result.lines;
                ++result.skipped;
                continue;
            case LineKind::NoRow:
                ++result.lines;
                countRequest(row, &result);
                continue;
            case LineKind::Row:
                ++result.lines;
                countRequest(row, &result);
                break;
            }
            result.days.insert(days.of(row.log.at));
            batch.append(std::move(row));
        }
        if (batch.isEmpty())
            break;
        if (!transaction.isActive() && !beginFailed)
            beginFailed = !transaction.begin();
        if (!transaction.isActive())
            continue; // the lines are still counted

        for (HitRow& row : batch) {
            row.visitor = m_visits.visitorHash(siteId, row.log.ip, row.log.userAgent,
                                               row.log.at.toUTC().date());
            row.session = m_visits.numberFor(row.visitor, row.log.at);
            row.country = m_countries.remembered(row.ip);
        }
        writer.write(siteId, batch);
    }
    const int stored = writer.end();

    if (alsoStore && !transaction.isActive() && !beginFailed)
        beginFailed = !transaction.begin();
    const bool anything = transaction.isActive() || beginFailed;
    if (transaction.isActive() && stored >= 0
        && (!alsoStore || alsoStore(transaction.query(), result.days)) && transaction.commit()) {
        result.stored = stored;
        result.saved = true;
    }
    if (!anything)
        result.saved = true;
    m_visits.prune();

    if (result.stored > 0) {
        db::Params site;
        site.add(QByteArray::number(siteId));
        db::execParams("SELECT pg_notify('kovo_hits', $1)", site);
    }
    return result;
}

// The countries of the lines' new addresses, looked up together before the
// transaction. The address is the line's first field, as the parser takes
// it; lines that turn out not to parse cost a remembered country at most.
void Ingest::countRequest(const HitRow& row, Result* result) const
{
    if (row.log.at.toMSecsSinceEpoch() < m_countFromMs)
        return;
    ++result->requests;
    result->bytes += row.log.bytes;
}

void Ingest::prefetchCountries(const QList<QByteArray>& lines)
{
    if (!m_countries.hasTable())
        return;
    QStringList addresses;
    addresses.reserve(lines.size());
    for (const QByteArray& line : lines)
        addresses.append(lineAddress(line));
    m_countries.prefetch(addresses);
}

int Ingest::rollup(int siteId, const QSet<QDate>& days)
{
    int done = 0;
    for (const QDate& day : days) {
        QSqlQuery q(db::database());
        q.prepare(QStringLiteral("SELECT kovo.rollup_day(?, ?)"));
        q.addBindValue(siteId);
        q.addBindValue(day);
        done += db::exec(q) ? 1 : 0;
    }
    return done;
}

} // namespace kovo::analytics
