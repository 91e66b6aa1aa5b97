/*
 * Runs the built kovo-admin program as a child process against one migrated temporary database and
 * checks its exit code, standard output and standard error, then reads the resulting rows back
 * through psql. initTestCase must run first, because it creates the database and the config file
 * that every other test passes with -c. The tests share that database, so each data row uses a
 * login, site or host name of its own, and some rows rely on rows created earlier. Password
 * prompts are tested on a real pseudo-terminal through pty_drive.py. It reports the exit status
 * and echo state, then "---", then the text the terminal showed.
 */
#include "AdminRun.h"

#include "common/Password.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using kovo::test::TempDatabase;
using kovo::test::runAdmin;

class TestAdmin : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void arguments_data();
    void arguments();
    void missingConfigShowsHelp();
    void unreachableDatabaseEndsEveryCommand();
    void addUserFromPipe_data();
    void addUserFromPipe();
    void addUserOnTerminal_data();
    void addUserOnTerminal();
    void addUserInterrupted_data();
    void addUserInterrupted();
    void sitesAndLogs();
    void setWritesAnyKey();
    void rollupCommand();

private:
    // Returns psql's output decoded as UTF-8 and trimmed. Several result rows stay separated by
    // newlines, and an empty string means no row.
    QString one(const QString& sql) const { return QString::fromUtf8(m_db->psql(sql)).trimmed(); }
    // add-user NAME on a pseudo-terminal driven by pty_drive.py; its report.
    QString onTerminal(const QStringList& answers, const QString& name) const;
    std::unique_ptr<TempDatabase> m_db;
    QString m_config;
};

QString TestAdmin::onTerminal(const QStringList& answers, const QString& name) const
{
    QByteArray out, err;
    // The python3 command line is the script path under KOVO_SOURCE_DIR, then the prompt and
    // answer pairs, then "--" and the full kovo-admin add-user command.
    const int rc = kovo::test::runProgram(
        "python3",
        QStringList{qEnvironmentVariable("KOVO_SOURCE_DIR") + "/tests/admin/pty_drive.py"} + answers
            + QStringList{"--", kovo::test::Program::built("kovo-admin").program(), "-c", m_config,
                          "add-user", name},
        &out, &err);
    // A failing script only produces a warning. The report is still returned, so the caller's
    // assertion prints what the script wrote.
    if (rc != 0)
        qWarning("pty_drive.py: %s", err.constData());
    return QString::fromUtf8(out);
}

void TestAdmin::initTestCase()
{
    // A failed migration ends the test case here, because every later test needs this database.
    m_db = kovo::test::migratedDatabase("admin");
    QVERIFY(m_db);
    m_config = m_db->writeConfig();
}

// Rows fit by word and count, in table order; anything else is the help text.
void TestAdmin::arguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    // "Usage: " is only a prefix. arguments() checks it with contains, so the rest of the help
    // text may vary.
    const QString help = "Usage: ";
    QTest::newRow("no command") << QStringList{} << 1 << help << "";
    QTest::newRow("unknown word") << QStringList{"frobnicate"} << 1 << help << "";
    QTest::newRow("add-user with two names") << QStringList{"add-user", "a", "b"} << 1 << help << "";
    QTest::newRow("add-site without name") << QStringList{"add-site", "x.example"} << 1 << help << "";
    QTest::newRow("rollup without host") << QStringList{"rollup"} << 1 << help << "";
    QTest::newRow("set without value") << QStringList{"set", "k"} << 1 << help << "";
    // The shared database is already migrated, so migrate applies nothing and ignores the extra
    // words. The expected text ends with a newline, which makes it an exact comparison.
    QTest::newRow("migrate ignores more words")
        << QStringList{"migrate", "now", "please"} << 0 << "schema at version 16 (0 applied)\n" << "";
    // The option error comes before any command runs. The empty expected output matches any
    // standard output.
    QTest::newRow("unknown option") << QStringList{"--bogus", "migrate"} << 1 << "" << "Unknown option 'bogus'";
    QTest::newRow("help lists the commands")
        << QStringList{"--help"} << 0
        << "migrate | add-user NAME | add-site HOST NAME | add-log HOST PATH | import-log" << "";
    // The host appears in the message exactly as typed, with its capital letter.
    QTest::newRow("unknown site")
        << QStringList{"rollup", "Nosuch.example"} << 1 << ""
        << "unknown site Nosuch.example (add it with add-site)";
}

void TestAdmin::arguments()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QByteArray stdOut, stdErr;
    QCOMPARE(runAdmin(m_config, args, &stdOut, &stdErr), code);
    // The help text is wrapped to the terminal width; compare it unwrapped.
    const QString shown = QString::fromUtf8(stdOut).simplified();
    QVERIFY2(shown.contains(out.simplified()), stdOut.constData());
    // Only rows whose expected text ends with a newline are also compared in full. The migrate row
    // is one of them.
    if (out.endsWith('\n'))
        QCOMPARE(QString::fromUtf8(stdOut), out);
    QVERIFY2(QString::fromUtf8(stdErr).contains(err), stdErr.constData());
}

void TestAdmin::missingConfigShowsHelp()
{
    // The path comes only from KOVO_CONFIG, because no -c option is given.
    const kovo::test::Finished f = kovo::test::Program::built("kovo-admin")
                                       .env({"KOVO_CONFIG=/nonexistent/kovo-test.ini"})
                                       .run({"migrate"});
    QCOMPARE(f.exitCode, 1);
    QVERIFY(f.err.contains("config file not found: /nonexistent/kovo-test.ini"));
    QVERIFY(f.out.startsWith("Usage: "));
}

void TestAdmin::unreachableDatabaseEndsEveryCommand()
{
    QTemporaryDir dir;
    const QString config = dir.filePath("kovodesk.ini");
    QFile f(config);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // A host that starts with "/" makes libpq look for a Unix socket in that directory. The empty
    // temporary directory has no socket, so the connection fails.
    f.write(QString("[database]\nhost=%1\nname=none\n").arg(dir.path()).toUtf8());
    f.close();
    QByteArray out, err;
    // An unknown command word still yields the database error and no help text. This shows the
    // connection is made before the command word is checked.
    QCOMPARE(runAdmin(config, {"no-such-command"}, &out, &err), 1);
    QVERIFY2(err.startsWith("database: "), err.constData());
    QCOMPARE(out, QByteArray());
}

void TestAdmin::addUserFromPipe_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("password"); // stored password to verify; empty: no login made

    // One character short of the 12-character minimum.
    QTest::newRow("11 characters") << "pipe1" << "" << QByteArray("abcdefghijk\n") << 1 << ""
                                   << "password must be at least 12 characters" << "";
    // Only the first line of input is the password. The second line is ignored, as the stored hash
    // proves.
    QTest::newRow("12 characters, read once")
        << "pipe2" << "" << QByteArray("abcdefghijkl\nsecond line\n") << 0 << "created pipe2 (maintainer)\n"
        << "" << "abcdefghijkl";
    // Without a final line feed, the whole input is the password, non-ASCII letters included.
    QTest::newRow("customer without final line feed")
        << "Pipe3" << "customer" << QByteArray("ünïcødé-pässwörd") << 0 << "created Pipe3 (customer)\n" << ""
        << "ünïcødé-pässwörd";
    // Only the line feed is stripped, so the carriage return stays part of the stored password.
    QTest::newRow("carriage return stays")
        << "pipe4" << "" << QByteArray("abcdefghijkl\r\n") << 0 << "created pipe4 (maintainer)\n" << ""
        << "abcdefghijkl\r";
    QTest::newRow("no input") << "pipe5" << "" << QByteArray() << 1 << ""
                              << "password must be at least 12 characters" << "";
    // The invalid role is reported even with empty input. The check at the end of addUserFromPipe
    // confirms that no password message appears.
    QTest::newRow("role checked before the password")
        << "pipe6" << "admin" << QByteArray() << 1 << "" << "role must be maintainer or customer" << "";
    // This row depends on "pipe2" created two rows earlier. The database refuses a name that
    // differs from it only in case, and the error surfaces with the "sql: " prefix.
    QTest::newRow("name taken in another case")
        << "PIPE2" << "" << QByteArray("abcdefghijklm\n") << 1 << "" << "sql: " << "";
    // The name reaches the table, and its constraint rejects the space (see the constraints test
    // in tst_migrations).
    QTest::newRow("name the table refuses")
        << "no spaces" << "" << QByteArray("abcdefghijklm\n") << 1 << "" << "sql: " << "";
}

void TestAdmin::addUserFromPipe()
{
    QFETCH(QString, name);
    QFETCH(QString, role);
    QFETCH(QByteArray, input);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QString, password);

    QStringList args{"add-user", name};
    if (!role.isEmpty())
        args << "--role" << role;
    QByteArray stdOut, stdErr;
    // input is written to the child's standard input, which makes it a pipe rather than a
    // terminal.
    QCOMPARE(runAdmin(m_config, args, &stdOut, &stdErr, input), code);
    QCOMPARE(QString::fromUtf8(stdOut), out);
    if (err.isEmpty())
        QCOMPARE(stdErr, QByteArray()); // no prompt on a pipe
    else
        QVERIFY2(stdErr.contains(err.toUtf8()), stdErr.constData());
    if (role == "admin")
        QVERIFY(!stdErr.contains("password"));

    // Concatenates role and hash into one field. section(' ', 1) below takes everything after the
    // first space as the hash. The name is pasted into the SQL, which works only because no row
    // name contains a quote.
    const QString stored = one(QString("SELECT role || ' ' || password_hash FROM kovo.users "
                                       "WHERE username = '%1'").arg(name));
    if (password.isEmpty()) {
        // Every failed row must leave no user behind.
        QCOMPARE(stored, QString());
        return;
    }
    const QString hash = stored.section(' ', 1);
    // When --role is omitted, the role must be maintainer.
    QCOMPARE(stored.section(' ', 0, 0), role.isEmpty() ? QString("maintainer") : role);
    // The hash format begins with its algorithm and iteration count. verify then checks that it
    // matches the typed password.
    QVERIFY(hash.startsWith("pbkdf2-sha256$310000$"));
    QVERIFY(kovo::password::verify(password, hash));
}

void TestAdmin::addUserOnTerminal_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    QTest::newRow("same twice") << "tty1" << "terminal-secret-1" << "terminal-secret-1" << 0
                                << "created tty1 (maintainer)";
    QTest::newRow("mismatch") << "tty2" << "terminal-secret-2" << "terminal-secret-3" << 1
                              << "passwords do not match";
}

void TestAdmin::addUserOnTerminal()
{
    QFETCH(QString, name);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(int, code);
    QFETCH(QString, message);

    // Answers alternate: a prompt to wait for, then the reply to type.
    const QString report = onTerminal({"Password: ", first, "Again: ", second}, name);
    const QString shown = report.section("---\n", 1);
    // The report header gives the exit code and confirms that echo was turned off for the prompts
    // and turned back on afterwards.
    QVERIFY2(report.startsWith(QString("exit=%1\necho-off=yes\necho-restored=yes\n").arg(code)),
             qPrintable(report));
    // Each prompt is followed only by the terminal's line ending, because the typed secret is not
    // echoed. The next check confirms that neither secret ever appears.
    QVERIFY2(shown.startsWith("Password: \r\nAgain: \r\n"), qPrintable(shown));
    QVERIFY2(shown.contains(message), qPrintable(shown));
    QVERIFY(!shown.contains(first) && !shown.contains(second));
    const QString hash = one(QString("SELECT password_hash FROM kovo.users WHERE username = '%1'").arg(name));
    // A user row exists exactly when the command succeeded. A mismatch creates nothing.
    QCOMPARE(!hash.isEmpty(), code == 0);
    if (code == 0)
        QVERIFY(kovo::password::verify(first, hash));
}

// A signal at either prompt ends the program as that signal does, with the
// terminal's echo back on and no login made.
void TestAdmin::addUserInterrupted_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("answers"); // prompt, answer, ...
    QTest::addColumn<int>("signal");

    // "^C", "SIGTERM" and "SIGHUP" are handed to pty_drive.py in place of a typed reply at that
    // prompt.
    QTest::newRow("^C at the first prompt") << "int1" << QStringList{"Password: ", "^C"} << int(SIGINT);
    QTest::newRow("^C at the second prompt")
        << "int2" << QStringList{"Password: ", "terminal-secret-4", "Again: ", "^C"} << int(SIGINT);
    QTest::newRow("terminated") << "int3" << QStringList{"Password: ", "SIGTERM"} << int(SIGTERM);
    QTest::newRow("hung up")
        << "int4" << QStringList{"Password: ", "terminal-secret-5", "Again: ", "SIGHUP"} << int(SIGHUP);
}

void TestAdmin::addUserInterrupted()
{
    QFETCH(QString, name);
    QFETCH(QStringList, answers);
    QFETCH(int, signal);
    const QString report = onTerminal(answers, name);
    // A death by signal is expected as a negative exit code. For example, SIGTERM (15) must give
    // "exit=-15".
    QVERIFY2(report.startsWith(QString("exit=%1\necho-off=yes\necho-restored=yes\n").arg(-signal)),
             qPrintable(report));
    QCOMPARE(one(QString("SELECT count(*) FROM kovo.users WHERE username = '%1'").arg(name)),
             QString("0"));
}

void TestAdmin::sitesAndLogs()
{
    QByteArray out, err;
    // The host is stored in lower case, while the display name keeps its case.
    QCOMPARE(runAdmin(m_config, {"add-site", "Logs.Example.COM", "Logs Example"}, &out, &err), 0);
    QCOMPARE(out, QByteArray("added site logs.example.com\n"));
    QCOMPARE(one("SELECT host || '|' || name FROM kovo.sites WHERE name = 'Logs Example'"),
             QString("logs.example.com|Logs Example"));
    // The same host in other letter cases is refused by the database, not by the program.
    QCOMPARE(runAdmin(m_config, {"add-site", "LOGS.example.com", "Again"}, &out, &err), 1);
    QVERIFY(err.contains("sql: "));

    // A relative path is stored below the folder kovo-admin ran in.
    QTemporaryDir cwd;
    // Runs with its own working directory, no input and a 60-second timeout.
    const kovo::test::Finished added = kovo::test::Program::built("kovo-admin")
                                           .config(m_config)
                                           .workingDirectory(cwd.path())
                                           .run({"add-log", "logs.EXAMPLE.com", "logs/access.log"}, {}, 60000);
    QVERIFY(added.started && !added.timedOut);
    QCOMPARE(added.exitCode, 0);
    QCOMPARE(added.out, QByteArray("kovo-collect will follow logs/access.log\n"));

    // Site lookup ignores case: this host matches the site added above in another spelling.
    QCOMPARE(runAdmin(m_config, {"add-log", "Logs.Example.com", "/var/log/apache2/kovo-t-access.log"}, &out, &err),
             0);
    QCOMPARE(out, QByteArray("kovo-collect will follow /var/log/apache2/kovo-t-access.log\n"));
    // The relative path was stored as an absolute path. canonicalPath resolves symbolic links in
    // the temporary directory's path, so the expected value matches the stored one.
    QCOMPARE(one("SELECT string_agg(l.path, ',' ORDER BY l.id) FROM kovo.log_sources l "
                 "JOIN kovo.sites s ON s.id = l.site_id WHERE s.host = 'logs.example.com'"),
             QDir(cwd.path()).canonicalPath() + "/logs/access.log,/var/log/apache2/kovo-t-access.log");

    QCOMPARE(runAdmin(m_config, {"add-log", "other.example.com", "x.log"}, &out, &err), 1);
    QVERIFY(err.contains("unknown site other.example.com (add it with add-site)"));
}

void TestAdmin::setWritesAnyKey()
{
    QByteArray out, err;
    // set writes nothing to standard output. raw_hit_days already exists because the migrations
    // seed it, so this overwrites a row, while kovo_test_key creates a new one.
    QCOMPARE(runAdmin(m_config, {"set", "raw_hit_days", "30"}, &out, &err), 0);
    QCOMPARE(out, QByteArray());
    QCOMPARE(runAdmin(m_config, {"set", "kovo_test_key", "a value"}, &out, &err), 0);
    QCOMPARE(one("SELECT string_agg(key || '=' || value, ',' ORDER BY key) FROM kovo.settings "
                 "WHERE key IN ('raw_hit_days', 'kovo_test_key')"),
             QString("kovo_test_key=a value,raw_hit_days=30"));
}

// Days are the session zone's: two hours east of UTC, 12:00 and 23:30 UTC
// of one UTC day are two local days.
void TestAdmin::rollupCommand()
{
    bool ok = false;
    // Two page hits on the same UTC day for a new site. ok reports whether psql succeeded.
    m_db->psql("INSERT INTO kovo.sites (host, name) VALUES ('roll.example', 'Roll');"
               "INSERT INTO kovo.hits (site_id, at, method, path, status, is_page, visitor, session_id, source_kind) "
               "SELECT id, t, 'GET', '/', 200, true, '\\x01', 1, 'search' FROM kovo.sites, "
               "unnest(ARRAY['2024-03-10 12:00+00', '2024-03-10 23:30+00']::timestamptz[]) t "
               "WHERE host = 'roll.example'",
               &ok);
    QVERIFY(ok);
    // In the tz database, Etc/GMT-2 is two hours east of UTC. 12:00 UTC becomes 14:00 on
    // 2024-03-10, and 23:30 UTC becomes 01:30 on 2024-03-11.
    const QString east = m_db->writeConfig("timezone=Etc/GMT-2\n");
    QByteArray out, err;
    QCOMPARE(runAdmin(east, {"rollup", "Roll.example"}, &out, &err), 0);
    // The host is echoed as typed, and the count is of local days.
    QCOMPARE(out, QByteArray("Roll.example: rolled up 2 days\n"));
    QCOMPARE(one("SELECT string_agg(DISTINCT day::text, ',') FROM kovo.rollup r JOIN kovo.sites s "
                 "ON s.id = r.site_id WHERE s.host = 'roll.example'"),
             QString("2024-03-10,2024-03-11"));

    // A failed query is a failure, not "0 days".
    m_db->psql("ALTER TABLE kovo.hits RENAME TO hits_moved");
    // Renaming the table makes rollup's query fail.
    const int code = runAdmin(m_config, {"rollup", "roll.example"}, &out, &err);
    // The table is restored before any assertion can end the test, so a failed comparison cannot
    // leave it renamed.
    m_db->psql("ALTER TABLE kovo.hits_moved RENAME TO hits");
    QCOMPARE(code, 1);
    QVERIFY2(err.contains("sql: "), err.constData());
    QCOMPARE(out, QByteArray());
}

// QTEST_GUILESS_MAIN creates a QCoreApplication without a GUI. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestAdmin)
#include "tst_admin.moc"
