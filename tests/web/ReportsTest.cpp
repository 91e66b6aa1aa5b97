/*
 * Fixtures for the report tests. ReportsDb makes a migrated scratch database and opens it as the
 * default Qt SQL connection with the session in kZone, while its sql() goes through psql in a
 * separate session. Hit collects one row of kovo.hits and renders it as a VALUES tuple. insertHits
 * joins the tuples into one INSERT through psql, and rollUp then aggregates a day over the default
 * connection, so a ready ReportsDb must be alive for both.
 */
#include "ReportsTest.h"

#include "common/Db.h"

#include <QJsonDocument>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace kovo::test {

namespace {

// Quotes text as an SQL string literal by doubling single quotes, so O'Neil becomes 'O''Neil'. A
// null QString becomes NULL, while an empty non-null one becomes ''. The copy is needed because
// replace() works in place.
QString literal(const QString& text)
{
    if (text.isNull())
        return QStringLiteral("NULL");
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("''"))
        + QLatin1Char('\'');
}

} // namespace

ReportsDb::ReportsDb(const QString& tag)
    : m_db(migratedDatabase(tag))
{
    // Without a database, m_config stays empty and ready() reports false.
    if (!m_db)
        return;
    m_config = m_db->writeConfig(QStringLiteral("timezone=%1\n").arg(QLatin1String(kZone)));
    m_ready = kovo::db::open(QSettings(m_config, QSettings::IniFormat), QStringLiteral("kovo-test"));
}

ReportsDb::~ReportsDb()
{
    // The handle from database() dies at the end of this statement, so removeDatabase() finds no
    // copy in use. This runs before the m_db member is destroyed, so the connection closes before
    // the database goes.
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
}

QString ReportsDb::sql(const QString& statements) const
{
    bool ok = false;
    const QByteArray out = m_db->psql(statements, &ok);
    if (!ok) {
        qWarning("fixture sql failed:\n%s", qPrintable(statements));
        return QStringLiteral("<error>");
    }
    return QString::fromUtf8(out).trimmed();
}

int ReportsDb::addSite(const QString& host) const
{
    return sql(QStringLiteral("INSERT INTO kovo.sites (host, name) VALUES ('%1', 'Test') RETURNING id")
                   .arg(host))
        .toInt();
}

Hit::Hit(const QString& at, int visitor, const QString& path)
    : m_at(at)
    , m_visitor(visitor)
    , m_path(path)
{
}

Hit& Hit::beacon(double seconds)
{
    m_method = QStringLiteral("BEACON");
    m_status = 204;
    m_page = false;
    m_engaged = seconds;
    return *this;
}

Hit& Hit::from(const QString& kind, const QString& source, const QString& referrer,
               const QString& terms)
{
    m_kind = kind;
    m_source = source;
    m_referrer = referrer;
    m_terms = terms;
    return *this;
}

// A local time gets the zone name appended, so '2024-03-10 10:00:00 Europe/Berlin'::timestamptz is
// read in kZone whatever the psql session's zone.
QString Hit::values(int site) const
{
    const QString at = m_at.startsWith(QLatin1String("now()"))
        ? m_at
        : literal(m_at + QLatin1Char(' ') + QLatin1String(kZone)) + QStringLiteral("::timestamptz");
    // Placeholders follow the column order of insertHits. Visitor 10 becomes '\x0000000a' (eight
    // hex digits, a bytea), the session defaults to the visitor, and the browser is Firefox unless
    // a bot name is set.
    return QStringLiteral("(%1, %2, '%3', %4, %5, %6, '\\x%7', %8, %9, %10, %11, %12, %13, %14, "
                          "%15, %16, %17, %18)")
        .arg(site)
        .arg(at, m_method, literal(m_path))
        .arg(m_status)
        .arg(m_page ? QStringLiteral("true") : QStringLiteral("false"))
        .arg(m_visitor, 8, 16, QLatin1Char('0'))
        .arg(m_session < 0 ? m_visitor : m_session)
        .arg(literal(m_country), literal(m_kind), literal(m_source), literal(m_referrer),
             literal(m_terms), literal(m_device),
             literal(m_bot.isEmpty() ? QStringLiteral("Firefox") : m_bot), literal(m_bot))
        .arg(m_engaged > 0 ? QString::number(m_engaged) : QStringLiteral("NULL"))
        .arg(m_responseUs < 0 ? QStringLiteral("NULL") : QString::number(m_responseUs));
}

bool insertHits(const ReportsDb& db, int site, const QList<Hit>& hits)
{
    QStringList rows;
    for (const Hit& h : hits)
        rows.append(h.values(site));
    return db.sql(QStringLiteral("INSERT INTO kovo.hits (site_id, at, method, path, status, "
                                 "is_page, visitor, session_id, country, source_kind, source, "
                                 "referrer, search_terms, device, browser, bot, engaged_secs, "
                                 "response_us) VALUES ")
                  + rows.join(QStringLiteral(",\n")))
        != QLatin1String("<error>");
}

bool rollUp(int site, const QString& day)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT kovo.rollup_day(?, ?::date)"));
    q.addBindValue(site);
    q.addBindValue(day);
    return kovo::db::exec(q);
}

QByteArray json(const QJsonValue& value)
{
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
}

} // namespace kovo::test
