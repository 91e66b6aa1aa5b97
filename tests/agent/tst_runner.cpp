// The agent's helpers over the process runner, with real programs.
#include "AgentTest.h"
#include "support/Files.h"
#include "agent/database/AccountSql.h"
#include "agent/Commands.h"
#include "agent/database/ServerClient.h"
#include "agent/database/HbaFile.h"
#include "support/TestDb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kovo;

class TestRunner : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void asUserRunsAsThatUser();
    void asUserTimeLimit();
    void asUserOutputBounded_data();
    void asUserOutputBounded();
    void psqlScriptWithVariables();
    void psqlStopsAtFirstError();
    void chownHelper();
    void hbaBlockFirstInTheFile();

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

// An account's command that does not end is ended at the limit, with what it
// started in the background.
void TestRunner::asUserTimeLimit()
{
    if (!test::isRoot())
        QSKIP("needs root");
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  | QFile::WriteOther | QFile::ExeOther));
    const QString pidFile = dir.filePath("pid");
    QCOMPARE(hosting::asUser("nobody", {"sh", "-c", "sleep 300 & echo $! >" + pidFile + "; wait"},
                             QByteArray(), nullptr, 1000),
             QString("runuser: took too long"));
    const pid_t pid = pid_t(test::fileText(pidFile).trimmed().toLongLong());
    QVERIFY(pid > 0);
    QTRY_VERIFY(::kill(pid, 0) != 0);
}

// What an account's command writes is bounded, each stream on its own: by
// kAsUserOutput unless the caller names the operation's own bound, which
// may be larger than the runner's default too.
void TestRunner::asUserOutputBounded_data()
{
    QTest::addColumn<QString>("stream");
    QTest::addColumn<qint64>("bound"); // -1: none named
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("tooMuch");

    const qint64 own = process::kMaxOutput + 1;
    for (const char* stream : {"output", "error"}) {
        QTest::addRow("%s up to the bound", stream) << stream << -1LL << hosting::kAsUserOutput << false;
        QTest::addRow("%s past the bound", stream) << stream << -1LL << hosting::kAsUserOutput + 1 << true;
        QTest::addRow("%s up to its own bound", stream) << stream << own << own << false;
        QTest::addRow("%s past its own bound", stream) << stream << own << own + 1 << true;
    }
}

void TestRunner::asUserOutputBounded()
{
    QFETCH(QString, stream);
    QFETCH(qint64, bound);
    QFETCH(qint64, bytes);
    QFETCH(bool, tooMuch);
    if (!test::isRoot())
        QSKIP("needs root");
    const bool output = stream == "output";
    process::Options options;
    (output ? options.maxOutput : options.maxError) = bound;
    QString shut;
    const process::Result result = hosting::runAsUser(
        "nobody", {"sh", "-c", QString("head -c %1 /dev/zero%2").arg(bytes).arg(output ? "" : " >&2")}, options,
        &shut);
    QCOMPARE(shut, QString());
    QCOMPARE(process::failure("runuser", result), tooMuch ? QString("runuser: wrote too much") : QString());
    if (!tooMuch)
        QCOMPARE(qint64((output ? result.output : result.error).size()), bytes);
}

namespace {

// Runs SQL on the private cluster's "postgres" database as its superuser.
QByteArray query(const QString& sql)
{
    const test::Cluster c = test::cluster();
    QByteArray out;
    test::runProgram(test::psqlProgram(),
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

// The agent's block in pg_hba.conf: first in the file, whatever stands where,
// opened by copies of the superuser's local rules (Debian's own line when the
// file has none), one account's lines replaced or taken out without touching
// another's, and the file as it was once the last go.
void TestRunner::hbaBlockFirstInTheFile()
{
    const QByteArray head = "# PostgreSQL Client Authentication Configuration File\n"
                            "# DO NOT DISABLE!\n"
                            "\n"
                            "# Database administrative login by Unix domain socket\n"
                            "local   all             postgres                                peer\n";
    const QByteArray rest = "\n"
                            "# TYPE  DATABASE        USER            ADDRESS                 METHOD\n"
                            "local   all             all                                     peer\n"
                            "host    all             all             127.0.0.1/32            scram-sha-256\n";
    const QByteArray begin = "# kovo-agent: suspended and deleted accounts shut out (kept by kovo-agent)\n";
    const QByteArray super = "local all postgres peer # (superuser)\n";
    const QByteArray end = "# kovo-agent: end\n";
    const QList<QByteArray> one{"local all \"kvt1\" reject # kvt1", "host all \"kvt1\" all reject # kvt1"};
    const QList<QByteArray> other{"local all \"kvt10\" reject # kvt10"};
    const QByteArray debian = head + rest;

    QByteArray file = hosting::hbaWithLines(debian, "postgres", "kvt1", one);
    QCOMPARE(file, begin + super + one.join('\n') + '\n' + end + debian);
    file = hosting::hbaWithLines(file, "postgres", "kvt10", other);
    QCOMPARE(file, begin + super + one.join('\n') + '\n' + other.first() + '\n' + end + debian);
    QCOMPARE(hosting::hbaWithLines(file, "postgres", "kvt10", other), file);
    file = hosting::hbaWithLines(file, "postgres", "kvt1", {one.first()});
    QCOMPARE(file, begin + super + other.first() + '\n' + one.first() + '\n' + end + debian);
    file = hosting::hbaWithLines(file, "postgres", "kvt1", {});
    QCOMPARE(file, begin + super + other.first() + '\n' + end + debian);
    QCOMPARE(hosting::hbaWithLines(file, "postgres", "kvt10", {}), debian);

    // A maintainer's rules above the superuser's: the block goes above them.
    const QByteArray maintainer = "local all all scram-sha-256\nlocal \"kvt1\" all reject\n";
    QCOMPARE(hosting::hbaWithLines(maintainer + debian, "postgres", "kvt10", other),
             begin + super + other.first() + '\n' + end + maintainer + debian);
    // A block an older agent put lower down moves up.
    const QByteArray lower = head + begin + other.first() + '\n' + end + rest;
    QCOMPARE(hosting::hbaWithLines(lower, "postgres", "kvt1", {one.first()}),
             begin + super + other.first() + '\n' + one.first() + '\n' + end + debian);

    const QByteArray noSuperuser = "# comment\nlocal all all peer\n";
    QCOMPARE(hosting::hbaWithLines(noSuperuser, "postgres", "kvt1", other),
             begin + "local all \"postgres\" peer # (superuser)\n" + other.first() + '\n' + end + noSuperuser);
    const QByteArray quoted = "host all postgres 127.0.0.1/32 md5\nlocal all \"postgres\" peer map=kovo\n"
                              "local sameuser all scram-sha-256\nlocal db1 postgres reject\n";
    QCOMPARE(hosting::hbaWithLines(quoted, "postgres", "kvt1", other),
             begin + "local all \"postgres\" peer map=kovo # (superuser)\nlocal db1 postgres reject # (superuser)\n"
                 + other.first() + '\n' + end + quoted);
}

QTEST_GUILESS_MAIN(TestRunner)
#include "tst_runner.moc"
