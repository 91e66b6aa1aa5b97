// The agent's helpers over the process runner, with real programs.
#include "AgentTest.h"
#include "support/Files.h"
#include "agent/AccountSql.h"
#include "agent/Commands.h"
#include "agent/SiteFiles.h"
#include "support/TestDb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kovo;

class TestRunner : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void asUserRunsAsThatUser();
    void psqlScriptWithVariables();
    void psqlStopsAtFirstError();
    void writeFile();
    void chownHelper();

private:
    QTemporaryDir m_dir;
};

void TestRunner::initTestCase()
{
    QVERIFY(m_dir.isValid());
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
