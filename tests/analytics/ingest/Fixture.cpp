/*
 * Wraps a migrated PostgreSQL test database. The constructor migrates it, writes a config file,
 * and only when migration succeeded opens the default connection through kovo::db::open, keeping
 * the outcome in m_ready. sql() runs statements on a separate "fixture" connection and returns the
 * rows as text, which addSite builds on. Other helpers write files into the database directory,
 * run the built admin program with that config, and gzip data through the external program. The
 * destructor drops the fixture connection and closes and removes the default one.
 */
#include "Fixture.h"

#include "common/Db.h"

#include <QFile>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace kovo::test {

AnalyticsDb::AnalyticsDb(const QString& tag, const QString& extraIni)
    : m_db(tag)
{
    const bool migrated = migrate(m_db);
    // The config is written even when migration fails, but the default connection is then never
    // opened.
    m_config = m_db.writeConfig(extraIni);
    if (!migrated)
        return;
    const QSettings settings(m_config, QSettings::IniFormat);
    m_ready = kovo::db::open(settings, QStringLiteral("kovo-test"));
}

AnalyticsDb::~AnalyticsDb()
{
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    {
        // The handle lives in its own scope, so no QSqlDatabase copy remains when removeDatabase
        // runs.
        QSqlDatabase db = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection),
                                                 false);
        db.close();
    }
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
}

QString AnalyticsDb::sql(const QString& statements) const
{
    // A connection of its own: quicker than psql, and apart from the one
    // the code under test uses.
    const QString name = QStringLiteral("fixture");
    // false: only look the connection up, without opening it.
    QSqlDatabase db = QSqlDatabase::database(name, false);
    // The connection is added on the first call and reused afterwards.
    if (!db.isValid()) {
        const Cluster c = cluster();
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(c.host);
        db.setPort(c.port);
        db.setUserName(c.user);
        db.setDatabaseName(m_db.name());
        // Hides server notices below warning level.
        db.setConnectOptions(QStringLiteral("options='-c client_min_messages=warning'"));
    }
    // A connection failure aborts the whole test run.
    if (!db.isOpen() && !db.open())
        qFatal("fixture connection: %s", qPrintable(db.lastError().text()));
    QSqlQuery q(db);
    if (!q.exec(statements)) {
        qWarning("fixture sql failed: %s\n%s", qPrintable(q.lastError().text()),
                 qPrintable(statements));
        // Callers compare against an empty string for success, so a failure reads as "<error>".
        return QStringLiteral("<error>");
    }
    QStringList rows;
    while (q.next()) {
        QStringList columns;
        // Columns are joined with '|' and rows with '\n'. A statement without rows yields an empty
        // string.
        for (int i = 0; i < q.record().count(); ++i)
            columns.append(q.value(i).toString());
        rows.append(columns.join(QLatin1Char('|')));
    }
    return rows.join(QLatin1Char('\n')).trimmed();
}

int AnalyticsDb::addSite(const QString& host) const
{
    // RETURNING hands back the new id as text. toInt turns "<error>" into 0.
    return sql(QStringLiteral(
                   "INSERT INTO kovo.sites (host, name) VALUES ('%1', 'Test') RETURNING id")
                   .arg(host))
        .toInt();
}

QString AnalyticsDb::writeFile(const QString& name, const QByteArray& data) const
{
    const QString path = m_db.dir() + QLatin1Char('/') + name;
    QFile f(path);
    // A short write aborts just as a failed open does.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

int AnalyticsDb::admin(const QStringList& args, QByteArray* out, QByteArray* err,
                       const QStringList& extraEnv) const
{
    return codeAndOutput(
        Program::built(QStringLiteral("kovo-admin")).config(m_config).env(extraEnv).run(args), out, err);
}

QByteArray gzip(const QByteArray& plain)
{
    QByteArray out;
    // Feeds plain to "gzip -c" on stdin and keeps its stdout.
    runProgram(QStringLiteral("gzip"), {QStringLiteral("-c")}, &out, nullptr, plain);
    return out;
}

} // namespace kovo::test
