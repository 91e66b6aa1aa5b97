/*
 * Creates a throw-away PostgreSQL database on the cluster named by the environment, writes an ini
 * file in a temporary directory that points at it, runs the admin program's `migrate` when this
 * object created the database, and then opens it through `kovo::db::open`. Each failed step
 * returns early and leaves `m_ready` false. The destructor releases the default connection first
 * and drops the database only if this object created it and `keep()` was not called. `adminSql`
 * does its CREATE and DROP over a short-lived connection named "admin" to the cluster's `postgres`
 * database.
 */
#include "BenchDb.h"

#include "common/Db.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <unistd.h>

#include <cstdio>

namespace kovo::bench {

namespace {

// Read fresh on each construction. The port is 0 when its variable is unset or not a number, and
// callers turn that into 5432.
struct Cluster {
    QString host = qEnvironmentVariable("KOVO_TEST_PGHOST");
    int port = qEnvironmentVariableIntValue("KOVO_TEST_PGPORT");
    QString user = qEnvironmentVariable("KOVO_TEST_PGUSER", QStringLiteral("postgres"));
};

} // namespace

bool haveCluster()
{
    // Only the host is checked. An unset port or user falls back to a default.
    return !Cluster().host.isEmpty();
}

ScratchDatabase::ScratchDatabase(const QString& program, const QString& extraIni,
                                 const QString& existing)
    : m_program(program)
    , m_name(existing.isEmpty() ? QStringLiteral("kovo_%1_%2").arg(program).arg(::getpid())
                                : existing)
{
    // With an existing database `m_created` stays false, so it is neither migrated nor dropped.
    if (existing.isEmpty()) {
        if (!adminSql(QStringLiteral("CREATE DATABASE %1").arg(m_name)))
            return;
        m_created = true;
    }
    const Cluster cluster;
    m_config = m_dir.filePath(QStringLiteral("kovodesk.ini"));
    QFile ini(m_config);
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || ini.write(QStringLiteral("[database]\nhost=%1\nport=%2\nname=%3\nuser=%4\n%5")
                         .arg(cluster.host)
                         .arg(cluster.port ? cluster.port : 5432)
                         .arg(m_name, cluster.user, extraIni)
                         .toUtf8())
            < 0)
        return;
    ini.close();
    // Only a freshly created database is migrated. A timeout after 120 s or a nonzero exit code
    // leaves the object not ready.
    if (m_created) {
        QProcess migrate;
        migrate.start(QStringLiteral(KOVO_ADMIN_PROGRAM),
                      {QStringLiteral("--config"), m_config, QStringLiteral("migrate")});
        if (!migrate.waitForFinished(120000) || migrate.exitCode() != 0) {
            std::fprintf(stderr, "%s: migrate failed: %s\n", qPrintable(m_program),
                         migrate.readAllStandardError().constData());
            return;
        }
    }
    // Read only after `ini.close()`, so the settings see the whole written file.
    const QSettings settings(m_config, QSettings::IniFormat);
    m_ready = kovo::db::open(settings, m_program);
}

ScratchDatabase::~ScratchDatabase()
{
    {
        // The handle lives in its own scope so that it is destroyed before `removeDatabase`, which
        // Qt warns about while a handle to the connection still exists.
        QSqlDatabase db = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection),
                                                 false);
        db.close();
    }
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
    if (!m_created)
        return;
    if (m_keep)
        std::printf("kept database %s\n", qPrintable(m_name));
    else
        adminSql(QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(m_name));
}

bool ScratchDatabase::adminSql(const QString& sql) const
{
    const Cluster c;
    const QString connection = QStringLiteral("admin");
    bool ok = false;
    {
        // A separate connection name keeps the default connection, which the benchmark uses,
        // untouched. It connects to `postgres` because a database cannot be dropped while you are
        // connected to it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(c.host);
        db.setPort(c.port ? c.port : 5432);
        db.setUserName(c.user);
        db.setDatabaseName(QStringLiteral("postgres"));
        ok = db.open();
        if (ok) {
            QSqlQuery q(db);
            ok = q.exec(sql);
            if (!ok)
                std::fprintf(stderr, "%s: %s\n", qPrintable(m_program),
                             qPrintable(q.lastError().text()));
        } else {
            std::fprintf(stderr, "%s: cannot connect: %s\n", qPrintable(m_program),
                         qPrintable(db.lastError().text()));
        }
        db.close();
    }
    // Called after the inner scope ends for the same reason as in the destructor.
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

} // namespace kovo::bench
