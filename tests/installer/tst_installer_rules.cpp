// The installer's rules as tables: validation, shell quoting, os-release,
// bundle discovery, the command line's pieces and the steps an install runs.
#include "installer/Check.h"
#include "installer/Cli.h"
#include "installer/Engine.h"
#include "installer/Options.h"
#include "installer/System.h"

#include "support/Files.h"
#include "support/Program.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <utime.h>

using namespace kovo::installer;
using kovo::test::putFile;

using Values = QMap<QString, QString>;

// Each slot pair is data-driven: the X_data slot fills a table with one row per case, and QtTest
// runs X once per row, fetching the columns by name with QFETCH.
class TestInstallerRules : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void validation_data();
    void validation();
    void quoting_data();
    void quoting();
    void osReleaseText_data();
    void osReleaseText();
    void family_data();
    void family();
    void bundleDiscovery_data();
    void bundleDiscovery();
    void localVerdicts_data();
    void localVerdicts();
    void sshOptions_data();
    void sshOptions();
    void installArguments_data();
    void installArguments();
    void installSteps_data();
    void installSteps();
    void sshTargets_data();
    void sshTargets();
    void reportAsText_data();
    void reportAsText();
    void hostmasters_data();
    void hostmasters();

private:
    // Returns a remote record that passes every rule; rows change only the fields they are about,
    // so each row shows the effect of one rule.
    Options valid() const;
    // Holds the bundle and key files made in initTestCase, which QtTest runs before any other
    // slot; valid() points at the bundle file, so every row depends on it.
    QTemporaryDir m_dir;
    QString m_bundle;
};

void TestInstallerRules::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The file must really exist because validation checks the bundle's path on disk; its contents
    // do not matter.
    m_bundle = m_dir.filePath("kovodesk-1.0.tar.gz");
    QVERIFY(putFile(m_bundle, "bundle"));
    QVERIFY(putFile(m_dir.filePath("id_ed25519"), "key"));
}

// Leaves sshKey, sshPort, nameservers and hostmaster at their defaults, so only rows that set
// those fields test them.
Options TestInstallerRules::valid() const
{
    Options o;
    o.remote = true;
    o.sshHost = "server.example.com";
    o.sshUser = "tobren";
    o.panelHost = "panel.example.com";
    o.admin = "tobren";
    o.adminPassword = "amber tulip windmills";
    o.backupDir = "/var/backups/kovodesk/auto";
    o.bundle = m_bundle;
    return o;
}

// Each row changes some fields of a valid record ("field=value" entries;
// "remote=0" for a local install) and names the message expected.
void TestInstallerRules::validation_data()
{
    // Each entry is "field=value" and is applied to a copy of valid(); "expected" is the exact
    // message validate returns, and "" means no rule is broken.
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QString>("expected");

    const QString host = "Enter the server's name or address.";
    const QString user = "Enter the user to sign in as on the server.";
    const QString key = "The SSH key file does not exist.";
    const QString panel = "The panel's address: a name like panel.example.com.";
    const QString admin = "Your login: 3 to 64 letters, digits, dot, dash or underscore.";
    const QString shortPassword = "The password needs at least 12 characters.";
    const QString lineBreak = "The password cannot contain a line break.";
    const QString ns = "Name servers: host names like ns1.example.com.";
    const QString backup = "The backup folder: a full path like /var/backups/kovodesk/auto.";
    const QString bundle = "The Kovodesk package (kovodesk-*.tar.gz) was not found next to the installer.";
    const QString keyFile = m_dir.filePath("id_ed25519");

    // With no changes the record must pass; if it did not, every other row would fail for the
    // wrong reason.
    QTest::newRow("valid remote") << QStringList() << "";
    // A local install skips all SSH fields, so an empty host, an empty user and a key path that
    // does not exist still pass.
    QTest::newRow("local ignores the SSH fields")
        << QStringList{"remote=0", "sshHost=", "sshUser=", "sshKey=/nowhere"} << "";
    QTest::newRow("no server") << QStringList{"sshHost="} << host;
    QTest::newRow("server with a blank") << QStringList{"sshHost=server example"} << host;
    // Brackets are refused in the host field; sshTarget accepts them only in its user@[host] form.
    QTest::newRow("server in brackets") << QStringList{"sshHost=[::1]"} << host;
    QTest::newRow("IPv6 server") << QStringList{"sshHost=2001:db8::1"} << "";
    QTest::newRow("IPv4 server") << QStringList{"sshHost=192.0.2.10"} << "";
    QTest::newRow("no user") << QStringList{"sshUser="} << user;
    QTest::newRow("user in capitals") << QStringList{"sshUser=Tobren"} << user;
    QTest::newRow("user from a digit") << QStringList{"sshUser=1tobren"} << user;
    // The user may start with a lowercase letter or an underscore and may go on with dots, dashes
    // and digits; a capital or a leading digit fails.
    QTest::newRow("user from an underscore") << QStringList{"sshUser=_deploy.x-1"} << "";
    // 32 characters is the longest user accepted, and 33 is refused.
    QTest::newRow("user of 32") << QStringList{"sshUser=" + QString(32, 'u')} << "";
    QTest::newRow("user of 33") << QStringList{"sshUser=" + QString(33, 'u')} << user;
    QTest::newRow("missing key") << QStringList{"sshKey=" + m_dir.filePath("nothing")} << key;
    QTest::newRow("key is a folder") << QStringList{"sshKey=" + m_dir.path()} << key;
    QTest::newRow("key file") << QStringList{"sshKey=" + keyFile} << "";
    QTest::newRow("no panel address") << QStringList{"panelHost="} << panel;
    QTest::newRow("panel address with underscore") << QStringList{"panelHost=panel_1.example.com"} << panel;
    QTest::newRow("panel address in capitals") << QStringList{"panelHost=Panel.Example.COM"} << "";
    // The login length runs from 3 to 64 inclusive; a dot counts as an allowed character, so "a.b"
    // passes.
    QTest::newRow("login of 2") << QStringList{"admin=ab"} << admin;
    QTest::newRow("login of 3") << QStringList{"admin=a.b"} << "";
    QTest::newRow("login of 64") << QStringList{"admin=" + QString(64, 'a')} << "";
    QTest::newRow("login of 65") << QStringList{"admin=" + QString(65, 'a')} << admin;
    QTest::newRow("login with a blank") << QStringList{"admin=to bren"} << admin;
    // The length is counted in UTF-16 code units, with 12 as the minimum; 11 fails and 12 passes.
    QTest::newRow("password of 11") << QStringList{"adminPassword=" + QString(11, 'p')} << shortPassword;
    QTest::newRow("password of 12") << QStringList{"adminPassword=" + QString(12, 'p')} << "";
    // Six characters outside the BMP are twelve UTF-16 code units.
    QTest::newRow("password of 12 code units")
        << QStringList{"adminPassword=" + QString::fromUtf8("🔑🔑🔑🔑🔑🔑")} << "";
    // A line feed is refused. A carriage return is accepted, and the carriage-return row shows
    // that.
    QTest::newRow("password with a line feed")
        << QStringList{"adminPassword=amber tulip\nwindmills"} << lineBreak;
    // Both rules break here, and the length message wins, so length is checked before line breaks.
    QTest::newRow("short password with a line feed")
        << QStringList{"adminPassword=short\npw"} << shortPassword;
    QTest::newRow("password with a carriage return")
        << QStringList{"adminPassword=amber tulip\rwindmills"} << "";
    QTest::newRow("one name server") << QStringList{"nameservers=ns1.example.com"} << "";
    QTest::newRow("two name servers") << QStringList{"nameservers=ns1.example.com,ns2.example.net"} << "";
    // Name servers are a comma-separated list with no blanks and no empty entries; a trailing
    // comma or ",," fails.
    QTest::newRow("name servers with a blank") << QStringList{"nameservers=ns1.example.com, ns2.example.net"}
                                               << ns;
    QTest::newRow("empty second name server") << QStringList{"nameservers=ns1.example.com,"} << ns;
    QTest::newRow("two commas") << QStringList{"nameservers=a,,b"} << ns;
    // The backup folder must be an absolute path, not "/" alone, with no blanks; a one-letter path
    // such as "/b" is enough.
    QTest::newRow("relative backup folder") << QStringList{"backupDir=backups"} << backup;
    QTest::newRow("root as backup folder") << QStringList{"backupDir=/"} << backup;
    QTest::newRow("backup folder with a blank") << QStringList{"backupDir=/var/my backups"} << backup;
    QTest::newRow("short backup folder") << QStringList{"backupDir=/b"} << "";
    QTest::newRow("no bundle") << QStringList{"bundle="} << bundle;
    QTest::newRow("missing bundle") << QStringList{"bundle=" + m_dir.filePath("kovodesk-2.tar.gz")} << bundle;
    QTest::newRow("bundle is a folder") << QStringList{"bundle=" + m_dir.path()} << bundle;
    // The host is still valid, so the user rule reports first, even though five later rules also
    // break; only the first message is returned.
    QTest::newRow("first broken rule wins")
        << QStringList{"sshUser=", "panelHost=", "admin=", "adminPassword=", "backupDir=", "bundle="} << user;
    // For a local install the SSH rules are skipped, so the panel rule is the first one checked.
    QTest::newRow("local: first rule is the panel's")
        << QStringList{"remote=0", "sshHost=", "panelHost=", "admin=", "bundle="} << panel;
}

void TestInstallerRules::validation()
{
    QFETCH(QStringList, changes);
    QFETCH(QString, expected);

    Options o = valid();
    for (const QString& change : changes) {
        // Splits at the first '=', so a value may itself contain '='; an empty value after '='
        // clears the field.
        const qsizetype eq = change.indexOf('=');
        const QString field = change.left(eq);
        const QString value = change.mid(eq + 1);
        // Only "1" means remote; "remote=0" or any other value selects a local install.
        if (field == "remote")
            o.remote = value == "1";
        else if (field == "sshHost")
            o.sshHost = value;
        else if (field == "sshUser")
            o.sshUser = value;
        else if (field == "sshKey")
            o.sshKey = value;
        else if (field == "panelHost")
            o.panelHost = value;
        else if (field == "admin")
            o.admin = value;
        else if (field == "adminPassword")
            o.adminPassword = value;
        else if (field == "nameservers")
            o.nameservers = value;
        else if (field == "backupDir")
            o.backupDir = value;
        else if (field == "bundle")
            o.bundle = value;
        else
            QFAIL(qPrintable("unknown field " + field));
    }
    QCOMPARE(validate(o), expected);
}

// quote wraps text in single quotes and writes each inner quote as '\'' (close, escaped quote,
// reopen). For example, O'Neil becomes 'O'\''Neil', and two quotes alone become ''\'''\'''.
void TestInstallerRules::quoting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("quoted");

    QTest::newRow("plain") << "panel.example.com" << "'panel.example.com'";
    QTest::newRow("empty") << "" << "''";
    QTest::newRow("single quote") << "O'Neil" << "'O'\\''Neil'";
    QTest::newRow("only quotes") << "''" << "''\\'''\\'''";
    // Inside single quotes the shell expands nothing, so $HOME, backslashes, double quotes, line
    // feeds and %1 pass through unchanged.
    QTest::newRow("blank and dollar") << "a $HOME b" << "'a $HOME b'";
    QTest::newRow("backslash and double quote") << "a\\\"b" << "'a\\\"b'";
    QTest::newRow("line feed") << "a\nb" << "'a\nb'";
    QTest::newRow("percent sign") << "%1 %2" << "'%1 %2'";
    QTest::newRow("unicode") << QString::fromUtf8("Größe ✔") << QString::fromUtf8("'Größe ✔'");
}

// The quoted word reads back as the text in a real shell.
void TestInstallerRules::quoting()
{
    QFETCH(QString, text);
    QFETCH(QString, quoted);
    QCOMPARE(quote(text), quoted);
    QByteArray out;
    // printf '%s' prints its argument with no escape processing and no added newline, so the
    // output must equal the text byte for byte; runProgram returns the exit code and fills out
    // with stdout.
    QCOMPARE(kovo::test::runProgram("sh", {"-c", "printf '%s' " + quote(text)}, &out), 0);
    QCOMPARE(QString::fromUtf8(out), text);
}

// osRelease turns KEY=VALUE lines into a map, stripping one pair of surrounding quotes from each
// value.
void TestInstallerRules::osReleaseText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Values>("values");

    QTest::newRow("Ubuntu")
        << QByteArray("PRETTY_NAME=\"Ubuntu 24.04.5 LTS\"\nNAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n")
        << Values{{"PRETTY_NAME", "Ubuntu 24.04.5 LTS"}, {"NAME", "Ubuntu"}, {"ID", "ubuntu"}, {"ID_LIKE", "debian"}};
    QTest::newRow("single quotes") << QByteArray("NAME='Linux Mint'") << Values{{"NAME", "Linux Mint"}};
    // A value of one quote character stays as it is, because stripping needs at least two
    // characters.
    QTest::newRow("a quote alone stays") << QByteArray("A='\nB=\"") << Values{{"A", "'"}, {"B", "\""}};
    QTest::newRow("two quotes give empty") << QByteArray("A=\"\"") << Values{{"A", ""}};
    // When a value starts with a quote, both its first and last characters are removed without
    // checking the last one, so "abc gives ab.
    QTest::newRow("first and last removed, whatever the last")
        << QByteArray("A=\"abc") << Values{{"A", "ab"}};
    // The value is trimmed, which also drops the "\r" of a CRLF line, but the key keeps its
    // trailing blank and becomes "ID ".
    QTest::newRow("value trimmed, key not")
        << QByteArray("ID = ubuntu \r\n") << Values{{"ID ", "ubuntu"}};
    QTest::newRow("equals sign in the value") << QByteArray("A=b=c") << Values{{"A", "b=c"}};
    // Lines with no '=' or with an empty key are dropped, including comment lines and blank lines.
    QTest::newRow("lines without a key")
        << QByteArray("# comment\n=x\n\nplain\nID=debian") << Values{{"ID", "debian"}};
    // When a key repeats, the later line overwrites the earlier one in the map.
    QTest::newRow("later line wins") << QByteArray("ID=fedora\nID=debian\n") << Values{{"ID", "debian"}};
    QTest::newRow("empty") << QByteArray() << Values{};
}

void TestInstallerRules::osReleaseText()
{
    QFETCH(QByteArray, text);
    QFETCH(Values, values);
    QCOMPARE(osRelease(text), values);
}

// debianFamily accepts an ID of ubuntu or debian, or an ID_LIKE whose blank-separated words
// include either one, matched whole and case-sensitively. unsupportedReason is empty when the
// system is accepted and otherwise fills the template with PRETTY_NAME.
void TestInstallerRules::family_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("debian");
    QTest::addColumn<QString>("reason");

    const QString reason = "This computer runs %1. Kovodesk's server side needs Ubuntu 24.04 LTS or a distribution "
                           "built on it (such as Linux Mint); install it on such a server over SSH instead.";
    QTest::newRow("ubuntu") << QByteArray("ID=ubuntu") << true << "";
    QTest::newRow("debian") << QByteArray("ID=debian") << true << "";
    QTest::newRow("Mint by ID_LIKE")
        << QByteArray("ID=linuxmint\nID_LIKE=\"ubuntu debian\"") << true << "";
    QTest::newRow("any ID with both words") << QByteArray("ID=whatever\nID_LIKE=\"ubuntu debian\"") << true << "";
    // A single "debian" word with blanks around it is enough; both words are not needed.
    QTest::newRow("blanks around the words") << QByteArray("ID=x\nID_LIKE=\"  debian  \"") << true << "";
    QTest::newRow("case matters")
        << QByteArray("ID=Ubuntu\nPRETTY_NAME=\"Odd Ubuntu\"") << false << reason.arg("Odd Ubuntu");
    QTest::newRow("a word must be whole")
        << QByteArray("ID=x\nID_LIKE=ubuntu-like\nPRETTY_NAME=X") << false << reason.arg("X");
    QTest::newRow("Fedora")
        << QByteArray("ID=fedora\nID_LIKE=\"rhel centos\"\nPRETTY_NAME=\"Fedora Linux 40\"") << false
        << reason.arg("Fedora Linux 40");
    // With no PRETTY_NAME the reason falls back to "another Linux".
    QTest::newRow("nothing known") << QByteArray() << false << reason.arg("another Linux");
}

void TestInstallerRules::family()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, debian);
    QFETCH(QString, reason);
    QCOMPARE(debianFamily(osRelease(text)), debian);
    QCOMPARE(unsupportedReason(osRelease(text)), reason);
}

// Files of a layout as "folder/name@age" (age in minutes before now); the
// bundle found, relative to the layout's root ("" for none).
void TestInstallerRules::bundleDiscovery_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("found");

    QTest::newRow("none") << QStringList() << "";
    QTest::newRow("payload only") << QStringList{"bin/payload/kovodesk-1.0.tar.gz@5"}
                                  << "bin/payload/kovodesk-1.0.tar.gz";
    QTest::newRow("dist beside the program's folder")
        << QStringList{"dist/kovodesk-1.0.tar.gz@5"} << "dist/kovodesk-1.0.tar.gz";
    // Age decides, not the version in the name: the file aged one minute is the newest, so 0.9
    // wins over 1.0 and 1.1.
    QTest::newRow("newest in payload")
        << QStringList{"bin/payload/kovodesk-1.0.tar.gz@5", "bin/payload/kovodesk-0.9.tar.gz@1",
                       "bin/payload/kovodesk-1.1.tar.gz@9"}
        << "bin/payload/kovodesk-0.9.tar.gz";
    // Any match in payload wins over dist, even when the dist file is much newer.
    QTest::newRow("payload before a newer dist")
        << QStringList{"bin/payload/kovodesk-1.0.tar.gz@50", "dist/kovodesk-2.0.tar.gz@1"}
        << "bin/payload/kovodesk-1.0.tar.gz";
    // Each decoy fails the name pattern: a trailing ".part", another prefix, no dash and version,
    // or ".tgz". The dist file is found instead.
    QTest::newRow("other names do not count")
        << QStringList{"bin/payload/kovodesk-1.0.tar.gz.part@1", "bin/payload/other-1.0.tar.gz@1",
                       "bin/payload/kovodesk.tar.gz@1", "dist/kovodesk-1.0.tgz@1", "dist/kovodesk-1.0.tar.gz@9"}
        << "dist/kovodesk-1.0.tar.gz";
    QTest::newRow("a folder with the name does not count")
        << QStringList{"bin/payload/kovodesk-3.0.tar.gz/inside@1", "dist/kovodesk-1.0.tar.gz@9"}
        << "dist/kovodesk-1.0.tar.gz";
}

void TestInstallerRules::bundleDiscovery()
{
    QFETCH(QStringList, files);
    QFETCH(QString, found);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // bin is made even for the row with no files, so the search starts from a folder that exists.
    QVERIFY(QDir().mkpath(root.filePath("bin")));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const QString& entry : files) {
        const QString path = root.filePath(entry.section('@', 0, 0));
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(putFile(path, "x"));
        // The age in minutes is turned into seconds before now; for example, "@5" is now - 300.
        // utime sets both the access time and the modification time to that moment.
        const qint64 at = now - 60 * entry.section('@', 1).toLongLong();
        const struct utimbuf times{time_t(at), time_t(at)};
        QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
    }
    // The result is the absolute path of the bundle found, or a null QString when there is none.
    QCOMPARE(findBundleNear(root.filePath("bin")), found.isEmpty() ? QString() : root.filePath(found));
}

// localVerdict returns an HTML list with three items in a fixed order: system, free space, pkexec.
// ok is true only when every item passes.
void TestInstallerRules::localVerdicts_data()
{
    QTest::addColumn<QString>("reason");
    QTest::addColumn<qint64>("freeBytes");
    QTest::addColumn<bool>("pkexec");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("report");

    // The byte count is shown in whole GiB rounded down, so 26 GiB plus 5 bytes shows as 26.
    const qint64 gib = 1024LL * 1024 * 1024;
    const QString system = QString::fromUtf8("<li>✔ Ubuntu-based system</li>");
    const QString tool = QString::fromUtf8("<li>✔ pkexec is there to ask for your password</li>");
    const auto space = [](bool ok, int gb) {
        return QString::fromUtf8(ok ? "<li>✔ %1 GB free on / (3 GB needed)</li>"
                                    : "<li>✘ %1 GB free on / (3 GB needed)</li>")
            .arg(gb);
    };
    QTest::newRow("all good") << "" << 26 * gib + 5 << true << true
                              << "<ul>" + system + space(true, 26) + tool + "</ul>";
    // Free space must be strictly more than 3 GiB: exactly 3 * 2^30 bytes fails, and one byte more
    // passes while still showing "3 GB".
    QTest::newRow("exactly 3 GiB is not enough") << "" << 3 * gib << true << false
                                                 << "<ul>" + system + space(false, 3) + tool + "</ul>";
    QTest::newRow("one byte more is") << "" << 3 * gib + 1 << true << true
                                      << "<ul>" + system + space(true, 3) + tool + "</ul>";
    QTest::newRow("no pkexec")
        << "" << 10 * gib << false << false
        << "<ul>" + system + space(true, 10) +
               QString::fromUtf8("<li>✘ pkexec is missing (package pkexec / policykit-1)</li>") + "</ul>";
    // A non-empty reason replaces the system item with a failing one, and its text is
    // HTML-escaped.
    QTest::newRow("another system, escaped")
        << "This computer runs <Arch & co>." << 10 * gib << true << false
        << "<ul>" + QString::fromUtf8("<li>✘ This computer runs &lt;Arch &amp; co&gt;.</li>") + space(true, 10) +
               tool + "</ul>";
}

void TestInstallerRules::localVerdicts()
{
    QFETCH(QString, reason);
    QFETCH(qint64, freeBytes);
    QFETCH(bool, pkexec);
    QFETCH(bool, ok);
    QFETCH(QString, report);

    const Verdict v = localVerdict(reason, freeBytes, pkexec);
    QCOMPARE(v.ok, ok);
    QCOMPARE(v.report, report);
    // A local check never asks for a sudo password in any of these rows.
    QCOMPARE(v.needsSudoPassword, false);
}

// sshArgs always starts with four fixed -o options, then adds "-i key" when a key is set, then
// UserKnownHostsFile when KOVO_SSH_KNOWN_HOSTS is set and not empty.
void TestInstallerRules::sshOptions_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("knownHosts"); // "-": not set
    QTest::addColumn<QStringList>("extra");

    QTest::newRow("usual keys") << "" << QByteArray("-") << QStringList();
    QTest::newRow("key file") << "/home/t/.ssh/id_ed25519" << QByteArray("-")
                              << QStringList{"-i", "/home/t/.ssh/id_ed25519"};
    // The path with a blank stays one argument, because the arguments are passed to the program as
    // a list and not through a shell.
    QTest::newRow("known hosts") << "" << QByteArray("/tmp/known hosts")
                                 << QStringList{"-o", "UserKnownHostsFile=/tmp/known hosts"};
    QTest::newRow("empty known hosts adds nothing") << "" << QByteArray("") << QStringList();
    QTest::newRow("key, then known hosts") << "k" << QByteArray("/kh") << QStringList{"-i", "k", "-o", "UserKnownHostsFile=/kh"};
}

void TestInstallerRules::sshOptions()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, knownHosts);
    QFETCH(QStringList, extra);

    // The variable is restored before the comparison, because a failing QCOMPARE returns at once
    // and would otherwise leave it changed for later rows.
    const QByteArray old = qgetenv("KOVO_SSH_KNOWN_HOSTS");
    const bool had = qEnvironmentVariableIsSet("KOVO_SSH_KNOWN_HOSTS");
    if (knownHosts == "-")
        qunsetenv("KOVO_SSH_KNOWN_HOSTS");
    else
        qputenv("KOVO_SSH_KNOWN_HOSTS", knownHosts);
    Options o = valid();
    o.sshKey = key;
    // sshArgs reads the environment when it is called, so the variable has to be set just around
    // this call.
    const QStringList args = Engine::sshArgs(o);
    if (had)
        qputenv("KOVO_SSH_KNOWN_HOSTS", old);
    else
        qunsetenv("KOVO_SSH_KNOWN_HOSTS");
    QCOMPARE(args, QStringList({"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o",
                                "ConnectTimeout=15", "-o", "ServerAliveInterval=30"}) +
                       extra);
}

// installCommand builds the shell-quoted arguments for install.sh: the panel host, then --admin
// and --backup-dir, then --nameservers and --hostmaster, each added only when its field is set. No
// password appears in it.
void TestInstallerRules::installArguments_data()
{
    QTest::addColumn<QString>("nameservers");
    QTest::addColumn<QString>("hostmaster");
    QTest::addColumn<QString>("command");

    const QString base = "'panel.example.com' --admin 'tobren' --backup-dir '/var/backups/kovodesk/auto'";
    QTest::newRow("no DNS") << "" << "" << base;
    QTest::newRow("DNS") << "ns1.example.com,ns2.example.com" << "hostmaster.example.com"
                         << base + " --nameservers 'ns1.example.com,ns2.example.com' --hostmaster "
                                   "'hostmaster.example.com'";
    QTest::newRow("hostmaster alone") << "" << "hm" << base + " --hostmaster 'hm'";
}

void TestInstallerRules::installArguments()
{
    QFETCH(QString, nameservers);
    QFETCH(QString, hostmaster);
    QFETCH(QString, command);
    Options o = valid();
    o.nameservers = nameservers;
    o.hostmaster = hostmaster;
    QCOMPARE(Engine::installCommand(o), command);
}

// The steps for a target: labels, programs, arguments and input; "COPY"
// stands for the random name of the bundle's copy on the server.
void TestInstallerRules::installSteps_data()
{
    QTest::addColumn<bool>("remote");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("sudoPassword");
    QTest::addColumn<bool>("sudoAsks");
    QTest::addColumn<QString>("copyTarget");
    QTest::addColumn<QString>("sudo");
    QTest::addColumn<QByteArray>("input");

    // -k drops cached sudo credentials, -S reads the password from stdin and -p '' sets an empty
    // prompt; without a password, -n makes sudo fail instead of waiting for a prompt.
    QTest::newRow("sudo asks, password given")
        << true << "server.example.com" << "tobren" << "s3cret" << true << "tobren@server.example.com"
        << "sudo -k -S -p ''" << QByteArray("s3cret\namber tulip windmills\n");
    QTest::newRow("sudo asks, no password")
        << true << "server.example.com" << "tobren" << "" << true << "tobren@server.example.com" << "sudo -k -n"
        << QByteArray("amber tulip windmills\n");
    // The script would read the sudo password as the admin password.
    QTest::newRow("sudo needs none, password given anyway")
        << true << "server.example.com" << "tobren" << "s3cret" << false << "tobren@server.example.com"
        << "sudo -k -n" << QByteArray("amber tulip windmills\n");
    // For root the sudo prefix is empty, so a given sudo password is not sent.
    QTest::newRow("root gets no sudo and sends no sudo password")
        << true << "server.example.com" << "root" << "s3cret" << true << "root@server.example.com" << ""
        << QByteArray("amber tulip windmills\n");
    // scp needs brackets around an IPv6 address in user@host:path, while ssh gets user@host
    // unbracketed.
    QTest::newRow("IPv6 address in brackets for scp")
        << true << "2001:db8::7" << "tobren" << "" << false << "tobren@[2001:db8::7]" << "sudo -k -n"
        << QByteArray("amber tulip windmills\n");
    QTest::newRow("local") << false << "" << "" << "" << false << "" << ""
                           << QByteArray("amber tulip windmills\n");
}

void TestInstallerRules::installSteps()
{
    QFETCH(bool, remote);
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, sudoPassword);
    QFETCH(bool, sudoAsks);
    QFETCH(QString, copyTarget);
    QFETCH(QString, sudo);
    QFETCH(QByteArray, input);

    Options o = valid();
    o.remote = remote;
    o.sshHost = host;
    o.sshUser = user;
    // A port other than 22 shows that scp gets it as -P and ssh as -p.
    o.sshPort = 2222;
    o.sudoPassword = sudoPassword;
    // A relative path is made absolute: pkexec and scp would read it otherwise.
    QVERIFY(QDir::setCurrent(m_dir.path()));
    o.bundle = QFileInfo(m_bundle).fileName();
    const QList<Engine::Step> steps = Engine::installSteps(o, sudoAsks);
    const QString command = Engine::installCommand(o);

    // A local install is one pkexec step. It runs bash to unpack the bundle into a mktemp folder
    // that the trap removes on exit, then runs install.sh from the bundle's top folder.
    if (!remote) {
        QCOMPARE(steps.size(), 1);
        QCOMPARE(steps[0].label, "Installing (your computer asks for your password)");
        QCOMPARE(steps[0].program, "pkexec");
        QCOMPARE(steps[0].args,
                 QStringList({"/bin/bash", "-c",
                              "set -e; d=$(mktemp -d); trap 'rm -rf \"$d\"' EXIT; tar xzf " + quote(m_bundle) +
                                  " -C \"$d\"; \"$d\"/*/install.sh " + command}));
        QCOMPARE(steps[0].input, input);
        return;
    }
    QCOMPARE(steps.size(), 2);
    const QStringList ssh = Engine::sshArgs(o);
    QCOMPARE(steps[0].label, "Copying Kovodesk to the server");
    QCOMPARE(steps[0].program, "scp");
    // The scp arguments are the ssh options, -P and the port, and the local bundle; the size check
    // allows exactly one more argument, the target.
    QCOMPARE(steps[0].args.mid(0, ssh.size() + 3), ssh + QStringList({"-P", "2222", m_bundle}));
    QCOMPARE(steps[0].args.size(), ssh.size() + 4);
    const QString to = steps[0].args.last();
    QVERIFY2(to.startsWith(copyTarget + ":"), qPrintable(to));
    const QString copy = to.mid(copyTarget.size() + 1);
    // The copy is /tmp/kovo-bundle- followed by 12 characters from A-Z, a-z, 0-9, '_' and '-',
    // then .tar.gz.
    QVERIFY2(QRegularExpression("^/tmp/kovo-bundle-[A-Za-z0-9_-]{12}\\.tar\\.gz$").match(copy).hasMatch(),
             qPrintable(copy));
    QVERIFY(steps[0].input.isEmpty());

    QCOMPARE(steps[1].label, "Installing on the server");
    QCOMPARE(steps[1].program, "ssh");
    // The remote command's trap removes both the unpacked folder and the copy, so nothing is left
    // in /tmp even when install.sh fails; the sudo prefix comes from the row.
    QCOMPARE(steps[1].args, ssh + QStringList({"-p", "2222", user + "@" + host,
                                               "set -e; d=$(mktemp -d); trap 'rm -rf \"$d\" '" + copy +
                                                   "'' EXIT; tar xzf '" + copy + "' -C \"$d\"; " + sudo +
                                                   " \"$d\"/*/install.sh " + command}));
    QCOMPARE(steps[1].input, input);
    // Never a password among the arguments.
    for (const Engine::Step& step : steps)
        for (const QString& arg : step.args)
            QVERIFY(!arg.contains("windmills") && (sudoPassword.isEmpty() || !arg.contains(sudoPassword)));
    // A fresh copy name each time.
    QVERIFY(Engine::installSteps(o, sudoAsks)[0].args.last() != to);
}

// sshTarget splits user@host[:port] at the first '@'. The port must be a number from 1 to 65535;
// otherwise it is 22.
void TestInstallerRules::sshTargets_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("user and host") << "tobren@server.example.com" << "tobren" << "server.example.com" << 22;
    QTest::newRow("with a port") << "tobren@server.example.com:2222" << "tobren" << "server.example.com" << 2222;
    QTest::newRow("port not a number") << "tobren@server.example.com:ssh" << "tobren" << "server.example.com" << 22;
    QTest::newRow("port 0") << "t@h:0" << "t" << "h" << 22;
    QTest::newRow("port 65535") << "t@h:65535" << "t" << "h" << 65535;
    QTest::newRow("port too large") << "t@h:65536" << "t" << "h" << 22;
    QTest::newRow("empty port") << "t@h:" << "t" << "h" << 22;
    // With no '@' the whole value becomes the user and the host stays empty.
    QTest::newRow("no at sign: all user") << "server.example.com" << "server.example.com" << "" << 22;
    QTest::newRow("first at sign") << "a@b@c" << "a" << "b@c" << 22;
    QTest::newRow("IPv4") << "root@192.0.2.10:22022" << "root" << "192.0.2.10" << 22022;
    QTest::newRow("IPv6 in brackets") << "root@[2001:db8::1]" << "root" << "2001:db8::1" << 22;
    QTest::newRow("IPv6 in brackets with a port") << "root@[2001:db8::1]:2200" << "root" << "2001:db8::1" << 2200;
    // The port is cut at the first colon unless the host is in brackets, so "::1" leaves an empty
    // host, and the non-numeric rest falls back to 22.
    QTest::newRow("bare IPv6 cut at the first colon") << "root@::1" << "root" << "" << 22;
    QTest::newRow("empty") << "" << "" << "" << 22;
}

void TestInstallerRules::sshTargets()
{
    QFETCH(QString, value);
    QFETCH(QString, user);
    QFETCH(QString, host);
    QFETCH(int, port);
    const SshTarget to = sshTarget(value);
    QCOMPARE(to.user, user);
    QCOMPARE(to.host, host);
    QCOMPARE(to.port, port);
}

// reportText ends each list item with "\n" and drops the tags, including <code>. Entities stay
// escaped, and text after the list gets no line end.
void TestInstallerRules::reportAsText_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("text");

    QTest::newRow("items") << QString::fromUtf8("<ul><li>✔ a</li><li>✘ b</li></ul>")
                           << QString::fromUtf8("✔ a\n✘ b\n");
    QTest::newRow("entities stay") << "<ul><li>x &amp; &lt;y&gt;</li></ul>" << "x &amp; &lt;y&gt;\n";
    QTest::newRow("paragraph after the list, no line end added")
        << "<ul><li>a</li></ul><p>Check <code>ssh -p 22 t@h</code> works.</p>" << "a\nCheck ssh -p 22 t@h works.";
}

void TestInstallerRules::reportAsText()
{
    QFETCH(QString, html);
    QFETCH(QString, text);
    QCOMPARE(reportText(html), text);
}

// hostmasterFor keeps everything from the first dot of the name server onwards, case and all,
// after "hostmaster". A name with no dot gives "hostmaster." alone.
void TestInstallerRules::hostmasters_data()
{
    QTest::addColumn<QString>("nameserver");
    QTest::addColumn<QString>("hostmaster");
    QTest::newRow("usual") << "ns1.example.com" << "hostmaster.example.com";
    QTest::newRow("as typed") << "NS1.Example.COM" << "hostmaster.Example.COM";
    QTest::newRow("no dot") << "localhost" << "hostmaster.";
}

void TestInstallerRules::hostmasters()
{
    QFETCH(QString, nameserver);
    QFETCH(QString, hostmaster);
    QCOMPARE(hostmasterFor(nameserver), hostmaster);
}

// The .moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestInstallerRules)
#include "tst_installer_rules.moc"
