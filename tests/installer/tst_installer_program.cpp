// kovo-installer as a program: the command line with its options,
// environment, output and exit codes (against the ssh, scp and pkexec
// stand-ins), help, and the screenshot mode.
#include "InstallerTest.h"

#include "installer/Check.h"
#include "installer/Engine.h"
#include "installer/Screenshots.h"

#include "support/Files.h"
#include "support/Program.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QTest>

#include <algorithm>

using kovo::test::Finished;
using kovo::test::InstallerCalls;
using kovo::test::Program;
using kovo::test::Ready;

namespace {

// Admin password handed over through KOVO_ADMIN_PASSWORD; the checks below expect it only on the
// install step's input and never in the environment of a recorded call.
constexpr char kAdminPassword[] = "amber tulip windmills";
// Sudo password handed over through KOVO_SUDO_PASSWORD; the checks expect it, followed by a
// newline, as the first line of input to the sudo check and to the install.
constexpr char kSudoPassword[] = "s3cret sudo";

// Expected last stdout text of a successful install, after the install's own log lines.
const QString kReady = "\nKovodesk is running: https://panel.example.com/ (sign in as tobren)\n";

} // namespace

// Each slot starts kovo-installer as a separate process and judges it by its exit code, stdout,
// stderr and the ssh, scp and pkexec calls recorded in m_calls.
class TestInstallerProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void refused_data();
    void refused();
    void help_data();
    void help();
    void remoteInstall();
    void failedCheck_data();
    void failedCheck();
    void failedInstall();
    void localInstall();
    void bundleBesideTheProgram();
    void screenshots();
    void screenshotsWithoutFolder();
    void screenshotsLogTheBuildsSchema();

private:
    // Runs the built program with empty stdin and a 60 second limit; env entries are added after
    // the defaults set in the body.
    Finished run(const QStringList& args, const QStringList& env = QStringList()) const;
    QStringList remoteArgs() const;

    // Holds the bundle, the records folder, key files and screenshot folders for the whole test
    // case.
    QTemporaryDir m_dir;
    QString m_bundle;
    // Folder the bundle's script writes what it received into, read back through received();
    // emptied before every test.
    QString m_records;
    // Made fresh for every test, so calls() holds only the current test's calls.
    std::unique_ptr<InstallerCalls> m_calls;
};

// The bundle is built once and shared by all tests; it records into m_records.
void TestInstallerProgram::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_records = m_dir.filePath("records");
    QVERIFY(QDir().mkpath(m_records));
    m_bundle = kovo::test::makeBundle(m_dir.path(), m_records);
    QVERIFY(!m_bundle.isEmpty());
}

void TestInstallerProgram::init()
{
    m_calls = std::make_unique<InstallerCalls>();
    QVERIFY(m_calls->valid());
    // Old records are removed so received() in localInstall sees only that run.
    for (const QString& name : QDir(m_records).entryList(QDir::Files))
        QFile::remove(m_records + "/" + name);
}

Finished TestInstallerProgram::run(const QStringList& args, const QStringList& env) const
{
    Program installer = Program::built("kovo-installer");
    installer.standIns(m_calls->standIns());
    // The sudo password and known-hosts variables are named without a value, and the caller's
    // entries come after the defaults. The "no admin password" row relies on this: a bare
    // KOVO_ADMIN_PASSWORD later in the list leaves the program without the password.
    installer.env(QStringList{"KOVO_ADMIN_PASSWORD=" + QString(kAdminPassword), "KOVO_SUDO_PASSWORD",
                              "KOVO_SSH_KNOWN_HOSTS"} +
                  env);
    return installer.run(args, QByteArray(), 60000);
}

QStringList TestInstallerProgram::remoteArgs() const
{
    // --bundle and its path are kept as the last two entries, so bundleBesideTheProgram can drop
    // them with two removeLast() calls.
    return {"--cli", "--ssh", "tobren@server.example.com:2222", "--panel-host", "panel.example.com",
            "--admin", "tobren", "--bundle", m_bundle};
}

// Rejected values exit with code 2 and a sentence on stderr. Command-line parse errors exit with
// code 1 and a message that starts with the program's name.
void TestInstallerProgram::refused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");

    const QStringList good = remoteArgs();
    // A target without a server part gets the same message as no --ssh at all.
    QTest::newRow("no server in --ssh")
        << QStringList{"--cli", "--ssh", "tobren", "--panel-host", "p.example.com", "--admin", "tobren",
                       "--bundle", m_bundle}
        << QStringList() << 2 << "Enter the server's name or address.\n";
    QTest::newRow("no --ssh at all") << QStringList{"--cli", "--panel-host", "p.example.com"} << QStringList() << 2
                                     << "Enter the server's name or address.\n";
    // Clearing the variable reaches the length rule, so an absent password counts as too short.
    QTest::newRow("no admin password in the environment")
        << good << QStringList{"KOVO_ADMIN_PASSWORD"} << 2 << "The password needs at least 12 characters.\n";
    QTest::newRow("relative backup folder") << good + QStringList{"--backup-dir", "backups"} << QStringList() << 2
                                            << "The backup folder: a full path like /var/backups/kovodesk/auto.\n";
    QTest::newRow("name servers with a blank")
        << good + QStringList{"--nameservers", "ns1.example.com, ns2.example.com"} << QStringList() << 2
        << "Name servers: host names like ns1.example.com.\n";
    QTest::newRow("missing bundle") << good + QStringList{"--bundle", m_dir.filePath("kovodesk-9.tar.gz")}
                                    << QStringList() << 2
                                    << "The Kovodesk package (kovodesk-*.tar.gz) was not found next to the "
                                       "installer.\n";
    // The leading blank in " panel.example.com" is enough to be refused, since values are checked
    // as given.
    QTest::newRow("options as given, not trimmed")
        << QStringList{"--cli", "--ssh", "t@h", "--panel-host", " panel.example.com", "--admin", "tobren"}
        << QStringList() << 2 << "The panel's address: a name like panel.example.com.\n";
    // The "nobody" target would fail the server check, but with --local it is never looked at; the
    // empty panel host is reported instead.
    QTest::newRow("--local wins over --ssh")
        << QStringList{"--cli", "--ssh", "nobody", "--local", "--panel-host", "", "--admin", "tobren"}
        << QStringList() << 2 << "The panel's address: a name like panel.example.com.\n";
    QTest::newRow("unknown option") << QStringList{"--cli", "--bogus"} << QStringList() << 1
                                    << "kovo-installer: Unknown option 'bogus'.\n";
    QTest::newRow("missing value") << QStringList{"--cli", "--ssh"} << QStringList() << 1
                                   << "kovo-installer: Missing value after '--ssh'.\n";
    QTest::newRow("screenshots with --cli")
        << good + QStringList{"--screenshots", m_dir.filePath("shots")} << QStringList() << 2
        << "--screenshots goes without --cli.\n";
}

// A refused run prints nothing on stdout and starts no external program.
void TestInstallerProgram::refused()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(int, exitCode);
    QFETCH(QString, error);

    const Finished f = run(args, env);
    QCOMPARE(f.exitCode, exitCode);
    QCOMPARE(QString::fromUtf8(f.err), error);
    QCOMPARE(f.out, QByteArray());
    QVERIFY(m_calls->calls().isEmpty());
}

void TestInstallerProgram::help_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("--help alone") << QStringList{"--help"};
    QTest::newRow("-h alone") << QStringList{"-h"};
    QTest::newRow("with --cli") << QStringList{"--cli", "--help"};
    QTest::newRow("after other options") << QStringList{"--ssh", "t@h", "--local", "-h"};
}

void TestInstallerProgram::help()
{
    QFETCH(QStringList, args);
    const Finished f = run(args);
    // Help exits 0 even after --cli or other options, and no external program is called.
    QCOMPARE(f.exitCode, 0);
    const QString out = QString::fromUtf8(f.out);
    for (const char* text : {"Install without the wizard.",
                             "Install on this computer (asks for your password through pkexec).",
                             "--ssh <target>", "Install on USER@HOST[:PORT].", "--key <file>",
                             "Private SSH key to sign in with.", "--panel-host <name>", "The panel's address.",
                             "--admin <name>", "The first maintainer login.", "--nameservers <list>",
                             "NS1,NS2 for new DNS zones.", "--backup-dir <path>", "Folder for nightly backups.",
                             "--bundle <file>",
                             "kovodesk-VERSION.tar.gz to install (default: the one next to the installer).",
                             "--screenshots <folder>",
                             "Save the wizard's pages, filled in with sample data, as PNG files in the folder, "
                             "then exit (without --cli)."})
        QVERIFY2(out.simplified().contains(QString(text).simplified()), text);
    QVERIFY(m_calls->calls().isEmpty());
}

// The whole road over the stand-ins: report, lines, the address, exit 0;
// the passwords from the environment only on the inputs that need them.
void TestInstallerProgram::remoteInstall()
{
    // The free-space figure 26 * 1024 * 1024 is printed as "26 GB free" below, so it is read in
    // kilobytes. "pass" makes sudo ask for a password, which comes from KOVO_SUDO_PASSWORD here.
    m_calls->answer("probe", kovo::test::probeOutput("ubuntu", "Ubuntu 24.04.5 LTS", "1000", "pass",
                                                     26LL * 1024 * 1024));
    m_calls->answer("install", "== packages\nworking\n== done\n");
    const QString key = m_dir.filePath("id_test");
    QVERIFY(kovo::test::putFile(key, "key"));
    // The mixed-case name servers check that case is kept as typed.
    const Finished f =
        run(remoteArgs() + QStringList{"--key", key, "--nameservers", "NS1.Example.com,ns2.example.com"},
            {"KOVO_SUDO_PASSWORD=" + QString(kSudoPassword), "KOVO_SSH_KNOWN_HOSTS=" + m_dir.filePath("known")});
    QCOMPARE(QString::fromUtf8(f.err), QString());
    QCOMPARE(f.exitCode, 0);
    QCOMPARE(QString::fromUtf8(f.out),
             QString::fromUtf8("✔ Signed in as tobren@server.example.com\n✔ Ubuntu 24.04.5 LTS\n"
                               "✔ 26 GB free on / (3 GB needed)\n✔ sudo accepted the password\n") +
                 "== packages\nworking\n== done\n" + kReady);

    const QList<InstallerCalls::Call> calls = m_calls->calls();
    // The four calls are probe, sudo check, copy and install, in that order.
    QCOMPARE(calls.size(), 4);
    // Options every ssh and scp call starts with: -i comes from --key and UserKnownHostsFile from
    // KOVO_SSH_KNOWN_HOSTS.
    const QStringList ssh{"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o",
                          "ConnectTimeout=15", "-o", "ServerAliveInterval=30", "-i", key, "-o",
                          "UserKnownHostsFile=" + m_dir.filePath("known")};
    QCOMPARE(calls[0].kind, "probe");
    // ssh takes the port as -p, while the copy at calls[2] takes it as -P.
    QCOMPARE(calls[0].args, ssh + QStringList({"-p", "2222", "tobren@server.example.com",
                                               kovo::installer::probeCommand()}));
    QCOMPARE(calls[1].kind, "sudo");
    QCOMPARE(calls[1].input, QByteArray(kSudoPassword) + "\n");
    QCOMPARE(calls[2].kind, "copy");
    // Only the first ssh.size() + 3 arguments are compared: the common options, -P, 2222 and the
    // local bundle. The remote destination after them is left unchecked.
    QCOMPARE(calls[2].args.mid(0, ssh.size() + 3), ssh + QStringList({"-P", "2222", m_bundle}));
    QCOMPARE(calls[3].kind, "install");
    // Name servers as given; the hostmaster from the first one.
    QVERIFY2(calls[3].args.last().endsWith(
                 "install.sh 'panel.example.com' --admin 'tobren' --backup-dir '/var/backups/kovodesk/auto' "
                 "--nameservers 'NS1.Example.com,ns2.example.com' --hostmaster 'hostmaster.Example.com'"),
             qPrintable(calls[3].args.last()));
    // The install reads two lines: the sudo password first, then the admin password.
    QCOMPARE(calls[3].input, QByteArray(kSudoPassword) + "\n" + kAdminPassword + "\n");
    for (const InstallerCalls::Call& call : calls) {
        QVERIFY(!call.environment.contains(kAdminPassword));
        QVERIFY(!call.environment.contains(kSudoPassword));
    }
}

void TestInstallerProgram::failedCheck_data()
{
    QTest::addColumn<QByteArray>("probe");
    QTest::addColumn<int>("probeExit");
    QTest::addColumn<QString>("out");

    // The probe says sudo needs a password, but none is given, so the check stops at the sudo line
    // after the three passing lines.
    QTest::newRow("sudo password missing")
        << kovo::test::probeOutput("ubuntu", "Ubuntu 24.04.5 LTS", "1000", "pass", 26LL * 1024 * 1024) << 0
        << QString::fromUtf8("✔ Signed in as tobren@server.example.com\n✔ Ubuntu 24.04.5 LTS\n"
                             "✔ 26 GB free on / (3 GB needed)\n✘ sudo asks for a password: enter it on the first "
                             "page\n");
    // Exit 255 from the probe is reported as a sign-in failure quoting ssh's output; the expected
    // text has no trailing newline.
    QTest::newRow("cannot sign in")
        << QByteArray("Permission denied (publickey).\n") << 255
        << QString::fromUtf8("✘ Could not sign in: Permission denied (publickey).\nThe installer signs in with an "
                             "SSH key. Check the server, user and key, and that ssh -p 2222 "
                             "tobren@server.example.com works from a terminal.");
}

void TestInstallerProgram::failedCheck()
{
    QFETCH(QByteArray, probe);
    QFETCH(int, probeExit);
    QFETCH(QString, out);

    m_calls->answer("probe", probe, probeExit);
    const Finished f = run(remoteArgs());
    QCOMPARE(f.exitCode, 1);
    QCOMPARE(QString::fromUtf8(f.out), out);
    QCOMPARE(QString::fromUtf8(f.err), "check failed; nothing was changed\n");
    // A failed check leaves the probe as the only call and exits 1.
    QCOMPARE(m_calls->calls().size(), 1);
}

void TestInstallerProgram::failedInstall()
{
    // "nopass" lets the install go ahead without any sudo password.
    m_calls->answer("probe", kovo::test::probeOutput("ubuntu", "U", "0", "nopass", 26LL * 1024 * 1024));
    m_calls->answer("install", "== packages\n", 3, "E: no network\n");
    const Finished f = run(remoteArgs());
    QCOMPARE(f.exitCode, 1);
    // The install's stderr line is expected on the installer's stdout, right after its stdout.
    QVERIFY2(f.out.endsWith("== packages\nE: no network\n"), f.out.constData());
    // The remote exit code 3 is named on stderr, while the installer itself exits 1.
    QCOMPARE(QString::fromUtf8(f.err), "Installing on the server stopped (exit code 3). The log above says why.\n");
}

// --local through the pkexec stand-in and the real bundle; a sudo password
// in the environment plays no part.
void TestInstallerProgram::localInstall()
{
    // --ssh is given but ignored because of --local. The sudo password in the environment must not
    // reach the script, as the input check below shows.
    const Finished f = run({"--cli", "--local", "--ssh", "ignored", "--panel-host", "panel.example.com", "--admin",
                            "tobren", "--nameservers", "ns1.example.com", "--bundle", m_bundle},
                           {"KOVO_SUDO_PASSWORD=" + QString(kSudoPassword)});
    QCOMPARE(QString::fromUtf8(f.err), QString());
    QCOMPARE(f.exitCode, 0);
    QVERIFY2(f.out.startsWith(QString::fromUtf8("✔ Ubuntu-based system\n✔ ").toUtf8()), f.out.constData());
    QVERIFY2(f.out.endsWith(("== first step\nworking\n== second step\nlast words\n" + kReady).toUtf8()),
             f.out.constData());
    // Reads what the bundle's script recorded in m_records during this run.
    const kovo::test::Received got = kovo::test::received(m_records);
    // A single name server is taken here, with its hostmaster.
    QCOMPARE(got.args, kovo::test::scriptArgs("panel.example.com", "tobren", "/var/backups/kovodesk/auto",
                                              "ns1.example.com", "hostmaster.example.com"));
    QCOMPARE(got.input, QByteArray(kAdminPassword) + "\n");
    const QList<InstallerCalls::Call> calls = m_calls->calls();
    // The only external call is pkexec; no ssh or scp is used.
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].program, "pkexec");
}

// Without --bundle, the newest bundle in payload beside the program.
void TestInstallerProgram::bundleBesideTheProgram()
{
    // The payload folder must not exist beforehand, so the cleanup only removes what this test
    // made.
    const QString payload = QFileInfo(Program::built("kovo-installer").program()).path() + "/payload";
    QVERIFY(!QFileInfo::exists(payload));
    // The destructor removes the folder even when a failing QVERIFY returns early.
    struct Remove {
        QString path;
        ~Remove() { QDir(path).removeRecursively(); }
    } remove{payload};
    QVERIFY(QDir().mkpath(payload));
    QVERIFY(QFile::copy(m_bundle, payload + "/kovodesk-0.0.tar.gz"));
    m_calls->answer("probe", kovo::test::probeOutput("ubuntu", "U", "0", "nopass", 26LL * 1024 * 1024));
    QStringList args = remoteArgs();
    // Drops "--bundle" and its path, so the program has to find the bundle itself.
    args.removeLast();
    args.removeLast();
    const Finished f = run(args);
    QCOMPARE(f.exitCode, 0);
    // Without a sudo call, index 1 is expected to be the copy; its second-to-last argument is the
    // local file, just before the destination.
    QCOMPARE(m_calls->calls().at(1).args.at(m_calls->calls().at(1).args.size() - 2), payload + "/kovodesk-0.0.tar.gz");
}

// Five pages as PNG files of 720 by 640 pixels, each with something on it;
// missing parent folders are made.
void TestInstallerProgram::screenshots()
{
    // Neither "new" nor "folder" exists yet; the program has to create them.
    const QString folder = m_dir.filePath("shots/new/folder");
    const Finished f = run({"--screenshots", folder});
    QCOMPARE(f.exitCode, 0);
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
             QStringList({"1-target.png", "2-settings.png", "3-check.png", "4-install.png", "5-done.png"}));
    // File contents are collected so the final count shows that the five pages differ.
    QSet<QByteArray> distinct;
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        const QImage image(folder + "/" + name, "PNG");
        QVERIFY2(!image.isNull(), qPrintable(name));
        QCOMPARE(image.size(), QSize(720, 640));
        // Every fourth pixel in each direction is sampled (180 × 160 = 28800 samples). More than 8
        // colours means the page is not blank.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 4)
            for (int x = 0; x < image.width(); x += 4)
                colours.insert(image.pixel(x, y));
        QVERIFY2(colours.size() > 8, qPrintable(name));
        distinct.insert(kovo::test::fileText(folder + "/" + name));
    }
    QCOMPARE(distinct.size(), 5);
    QVERIFY(m_calls->calls().isEmpty());
}

// "--screenshots" as the last argument is ignored: the wizard starts and waits.
void TestInstallerProgram::screenshotsWithoutFolder()
{
    // Started directly rather than through run(), with no time limit, because this run is not
    // expected to finish.
    Program installer = Program::built("kovo-installer");
    installer.standIns(m_calls->standIns());
    // The readiness condition is always true, so start() returns as soon as the process is up.
    QVERIFY(installer.start({"--screenshots"}, Ready::when([] { return true; })));
    // Still running after 1.5 seconds means the lone flag neither wrote pages nor exited with an
    // error.
    QTest::qWait(1500);
    QVERIFY(installer.running());
    installer.stop();
    QVERIFY(m_calls->calls().isEmpty());
}

// The install page's sample log ends with the schema version of this build:
// the highest numbered migration in sql/.
void TestInstallerProgram::screenshotsLogTheBuildsSchema()
{
    // The migration number is the part of the file name before the first underscore, e.g.
    // "0042_x.sql" gives 42. A name without a number gives 0 from toInt().
    int highest = 0;
    // If KOVO_SOURCE_DIR is unset, this looks in "/sql", highest stays 0 and the QVERIFY below
    // fails.
    const QDir sql(qEnvironmentVariable("KOVO_SOURCE_DIR") + "/sql");
    for (const QString& name : sql.entryList({"*.sql"}, QDir::Files))
        highest = std::max(highest, name.section('_', 0, 0).toInt());
    QVERIFY(highest > 0);
    const QStringList log = kovo::installer::sampleInstallLog();
    // Both %1 take the same number, e.g. 42 gives "schema at version 42 (42 applied)".
    const QString schema = QString("schema at version %1 (%1 applied)").arg(highest);
    QVERIFY2(log.contains(schema), qPrintable(log.join('\n')));
    // Exactly one log line mentions the schema version, and it is the one built above.
    QCOMPARE(log.filter("schema at version"), QStringList{schema});
}

// The test runs with a non-GUI application object; the wizard pages are drawn by the child
// process.
QTEST_GUILESS_MAIN(TestInstallerProgram)
#include "tst_installer_program.moc"
