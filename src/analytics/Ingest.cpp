#include "analytics/Ingest.h"

#include "analytics/Classifier.h"
#include "analytics/LogParser.h"
#include "analytics/SqlText.h"
#include "common/Db.h"

#include <QHostAddress>
#include <QtEndian>
#include <QLocale>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrlQuery>
#include <QVariant>

#include <openssl/evp.h>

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
// Visit numbers taken from the sequence at a time, at least and at most.
constexpr qsizetype kIdBlock = 1000;
constexpr qsizetype kMaxIdBlock = 10000;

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

// Whether the text is an IPv4 address written as inet writes it: four
// numbers up to 255 without leading zeros. Most lines carry one, and it is
// its own canonical form.
bool isPlainIpv4(QStringView text)
{
    int dots = 0;
    int digits = 0;
    int value = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('.')) {
            if (digits == 0 || ++dots > 3)
                return false;
            digits = 0;
            value = 0;
        } else if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            if (digits > 0 && value == 0)
                return false; // a leading zero
            value = value * 10 + (c.unicode() - '0');
            if (++digits > 3 || value > 255)
                return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

// The address as PostgreSQL's inet reads it, or empty. Qt also accepts forms
// that inet refuses (a zone suffix, shortened IPv4), so the canonical text is
// bound rather than the log's own.
QString normalisedAddress(const QString& text)
{
    if (isPlainIpv4(text))
        return text;
    QHostAddress address;
    if (text.isEmpty() || !address.setAddress(text))
        return QString();
    address.setScopeId(QString());
    return address.toString();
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

// Numbers, flags, times and hashes travel in the binary form of their
// column's type: nothing for the server to parse.
template <typename Int>
void addInteger(db::Params* values, Int n)
{
    const Int big = qToBigEndian(n);
    values->addBinary(QByteArrayView(reinterpret_cast<const char*>(&big), sizeof big));
}

// A timestamp with time zone: microseconds since 2000-01-01 00:00 UTC.
void addTime(db::Params* values, const QDateTime& at)
{
    constexpr qint64 kEpoch2000Ms = 946684800000;
    addInteger<qint64>(values, (at.toMSecsSinceEpoch() - kEpoch2000Ms) * 1000);
}

// The 21 values of a row, in the order of the statement's columns.
void addRow(db::Params* values, qint32 siteId, const Row& r)
{
    addInteger<qint32>(values, siteId);
    addTime(values, r.log.at);
    addText(values, QString::fromLatin1(r.log.method.left(kMaxMethod)));
    addText(values, r.path.left(kMaxPath));
    addInteger<qint16>(values, qint16(r.log.status)); // checked when the line was read
    addInteger<qint64>(values, r.log.bytes);
    const char page = r.page ? 1 : 0;
    values->addBinary(QByteArrayView(&page, 1));
    addTextOrNull(values, r.ip);
    values->addBinary(r.visitor);
    addInteger<qint64>(values, r.session);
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
        addInteger<qint32>(values, qint32(r.log.responseUs));
    else
        values->addNull();
}

void addRows(db::Params* values, int siteId, const QList<Row>& rows)
{
    values->clear();
    for (const Row& row : rows)
        addRow(values, siteId, row);
}

constexpr char kBatchStatement[] = "kovo_hits_batch";
constexpr char kSavepoint[] = "SAVEPOINT kovo_batch";
constexpr char kRollback[] = "ROLLBACK TO SAVEPOINT kovo_batch";
// Visit numbers kept in hand for the batches being made: a batch needs one
// per row at most, and a draw sent behind one batch arrives after the next
// is made.
constexpr qsizetype kIdsAhead = 2 * kBatchRows;

// The text of a full batch, made once: it has 4200 placeholders.
const QByteArray& fullBatchText()
{
    static const QByteArray text = insertText(kBatchRows);
    return text;
}

// A block of visit numbers from the sequence.
QByteArray idDraw(qsizetype count)
{
    return "SELECT nextval('kovo.session_seq') FROM generate_series(1, "
        + QByteArray::number(count) + ')';
}

// The statements of a call's transaction, sent in groups (the savepoint work
// that is due, then one batch's insert) without waiting for each other: the
// next batch is queued behind the one the server is storing, so the server
// does not wait for the client between batches. Every batch runs under a
// savepoint, so a batch that fails loses only itself; a batch queued behind
// a failed one ran into the failed transaction and is sent again.
class Pipeline {
public:
    // Full batches use a statement the session prepares once; that needs an
    // idle connection, so it happens here, before anything is sent.
    Pipeline() : m_prepared(db::prepareOnce(kBatchStatement, fullBatchText())) {}

    // Queues a batch; `values` must stay unchanged until it is settled.
    // Without a savepoint to return to after a failure, nothing is sent and
    // the rows are lost. With `askIds`, visit numbers are drawn behind the
    // insert unless a draw is already in flight (see takeIds()).
    void send(const db::Params* values, qsizetype rows, bool askIds = false)
    {
        Batch batch{values, rows, {}};
        State& plan = m_planned;
        bool ok = true;
        if (plan.aborted) {
            ok = plan.savepoint
                && queue(&batch, Kind::RollbackTo, kRollback);
        } else if (!plan.savepoint) {
            // The batches' plan does not depend on their values: one generic
            // plan instead of one for each of the first executions.
            ok = (plan.setUp
                  || queue(&batch, Kind::SetUp, "SET LOCAL plan_cache_mode = force_generic_plan"))
                && queue(&batch, Kind::Savepoint, kSavepoint);
        } else if (plan.dirty) {
            ok = queue(&batch, Kind::Release, "RELEASE SAVEPOINT kovo_batch")
                && queue(&batch, Kind::Savepoint, kSavepoint);
        }
        if (ok) {
            ok = rows == kBatchRows && m_prepared ? db::sendPrepared(kBatchStatement, *values)
                                                  : db::sendParams(insertText(rows), *values);
            if (ok)
                batch.kinds.append(Kind::Insert);
        }
        if (ok && askIds && !m_idsAsked)
            m_idsAsked = queue(&batch, Kind::Ids, idDraw(kIdBlock));
        db::endSentGroup();
        for (const Kind kind : std::as_const(batch.kinds))
            plan.apply(kind, true);
        if (!batch.kinds.isEmpty())
            m_flight.append(batch);
        if (!ok)
            drain(0); // what was sent still has to finish
    }

    // Waits until at most `keep` batches are in flight; gives the number of
    // rows stored by those that finished.
    int settle(qsizetype keep)
    {
        drain(keep);
        return std::exchange(m_stored, 0);
    }

    // Settles everything and leaves the transaction fit for its commit,
    // also after a failure of the last batch; gives the rows stored.
    int end()
    {
        drain(0);
        if (m_known.aborted && m_known.savepoint) {
            Batch rollback{nullptr, 0, {}};
            if (queue(&rollback, Kind::RollbackTo, kRollback)) {
                db::endSentGroup();
                m_flight.append(rollback);
            }
            drain(0);
        }
        return std::exchange(m_stored, 0);
    }

    // Visit numbers drawn by the batches settled so far.
    QList<qint64> takeIds() { return std::exchange(m_ids, {}); }

private:
    enum class Kind { SetUp, Savepoint, Release, RollbackTo, Insert, Ids };

    struct State {
        bool setUp = false;
        bool savepoint = false; // kovo_batch exists
        bool dirty = false; // rows stored since it was set
        bool aborted = false; // a statement failed since then

        void apply(Kind kind, bool ok)
        {
            // The transaction stays failed until the rollback to the savepoint.
            if (!ok) {
                aborted = true;
                return;
            }
            switch (kind) {
            case Kind::SetUp:
                setUp = true;
                break;
            case Kind::Savepoint:
                savepoint = true;
                dirty = false;
                break;
            case Kind::Release:
                savepoint = false;
                break;
            case Kind::RollbackTo:
                aborted = false;
                dirty = false;
                break;
            case Kind::Insert:
                dirty = true;
                break;
            case Kind::Ids:
                break;
            }
        }
    };

    struct Batch {
        const db::Params* values;
        qsizetype rows;
        QList<Kind> kinds; // the statements sent for it, in order
    };

    static bool queue(Batch* batch, Kind kind, const QByteArray& sql)
    {
        if (!db::sendParams(sql, db::Params()))
            return false;
        batch->kinds.append(kind);
        return true;
    }

    void drain(qsizetype keep)
    {
        while (m_flight.size() > keep) {
            const Batch batch = m_flight.takeFirst();
            if (finish(batch) || m_flight.isEmpty())
                continue;
            // The batches queued behind the failed one ran into the failed
            // transaction: after the rollback to the savepoint they go again.
            const QList<Batch> behind = std::exchange(m_flight, {});
            for (const Batch& later : behind)
                finish(later);
            m_planned = m_known;
            for (const Batch& later : behind)
                send(later.values, later.rows);
        }
        if (m_flight.isEmpty())
            m_planned = m_known;
    }

    // Waits for the batch's statements; false when one failed.
    bool finish(const Batch& batch)
    {
        QList<bool> outcomes;
        QList<QByteArrayList> columns;
        db::finishSent(&outcomes, &columns);
        bool all = true;
        for (qsizetype i = 0; i < batch.kinds.size(); ++i) {
            const Kind kind = batch.kinds.at(i);
            const bool ok = i < outcomes.size() && outcomes.at(i);
            if (kind == Kind::Ids) {
                // Numbers drawn are the caller's even when the batch is rolled back.
                m_idsAsked = false;
                for (const QByteArray& id : columns.value(i))
                    m_ids.append(id.toLongLong());
                continue;
            }
            m_known.apply(kind, ok);
            all = all && ok;
            if (ok && kind == Kind::Insert)
                m_stored += int(batch.rows);
        }
        return all;
    }

    bool m_prepared;
    QList<Batch> m_flight; // sent and not yet settled, oldest first
    int m_stored = 0; // rows of the batches finished since the last report
    bool m_idsAsked = false; // a draw of visit numbers is in flight
    QList<qint64> m_ids; // numbers drawn and not yet taken
    State m_known; // as the settled statements left the transaction
    State m_planned; // as it is when everything in flight succeeds
};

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
            takeIds(1);
        session.id = m_ids.isEmpty() ? 0 : m_ids.takeFirst();
    }
    if (!session.last.isValid() || session.last < at)
        session.last = at;
    return session.id;
}

// Visit numbers are drawn from the sequence in blocks, ahead of need: one
// statement per new visit would cost a round trip per line of a log whose
// visitors come back only now and then. Takes enough for `wanted` new
// visits, within the block limits.
void Ingest::takeIds(qsizetype wanted)
{
    const qsizetype count = qBound(kIdBlock, wanted - m_ids.size(), kMaxIdBlock);
    QSqlQuery q;
    if (!db::execText(QString::fromLatin1(idDraw(count)), &q))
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
    // Numbers for the first batches; later ones are drawn behind the
    // batches while the server stores them.
    if (m_ids.size() < qMin(lines.size(), kIdsAhead))
        takeIds(kIdsAhead);

    // Lines become rows a batch at a time. Each batch is queued behind the
    // one the server is storing, and the next is made meanwhile. Making a
    // batch that needs a statement (visit numbers, a country the prefetch
    // missed) waits until nothing is in flight.
    bool begun = false;
    bool beginFailed = false;
    int pending = 0;
    // A batch's values stay put until it is settled: two buffers in turn.
    db::Params buffers[2];
    int turn = 0;
    Pipeline pipeline;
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
        }
        if (!begun)
            continue; // the lines are still counted

        if (!quiet(batch)) {
            pending += pipeline.settle(0);
            if (m_ids.size() < batch.size())
                takeIds(lines.size() - next + batch.size()); // the lines still to come
        }
        for (Row& row : batch) {
            row.visitor = visitorHash(siteId, row.log.ip, row.log.userAgent,
                                      row.log.at.toUTC().date());
            row.session = sessionFor(row.visitor, row.log.at);
            row.country = country(row.ip);
            row.source = classifySource(row.log.referrer, row.log.target, siteHost);
            row.client = classifyClient(row.log.userAgent);
        }
        db::Params& values = buffers[turn];
        turn ^= 1;
        addRows(&values, siteId, batch);
        pipeline.send(&values, batch.size(), m_ids.size() < kIdsAhead);
        pending += pipeline.settle(1);
        m_ids.append(pipeline.takeIds());
    }
    pending += pipeline.end();
    m_ids.append(pipeline.takeIds());

    if (begun) {
        if (db::commit())
            result.stored = pending;
    }
    pruneSessions();

    if (result.stored > 0) {
        db::Params site;
        site.add(QByteArray::number(siteId));
        db::execParams("SELECT pg_notify('kovo_hits', $1)", site);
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
