#include "analytics/Ingest.h"

#include "analytics/Classifier.h"
#include "analytics/LogParser.h"
#include "analytics/SqlText.h"
#include "common/Db.h"

#include <QHostAddress>
#include <QLocale>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrlQuery>
#include <QVariant>

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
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
constexpr int kIdBlock = 1000; // visit numbers taken from the sequence at a time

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
    return db::execText(QLatin1String(sql));
}

bool geoTableHasRows()
{
    QSqlQuery q;
    return q.exec(QStringLiteral("SELECT EXISTS (SELECT 1 FROM kovo.geo_country)")) && q.next()
        && q.value(0).toBool();
}

// Countries of many addresses in one statement, by the same rule as a single
// lookup: the range with the greatest start not above the address, kept only
// when the address is not beyond its end.
bool lookUpCountries(const QStringList& addresses, QStringList* codes)
{
    QSqlQuery q;
    q.prepare(QStringLiteral(
        "SELECT (SELECT country FROM (SELECT country, ip_to FROM kovo.geo_country WHERE ip_from "
        "<= a ORDER BY ip_from DESC LIMIT 1) g WHERE ip_to >= a) FROM unnest(CAST(? AS inet[])) "
        "WITH ORDINALITY AS u(a, i) ORDER BY i"));
    // Normalised addresses hold only hex digits, dots and colons.
    q.addBindValue(QLatin1Char('{') + addresses.join(QLatin1Char(',')) + QLatin1Char('}'));
    if (!db::exec(q))
        return false;
    codes->clear();
    while (q.next())
        codes->append(q.value(0).toString());
    return codes->size() == addresses.size();
}

// The statement for a batch, with the placeholders numbered as the server
// reads them.
QByteArray insertText(qsizetype rows)
{
    QByteArray text
        = "INSERT INTO kovo.hits (site_id, at, method, path, status, bytes, is_page, ip, "
          "visitor, session_id, country, source_kind, source, referrer, search_terms, "
          "device, browser, os, bot, engaged_secs, response_us) VALUES ";
    text.reserve(text.size() + rows * kColumns * 7);
    int n = 0;
    for (qsizetype row = 0; row < rows; ++row) {
        text += row ? ", (" : "(";
        for (int column = 0; column < kColumns; ++column) {
            if (column)
                text += ", ";
            const QByteArray placeholder = '$' + QByteArray::number(++n);
            text += column == 7 ? "CAST(" + placeholder + " AS inet)" : placeholder;
        }
        text += ')';
    }
    return text;
}

void addText(db::Params* values, const QString& text)
{
    values->add(sqlText(text).toUtf8());
}

void addTextOrNull(db::Params* values, const QString& text)
{
    const QString clean = sqlText(text);
    if (clean.isEmpty())
        values->addNull();
    else
        values->add(clean.toUtf8());
}

void addNumber(db::Params* values, qint64 n)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    values->add(QByteArrayView(digits, end - digits));
}

// The time in UTC, as the server reads a timestamp with time zone.
void addTime(db::Params* values, const QDateTime& at)
{
    const QDateTime utc = at.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d+00",
                                d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(),
                                t.msec());
    values->add(QByteArrayView(text, n));
}

// The 21 values of a row, in the order of the statement's columns.
void addRow(db::Params* values, QByteArrayView site, const Row& r)
{
    values->add(site);
    addTime(values, r.log.at);
    addText(values, QString::fromLatin1(r.log.method.left(kMaxMethod)));
    addText(values, r.path.left(kMaxPath));
    addNumber(values, r.log.status);
    addNumber(values, r.log.bytes);
    values->add(r.page ? "t" : "f");
    addTextOrNull(values, r.ip);
    values->add("\\x" + r.visitor.toHex());
    addNumber(values, r.session);
    addTextOrNull(values, r.country);
    addText(values, r.source.kind);
    addTextOrNull(values, r.source.name);
    addTextOrNull(values, QString::fromUtf8(r.log.referrer.left(kMaxReferrer)));
    addTextOrNull(values, r.source.searchTerms);
    addText(values, r.client.device);
    addText(values, r.client.browser);
    addText(values, r.client.os);
    addTextOrNull(values, r.client.bot);
    if (r.engagedSecs.isNull())
        values->addNull();
    else
        values->add(
            QByteArray::number(r.engagedSecs.toDouble(), 'g', QLocale::FloatingPointShortest));
    if (r.log.responseUs >= 0 && r.log.responseUs <= kMaxResponseUs)
        addNumber(values, r.log.responseUs);
    else
        values->addNull();
}

void addRows(db::Params* values, int siteId, const QList<Row>& rows)
{
    values->clear();
    const QByteArray site = QByteArray::number(siteId);
    for (const Row& row : rows)
        addRow(values, site, row);
}

// Sends one statement for the rows of a batch without waiting for it. Full
// batches use a statement prepared once per call, under the given name.
bool sendBatch(const db::Params& values, qsizetype count, const QByteArray& name, bool* prepared)
{
    if (count != kBatchRows)
        return db::sendParams(insertText(count), values);
    if (!*prepared)
        *prepared = db::prepare(name, insertText(kBatchRows));
    return *prepared && db::sendPrepared(name, values);
}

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

// The row's path and page flag from the request target; false for a beacon
// line that makes no row.
bool readTarget(Row* row)
{
    const QByteArray& target = row->log.target;
    const qsizetype query = target.indexOf('?');
    const QByteArray pathBytes = query < 0 ? target : target.left(query);
    row->path = QString::fromUtf8(QByteArray::fromPercentEncoding(pathBytes));
    row->page = isPage(row->log.method, row->path);
    return pathBytes != "/kovo-b" || readBeacon(row);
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
    char prefix[32];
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
    return QByteArray(reinterpret_cast<const char*>(digest), 8);
}

qint64 Ingest::sessionFor(const QByteArray& visitor, const QDateTime& at)
{
    Session& session = m_sessions[visitor];
    if (session.id == 0 || session.last.secsTo(at) > kSessionGapSeconds) {
        if (m_ids.isEmpty())
            takeIds();
        session.id = m_ids.isEmpty() ? 0 : m_ids.takeFirst();
    }
    if (!session.last.isValid() || session.last < at)
        session.last = at;
    return session.id;
}

// Visit numbers are drawn from the sequence a thousand at a time: one
// statement per new visit would cost a round trip per line of a log whose
// visitors come back only now and then.
void Ingest::takeIds()
{
    QSqlQuery q;
    if (!db::execText(
            QStringLiteral("SELECT nextval('kovo.session_seq') FROM generate_series(1, %1)")
                .arg(kIdBlock),
            &q))
        return;
    while (q.next())
        m_ids.append(q.value(0).toLongLong());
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
    remember(ip, code);
    return code;
}

void Ingest::remember(const QString& ip, const QString& code)
{
    if (m_countries.size() > kMaxCountries)
        m_countries.clear();
    m_countries.insert(ip, code);
}

Ingest::Result Ingest::ingest(int siteId, const QString& siteHost, const QList<QByteArray>& lines)
{
    Result result;
    // A country table loaded after start-up is picked up without a restart.
    if (!m_haveGeo)
        m_haveGeo = geoTableHasRows();
    prefetchCountries(lines);

    // Lines become rows a batch at a time. A batch is sent without waiting,
    // and the next one is made while the server stores it; when making it
    // needs a statement (visit numbers, a country the prefetch missed), the
    // batch in flight is settled first. Every batch runs under a savepoint,
    // so a batch that fails loses only itself.
    bool begun = false;
    bool beginFailed = false;
    bool savepoint = false;
    int pending = 0;
    static int calls = 0;
    const QByteArray statement = "kovo_hits_" + QByteArray::number(++calls);
    bool prepared = false;
    db::Params values;
    qsizetype inFlight = 0;
    const auto settle = [&](bool more) {
        if (!inFlight)
            return;
        if (db::finishSent()) {
            pending += int(inFlight);
            // The commit releases the last one.
            if (more)
                savepoint = runText("RELEASE SAVEPOINT kovo_batch; SAVEPOINT kovo_batch");
        } else {
            // The savepoint stays in place for the next batch.
            savepoint = runText("ROLLBACK TO SAVEPOINT kovo_batch");
        }
        inFlight = 0;
    };
    // Whether the rows can be made without a statement.
    const auto quiet = [this](const QList<Row>& rows) {
        if (m_ids.size() < rows.size())
            return false;
        for (const Row& row : rows) {
            if (m_haveGeo && !row.ip.isEmpty() && !m_countries.contains(row.ip))
                return false;
        }
        return true;
    };

    QList<Row> batch;
    batch.reserve(kBatchRows);
    LocalDays days;
    qsizetype next = 0;
    for (;;) {
        batch.clear();
        while (batch.size() < kBatchRows && next < lines.size()) {
            const QByteArray& line = lines.at(next++);
            if (QByteArrayView(line).trimmed().isEmpty())
                continue;
            ++result.lines;
            std::optional<LogLine> parsed = parseCombined(line);
            // A status the smallint column cannot hold is no status at all.
            if (!parsed || parsed->status < -32768 || parsed->status > 32767) {
                ++result.skipped;
                continue;
            }
            Row row;
            row.log = std::move(*parsed);
            if (!readTarget(&row))
                continue;
            result.days.insert(days.of(row.log.at));
            row.ip = normalisedAddress(row.log.ip);
            batch.append(std::move(row));
        }
        if (batch.isEmpty())
            break;
        if (!begun && !beginFailed) {
            begun = db::begin();
            beginFailed = !begun;
            // The batches' plan does not depend on their values: one generic
            // plan per call instead of one for each of its first executions.
            if (begun)
                savepoint = runText("SET LOCAL plan_cache_mode = force_generic_plan; "
                                    "SAVEPOINT kovo_batch");
        }
        if (!begun)
            continue; // the lines are still counted

        if (inFlight && !quiet(batch))
            settle(true);
        for (Row& row : batch) {
            row.visitor = visitorHash(siteId, row.log.ip, row.log.userAgent,
                                      row.log.at.toUTC().date());
            row.session = sessionFor(row.visitor, row.log.at);
            row.country = country(row.ip);
            row.source = classifySource(row.log.referrer, row.log.target, siteHost);
            row.client = classifyClient(row.log.userAgent);
        }
        addRows(&values, siteId, batch);
        settle(true);
        if (!savepoint)
            continue;
        // While the connection is free: enough visit numbers for the next
        // batch to be made while this one is stored.
        if (m_ids.size() < kBatchRows)
            takeIds();
        if (sendBatch(values, batch.size(), statement, &prepared))
            inFlight = batch.size();
        else
            savepoint = runText("ROLLBACK TO SAVEPOINT kovo_batch");
    }
    settle(false);

    if (begun) {
        if (db::commit())
            result.stored = pending;
    }
    if (prepared)
        runText(("DEALLOCATE " + statement).constData());
    pruneSessions();

    if (result.stored > 0) {
        QSqlQuery notify;
        notify.prepare(QStringLiteral("SELECT pg_notify('kovo_hits', ?)"));
        notify.addBindValue(QString::number(siteId));
        db::exec(notify);
    }
    return result;
}

// The countries of the lines' new addresses, looked up together before the
// transaction, so that making rows rarely needs a statement. The address is
// the line's first field, as the parser takes it; lines that turn out not to
// parse cost a remembered country at most.
void Ingest::prefetchCountries(const QList<QByteArray>& lines)
{
    constexpr int kLookups = 1000;
    if (!m_haveGeo)
        return;
    QStringList unknown;
    QSet<QString> seen;
    for (const QByteArray& line : lines) {
        QByteArrayView field(line);
        while (field.startsWith(' '))
            field = field.sliced(1);
        const qsizetype space = field.indexOf(' ');
        const QString ip = normalisedAddress(
            QString::fromLatin1(space < 0 ? field : field.first(space)));
        if (!ip.isEmpty() && !m_countries.contains(ip) && !seen.contains(ip)) {
            seen.insert(ip);
            unknown.append(ip);
        }
    }
    QStringList codes;
    for (qsizetype from = 0; from < unknown.size(); from += kLookups) {
        const QStringList some = unknown.mid(from, kLookups);
        // After a failure the rows' own lookups try again one by one.
        if (!lookUpCountries(some, &codes))
            return;
        for (qsizetype i = 0; i < some.size(); ++i)
            remember(some.at(i), codes.at(i));
    }
}

void Ingest::pruneSessions()
{
    if (m_sessions.size() <= kMaxSessions)
        return;
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-kSessionGapSeconds);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->last < cutoff)
            it = m_sessions.erase(it);
        else
            ++it;
    }
}

int Ingest::rollup(int siteId, const QSet<QDate>& days)
{
    int done = 0;
    for (const QDate& day : days) {
        QSqlQuery q;
        q.prepare(QStringLiteral("SELECT kovo.rollup_day(?, ?)"));
        q.addBindValue(siteId);
        q.addBindValue(day);
        done += db::exec(q) ? 1 : 0;
    }
    return done;
}

} // namespace kovo::analytics
