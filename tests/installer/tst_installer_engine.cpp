// The install engine against the ssh, scp and pkexec stand-ins: what it runs,
// with which arguments and input, how it reads the answers, and how every
// way of failing ends.
#include "InstallerTest.h"

#include "installer/Check.h"
#include "installer/Engine.h"

#include "support/Files.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace kovo::installer;
using kovo::test::InstallerCalls;
using kovo::test::StandIns;
using kovo::test::StandInScope;

namespace {

constexpr char kAdminPassword[] = "amber tulip windmills";
constexpr char kSudoPassword[] = "s3cret sudo";
// What this process has in its environment; no child may see it.
constexpr char kEnvAdmin[] = "kvt-admin-from-env";
constexpr char kEnvSudo[] = "kvt-sudo-from-env";

// Everything the engine reported, in order, as "kind: text".
class Events {
public:
    // Each signal is turned into one text line, with bools written through arg() as 1 or 0, so
    // "checked: 1 0" means ok and no sudo needed. Only the latest check report is kept, outside
    // the event list.
    explicit Events(Engine& engine)
    {
        QObject::connect(&engine, &Engine::checked, [this](bool ok, const QString& report, bool needs) {
            m_all << QString("checked: %1 %2").arg(ok).arg(needs);
            m_report = report;
        });
        QObject::connect(&engine, &Engine::step, [this](const QString& what) { m_all << "step: " + what; });
        QObject::connect(&engine, &Engine::line, [this](const QString& text) { m_all << "line: " + text; });
        QObject::connect(&engine, &Engine::finished, [this](bool ok, const QString& message) {
            m_all << QString("finished: %1 %2").arg(ok).arg(message);
        });
    }
    // Matches by prefix, so QTRY_VERIFY can wait for a kind of event whatever its text.
    bool has(const QString& prefix) const
    {
        for (const QString& e : m_all)
            if (e.startsWith(prefix))
                return true;
        return false;
    }
    const QStringList& all() const { return m_all; }
    QString report() const { return m_report; }
    // Drops the event list but keeps the last report.
    void clear() { m_all.clear(); }

private:
    QStringList m_all;
    QString m_report;
};

// Builds the expected HTML list; items are joined with no separator because the report has none.
QString ul(const QStringList& items)
{
    return "<ul>" + items.join("") + "</ul>";
}

// One list item, marked with a check or a cross depending on ok.
QString item(bool ok, const QString& text)
{
    return QString::fromUtf8(ok ? "<li>✔ " : "<li>✘ ") + text + "</li>";
}

} // namespace

class TestInstallerEngine : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void remoteCheck_data();
    void remoteCheck();
    void localCheck_data();
    void localCheck();
    void remoteInstall_data();
    void remoteInstall();
    void progress();
    void failures_data();
    void failures();
    void localInstallRunsTheBundle();
    void installAgainAfterAFailure();

private:
    Options remote() const;
    Options local() const;
    // Only the named stand-ins on PATH, nothing else.
    QString onlyThese(const QStringList& names);
    void noSecretsIn(const QList<InstallerCalls::Call>& calls);

    QTemporaryDir m_dir;
    QString m_bundle;
    QString m_records;
    // Recreated in init(), so every test function and every data row gets a fresh, empty state
    // folder.
    std::unique_ptr<InstallerCalls> m_calls;
};

// The bundle is built once for all tests; the records folder is cleared before each one.
void TestInstallerEngine::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Folder names that need quoting in a shell.
    const QString folder = m_dir.filePath("it's a $folder");
    m_records = m_dir.filePath("records");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(m_records));
    m_bundle = kovo::test::makeBundle(folder, m_records);
    QVERIFY(!m_bundle.isEmpty());
    qputenv("KOVO_ADMIN_PASSWORD", kEnvAdmin);
    qputenv("KOVO_SUDO_PASSWORD", kEnvSudo);
    // Keeps any known-hosts setting in the calling environment out of the runs, so the ssh
    // arguments the tests expect stay the same.
    qunsetenv("KOVO_SSH_KNOWN_HOSTS");
}

void TestInstallerEngine::init()
{
    m_calls = std::make_unique<InstallerCalls>();
    QVERIFY(m_calls->valid());
    // Records left by an earlier test, such as the exit file from installAgainAfterAFailure, must
    // not affect received() or the script's exit code.
    for (const QString& name : QDir(m_records).entryList(QDir::Files))
        QFile::remove(m_records + "/" + name);
}

void TestInstallerEngine::cleanupTestCase()
{
    qunsetenv("KOVO_ADMIN_PASSWORD");
    qunsetenv("KOVO_SUDO_PASSWORD");
}

// Port 2222 is what the expected "-p 2222" and "-P 2222" arguments come from.
Options TestInstallerEngine::remote() const
{
    Options o;
    o.remote = true;
    o.sshHost = "server.example.com";
    o.sshUser = "tobren";
    o.sshPort = 2222;
    o.panelHost = "panel.example.com";
    o.admin = "tobren";
    o.adminPassword = kAdminPassword;
    o.backupDir = "/var/backups/kovodesk/auto";
    o.bundle = m_bundle;
    return o;
}

Options TestInstallerEngine::local() const
{
    // Built from remote() and adds nameservers and hostmaster, so the local script receives all
    // five settings scriptArgs can produce.
    Options o = remote();
    o.remote = false;
    o.sshHost.clear();
    o.sshUser.clear();
    o.nameservers = "ns1.example.com,ns2.example.com";
    o.hostmaster = "hostmaster.example.com";
    return o;
}

QString TestInstallerEngine::onlyThese(const QStringList& names)
{
    const QString folder = m_dir.filePath("only-" + names.join('-'));
    QDir().mkpath(folder);
    for (const QString& name : names)
        QFile::link(StandIns::dir("installer") + "/" + name, folder + "/" + name);
    return folder;
}

// Besides checking for the secrets, it requires the state variable, which shows the environment
// was passed on with the passwords removed rather than emptied.
void TestInstallerEngine::noSecretsIn(const QList<InstallerCalls::Call>& calls)
{
    for (const InstallerCalls::Call& call : calls) {
        QVERIFY2(!call.environment.contains("KOVO_ADMIN_PASSWORD") && !call.environment.contains(kEnvAdmin),
                 qPrintable(call.program));
        QVERIFY2(!call.environment.contains("KOVO_SUDO_PASSWORD") && !call.environment.contains(kEnvSudo),
                 qPrintable(call.program));
        QVERIFY2(call.environment.contains("KOVO_INSTALLER_STATE="), "the rest of the environment is passed on");
    }
}

// The probe's answer and the sudo check's exit code; the report expected
// in full, and whether the sudo password was tried.
void TestInstallerEngine::remoteCheck_data()
{
    QTest::addColumn<QByteArray>("probe");
    QTest::addColumn<int>("probeExit");
    QTest::addColumn<QString>("sudoPassword");
    QTest::addColumn<int>("sudoExit");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("needsSudo");
    QTest::addColumn<QString>("report");

    using kovo::test::probeOutput;
    const QString signedIn = item(true, "Signed in as tobren@server.example.com");
    const QString ubuntu = item(true, "Ubuntu 24.04.5 LTS");
    const QString space26 = item(true, "26 GB free on / (3 GB needed)");
    // 26 × 1024 × 1024 + 77 KiB. The report divides down to whole GB, so this shows as "26 GB".
    const qint64 kib26 = 26LL * 1024 * 1024 + 77;

    QTest::newRow("root")
        << probeOutput("ubuntu", "Ubuntu 24.04.5 LTS", "0", "pass", kib26) << 0 << "" << 0 << true << false
        << ul({signedIn, ubuntu, space26, item(true, "Signed in as root")});
    // SUDO=nopass means the typed password is never tried, so only the probe call is recorded.
    QTest::newRow("sudo without a password")
        << probeOutput("ubuntu", "Ubuntu 24.04.5 LTS", "1000", "nopass", kib26) << 0 << kSudoPassword << 0
        << true << false << ul({signedIn, ubuntu, space26, item(true, "sudo works without a password")});
    // ok is false and needsSudo is true, which sends the user back to type a password.
    QTest::newRow("sudo asks, no password given")
        << probeOutput("ubuntu", "Ubuntu 24.04.5 LTS", "1000", "pass", kib26) << 0 << "" << 0 << false << true
        << ul({signedIn, ubuntu, space26, item(false, "sudo asks for a password: enter it on the first page")});
    QTest::newRow("sudo accepts the password")
        << probeOutput("ubuntu", "Ubuntu 24.04.5 LTS", "1000", "pass", kib26) << 0 << kSudoPassword << 0
        << true << false << ul({signedIn, ubuntu, space26, item(true, "sudo accepted the password")});
    // The sudo call exits 1, so the password counts as refused and is still needed.
    QTest::newRow("sudo refuses the password")
        << probeOutput("ubuntu", "Ubuntu 24.04.5 LTS", "1000", "pass", kib26) << 0 << kSudoPassword << 1
        << false << true << ul({signedIn, ubuntu, space26, item(false, "sudo did not accept the password")});
    // The sudo password was accepted, so needsSudo is false even though the wrong system makes ok
    // false.
    QTest::newRow("accepted, but the system is wrong")
        << probeOutput("fedora", "Fedora Linux 40", "1000", "pass", kib26) << 0 << kSudoPassword << 0 << false
        << false
        << ul({signedIn,
               item(false, "Fedora Linux 40 — needs Ubuntu 24.04 LTS or a distribution built on it"),
               space26, item(true, "sudo accepted the password")});
    // 3 × 1024 × 1024 KiB is exactly the limit, and it passes, so the comparison includes the
    // limit.
    QTest::newRow("exactly 3 GB is enough on a server")
        << probeOutput("debian", "Debian GNU/Linux 12 (bookworm)", "0", "nopass", 3LL * 1024 * 1024) << 0 << ""
        << 0 << true << false
        << ul({signedIn, item(true, "Debian GNU/Linux 12 (bookworm)"), item(true, "3 GB free on / (3 GB needed)"),
               item(true, "Signed in as root")});
    // One KiB under the limit fails and is shown rounded down as 2 GB.
    QTest::newRow("just under 3 GB")
        << probeOutput("ubuntu", "Ubuntu 24.04.5 LTS", "0", "nopass", 3LL * 1024 * 1024 - 1) << 0 << "" << 0
        << false << false
        << ul({signedIn, ubuntu, item(false, "2 GB free on / (3 GB needed)"), item(true, "Signed in as root")});
    // An empty FREE counts as 0. A probe without an ID_LIKE line is still read.
    QTest::newRow("no free space figure")
        << QByteArray("ID=ubuntu\nPRETTY_NAME=Ubuntu\nUID=0\nSUDO=nopass\nFREE=\n") << 0 << "" << 0 << false
        << false
        << ul({signedIn, item(true, "Ubuntu"), item(false, "0 GB free on / (3 GB needed)"),
               item(true, "Signed in as root")});
    // The pretty name is HTML-escaped before it is put into the report.
    QTest::newRow("names are escaped")
        << probeOutput("x", "<b>Odd & Co</b>", "0", "nopass", kib26) << 0 << "" << 0 << false << false
        << ul({signedIn,
               item(false, "&lt;b&gt;Odd &amp; Co&lt;/b&gt; — needs Ubuntu 24.04 LTS or a distribution built on it"),
               space26, item(true, "Signed in as root")});
    // The message is 100 a's, 299 b's and "<", 400 characters in all. Trailing newlines are not
    // counted, so the last 300 are the 299 b's and "<", which is escaped to &lt;.
    const QByteArray longError = QByteArray(100, 'a') + QByteArray(299, 'b') + "<";
    QTest::newRow("sign-in fails: the last 300 characters")
        << (longError + "\n\n") << 255 << kSudoPassword << 0 << false << false
        << ul({item(false, "Could not sign in: " + QString(299, 'b') + "&lt;")}) +
               "<p>The installer signs in with an SSH key. Check the server, user and key, and that "
               "<code>ssh -p 2222 tobren@server.example.com</code> works from a terminal.</p>";
    // Empty error output still gives the failing item and the hint paragraph.
    QTest::newRow("sign-in fails silently")
        << QByteArray() << 255 << "" << 0 << false << false
        << ul({item(false, "Could not sign in: ")}) +
               "<p>The installer signs in with an SSH key. Check the server, user and key, and that "
               "<code>ssh -p 2222 tobren@server.example.com</code> works from a terminal.</p>";
}

void TestInstallerEngine::remoteCheck()
{
    QFETCH(QByteArray, probe);
    QFETCH(int, probeExit);
    QFETCH(QString, sudoPassword);
    QFETCH(int, sudoExit);
    QFETCH(bool, ok);
    QFETCH(bool, needsSudo);
    QFETCH(QString, report);

    // The sign-in failure's text comes on ssh's error output, which is read with the rest.
    if (probeExit == 0)
        m_calls->answer("probe", probe, 0);
    else
        m_calls->answer("probe", QByteArray(), probeExit, probe);
    m_calls->answer("sudo", QByteArray(), sudoExit);
    StandInScope scope(m_calls->standIns());

    Engine engine;
    Events events(engine);
    Options o = remote();
    o.sudoPassword = sudoPassword;
    engine.check(o);
    QTRY_VERIFY(events.has("checked"));
    // A check emits exactly one event and no step or line events.
    QCOMPARE(events.all(), QStringList{QString("checked: %1 %2").arg(ok).arg(needsSudo)});
    QCOMPARE(events.report(), report);

    const QList<InstallerCalls::Call> calls = m_calls->calls();
    const QStringList head = Engine::sshArgs(o) + QStringList{"-p", "2222", "tobren@server.example.com"};
    // Sudo is tried only for a non-root user whose sudo asks for a password when one was typed;
    // this matches the rows above.
    const bool triesSudo = probeExit == 0 && probe.contains("UID=1000") && probe.contains("SUDO=pass") &&
                           !sudoPassword.isEmpty();
    QCOMPARE(calls.size(), triesSudo ? 2 : 1);
    QCOMPARE(calls[0].kind, "probe");
    QCOMPARE(calls[0].args, head + QStringList{probeCommand()});
    QCOMPARE(calls[0].input, QByteArray());
    if (triesSudo) {
        // The password goes on standard input with a newline; -p '' keeps sudo's prompt out of the
        // output.
        QCOMPARE(calls[1].args, head + QStringList{"sudo -S -p '' -v"});
        QCOMPARE(calls[1].input, sudoPassword.toUtf8() + "\n");
    }
    noSecretsIn(calls);
}

void TestInstallerEngine::localCheck_data()
{
    QTest::addColumn<bool>("pkexec");
    QTest::newRow("pkexec there") << true;
    QTest::newRow("pkexec missing") << false;
}

// On this (Debian) machine; the space is what it is, the verdict on it is
// a table of the rules test.
void TestInstallerEngine::localCheck()
{
    QFETCH(bool, pkexec);
    QTemporaryDir empty;
    // For the missing case, an empty folder is the only thing on PATH, so no pkexec can be found.
    StandInScope scope(pkexec ? m_calls->standIns() : StandIns().folder(empty.path()).only());
    Engine engine;
    Events events(engine);
    engine.check(local());
    // Done at once.
    QCOMPARE(events.all().size(), 1);
    const QString report = events.report();
    // chopped(5) removes the closing "</ul>", so this checks only that the report opens with the
    // system item.
    QVERIFY2(report.startsWith(ul({item(true, "Ubuntu-based system")}).chopped(5)), qPrintable(report));
    QVERIFY2(report.contains(" GB free on / (3 GB needed)</li>"), qPrintable(report));
    QVERIFY2(report.endsWith(pkexec ? item(true, "pkexec is there to ask for your password") + "</ul>"
                                    : item(false, "pkexec is missing (package pkexec / policykit-1)") + "</ul>"),
             qPrintable(report));
    if (!pkexec)
        QCOMPARE(events.all().first(), "checked: 0 0");
    QVERIFY(m_calls->calls().isEmpty());
}

// After a check, the install copies the bundle and runs the script with
// the passwords on its input; the sudo password only when sudo reads it.
void TestInstallerEngine::remoteInstall_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("probe");
    QTest::addColumn<QString>("sudoPassword");
    QTest::addColumn<QString>("copyTarget");
    QTest::addColumn<QString>("sudo");
    QTest::addColumn<QByteArray>("input");

    using kovo::test::probeOutput;
    // 9999999 KiB is well above 3 GB, so space never fails these rows.
    const QByteArray asks = probeOutput("ubuntu", "Ubuntu 24.04.5 LTS", "1000", "pass", 9999999);
    const QByteArray free = probeOutput("ubuntu", "Ubuntu 24.04.5 LTS", "1000", "nopass", 9999999);
    const QByteArray root = probeOutput("ubuntu", "Ubuntu 24.04.5 LTS", "0", "pass", 9999999);
    const QByteArray admin = QByteArray(kAdminPassword) + "\n";
    // When sudo asks, the sudo password comes first on the input and the admin password second,
    // each followed by a newline.
    QTest::newRow("sudo asks") << "tobren" << "server.example.com" << asks << kSudoPassword
                               << "tobren@server.example.com" << "sudo -k -S -p ''"
                               << QByteArray(kSudoPassword) + "\n" + admin;
    QTest::newRow("sudo needs none, a password typed anyway")
        << "tobren" << "server.example.com" << free << kSudoPassword << "tobren@server.example.com" << "sudo -k -n"
        << admin;
    // Logging in as root by name runs the script with no sudo prefix.
    QTest::newRow("root") << "root" << "server.example.com" << root << kSudoPassword << "root@server.example.com"
                          << "" << admin;
    // With the same uid 0 probe but another user name, sudo -n is still used; root is decided by
    // the name.
    QTest::newRow("uid 0 under another name") << "toor" << "server.example.com" << root << kSudoPassword
                                              << "toor@server.example.com" << "sudo -k -n" << admin;
    // scp needs an IPv6 address in brackets; ssh gets the plain user@host.
    QTest::newRow("IPv6 server") << "tobren" << "2001:db8::7" << free << "" << "tobren@[2001:db8::7]"
                                 << "sudo -k -n" << admin;
}

void TestInstallerEngine::remoteInstall()
{
    QFETCH(QString, user);
    QFETCH(QString, host);
    QFETCH(QByteArray, probe);
    QFETCH(QString, sudoPassword);
    QFETCH(QString, copyTarget);
    QFETCH(QString, sudo);
    QFETCH(QByteArray, input);

    m_calls->answer("probe", probe);
    m_calls->answer("sudo", QByteArray());
    StandInScope scope(m_calls->standIns());
    Engine engine;
    Events events(engine);
    Options o = remote();
    o.sshUser = user;
    o.sshHost = host;
    o.sudoPassword = sudoPassword;
    engine.check(o);
    QTRY_VERIFY(events.has("checked"));
    QCOMPARE(events.all(), QStringList{"checked: 1 0"});
    // Forgets the check's calls, so only the copy and install calls are counted.
    m_calls->clear();
    engine.install(o);
    QTRY_VERIFY(events.has("finished"));
    QCOMPARE(events.all().last(), "finished: 1 ");

    const QList<InstallerCalls::Call> calls = m_calls->calls();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls[0].kind, "copy");
    const QString to = calls[0].args.last();
    QVERIFY2(to.startsWith(copyTarget + ":/tmp/kovo-bundle-"), qPrintable(to));
    // Removes "user@host:" from the target, leaving the remote path. With "tobren@[2001:db8::7]",
    // mid skips its 20 characters plus the colon.
    const QString copy = to.mid(copyTarget.size() + 1);
    // scp takes the port with a capital -P, where ssh uses -p.
    QCOMPARE(calls[0].args, Engine::sshArgs(o) + QStringList({"-P", "2222", m_bundle, to}));
    QCOMPARE(calls[0].input, QByteArray());
    QCOMPARE(calls[1].kind, "install");
    // The remote shell unpacks into a mktemp folder, and its EXIT trap removes both that folder
    // and the copied tarball. The script is found under the bundle's single top folder.
    const QString script = "set -e; d=$(mktemp -d); trap 'rm -rf \"$d\" '" + copy + "'' EXIT; tar xzf '" + copy +
                           "' -C \"$d\"; " + sudo + " \"$d\"/*/install.sh " + Engine::installCommand(o);
    QCOMPARE(calls[1].args, Engine::sshArgs(o) + QStringList({"-p", "2222", user + "@" + host, script}));
    QCOMPARE(calls[1].input, input);
    noSecretsIn(calls);
}

// Lines and steps as the script reports them, in order.
void TestInstallerEngine::progress()
{
    // Root with nopass, so the install needs no sudo password.
    m_calls->answer("probe", kovo::test::probeOutput("ubuntu", "U", "0", "nopass", 9999999));
    m_calls->answer("copy", QByteArray(), 0, "copy noise\n");
    m_calls->answer("install", "== packages\r\nworking on it\r\n\n== done\nlast without line feed", 0,
                    QByteArray());
    StandInScope scope(m_calls->standIns());
    Engine engine;
    Events events(engine);
    engine.check(remote());
    QTRY_VERIFY(events.has("checked"));
    events.clear();
    engine.install(remote());
    QTRY_VERIFY(events.has("finished"));
    // A "== name" line gives both the line and a "step: name" event. CR LF and LF both end lines,
    // an empty line is kept as "line: ", and output without a final newline is still sent before
    // finished. Copy's error output shows up as a line too.
    QCOMPARE(events.all(), QStringList({"step: Copying Kovodesk to the server", "line: copy noise",
                                        "step: Installing on the server", "line: == packages", "step: packages",
                                        "line: working on it", "line: ", "line: == done", "step: done",
                                        "line: last without line feed", "finished: 1 "}));
}

// How a failing or missing program ends the install, and what ran before.
void TestInstallerEngine::failures_data()
{
    QTest::addColumn<bool>("isRemote");
    QTest::addColumn<QString>("failing"); // kind of call, or "missing:NAMES ON PATH"
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("kinds"); // the calls made by the install

    const QString local = "Installing (your computer asks for your password)";
    QTest::newRow("copy fails") << true << "copy" << 1
                                << "Copying Kovodesk to the server stopped (exit code 1). The log above says why."
                                << QStringList{"copy"};
    QTest::newRow("script fails") << true << "install" << 3
                                  << "Installing on the server stopped (exit code 3). The log above says why."
                                  << QStringList{"copy", "install"};
    // pkexec's 126 and 127 are reported as the password not being given, not as a script failure.
    QTest::newRow("pkexec dialog dismissed") << false << "local" << 126
                                             << "The password was not given, so nothing was installed."
                                             << QStringList{"local"};
    QTest::newRow("pkexec not authorized") << false << "local" << 127
                                           << "The password was not given, so nothing was installed."
                                           << QStringList{"local"};
    QTest::newRow("local script fails") << false << "local" << 1
                                        << local + " stopped (exit code 1). The log above says why."
                                        << QStringList{"local"};
    // Only ssh is present, so scp cannot start and no call is recorded at all.
    QTest::newRow("no scp") << true << "missing:ssh" << 0
                            << "Copying Kovodesk to the server stopped: scp could not be started on this computer; "
                               "is it installed?"
                            << QStringList{};
    // Only scp is present, so the copy is made and then ssh cannot start.
    QTest::newRow("no ssh after the copy") << true << "missing:scp" << 0
                                           << "Installing on the server stopped: ssh could not be started on this "
                                              "computer; is it installed?"
                                           << QStringList{"copy"};
    QTest::newRow("no pkexec") << false << "missing:" << 0
                               << local + " stopped: pkexec could not be started on this computer; is it installed?"
                               << QStringList{};
}

void TestInstallerEngine::failures()
{
    QFETCH(bool, isRemote);
    QFETCH(QString, failing);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QStringList, kinds);

    m_calls->answer("probe", kovo::test::probeOutput("ubuntu", "U", "0", "nopass", 9999999));
    StandIns standIns = m_calls->standIns();
    if (failing.startsWith("missing:")) {
        // Skips empty parts, so "missing:" gives an empty list and PATH holds nothing.
        const QStringList present = failing.mid(8).split(' ', Qt::SkipEmptyParts);
        // Even with only these programs on PATH, the state folder is still set so calls that do
        // run are recorded.
        standIns = StandIns().folder(onlyThese(present)).only().installerState(m_calls->state());
    } else {
        // The failing kind prints one line and then exits with the row's code.
        m_calls->answer(failing, "before it stopped\n", exitCode);
    }
    StandInScope scope(standIns);
    Engine engine;
    Events events(engine);
    // install() is called with no check before it.
    engine.install(isRemote ? remote() : local());
    QTRY_VERIFY(events.has("finished"));
    QCOMPARE(events.all().last(), "finished: 0 " + message);
    // Output that came before a failure is still shown exactly once; a program that never started
    // prints nothing.
    QCOMPARE(events.all().count("line: before it stopped"), failing.startsWith("missing:") ? 0 : 1);
    QStringList made;
    for (const InstallerCalls::Call& call : m_calls->calls())
        made << call.kind;
    QCOMPARE(made, kinds);
    // Nothing more comes after the end.
    QTest::qWait(200);
    QCOMPARE(events.all().count(), events.all().indexOf("finished: 0 " + message) + 1);
}

// The local install through the pkexec stand-in runs the real script
// against the real bundle: a relative path with a quote and a dollar sign in
// its folder, the arguments as words, the password alone on the input.
void TestInstallerEngine::localInstallRunsTheBundle()
{
    StandInScope scope(m_calls->standIns());
    const QString cwd = QDir::currentPath();
    // The bundle is passed as a bare file name relative to the working directory, whose name holds
    // a quote, a space and a dollar sign. The old directory is restored once the install has
    // finished.
    QVERIFY(QDir::setCurrent(QFileInfo(m_bundle).path()));
    Options o = local();
    o.bundle = QFileInfo(m_bundle).fileName();
    Engine engine;
    Events events(engine);
    engine.install(o);
    QTRY_VERIFY(events.has("finished"));
    QDir::setCurrent(cwd);
    QCOMPARE(events.all(),
             QStringList({"step: Installing (your computer asks for your password)", "line: == first step",
                          "step: first step", "line: working", "line: == second step", "step: second step",
                          "line: last words", "finished: 1 "}));
    const kovo::test::Received got = kovo::test::received(m_records);
    QVERIFY(got.ran);
    QCOMPARE(got.args, kovo::test::scriptArgs("panel.example.com", "tobren", "/var/backups/kovodesk/auto",
                                              "ns1.example.com,ns2.example.com", "hostmaster.example.com"));
    // Only the admin password is sent; a local install has no sudo password step.
    QCOMPARE(got.input, QByteArray(kAdminPassword) + "\n");
    // The unpacked bundle is gone with the script's end.
    QVERIFY(got.folder.endsWith("/kovodesk-0.0"));
    // The script's folder is inside the folder the bundle was unpacked into, and that outer folder
    // must be gone once it ends.
    QVERIFY2(!QFileInfo::exists(QFileInfo(got.folder).path()), qPrintable(got.folder));
    const QList<InstallerCalls::Call> calls = m_calls->calls();
    QCOMPARE(calls.size(), 1);
    // The local command is given to bash -c.
    QCOMPARE(calls[0].args.mid(0, 2), QStringList({"/bin/bash", "-c"}));
    noSecretsIn(calls);
}

// A second install after a failed one starts from its first step again.
void TestInstallerEngine::installAgainAfterAFailure()
{
    StandInScope scope(m_calls->standIns());
    // Makes the bundle's script exit with 4 on the first install only; the file is removed before
    // the second.
    kovo::test::putFile(m_records + "/exit", "4");
    Engine engine;
    Events events(engine);
    engine.install(local());
    QTRY_VERIFY(events.has("finished"));
    QCOMPARE(events.all().last(),
             "finished: 0 Installing (your computer asks for your password) stopped (exit code 4). The log above "
             "says why.");
    QFile::remove(m_records + "/exit");
    events.clear();
    engine.install(local());
    QTRY_VERIFY(events.has("finished"));
    // The second run starts again with the first step instead of going on from the failure.
    QCOMPARE(events.all().first(), "step: Installing (your computer asks for your password)");
    QCOMPARE(events.all().last(), "finished: 1 ");
    // Each install made exactly one call.
    QCOMPARE(m_calls->calls().size(), 2);
}

QTEST_GUILESS_MAIN(TestInstallerEngine)
#include "tst_installer_engine.moc"
