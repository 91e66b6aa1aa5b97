/*
 * Reads the private PostgreSQL cluster's settings from the environment and creates a uniquely
 * named database per TempDatabase by running psql against the postgres database. The destructor
 * drops that database the same way, and writeConfig writes an INI file that points programs at it.
 * migrate runs kovo-admin on that file and checks its last output line. NotifyListener opens a
 * separate Qt SQL connection subscribed to one channel. LogCapture installs a shared message
 * handler that records every message while at least one capture lives.
 */
#include "support/TestDb.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QtGlobal>

#include <atomic>
#include <unistd.h>

namespace kovo::test {

namespace {

QString requiredEnv(const char* name)
{
    const QString v = qEnvironmentVariable(name);
    // An empty value counts as unset, and qFatal ends the program, so a database test cannot pass
    // without a cluster.
    if (v.isEmpty())
        qFatal("%s is not set: run the tests through scripts/test-all.sh, which starts the "
               "private PostgreSQL cluster", name);
    return v;
}

// Shared by all LogCapture objects: the mutex guards g_log, and g_captures counts live captures so
// the handler is installed by the first and restored by the last.
QMutex g_logMutex;
QStringList g_log;
QtMessageHandler g_previous = nullptr;
int g_captures = 0;

void captureHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg)
{
    {
        QMutexLocker lock(&g_logMutex);
        g_log.append(msg);
    }
    // Messages still reach the handler that was installed before, so captured output is also
    // printed as usual.
    if (g_previous)
        g_previous(type, ctx, msg);
}

} // namespace

Cluster cluster()
{
    Cluster c;
    c.host = requiredEnv("KOVO_TEST_PGHOST");
    c.agentHost = qEnvironmentVariable("KOVO_TEST_PGAGENTHOST", c.host);
    c.port = qEnvironmentVariableIntValue("KOVO_TEST_PGPORT");
    // qEnvironmentVariableIntValue gives 0 for an unset or non-numeric value, which falls back to
    // the default port.
    if (c.port == 0)
        c.port = 5432;
    c.user = qEnvironmentVariable("KOVO_TEST_PGUSER", QStringLiteral("postgres"));
    c.dataDir = qEnvironmentVariable("KOVO_TEST_PGDATA");
    c.binDir = qEnvironmentVariable("KOVO_TEST_PGBIN");
    return c;
}

QString psqlProgram()
{
    const QString dir = cluster().binDir;
    return dir.isEmpty() ? QStringLiteral("psql") : dir + QStringLiteral("/psql");
}

TempDatabase::TempDatabase(const QString& tag)
{
    // The process id and a per-process counter keep names apart across test programs running at
    // once and across databases in one program. For example, tag "Users" in process 4120 gives
    // kovo_t_users_4120_0 and then kovo_t_users_4120_1.
    static std::atomic<int> counter{0};
    m_name = QStringLiteral("kovo_t_%1_%2_%3")
                 .arg(tag.toLower())
                 .arg(::getpid())
                 .arg(counter.fetch_add(1));
    const Cluster c = cluster();
    QByteArray err;
    const int rc = runProgram(psqlProgram(),
                              {QStringLiteral("-h"), c.host, QStringLiteral("-p"),
                               QString::number(c.port), QStringLiteral("-U"), c.user,
                               QStringLiteral("-d"), QStringLiteral("postgres"),
                               QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                               QStringLiteral("-qc"),
                               QStringLiteral("CREATE DATABASE \"%1\"").arg(m_name)},
                              nullptr, &err);
    if (rc != 0)
        qFatal("cannot create test database %s: %s", qPrintable(m_name), err.constData());
}

TempDatabase::~TempDatabase()
{
    const Cluster c = cluster();
    // The result is ignored. WITH (FORCE) ends other sessions still connected to the database,
    // which would otherwise block the drop.
    runProgram(psqlProgram(),
               {QStringLiteral("-h"), c.host, QStringLiteral("-p"), QString::number(c.port),
                QStringLiteral("-U"), c.user, QStringLiteral("-d"), QStringLiteral("postgres"),
                QStringLiteral("-qc"),
                QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(m_name)});
}

QString TempDatabase::writeConfig(const QString& extraIni) const
{
    const Cluster c = cluster();
    const QString path = m_dir.filePath(QStringLiteral("kovodesk.ini"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    // extraIni is appended right after the [database] keys, so it may add keys to that section or
    // open further sections.
    QString text = QStringLiteral("[database]\nhost=%1\nport=%2\nname=%3\nuser=%4\n")
                       .arg(c.host)
                       .arg(c.port)
                       .arg(m_name, c.user);
    text += extraIni;
    f.write(text.toUtf8());
    return path;
}

QByteArray TempDatabase::psql(const QString& sql, bool* ok) const
{
    const Cluster c = cluster();
    QByteArray out;
    QByteArray err;
    // The SQL goes to psql on standard input. -qtAX prints bare, unaligned rows with no headers
    // and skips psqlrc, so a single value comes back as that value and a newline.
    const int rc = runProgram(psqlProgram(),
                              {QStringLiteral("-h"), c.host, QStringLiteral("-p"),
                               QString::number(c.port), QStringLiteral("-U"), c.user,
                               QStringLiteral("-d"), m_name, QStringLiteral("-v"),
                               QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-qtAX")},
                              &out, &err, sql.toUtf8());
    // When ok is given, the caller decides what failure means and nothing is logged. Without it, a
    // failure only warns, and the output, possibly empty, is still returned.
    if (ok)
        *ok = rc == 0;
    else if (rc != 0)
        qWarning("psql failed: %s", err.constData());
    return out;
}

bool migrate(const TempDatabase& db)
{
    const Finished f = Program::built(QStringLiteral("kovo-admin"))
                           .config(db.writeConfig())
                           .run({QStringLiteral("migrate")});
    // A fresh database gets every file: "schema at version N (N applied)".
    static const QRegularExpression kAll(
        QStringLiteral("schema at version (\\d+) \\(\\1 applied\\)\n$"));
    if (f.exitCode != 0 || !kAll.match(QString::fromUtf8(f.out)).hasMatch()) {
        qWarning("migrate failed (%d): %s%s", f.exitCode, f.out.constData(), f.err.constData());
        return false;
    }
    return true;
}

std::unique_ptr<TempDatabase> migratedDatabase(const QString& tag)
{
    auto db = std::make_unique<TempDatabase>(tag);
    // On failure nullptr is returned and db is destroyed on leaving the function, which drops the
    // fresh database at once.
    return migrate(*db) ? std::move(db) : nullptr;
}

NotifyListener::NotifyListener(const QString& database, const QString& channel)
{
    static std::atomic<int> counter{0};
    // Each listener needs its own connection name, since QSqlDatabase looks connections up by
    // name.
    m_connection = QStringLiteral("kvt-listener-%1").arg(counter++);
    const Cluster c = cluster();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
    db.setHostName(c.host);
    db.setPort(c.port);
    db.setUserName(c.user);
    db.setDatabaseName(database);
    // A failed open is not reported here; listening() shows it. The spy is still made, so spy()
    // has an object to return.
    if (db.open())
        db.driver()->subscribeToNotification(channel);
    m_spy = std::make_unique<QSignalSpy>(db.driver(), &QSqlDriver::notification);
}

NotifyListener::~NotifyListener()
{
    // The spy goes first, while the driver it watches still exists. The close uses a temporary
    // handle, so no QSqlDatabase copy is left when removeDatabase runs.
    m_spy.reset();
    QSqlDatabase::database(m_connection, false).close();
    QSqlDatabase::removeDatabase(m_connection);
}

bool NotifyListener::listening() const
{
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    // Exactly one subscription is expected: the channel given to the constructor.
    return db.isOpen() && db.driver()->subscribedToNotifications().size() == 1;
}

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_logMutex);
    // Only the first live capture installs the handler and keeps the one it replaced; every new
    // capture still clears the shared log.
    if (g_captures++ == 0)
        g_previous = qInstallMessageHandler(captureHandler);
    g_log.clear();
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&g_logMutex);
    // The last capture to go puts back the handler that the first one replaced.
    if (--g_captures == 0)
        qInstallMessageHandler(g_previous);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&g_logMutex);
    return g_log;
}

bool LogCapture::contains(const QString& text) const
{
    const QStringList all = lines();
    // A substring match against each whole message.
    for (const QString& l : all)
        if (l.contains(text))
            return true;
    return false;
}

void LogCapture::clear()
{
    QMutexLocker lock(&g_logMutex);
    g_log.clear();
}

} // namespace kovo::test
