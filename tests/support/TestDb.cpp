#include "support/TestDb.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtGlobal>

#include <atomic>
#include <unistd.h>

namespace kovo::test {

namespace {

QString requiredEnv(const char* name)
{
    const QString v = qEnvironmentVariable(name);
    if (v.isEmpty())
        qFatal("%s is not set: run the tests through scripts/test-all.sh, which starts the "
               "private PostgreSQL cluster", name);
    return v;
}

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
    if (g_previous)
        g_previous(type, ctx, msg);
}

} // namespace

Cluster cluster()
{
    Cluster c;
    c.host = requiredEnv("KOVO_TEST_PGHOST");
    c.port = qEnvironmentVariableIntValue("KOVO_TEST_PGPORT");
    if (c.port == 0)
        c.port = 5432;
    c.user = qEnvironmentVariable("KOVO_TEST_PGUSER", QStringLiteral("postgres"));
    c.dataDir = qEnvironmentVariable("KOVO_TEST_PGDATA");
    c.binDir = qEnvironmentVariable("KOVO_TEST_PGBIN");
    return c;
}

int runProgram(const QString& program, const QStringList& args, QByteArray* out, QByteArray* err,
               const QByteArray& input, const QStringList& extraEnv, int timeoutMs)
{
    QProcess p;
    if (!extraEnv.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& kv : extraEnv) {
            const int eq = kv.indexOf(QLatin1Char('='));
            if (eq > 0)
                env.insert(kv.left(eq), kv.mid(eq + 1));
            else
                env.remove(kv);
        }
        p.setProcessEnvironment(env);
    }
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

TempDatabase::TempDatabase(const QString& tag)
{
    static std::atomic<int> counter{0};
    m_name = QStringLiteral("kovo_t_%1_%2_%3")
                 .arg(tag.toLower())
                 .arg(::getpid())
                 .arg(counter.fetch_add(1));
    const Cluster c = cluster();
    QByteArray err;
    const int rc = runProgram(QStringLiteral("psql"),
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
    runProgram(QStringLiteral("psql"),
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
    const int rc = runProgram(QStringLiteral("psql"),
                              {QStringLiteral("-h"), c.host, QStringLiteral("-p"),
                               QString::number(c.port), QStringLiteral("-U"), c.user,
                               QStringLiteral("-d"), m_name, QStringLiteral("-v"),
                               QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-qtAX")},
                              &out, &err, sql.toUtf8());
    if (ok)
        *ok = rc == 0;
    else if (rc != 0)
        qWarning("psql failed: %s", err.constData());
    return out;
}

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_logMutex);
    if (g_captures++ == 0)
        g_previous = qInstallMessageHandler(captureHandler);
    g_log.clear();
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&g_logMutex);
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
