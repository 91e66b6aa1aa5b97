// End to end over real SSH: a private sshd on a loopback port, two test
// users (sudo asks one for a password, not the other), and the recording
// bundle installed through scp, ssh and sudo as the engine and the program
// do it. Runs as root; the users and the sudoers drop-in go away again, also
// when a test fails.
#include "InstallerTest.h"

#include "agent/AgentTest.h" // HostAccounts

#include "installer/Engine.h"

#include "support/Files.h"
#include "support/Program.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kovo::installer;
using kovo::test::Finished;
using kovo::test::Program;
using kovo::test::Ready;

namespace {

// The admin password goes into Options and must arrive alone on the script's stdin. The user
// password is set for both test users with chpasswd and serves as the sudo password.
constexpr char kAdminPassword[] = "amber tulip windmills";
constexpr char kUserPassword[] = "kvt sudo password 1";
constexpr char kSudoersDir[] = "/etc/sudoers.d";

// Everything an engine reported.
struct Outcome {
    bool checked = false;
    bool ok = false;
    bool needsSudo = false;
    QString report;
    bool finished = false;
    bool installed = false;
    QString message;
    QStringList lines;
    QStringList steps;
};

// The connections have no context object, so out must stay alive for as long as engine can still
// emit.
void follow(Engine& engine, Outcome& out)
{
    QObject::connect(&engine, &Engine::checked, [&out](bool ok, const QString& report, bool needs) {
        out.checked = true;
        out.ok = ok;
        out.report = report;
        out.needsSudo = needs;
    });
    QObject::connect(&engine, &Engine::line, [&out](const QString& l) { out.lines << l; });
    QObject::connect(&engine, &Engine::step, [&out](const QString& s) { out.steps << s; });
    QObject::connect(&engine, &Engine::finished, [&out](bool ok, const QString& message) {
        out.finished = true;
        out.installed = ok;
        out.message = message;
    });
}

// A port free on 127.0.0.1 a moment ago.
quint16 freePort()
{
    // Listening on port 0 lets the system pick a free port; the probe closes it when it goes out
    // of scope. The result is 0 when listening fails.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 0;
    return probe.serverPort();
}

// Used to find out whether the IPv6 loopback answers; the wait is 2 seconds.
bool reachable(const QString& host, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(host, port);
    return socket.waitForConnected(2000);
}

// Copies of the bundle on the server that belong to the test users.
QStringList copiesOf(const QList<uid_t>& owners)
{
    QStringList found;
    // Only files owned by the test users count, so copies left in /tmp by anyone else do not
    // affect the result; an empty list means the trap removed every copy.
    for (const QFileInfo& f : QDir("/tmp").entryInfoList({"kovo-bundle-*"}, QDir::Files))
        if (owners.contains(f.ownerId()))
            found << f.filePath();
    return found;
}

// The sudoers drop-in of this run, removed on destruction; drop-ins left by
// runs that died are removed first.
class SudoersDropIn {
public:
    SudoersDropIn() : m_path(QString("%1/kvt%2").arg(kSudoersDir).arg(::getpid()))
    {
        for (const QString& name : QDir(kSudoersDir).entryList({"kvt*"}, QDir::Files)) {
            bool number = false;
            // mid(3) skips "kvt"; a name with anything after the digits, such as a "~" draft, is
            // not a number and is left alone.
            const pid_t pid = pid_t(name.mid(3).toLong(&number));
            if (number && pid > 0 && ::kill(pid, 0) != 0)
                QFile::remove(QString(kSudoersDir) + "/" + name);
        }
    }
    ~SudoersDropIn() { QFile::remove(m_path); }
    SudoersDropIn(const SudoersDropIn&) = delete;
    SudoersDropIn& operator=(const SudoersDropIn&) = delete;

    // The draft is written with mode 0440 and checked with visudo -c. Only then is it renamed into
    // place, so sudo never reads a partial or invalid file; a draft that fails the check is
    // removed.
    bool write(const QByteArray& rules)
    {
        const QString draft = m_path + "~"; // sudo skips names ending in ~
        if (!kovo::test::putFile(draft, rules) || ::chmod(QFile::encodeName(draft).constData(), 0440) != 0)
            return false;
        if (kovo::test::runProgram("visudo", {"-c", "-q", "-f", draft}) != 0) {
            QFile::remove(draft);
            return false;
        }
        return ::rename(QFile::encodeName(draft).constData(), QFile::encodeName(m_path).constData()) == 0;
    }

private:
    QString m_path;
};

} // namespace

class TestInstallerSsh : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void checkAndInstall_data();
    void checkAndInstall();
    void failingScript();
    void commandLine();

private:
    // Options for one test user on the private sshd, with the DNS fields set so that the script's
    // arguments include them.
    Options options(const QString& user, const QString& host = "127.0.0.1") const;
    bool startSshd();

    QTemporaryDir m_dir;
    kovo::test::HostAccounts m_accounts;
    std::unique_ptr<SudoersDropIn> m_sudoers;
    std::unique_ptr<Program> m_sshd;
    quint16 m_port = 0;
    bool m_ipv6 = false;
    QString m_asks;  // sudo wants this user's password
    QString m_free;  // sudo wants none from this one
    // The uids of both users, matched by copiesOf against the owners of the files in /tmp.
    QList<uid_t> m_uids;
    QString m_key;
    // The recording bundle writes what it received here; init empties the folder before each test.
    QString m_records;
    QString m_bundle;
};

void TestInstallerSsh::initTestCase()
{
    // The order matters: the users exist before the sudoers rules name them, and the client key
    // exists before startSshd copies its .pub file into the authorized keys.
    if (!kovo::test::isRoot())
        QSKIP("needs root: makes users and a sudoers drop-in");
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/scp", "/usr/bin/sudo"})
        QVERIFY2(QFileInfo::exists(tool), tool);
    QVERIFY(m_dir.isValid());
    // The users read their keys from here (sshd opens them as the user).
    QVERIFY(QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                    QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                    QFile::ExeOther));

    for (QString* user : {&m_asks, &m_free}) {
        *user = m_accounts.addUser({"-s", "/bin/sh"});
        QVERIFY(!user->isEmpty());
        // chpasswd reads "user:password" lines from stdin; the password is what sudo asks m_asks
        // for.
        QCOMPARE(kovo::test::runProgram("chpasswd", {}, nullptr, nullptr,
                                        (*user + ":" + kUserPassword + "\n").toUtf8()),
                 0);
        m_uids << ::getpwnam(user->toLatin1().constData())->pw_uid;
    }
    m_sudoers = std::make_unique<SudoersDropIn>();
    // m_asks needs the password for sudo, and m_free gets NOPASSWD.
    QVERIFY(m_sudoers->write((m_asks + " ALL=(ALL) ALL\n" + m_free + " ALL=(ALL) NOPASSWD: ALL\n").toUtf8()));

    m_key = m_dir.filePath("client_ed25519");
    // An empty passphrase lets ssh use the key under BatchMode=yes, which never prompts.
    QCOMPARE(kovo::test::runProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", m_key}), 0);
    QVERIFY(startSshd());

    m_records = m_dir.filePath("records");
    QVERIFY(QDir().mkpath(m_records));
    m_bundle = kovo::test::makeBundle(m_dir.filePath("bundle"), m_records);
    QVERIFY(!m_bundle.isEmpty());
    // The known hosts file lives in the temporary folder, so accept-new records the test host key
    // there.
    qputenv("KOVO_SSH_KNOWN_HOSTS", QFile::encodeName(m_dir.filePath("known_hosts")));
    qputenv("KOVO_ADMIN_PASSWORD", "kvt-not-for-children");
}

// sshd accepts only public keys, reads each user's key from keys/<user>, listens on both loopbacks
// on a free port, and allows just the two test users. StrictModes no lets it use key files whose
// ownership and modes it would otherwise refuse.
bool TestInstallerSsh::startSshd()
{
    // sshd wants its privilege separation folder; the package makes it only
    // when its service starts.
    if (!QFileInfo::exists("/run/sshd") && ::mkdir("/run/sshd", 0755) != 0)
        return false;
    const QString hostKey = m_dir.filePath("host_ed25519");
    if (kovo::test::runProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", hostKey}) != 0)
        return false;
    const QString keys = m_dir.filePath("keys");
    QDir().mkpath(keys);
    const QByteArray pub = kovo::test::fileText(m_key + ".pub");
    for (const QString& user : {m_asks, m_free})
        if (!kovo::test::putFile(keys + "/" + user, pub))
            return false;
    m_port = freePort();
    const QString config = m_dir.filePath("sshd_config");
    kovo::test::putFile(config, QString("Port %1\n"
                                        "ListenAddress 127.0.0.1\n"
                                        "ListenAddress ::1\n"
                                        "HostKey %2\n"
                                        "PidFile %3\n"
                                        "AuthorizedKeysFile %4/%u\n"
                                        "StrictModes no\n"
                                        "PubkeyAuthentication yes\n"
                                        "PasswordAuthentication no\n"
                                        "KbdInteractiveAuthentication no\n"
                                        "UsePAM no\n"
                                        "PermitRootLogin no\n"
                                        "AllowUsers %5 %6\n"
                                        "Subsystem sftp internal-sftp\n"
                                        "LogLevel VERBOSE\n")
                                    .arg(m_port)
                                    .arg(hostKey, m_dir.filePath("sshd.pid"), keys, m_asks, m_free)
                                    .toUtf8());
    m_sshd = std::make_unique<Program>("/usr/sbin/sshd");
    m_sshd->errorToFile(m_dir.filePath("sshd.log"));
    // -D keeps sshd in the foreground and -e sends its log to stderr, here sshd.log; start returns
    // once the port accepts connections.
    if (!m_sshd->start({"-D", "-e", "-f", config}, Ready::port(m_port)))
        return false;
    // Missing IPv6 does not fail the setup; it only makes the IPv6 row skip.
    m_ipv6 = reachable("::1", m_port);
    return true;
}

void TestInstallerSsh::cleanupTestCase()
{
    if (m_sshd)
        m_sshd->stop();
    qunsetenv("KOVO_SSH_KNOWN_HOSTS");
    qunsetenv("KOVO_ADMIN_PASSWORD");
    m_sudoers.reset();
}

// Runs before each test function and each data row, so received() sees only what the current
// install wrote.
void TestInstallerSsh::init()
{
    for (const QString& name : QDir(m_records).entryList(QDir::Files))
        QFile::remove(m_records + "/" + name);
}

Options TestInstallerSsh::options(const QString& user, const QString& host) const
{
    Options o;
    o.remote = true;
    o.sshHost = host;
    o.sshUser = user;
    o.sshPort = m_port;
    o.sshKey = m_key;
    o.panelHost = "panel.example.com";
    o.admin = "tobren";
    o.adminPassword = kAdminPassword;
    o.nameservers = "ns1.example.com,ns2.example.com";
    o.hostmaster = "hostmaster.example.com";
    o.backupDir = "/var/backups/kovodesk/auto";
    o.bundle = m_bundle;
    return o;
}

void TestInstallerSsh::checkAndInstall_data()
{
    // lastItem is HTML-escaped and then looked for as a substring of the report, so the row for an
    // unknown key checks only the "Could not sign in: " prefix.
    QTest::addColumn<bool>("asks");      // the user whose sudo asks for a password
    QTest::addColumn<QString>("sudoPassword");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("key");       // sign in with the right key
    QTest::addColumn<QString>("lastItem"); // of the check's report
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("needsSudo");

    QTest::newRow("sudo asks, right password") << true << kUserPassword << "127.0.0.1" << true
                                               << "sudo accepted the password" << true << false;
    QTest::newRow("sudo asks, no password") << true << "" << "127.0.0.1" << true
                                            << "sudo asks for a password: enter it on the first page" << false
                                            << true;
    QTest::newRow("sudo asks, wrong password") << true << "not it at all" << "127.0.0.1" << true
                                               << "sudo did not accept the password" << false << true;
    // The typed password must not reach the script as the admin password.
    QTest::newRow("sudo needs none, password typed anyway")
        << false << kUserPassword << "127.0.0.1" << true << "sudo works without a password" << true << false;
    QTest::newRow("IPv6 loopback") << false << "" << "::1" << true << "sudo works without a password" << true
                                   << false;
    QTest::newRow("unknown key") << false << "" << "127.0.0.1" << false << "Could not sign in: " << false << false;
}

void TestInstallerSsh::checkAndInstall()
{
    QFETCH(bool, asks);
    QFETCH(QString, sudoPassword);
    QFETCH(QString, host);
    QFETCH(bool, key);
    QFETCH(QString, lastItem);
    QFETCH(bool, ok);
    QFETCH(bool, needsSudo);

    if (host == "::1" && !m_ipv6)
        QSKIP("no IPv6 loopback here");
    const QString user = asks ? m_asks : m_free;
    Options o = options(user, host);
    o.sudoPassword = sudoPassword;
    if (!key) {
        // The other key is made once and then reused; it is not among the authorized keys, so sshd
        // refuses it.
        o.sshKey = m_dir.filePath("other_ed25519");
        if (!QFileInfo::exists(o.sshKey))
            QCOMPARE(kovo::test::runProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", o.sshKey}), 0);
    }
    Engine engine;
    Outcome out;
    follow(engine, out);
    engine.check(o);
    // check and install work asynchronously; QTRY_VERIFY_WITH_TIMEOUT processes events until the
    // flag is set or the time runs out.
    QTRY_VERIFY_WITH_TIMEOUT(out.checked, 60000);
    QVERIFY2(out.report.contains(lastItem.toHtmlEscaped()), qPrintable(out.report));
    QCOMPARE(out.ok, ok);
    QCOMPARE(out.needsSudo, needsSudo);
    if (!key) {
        QVERIFY2(out.report.contains("Permission denied"), qPrintable(out.report));
        // For a failed sign-in the report gives the ssh command to try by hand, with the port and
        // the user.
        QVERIFY(out.report.contains(QString("<code>ssh -p %1 %2@127.0.0.1</code>").arg(m_port).arg(user)));
    } else {
        QVERIFY2(out.report.contains(QString::fromUtf8("<li>✔ Signed in as ") + user + "@" + host + "</li>"),
                 qPrintable(out.report));
    }
    // Only rows whose check passed go on to install.
    if (!ok)
        return;

    engine.install(o);
    QTRY_VERIFY_WITH_TIMEOUT(out.finished, 120000);
    QVERIFY2(out.installed, qPrintable(out.message + "\n" + out.lines.join('\n')));
    // After the engine's two steps come the step names reported while the script runs.
    QCOMPARE(out.steps, QStringList({"Copying Kovodesk to the server", "Installing on the server", "first step",
                                     "second step"}));
    QVERIFY2(out.lines.endsWith("last words"), qPrintable(out.lines.join('\n')));
    const kovo::test::Received got = kovo::test::received(m_records);
    QVERIFY(got.ran);
    // A uid of "0" shows the script ran as root through sudo, for both users.
    QCOMPARE(got.uid, "0");
    QCOMPARE(got.args, kovo::test::scriptArgs("panel.example.com", "tobren", "/var/backups/kovodesk/auto",
                                              "ns1.example.com,ns2.example.com", "hostmaster.example.com"));
    // Only the admin password is left for the script; sudo took its own.
    QCOMPARE(got.input, QByteArray(kAdminPassword) + "\n");
    // The copy and the unpacked bundle are gone.
    QVERIFY2(!QFileInfo::exists(QFileInfo(got.folder).path()), qPrintable(got.folder));
    QCOMPARE(copiesOf(m_uids), QStringList());
}

void TestInstallerSsh::failingScript()
{
    // An "exit" file containing 5 makes the recording script end with that code, as the message
    // checked below shows.
    kovo::test::putFile(m_records + "/exit", "5");
    Engine engine;
    Outcome out;
    follow(engine, out);
    const Options o = options(m_free);
    engine.check(o);
    QTRY_VERIFY_WITH_TIMEOUT(out.checked, 60000);
    QVERIFY2(out.ok, qPrintable(out.report));
    engine.install(o);
    QTRY_VERIFY_WITH_TIMEOUT(out.finished, 120000);
    QVERIFY(!out.installed);
    // The message is built from the failing step's label and the exit code.
    QCOMPARE(out.message, "Installing on the server stopped (exit code 5). The log above says why.");
    QVERIFY(kovo::test::received(m_records).ran);
    // The copy is gone even though the script failed.
    QCOMPARE(copiesOf(m_uids), QStringList());
}

// The program itself, its passwords from the environment.
void TestInstallerSsh::commandLine()
{
    // Runs the built program in --cli mode. The sudo password comes from KOVO_SUDO_PASSWORD, and
    // the target is given as user@host:port.
    Program installer = Program::built("kovo-installer");
    installer.env({"KOVO_ADMIN_PASSWORD=" + QString(kAdminPassword), "KOVO_SUDO_PASSWORD=" + QString(kUserPassword),
                   "KOVO_SSH_KNOWN_HOSTS=" + m_dir.filePath("known_hosts")});
    const Finished f = installer.run({"--cli", "--ssh", QString("%1@127.0.0.1:%2").arg(m_asks).arg(m_port), "--key",
                                      m_key, "--panel-host", "panel.example.com", "--admin", "tobren", "--bundle",
                                      m_bundle},
                                     QByteArray(), 180000);
    // Nothing may be written to stderr. stdout starts with the check items, then the script's log,
    // then a blank line and the final address.
    QCOMPARE(QString::fromUtf8(f.err), QString());
    QCOMPARE(f.exitCode, 0);
    const QString out = QString::fromUtf8(f.out);
    QVERIFY2(out.startsWith(QString::fromUtf8("✔ Signed in as %1@127.0.0.1\n").arg(m_asks)), qPrintable(out));
    QVERIFY2(out.contains(QString::fromUtf8("✔ sudo accepted the password\n")), qPrintable(out));
    QVERIFY2(out.endsWith("last words\n\nKovodesk is running: https://panel.example.com/ (sign in as tobren)\n"),
             qPrintable(out));
    const kovo::test::Received got = kovo::test::received(m_records);
    QCOMPARE(got.input, QByteArray(kAdminPassword) + "\n");
    // No DNS options were passed, so the script gets only the three basic arguments.
    QCOMPARE(got.args, kovo::test::scriptArgs("panel.example.com", "tobren", "/var/backups/kovodesk/auto"));
}

QTEST_GUILESS_MAIN(TestInstallerSsh)
#include "tst_installer_ssh.moc"
