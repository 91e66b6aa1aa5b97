/*
 * Identifies visitors and numbers their visits. A visitor key is the first 8 bytes of a SHA-256
 * over the secret, the day and site, the address and the user agent. draw fills a list of sequence
 * numbers in advance, numberFor hands them out without any statement, and prune trims the
 * per-visitor table.
 */
#include "analytics/Visits.h"

#include "common/Db.h"

#include <QSqlQuery>
#include <QVariant>

#include <openssl/evp.h>

#include <cstdio>

namespace kovo::analytics {

namespace {

constexpr qint64 kVisitGapSeconds = 1800;
constexpr int kMaxVisits = 50000;
// Numbers are drawn in blocks, ahead of need: a log whose visitors come back
// only now and then would otherwise cost a statement for every few lines.
constexpr qsizetype kVisitNumberBlock = 1000;

} // namespace

QByteArray Visits::visitorHash(int siteId, const QString& ip, const QByteArray& userAgent,
                               QDate day) const
{
    char prefix[32];
    // The prefix is the date followed directly by the site id, for example "2024-03-0512" for site
    // 12.
    const int n = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d%d", day.year(), day.month(),
                                day.day(), siteId);
    QByteArray input;
    input.reserve(m_secret.size() + n + ip.size() + userAgent.size());
    input += m_secret;
    input.append(prefix, n);
    input += ip.toLatin1();
    input += userAgent;
    // libcrypto's SHA-256 uses the processor's instructions for it.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.constData(), size_t(input.size()), digest, &size, EVP_sha256(), nullptr);
    // Only the first 8 of the 32 digest bytes are kept as the key.
    return QByteArray(reinterpret_cast<const char*>(digest), 8);
}

qint64 Visits::numberFor(const QByteArray& visitor, const QDateTime& at)
{
    Visit& visit = m_visits[visitor];
    // With last at 10:00, a hit at 10:30 exactly (1800 s) stays in the visit, while one at 10:31
    // takes the next number. An empty list gives 0, so the following hit tries again.
    if (visit.id == 0 || visit.last.secsTo(at) > kVisitGapSeconds)
        visit.id = m_numbers.isEmpty() ? 0 : m_numbers.takeFirst();
    // Only moves forward, so a hit that arrives late never shortens the visit.
    if (!visit.last.isValid() || visit.last < at)
        visit.last = at;
    return visit.id;
}

void Visits::draw(qsizetype wanted)
{
    if (m_numbers.size() >= wanted)
        return;
    // With 200 in hand, wanting 1500 draws 1300, and wanting 300 draws a whole block of 1000. On
    // failure the numbers in hand are left as they were.
    const qsizetype count = qMax(kVisitNumberBlock, wanted - m_numbers.size());
    QSqlQuery q(db::database());
    if (!db::execText(QStringLiteral("SELECT nextval('kovo.session_seq') FROM generate_series(1, %1)")
                          .arg(count),
                      &q))
        return;
    while (q.next())
        m_numbers.append(q.value(0).toLongLong());
}

void Visits::prune()
{
    if (m_visits.size() <= kMaxVisits)
        return;
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-kVisitGapSeconds);
    // Measured against the wall clock, not the hits' times.
    for (auto it = m_visits.begin(); it != m_visits.end();) {
        if (it->last < cutoff)
            it = m_visits.erase(it);
        else
            ++it;
    }
}

} // namespace kovo::analytics
