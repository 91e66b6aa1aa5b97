// The process runner and the helpers built on it, with real programs.
#include "AgentTest.h"
#include "support/Files.h"
#include "agent/Hosting.h"
#include "support/TestDb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QElapsedTimer>

#include <sys/stat.h>
#include <unistd.h>

using namespace kovo;

class TestRunner : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void run_data();
    void run();
    void outputFileIsTruncated();
    void tooLongIsKilled();
    void asUserRunsAsThatUser();
    void psqlScriptWithVariables();
    void psqlStopsAtFirstError();
    void writeFile();
    void chownHelper();

private:
    QString script(const QString& name, const QString& body);
    QTemporaryDir m_dir;
};

void TestRunner::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

QString TestRunner::script(const QString& name, const QString& body)
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

void TestRunner::run_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QByteArray>("expectedOutput");

    const QString tail400 = QString(600, 'a') + QString(400, 'b');
    QTest::newRow("success with input and output")
        << "sh" << QStringList{"-c", "tr a-z A-Z"} << QByteArray("hello\n") << ""
        << QByteArray("HELLO\n");
    QTest::newRow("exit code without error text")
        << "sh" << QStringList{"-c", "exit 3"} << QByteArray() << "sh failed: exit code 3"
        << QByteArray();
    QTest::newRow("error text is trimmed")
        << "sh" << QStringList{"-c", "printf '  \\n bad thing \\n\\n' >&2; exit 1"} << QByteArray()
        << "sh failed: bad thing" << QByteArray();
    QTest::newRow("last 400 characters of a long error")
        << "sh" << QStringList{"-c", QString("printf %1 >&2; exit 1").arg(tail400)} << QByteArray()
        << "sh failed: " + QString(400, 'b') << QByteArray();
    QTest::newRow("output kept on failure")
        << "sh" << QStringList{"-c", "echo partial; echo broken >&2; exit 2"} << QByteArray()
        << "sh failed: broken" << QByteArray("partial\n");
    QTest::newRow("killed by a signal")
        << "sh" << QStringList{"-c", "echo dying >&2; kill -KILL $$"} << QByteArray()
        << "sh failed: dying" << QByteArray();
    QTest::newRow("input closed when empty")
        << "cat" << QStringList{} << QByteArray() << "" << QByteArray();
    QTest::newRow("missing program")
        << "kvt-no-such-program" << QStringList{} << QByteArray()
        << "kvt-no-such-program: cannot start" << QByteArray();
    QTest::newRow("not executable")
        << "/etc/hostname" << QStringList{} << QByteArray() << "/etc/hostname: cannot start"
        << QByteArray();
}

void TestRunner::run()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    QFETCH(QByteArray, expectedOutput);

    QByteArray output("stale");
    QCOMPARE(hosting::run(program, args, input, &output), expected);
    if (!expected.endsWith(": cannot start"))
        QCOMPARE(output, expectedOutput);
}

void TestRunner::outputFileIsTruncated()
{
    const QString path = m_dir.filePath("out.txt");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1000, 'x'));
    f.close();

    QCOMPARE(hosting::run("sh", {"-c", "echo to-file"}, QByteArray(), nullptr, path), QString());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("to-file\n"));
}

void TestRunner::tooLongIsKilled()
{
    const QString pidFile = m_dir.filePath("slow.pid");
    const QString slow = script("slow.sh", QString("echo $$ > %1\nexec sleep 30").arg(pidFile));
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(hosting::run(slow, {}, QByteArray(), nullptr, QString(), 500),
             slow + ": took too long");
    QVERIFY(timer.elapsed() < 10000);
    const QStringList pid = test::fileLines(pidFile);
    QCOMPARE(pid.size(), 1);
    QVERIFY2(!QFileInfo::exists("/proc/" + pid.first()), "the slow program still runs");
}

void TestRunner::asUserRunsAsThatUser()
{
    if (!test::isRoot())
        QSKIP("needs root");
    QByteArray out;
    QCOMPARE(hosting::asUser("nobody", {"id", "-u"}, QByteArray(), &out), QString());
    QCOMPARE(out, QByteArray("65534\n"));

    QCOMPARE(hosting::asUser("nobody", {"sh", "-c", "cat; echo no >&2; exit 4"}, "in", &out),
             QString("runuser failed: no"));
    QCOMPARE(out, QByteArray("in"));
}

namespace {

// Runs SQL on the private cluster's "postgres" database as its superuser.
QByteArray query(const QString& sql)
{
    const test::Cluster c = test::cluster();
    QByteArray out;
    test::runProgram("psql",
                     {"-h", c.host, "-p", QString::number(c.port), "-U", c.user, "-qtAX", "-d",
                      "postgres", "-c", sql},
                     &out);
    return out.trimmed();
}

// A role name for one test, dropped again however the test ends.
struct TestRole {
    QString name = test::uniqueName();
    ~TestRole() { query(QString("DROP ROLE IF EXISTS \"%1\"").arg(name)); }
};

// psql runs as postgres through runuser; it finds the private cluster
// through the environment, which runuser passes on.
bool usePrivateCluster()
{
    if (!test::isRoot())
        return false;
    const test::Cluster c = test::cluster();
    qputenv("PGHOST", c.host.toUtf8());
    qputenv("PGPORT", QByteArray::number(c.port));
    return true;
}

} // namespace

// The pattern the callers follow: values as psql variables, statements made
// by format() with %I and %L and run with \gexec.
void TestRunner::psqlScriptWithVariables()
{
    if (!usePrivateCluster())
        QSKIP("needs root for runuser");
    const TestRole role;
    const QString password = hosting::randomPassword();
    const QByteArray script = QString("\\set u '%1'\n"
                                      "\\set p '%2'\n"
                                      "SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', :'u', :'p') \\gexec\n"
                                      "SELECT format('COMMENT ON ROLE %I IS %L', :'u', :'u') \\gexec\n")
                                  .arg(role.name, password)
                                  .toLatin1();
    QCOMPARE(hosting::psql(script), QString());
    QCOMPARE(query(QString("SELECT shobj_description(oid, 'pg_authid') FROM pg_roles "
                           "WHERE rolname = '%1' AND rolcanlogin")
                       .arg(role.name)),
             role.name.toUtf8());
}

void TestRunner::psqlStopsAtFirstError()
{
    if (!usePrivateCluster())
        QSKIP("needs root for runuser");
    const TestRole role;
    const QString result = hosting::psql(
        QString("\\set u '%1'\nSELECT 1/0;\nSELECT format('CREATE ROLE %I', :'u') \\gexec\n")
            .arg(role.name)
            .toLatin1());
    QVERIFY2(result.startsWith("runuser failed: "), qPrintable(result));
    QVERIFY2(result.contains("division by zero"), qPrintable(result));
    QCOMPARE(query(QString("SELECT count(*) FROM pg_roles WHERE rolname = '%1'").arg(role.name)),
             QByteArray("0"));
}

void TestRunner::writeFile()
{
    const QString path = m_dir.filePath("written.conf");
    const auto rw_r = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    QVERIFY(hosting::writeFile(path, QByteArray(5000, 'x'), rw_r));
    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
    QCOMPARE(before.st_mode & 07777, mode_t(0640));

    // In place: same file, shorter content, new permissions.
    QVERIFY(hosting::writeFile(path, "short\n", QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode & 07777, mode_t(0600));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("short\n"));

    QVERIFY(!hosting::writeFile(m_dir.filePath("missing/x.conf"), "x", rw_r));
}

void TestRunner::chownHelper()
{
    if (!test::isRoot())
        QSKIP("needs root");
    const QString dir = m_dir.filePath("owned");
    QVERIFY(QDir().mkpath(dir + "/inner"));
    QCOMPARE(hosting::chown("nobody:nogroup", {"-R", dir}), QString());
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(dir + "/inner").constData(), &st), 0);
    QCOMPARE(st.st_uid, uid_t(65534));

    const QString error = hosting::chown(test::uniqueName(), {dir});
    QVERIFY2(error.startsWith("chown failed: ") && error.contains("invalid user"),
             qPrintable(error));
}

QTEST_GUILESS_MAIN(TestRunner)
#include "tst_runner.moc"
