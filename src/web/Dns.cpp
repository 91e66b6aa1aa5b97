/*
 * Reads and edits DNS zones kept in the pdns.domains and pdns.records tables. A new zone gets an
 * SOA, one NS per configured name server and optional A/AAAA records. A record is checked for
 * type, name, content, TTL and CNAME rules before a transaction writes it and raises the zone's
 * SOA serial. Neither saveRecord nor deleteRecord touches SOA rows.
 */
#include "web/Dns.h"

#include "web/DnsContent.h"

#include "common/Db.h"

#include <QDate>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

namespace kovo::dns {

namespace {

// The serial of today's first change: the local date as yyyyMMdd00.
qint64 todaySerial()
{
    const QDate d = QDate::currentDate();
    // Year, month and day are packed as yyyyMMdd, then multiplied by 100 to leave two digits for
    // the day's changes.
    return (qint64(d.year()) * 10000 + d.month() * 100 + d.day()) * 100;
}

QString soa(const Config& settings, qint64 serial)
{
    // The serial is the SOA's third field, which bumpSerial relies on. value(0) is empty when no
    // name server is set, which createZone refuses beforehand.
    return QStringLiteral("%1 %2 %3 %4")
        .arg(settings.nameservers.value(0), settings.hostmaster)
        .arg(serial)
        .arg(QLatin1String(kSoaTimings));
}

int domainId(const QString& name)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT id FROM pdns.domains WHERE name = ?"));
    q.addBindValue(name.toLower());
    // 0 stands for no such zone, also when the query fails; callers test for it.
    if (!db::exec(q) || !q.next())
        return 0;
    return q.value(0).toInt();
}

QString insertRecord(db::Transaction& t, int zoneId, const QString& name, const QString& type,
                     const QString& content, int ttl)
{
    // Uses the transaction's own query, so the row belongs to that transaction.
    QSqlQuery& q = t.query();
    q.prepare(QStringLiteral("INSERT INTO pdns.records (domain_id, name, type, content, ttl, auth) "
                             "VALUES (?, ?, ?, ?, ?, true)"));
    q.addBindValue(zoneId);
    q.addBindValue(name);
    q.addBindValue(type);
    q.addBindValue(content);
    q.addBindValue(ttl);
    return db::exec(q) ? QString() : QStringLiteral("could not save the record");
}

// Raises the zone's SOA serial: by one, and at least to today's first.
bool bumpSerial(db::Transaction& t, int zoneId)
{
    QSqlQuery& q = t.query();
    q.prepare(QStringLiteral("SELECT id, content FROM pdns.records "
                             "WHERE domain_id = ? AND type = 'SOA' ORDER BY id LIMIT 1"));
    q.addBindValue(zoneId);
    if (!db::exec(q) || !q.next())
        return false;
    const qint64 id = q.value(0).toLongLong();
    QStringList fields = q.value(1).toString().split(QLatin1Char(' '), Qt::KeepEmptyParts);
    // An SOA with fewer than 7 space-separated fields is left unchanged, and the caller's whole
    // save fails.
    if (fields.size() < 7)
        return false;
    const qint64 old = fields.at(2).toLongLong(); // 0 when it is no number
    // A serial already at or past today's first just rises by one; a lower one, such as 5, jumps
    // to today's first.
    fields[2] = QString::number(qMax(old + 1, todaySerial()));
    QSqlQuery& u = t.query();
    u.prepare(QStringLiteral("UPDATE pdns.records SET content = ? WHERE id = ?"));
    u.addBindValue(fields.join(QLatin1Char(' ')));
    u.addBindValue(id);
    return db::exec(u);
}

// The types already at the owner that a record of `type` would clash with
// (a CNAME shares its name with nothing); empty when none.
QString cnameClash(int zoneId, qint64 id, const QString& owner, const QString& type)
{
    QSqlQuery q;
    q.prepare(QStringLiteral(
        "SELECT string_agg(DISTINCT type, ', ' ORDER BY type) FROM pdns.records "
        "WHERE domain_id = ? AND name = ? AND id <> ? AND (? OR type = 'CNAME')"));
    q.addBindValue(zoneId);
    q.addBindValue(owner);
    q.addBindValue(id);
    q.addBindValue(type == QLatin1String("CNAME"));
    // string_agg gives NULL when no row matches, hence the empty text.
    if (!db::exec(q) || !q.next() || q.value(0).isNull())
        return QString();
    return q.value(0).toString();
}

QString typeList()
{
    // The names in kTypes order, for the error message about an unknown type.
    QStringList names;
    for (const RecordType& t : kTypes)
        names.append(QLatin1String(t.name));
    return names.join(QLatin1String(", "));
}

} // namespace

bool available()
{
    QSqlQuery q;
    // to_regclass is NULL when pdns.domains does not exist, so this is false without the DNS
    // tables.
    return q.exec(QStringLiteral("SELECT to_regclass('pdns.domains') IS NOT NULL")) && q.next()
        && q.value(0).toBool();
}

QJsonArray zones()
{
    QJsonArray out;
    QSqlQuery q;
    // The LEFT JOINs keep zones without records (count 0) and zones without an account (null
    // account); min picks one username when several accounts name the domain.
    if (!q.exec(QStringLiteral(
            "SELECT d.name, count(r.id), min(a.username) FROM pdns.domains d "
            "LEFT JOIN pdns.records r ON r.domain_id = d.id "
            "LEFT JOIN kovo.accounts a ON a.domain = d.name "
            "GROUP BY d.name ORDER BY d.name")))
        return out;
    while (q.next()) {
        out.append(QJsonObject{
            {QStringLiteral("name"), q.value(0).toString()},
            {QStringLiteral("records"), q.value(1).toInt()},
            {QStringLiteral("account"),
             q.value(2).isNull() ? QJsonValue() : QJsonValue(q.value(2).toString())},
        });
    }
    return out;
}

QJsonObject zone(const QString& name)
{
    const int id = domainId(name);
    // An unknown zone gives an empty object.
    if (id == 0)
        return QJsonObject();
    QJsonArray records;
    QSqlQuery q;
    q.prepare(QStringLiteral(
        "SELECT id, name, type, content, ttl, disabled FROM pdns.records WHERE domain_id = ? "
        "ORDER BY type <> 'SOA', type <> 'NS', name <> ?, name, type, content"));
    q.addBindValue(id);
    q.addBindValue(name.toLower());
    if (db::exec(q)) {
        while (q.next()) {
            records.append(QJsonObject{
                {QStringLiteral("id"), q.value(0).toLongLong()},
                {QStringLiteral("name"), q.value(1).toString()},
                {QStringLiteral("type"), q.value(2).toString()},
                {QStringLiteral("content"), q.value(3).toString()},
                {QStringLiteral("ttl"), q.value(4).toInt()},
                {QStringLiteral("disabled"), q.value(5).toBool()},
            });
        }
    }
    QJsonArray types;
    for (const RecordType& t : kTypes)
        types.append(QLatin1String(t.name));
    return QJsonObject{
        {QStringLiteral("name"), name.toLower()},
        {QStringLiteral("records"), records},
        {QStringLiteral("types"), types},
    };
}

QString createZone(const Config& settings, const QString& name, bool withDefaults, const QString& account)
{
    const QString zone = hostName(name, false);
    // A name without a dot, such as a bare host name, is refused.
    if (zone.isEmpty() || !zone.contains(QLatin1Char('.')))
        return QStringLiteral("that is not a domain name");
    if (settings.nameservers.isEmpty()) {
        return QStringLiteral("set [dns] nameservers in the config file first (e.g. %1)")
            .arg(QLatin1String(kExampleNameservers));
    }
    // An existing zone is refused here, before anything is written.
    if (domainId(zone) != 0)
        return QStringLiteral("%1 already has a zone").arg(zone);

    db::Transaction t;
    if (!t.begin())
        return QStringLiteral("could not create the zone");
    QSqlQuery& q = t.query();
    // NULLIF stores NULL when the account is empty.
    q.prepare(QStringLiteral("INSERT INTO pdns.domains (name, type, account) VALUES (?, 'NATIVE', NULLIF(?, '')) "
                             "RETURNING id"));
    q.addBindValue(zone);
    q.addBindValue(account);
    if (!db::exec(q) || !q.next())
        return QStringLiteral("could not create the zone");
    const int id = q.value(0).toInt();

    struct Row {
        QString name;
        const char* type;
        QString content;
    };
    // The first serial is one past today's first.
    QList<Row> rows{{zone, "SOA", soa(settings, todaySerial() + 1)}};
    for (const QString& ns : settings.nameservers)
        rows.append({zone, "NS", ns});
    if (withDefaults) {
        // Both the zone and its www name get an A and/or AAAA record; with both addresses set,
        // that makes four rows besides the SOA and NS.
        for (const QString& owner : {zone, QStringLiteral("www.") + zone}) {
            if (!settings.ipv4.isEmpty())
                rows.append({owner, "A", settings.ipv4});
            if (!settings.ipv6.isEmpty())
                rows.append({owner, "AAAA", settings.ipv6});
        }
    }
    for (const Row& r : rows) {
        const QString error =
            insertRecord(t, id, r.name, QLatin1String(r.type), r.content, settings.ttl);
        // The first failing insert ends the function before the commit.
        if (!error.isEmpty())
            return error;
    }
    return t.commit() ? QString() : QStringLiteral("could not create the zone");
}

QString saveRecord(const QString& zoneName, qint64 id, const QString& name, const QString& type,
                   const QString& content, int ttl)
{
    const QString zone = zoneName.toLower();
    const int zoneId = domainId(zone);
    if (zoneId == 0)
        return QStringLiteral("no such zone");
    // The type is trimmed and upper-cased for the lookup, and stored under the rule's own name.
    const RecordType* rule = recordType(type.trimmed().toUpper());
    if (!rule)
        return QStringLiteral("type must be one of ") + typeList();
    const QString kind = QLatin1String(rule->name);
    const QString owner = recordName(zone, name);
    if (owner.isEmpty()) {
        return QStringLiteral(
            "name: letters, digits, - and _, like www or _dmarc (or @ for the domain itself)");
    }
    QString stored;
    // content() returns a hint when the content does not fit the type; otherwise it fills stored
    // with the form to save.
    const QString hint = dns::content(*rule, content, &stored);
    if (!hint.isEmpty())
        return QStringLiteral("%1 needs %2").arg(kind, hint);
    if (ttl < kMinTtl || ttl > kMaxTtl)
        return QStringLiteral("TTL: 60 to 604800 seconds");
    // A CNAME at the zone's own name would share that name with its SOA and NS.
    if (kind == QLatin1String("CNAME") && owner == zone)
        return QStringLiteral("a CNAME cannot be at the domain itself; use A/AAAA records there");
    const QString clash = cnameClash(zoneId, id, owner, kind);
    if (!clash.isEmpty()) {
        return QStringLiteral("%1 already has %2 records, and a CNAME cannot share its name with "
                              "anything")
            .arg(owner, clash);
    }

    db::Transaction t;
    if (!t.begin())
        return QStringLiteral("could not save the record");
    // id 0 means a new record; otherwise the row must belong to this zone and must not be its SOA.
    if (id == 0) {
        const QString error = insertRecord(t, zoneId, owner, kind, stored, ttl);
        if (!error.isEmpty())
            return error;
    } else {
        QSqlQuery& q = t.query();
        q.prepare(QStringLiteral("UPDATE pdns.records SET name = ?, type = ?, content = ?, ttl = ? "
                                 "WHERE id = ? AND domain_id = ? AND type <> 'SOA'"));
        q.addBindValue(owner);
        q.addBindValue(kind);
        q.addBindValue(stored);
        q.addBindValue(ttl);
        q.addBindValue(id);
        q.addBindValue(zoneId);
        // A record of another zone, an SOA or a missing id all affect no row, and each reads as no
        // such record.
        if (!db::exec(q) || q.numRowsAffected() != 1)
            return QStringLiteral("no such record");
    }
    // The serial is raised in the same transaction as the change, so both commit together.
    if (!bumpSerial(t, zoneId))
        return QStringLiteral("could not update the zone's serial number");
    return t.commit() ? QString() : QStringLiteral("could not save the record");
}

QString deleteRecord(const QString& zoneName, qint64 id)
{
    const int zoneId = domainId(zoneName);
    if (zoneId == 0)
        return QStringLiteral("no such zone");
    db::Transaction t;
    if (!t.begin())
        return QStringLiteral("no such record");
    QSqlQuery& q = t.query();
    q.prepare(QStringLiteral(
        "DELETE FROM pdns.records WHERE id = ? AND domain_id = ? AND type <> 'SOA'"));
    q.addBindValue(id);
    q.addBindValue(zoneId);
    // Short-circuit order: each step runs only after the one before it succeeded, and any failure
    // gives the same text.
    if (!db::exec(q) || q.numRowsAffected() != 1 || !bumpSerial(t, zoneId) || !t.commit())
        return QStringLiteral("no such record");
    return QString();
}

QString deleteZone(const QString& name)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("DELETE FROM pdns.domains WHERE name = ?"));
    q.addBindValue(name.toLower());
    // No deleted row means the zone was unknown.
    if (!db::exec(q) || q.numRowsAffected() <= 0)
        return QStringLiteral("no such zone");
    return QString();
}

bool deleteAccountZone(QSqlQuery& q, const QString& account, const QString& domain)
{
    // Prepares on the caller's query, so the delete runs where that query runs. The zone goes only
    // when it belongs to the account; domain is lower-cased in SQL.
    q.prepare(QStringLiteral("DELETE FROM pdns.domains WHERE account = ? AND name = lower(?)"));
    q.addBindValue(account);
    q.addBindValue(domain);
    // True whenever the statement runs, even when no zone matched.
    return db::exec(q);
}

} // namespace kovo::dns
