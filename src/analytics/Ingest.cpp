#include "analytics/Ingest.h"

#include "analytics/Classifier.h"
#include "analytics/LogParser.h"
#include "analytics/SqlText.h"
#include "common/Db.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrlQuery>
#include <QVariant>

#include <optional>
#include <utility>

namespace kovo::analytics {

namespace {

constexpr int kBatchRows = 200;
constexpr int kColumns = 21;
constexpr qint64 kSessionGapSeconds = 1800;
constexpr int kMaxSessions = 50000;
constexpr int kMaxCountries = 200000;
constexpr int kMaxPath = 2000;
constexpr int kMaxMethod = 16;
constexpr int kMaxReferrer = 1000;
constexpr double kMaxEngagedSecs = 21600;
constexpr qint64 kMaxResponseUs = 2147483646;

struct Row {
    LogLine log;
    QString path;
    bool page = false;
    QString ip;
    QByteArray visitor;
    qint64 session = 0;
    QString country;
    Source source;
    Client client;
    QVariant engagedSecs;
};

QVariant textOrNull(const QString& text)
{
    const QString clean = sqlText(text);
    return clean.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(clean);
}

// The address as PostgreSQL's inet reads it, or empty. Qt also accepts forms
// that inet refuses (a zone suffix, shortened IPv4), so the canonical text is
// bound rather than the log's own.
QString normalisedAddress(const QString& text)
{
    QHostAddress address;
    if (text.isEmpty() || !address.setAddress(text))
        return QString();
    address.setScopeId(QString());
    return address.toString();
}

bool runText(const char* sql)
{
    QSqlQuery q;
    if (q.exec(QLatin1String(sql)))
        return true;
    qWarning("sql: %s", qUtf8Printable(q.lastError().text()));
    return false;
}

bool geoTableHasRows()
{
    QSqlQuery q;
    return q.exec(QStringLiteral("SELECT EXISTS (SELECT 1 FROM kovo.geo_country)")) && q.next()
        && q.value(0).toBool();
}

const QString& insertHead()
{
    static const QString text = QStringLiteral(
        "INSERT INTO kovo.hits (site_id, at, method, path, status, bytes, is_page, ip, visitor, "
        "session_id, country, source_kind, source, referrer, search_terms, device, browser, os, "
        "bot, engaged_secs, response_us) VALUES ");
    return text;
}

QString insertText(qsizetype rows)
{
    static const QLatin1String group("(?, ?, ?, ?, ?, ?, ?, CAST(? AS inet), ?, ?, ?, ?, ?, ?, ?, "
                                     "?, ?, ?, ?, ?, ?)");
    QString text = insertHead();
    text.reserve(text.size() + rows * (group.size() + 2));
    for (qsizetype i = 0; i < rows; ++i) {
        if (i)
            text += QLatin1String(", ");
        text += group;
    }
    return text;
}

// The statement for full batches is prepared once per call and then only
// bound again. Queries are owned by the caller, so a failed one is freed after
// its savepoint was rolled back rather than inside the aborted transaction.
bool insertBatch(int siteId, const QList<Row>& rows, QSqlQuery& q, bool* prepared)
{
    if (!*prepared) {
        static const QString full = insertText(kBatchRows);
        q.prepare(rows.size() == kBatchRows ? full : insertText(rows.size()));
        *prepared = true;
    }
    const QVariant site(siteId);
    const QVariant nullInt(QMetaType::fromType<int>());
    for (const Row& r : rows) {
        q.addBindValue(site);
        q.addBindValue(r.log.at);
        q.addBindValue(sqlText(QString::fromLatin1(r.log.method.left(kMaxMethod))));
        q.addBindValue(sqlText(r.path.left(kMaxPath)));
        q.addBindValue(r.log.status);
        q.addBindValue(r.log.bytes);
        q.addBindValue(r.page);
        q.addBindValue(textOrNull(r.ip));
        q.addBindValue(r.visitor);
        q.addBindValue(r.session);
        q.addBindValue(textOrNull(r.country));
        q.addBindValue(sqlText(r.source.kind));
        q.addBindValue(textOrNull(r.source.name));
        q.addBindValue(textOrNull(QString::fromUtf8(r.log.referrer.left(kMaxReferrer))));
        q.addBindValue(textOrNull(r.source.searchTerms));
        q.addBindValue(sqlText(r.client.device));
        q.addBindValue(sqlText(r.client.browser));
        q.addBindValue(sqlText(r.client.os));
        q.addBindValue(textOrNull(r.client.bot));
        q.addBindValue(r.engagedSecs);
        q.addBindValue(r.log.responseUs >= 0 && r.log.responseUs <= kMaxResponseUs
                           ? QVariant(int(r.log.responseUs))
                           : nullInt);
    }
    static_assert(kColumns == 21, "one bound value per column");
    return db::exec(q);
}

// The time-on-page beacon: "/kovo-b?p=PATH&t=SECONDS". False when the line
// carries no usable measurement and makes no row.
bool readBeacon(Row* row)
{
    QUrlQuery query(QString::fromLatin1(row->log.target.mid(8)));
    QString path = query.queryItemValue(QStringLiteral("p"), QUrl::FullyDecoded);
    if (path.size() > kMaxPath)
        path.truncate(kMaxPath);
    bool number = false;
    double secs = query.queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded).toDouble(&number);
    if (!number)
        secs = 0;
    if (path.isEmpty() || !(secs > 0 && secs <= kMaxEngagedSecs))
        return false;
    row->path = path;
    row->engagedSecs = secs;
    row->log.method = QByteArrayLiteral("BEACON");
    row->page = false;
    row->log.status = 204;
    return true;
}

} // namespace

bool Ingest::init()
{
    QSqlQuery secret;
    if (!secret.exec(QStringLiteral("SELECT value FROM kovo.settings WHERE key = 'visitor_secret'"))
        || !secret.next())
        return false;
    m_secret = secret.value(0).toString().toLatin1();
    m_haveGeo = geoTableHasRows();
    return true;
}

QByteArray Ingest::visitorHash(int siteId, const QString& ip, const QByteArray& userAgent,
                               QDate day) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(m_secret);
    hash.addData(day.toString(Qt::ISODate).toLatin1());
    hash.addData(QByteArray::number(siteId));
    hash.addData(ip.toLatin1());
    hash.addData(userAgent);
    return hash.result().left(8);
}

qint64 Ingest::sessionFor(const QByteArray& visitor, const QDateTime& at)
{
    Session& session = m_sessions[visitor];
    if (session.id == 0 || session.last.secsTo(at) > kSessionGapSeconds) {
        QSqlQuery q;
        session.id = 0;
        if (q.exec(QStringLiteral("SELECT nextval('kovo.session_seq')")) && q.next())
            session.id = q.value(0).toLongLong();
        else if (q.lastError().isValid())
            qWarning("sql: %s", qUtf8Printable(q.lastError().text()));
    }
    if (!session.last.isValid() || session.last < at)
        session.last = at;
    return session.id;
}

QString Ingest::country(const QString& ip)
{
    if (!m_haveGeo || ip.isEmpty())
        return QString();
    const auto known = m_countries.constFind(ip);
    if (known != m_countries.constEnd())
        return *known;

    QSqlQuery q;
    q.prepare(QStringLiteral(
        "SELECT country FROM (SELECT country, ip_to FROM kovo.geo_country WHERE ip_from <= "
        "CAST(? AS inet) ORDER BY ip_from DESC LIMIT 1) g WHERE ip_to >= CAST(? AS inet)"));
    q.addBindValue(ip);
    q.addBindValue(ip);
    if (!db::exec(q))
        return QString(); // not remembered: a failure says nothing about the address
    const QString code = q.next() ? q.value(0).toString() : QString();
    if (m_countries.size() > kMaxCountries)
        m_countries.clear();
    m_countries.insert(ip, code);
    return code;
}

Ingest::Result Ingest::ingest(int siteId, const QString& siteHost, const QList<QByteArray>& lines)
{
    Result result;
    // A country table loaded after start-up is picked up without a restart.
    if (!m_haveGeo)
        m_haveGeo = geoTableHasRows();

    QSqlDatabase db = QSqlDatabase::database();
    const bool inTransaction = db.transaction();
    if (!inTransaction)
        qWarning("sql: %s", qUtf8Printable(db.lastError().text()));

    // Each batch runs under its own savepoint, taken before the statements
    // that make its rows, so a failing batch loses only itself.
    QList<Row> batch;
    batch.reserve(kBatchRows);
    bool savepoint = false;
    int pending = 0;
    QSqlQuery fullInsert;
    bool fullPrepared = false;
    QSqlQuery lastInsert;
    bool lastPrepared = false;
    const auto flush = [&]() {
        if (batch.isEmpty())
            return;
        if (savepoint) {
            const bool full = batch.size() == kBatchRows;
            if (insertBatch(siteId, batch, full ? fullInsert : lastInsert,
                            full ? &fullPrepared : &lastPrepared)) {
                if (runText("RELEASE SAVEPOINT kovo_batch"))
                    pending += int(batch.size());
            } else {
                runText("ROLLBACK TO SAVEPOINT kovo_batch");
                runText("RELEASE SAVEPOINT kovo_batch");
            }
        }
        savepoint = false;
        batch.clear();
    };

    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        ++result.lines;
        std::optional<LogLine> parsed = parseCombined(line);
        // A status the smallint column cannot hold is no status at all.
        if (!parsed || parsed->status < -32768 || parsed->status > 32767) {
            ++result.skipped;
            continue;
        }
        if (inTransaction && !savepoint)
            savepoint = runText("SAVEPOINT kovo_batch");

        Row row;
        row.log = std::move(*parsed);
        const QByteArray& target = row.log.target;
        const qsizetype query = target.indexOf('?');
        const QByteArray pathBytes = query < 0 ? target : target.left(query);
        row.path = QString::fromUtf8(QByteArray::fromPercentEncoding(pathBytes));
        row.page = isPage(row.log.method, row.path);
        if (pathBytes == "/kovo-b" && !readBeacon(&row))
            continue;

        result.days.insert(row.log.at.toLocalTime().date());
        row.ip = normalisedAddress(row.log.ip);
        row.visitor = visitorHash(siteId, row.log.ip, row.log.userAgent, row.log.at.toUTC().date());
        row.session = sessionFor(row.visitor, row.log.at);
        row.country = country(row.ip);
        row.source = classifySource(row.log.referrer, row.log.target, siteHost);
        row.client = classifyClient(row.log.userAgent);
        batch.append(std::move(row));
        if (batch.size() == kBatchRows)
            flush();
    }
    flush();

    if (inTransaction) {
        if (db.commit())
            result.stored = pending;
        else
            qWarning("sql: %s", qUtf8Printable(db.lastError().text()));
    }

    if (m_sessions.size() > kMaxSessions) {
        const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-kSessionGapSeconds);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (it->last < cutoff)
                it = m_sessions.erase(it);
            else
                ++it;
        }
    }

    if (result.stored > 0) {
        QSqlQuery notify;
        notify.prepare(QStringLiteral("SELECT pg_notify('kovo_hits', ?)"));
        notify.addBindValue(QString::number(siteId));
        db::exec(notify);
    }
    return result;
}

void Ingest::rollup(int siteId, const QSet<QDate>& days)
{
    for (const QDate& day : days) {
        QSqlQuery q;
        q.prepare(QStringLiteral("SELECT kovo.rollup_day(?, ?)"));
        q.addBindValue(siteId);
        q.addBindValue(day);
        db::exec(q);
    }
}

} // namespace kovo::analytics
