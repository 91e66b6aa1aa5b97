// The wizard driven like a user would, under the offscreen platform, with
// the ssh, scp and pkexec stand-ins behind its engine.
#include "InstallerTest.h"

#include "installer/Pages.h"
#include "installer/Wizard.h"
#include "ui_CheckPage.h"
#include "ui_DonePage.h"
#include "ui_InstallPage.h"
#include "ui_SettingsPage.h"
#include "ui_TargetPage.h"

#include "support/Files.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTest>

using namespace kovo::installer;
using kovo::test::InstallerCalls;
using kovo::test::StandInScope;

namespace {

// Admin password for most rows: 21 characters, above the 12-character minimum the settings page
// enforces, and expected later on the install call's stdin followed by a newline.
constexpr char kPassword[] = "amber tulip windmills";
// 26 × 1024 × 1024 = 27262976, written in decimal after FREE= in the probe answers; the LL suffix
// makes the multiplication 64-bit.
const QString kKiB26 = QString::number(26LL * 1024 * 1024);

// The fields of both form pages, set as a user would type them.
struct Fields {
    // The defaults together pass every check of both pages, as the "all good" row of
    // leavingSettings shows, so each row changes only what it tests.
    bool remote = true;
    QString host = "server.example.com";
    QString user = "tobren";
    // An empty key path means no key file is checked for existence.
    QString key;
    int port = 22;
    QString sudo;
    QString panel = "panel.example.com";
    QString admin = "tobren";
    QString password = kPassword;
    // Must equal password exactly, blanks included, or the settings page stops with "not the
    // same".
    QString again = kPassword;
    // Both name servers empty is accepted; filling only one is refused.
    QString ns1;
    QString ns2;
    QString backup = "/var/backups/kovodesk/auto";

    // Sets the widgets directly rather than through key events. Checking the remote or local radio
    // also switches sshBox on or off, as startingState shows.
    void fillIn(Wizard& w) const
    {
        Ui_TargetPage& t = *w.target->ui;
        (remote ? t.remoteRadio : t.localRadio)->setChecked(true);
        t.hostEdit->setText(host);
        t.userEdit->setText(user);
        t.keyEdit->setText(key);
        t.portSpin->setValue(port);
        t.sudoEdit->setText(sudo);
        Ui_SettingsPage& s = *w.settings->ui;
        s.panelHostEdit->setText(panel);
        s.adminEdit->setText(admin);
        s.passwordEdit->setText(password);
        s.againEdit->setText(again);
        s.ns1Edit->setText(ns1);
        s.ns2Edit->setText(ns2);
        s.backupEdit->setText(backup);
    }
};

// Returns the wizard's own button, so tests can check whether it is enabled or visible and click
// it as a user would.
QAbstractButton* button(Wizard& w, QWizard::WizardButton which)
{
    return w.button(which);
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data supplies its rows, init runs
// before every test and initTestCase once before all.
class TestInstallerWizard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void startingState();
    void options_data();
    void options();
    void leavingTheTarget_data();
    void leavingTheTarget();
    void enteringSettings_data();
    void enteringSettings();
    void leavingSettings_data();
    void leavingSettings();
    void remoteInstall();
    void sudoPasswordAfterTheCheck();
    void failedCheckKeepsInstallOff();
    void failedInstall();
    void localInstall();
    void logKeepsTheLast5000Lines();

private:
    // A wizard at the check page, with the fields given.
    void toCheckPage(Wizard& w, const Fields& fields);

    // Folder named payload beside the test binary, where the wizard looks for its bundle.
    QString m_payload;
    // Path returned by makeBundle; options() must report this same path.
    QString m_bundle;
    // Removed with everything in it when the test object is destroyed, so records need no cleanup
    // of their own.
    QTemporaryDir m_dir;
    // Folder whose files are read by received() in localInstall.
    QString m_records;
    // Rebuilt for every test, so calls() starts empty each time.
    std::unique_ptr<InstallerCalls> m_calls;
};

void TestInstallerWizard::initTestCase()
{
    // The records folder is made inside it, so a failed temporary folder ends the run here.
    QVERIFY(m_dir.isValid());
    // The wizard takes the bundle beside the program: here, the test's own folder.
    m_payload = QCoreApplication::applicationDirPath() + "/payload";
    // Refusing a folder that already exists ensures cleanupTestCase only ever removes a payload
    // this run created.
    QVERIFY2(!QFileInfo::exists(m_payload), "a payload folder left over beside the test");
    QVERIFY(QDir().mkpath(m_payload));
    m_records = m_dir.filePath("records");
    QVERIFY(QDir().mkpath(m_records));
    // An empty path means the bundle could not be made, and every install test would then fail for
    // an unrelated reason.
    m_bundle = kovo::test::makeBundle(m_payload, m_records);
    QVERIFY(!m_bundle.isEmpty());
    // Set before any Wizard is built: the user and admin fields start from it, which startingState
    // and enteringSettings check as "kvtuser".
    qputenv("USER", "kvtuser");
}

void TestInstallerWizard::cleanupTestCase()
{
    // The payload sits beside the binary rather than in m_dir, so it has to be removed by hand.
    QDir(m_payload).removeRecursively();
}

void TestInstallerWizard::init()
{
    // A fresh object per test drops the answers and calls of the test before.
    m_calls = std::make_unique<InstallerCalls>();
    QVERIFY(m_calls->valid());
    // Clears files left by an earlier test, so received() sees only this test's call.
    for (const QString& name : QDir(m_records).entryList(QDir::Files))
        QFile::remove(m_records + "/" + name);
}

// A wizard as first built, with no fields touched and no demo flag set.
void TestInstallerWizard::startingState()
{
    Wizard w;
    QCOMPARE(w.windowTitle(), "Install Kovodesk");
    QCOMPARE(w.wizardStyle(), QWizard::ModernStyle);
    // Five pages with ids 0 to 4; the k...Page constants used below index them.
    QCOMPARE(w.pageIds(), QList<int>({0, 1, 2, 3, 4}));
    QCOMPARE(w.buttonText(QWizard::CommitButton), "Install");
    QCOMPARE(w.minimumSize(), QSize(680, 600));
    QVERIFY(w.testOption(QWizard::NoBackButtonOnLastPage));
    QVERIFY(w.testOption(QWizard::NoCancelButtonOnLastPage));
    // As the commit page, check leads into install with no way back, and its commit button carries
    // the "Install" text checked above.
    QVERIFY(w.check->isCommitPage());
    const Ui_TargetPage& t = *w.target->ui;
    QVERIFY(t.remoteRadio->isChecked());
    QVERIFY(t.sshBox->isEnabled());
    QCOMPARE(t.userEdit->text(), "kvtuser");
    QCOMPARE(t.portSpin->value(), 22);
    QCOMPARE(t.sudoEdit->echoMode(), QLineEdit::Password);
    QCOMPARE(t.hostLabel->buddy(), t.hostEdit);
    QCOMPARE(t.sudoLabel->buddy(), t.sudoEdit);
    // This machine runs Debian: here is possible.
    QVERIFY(t.localRadio->isEnabled());
    QCOMPARE(t.localNote->text(), "Your computer asks for your password once, to install as administrator.");
    // Switching to local must disable the SSH box, since those fields are then ignored.
    t.localRadio->setChecked(true);
    QVERIFY(!t.sshBox->isEnabled());
    QCOMPARE(w.settings->ui->backupEdit->text(), "/var/backups/kovodesk/auto");
    // The log keeps at most 5000 blocks; logKeepsTheLast5000Lines checks which lines survive.
    QCOMPARE(w.install->ui->log->maximumBlockCount(), 5000);
    QCOMPARE(w.install->ui->log->lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(w.install->ui->log->isReadOnly());
    QVERIFY(w.done->ui->doneLabel->openExternalLinks());
}

void TestInstallerWizard::options_data()
{
    // section('=', 1) keeps everything after the first '=', so values may hold blanks and leading
    // spaces.
    QTest::addColumn<QStringList>("changes"); // field=value over the defaults of Fields
    QTest::addColumn<QStringList>("expected"); // option=value

    // Host and admin are trimmed but keep their case, while the panel host is also lower-cased;
    // the sudo and admin passwords keep every blank.
    QTest::newRow("trimmed and lower-cased")
        << QStringList{"host=  Server.Example.com ", "user= tobren ", "key= /k ", "port=2222", "sudo= s p ",
                       "panel= Panel.EXAMPLE.com ", "admin= Tobren ", "password= pass word 12 ",
                       "backup= /var/b "}
        << QStringList{"remote=1", "sshHost=Server.Example.com", "sshUser=tobren", "sshKey=/k", "sshPort=2222",
                       "sudoPassword= s p ", "panelHost=panel.example.com", "admin=Tobren",
                       "adminPassword= pass word 12 ", "nameservers=", "hostmaster=", "backupDir=/var/b"};
    // Name servers are lower-cased and joined with a comma, with no space; hostmaster is filled
    // only when both are given.
    QTest::newRow("both name servers")
        << QStringList{"ns1= NS1.Example.com ", "ns2=ns2.example.NET"}
        << QStringList{"nameservers=ns1.example.com,ns2.example.net", "hostmaster=hostmaster.example.com"};
    // A single name server does not reach options(): both nameservers and hostmaster stay empty.
    QTest::newRow("one name server is none") << QStringList{"ns1=ns1.example.com"}
                                             << QStringList{"nameservers=", "hostmaster="};
    // Only remote is compared here, since the other options do not depend on the radio.
    QTest::newRow("local") << QStringList{"remote=0"} << QStringList{"remote=0"};
}

void TestInstallerWizard::options()
{
    QFETCH(QStringList, changes);
    QFETCH(QStringList, expected);

    Fields f;
    for (const QString& change : changes) {
        const QString name = change.section('=', 0, 0);
        const QString value = change.section('=', 1);
        // Remote is true only for exactly "1"; any other value means local.
        if (name == "remote") f.remote = value == "1";
        else if (name == "host") f.host = value;
        else if (name == "user") f.user = value;
        else if (name == "key") f.key = value;
        else if (name == "port") f.port = value.toInt();
        else if (name == "sudo") f.sudo = value;
        else if (name == "panel") f.panel = value;
        else if (name == "admin") f.admin = value;
        else if (name == "password") f.password = value;
        else if (name == "backup") f.backup = value;
        else if (name == "ns1") f.ns1 = value;
        else if (name == "ns2") f.ns2 = value;
        else QFAIL(qPrintable(name));
    }
    Wizard w;
    f.fillIn(w);
    // Read straight from the widgets, without showing the wizard or passing any page's checks.
    const Options o = w.options();
    // Every option as a string, so each row lists only the ones it cares about.
    const QMap<QString, QString> got{
        {"remote", o.remote ? "1" : "0"}, {"sshHost", o.sshHost}, {"sshUser", o.sshUser}, {"sshKey", o.sshKey},
        {"sshPort", QString::number(o.sshPort)}, {"sudoPassword", o.sudoPassword}, {"panelHost", o.panelHost},
        {"admin", o.admin}, {"adminPassword", o.adminPassword}, {"nameservers", o.nameservers},
        {"hostmaster", o.hostmaster}, {"backupDir", o.backupDir}};
    for (const QString& e : expected)
        QCOMPARE(got.value(e.section('=', 0, 0)), e.section('=', 1));
    // The bundle comes from beside the program, not from any field, so each row gets the path made
    // in initTestCase.
    QCOMPARE(o.bundle, m_bundle);
}

void TestInstallerWizard::leavingTheTarget_data()
{
    QTest::addColumn<bool>("remote");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("key");
    // The target page's note must show this text in red and keep the wizard on the page.
    QTest::addColumn<QString>("error"); // empty: the wizard moves on

    // A host of blanks counts as empty once trimmed.
    QTest::newRow("no server") << true << " " << "tobren" << "" << "Enter the server's name or address.";
    // A capital letter in the user is refused.
    QTest::newRow("bad user") << true << "server.example.com" << "Tobren" << ""
                              << "Enter the user to sign in as on the server.";
    QTest::newRow("missing key") << true << "server.example.com" << "tobren" << "/nonexistent/key"
                                 << "The SSH key file does not exist.";
    // Blanks around host and user are allowed, since the options are trimmed.
    QTest::newRow("good") << true << " server.example.com " << " tobren " << "" << "";
    // The panel's rules come later: not this page's business.
    QTest::newRow("here, with nothing filled in") << false << "" << "" << "/nonexistent/key" << "";
}

void TestInstallerWizard::leavingTheTarget()
{
    QFETCH(bool, remote);
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, key);
    QFETCH(QString, error);

    Wizard w;
    w.demo = true;
    Fields f;
    f.remote = remote;
    f.host = host;
    f.user = user;
    f.key = key;
    f.panel.clear(); // would fail later
    f.fillIn(w);
    w.show();
    // Read before leaving the page, so the end can check that the note's first text comes back
    // after an error.
    const QString note = w.target->ui->sshNote->text();
    // next() runs the target page's check; on failure currentId stays on the target page.
    w.next();
    const QLabel* sshNote = w.target->ui->sshNote;
    if (!error.isEmpty()) {
        QCOMPARE(w.currentId(), int(Wizard::kTargetPage));
        QCOMPARE(sshNote->text(), error);
        QCOMPARE(sshNote->styleSheet(), QString(kRed));
        // Mended, the page lets go and the note is itself again.
        Fields good;
        // Writes every field again, remote included, so the second next() leaves with the
        // defaults.
        good.fillIn(w);
        w.next();
    }
    QCOMPARE(w.currentId(), int(Wizard::kSettingsPage));
    // Once the page passes, the red style is removed as well as the error text.
    QCOMPARE(sshNote->styleSheet(), QString());
    QCOMPARE(sshNote->text(), note);
}

void TestInstallerWizard::enteringSettings_data()
{
    QTest::addColumn<bool>("remote");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("panelBefore");
    QTest::addColumn<QString>("panelAfter");

    // The panel is filled from a dotted server name, trimmed but keeping its case.
    QTest::newRow("server name, as typed") << true << " Server.Example.com " << "" << "Server.Example.com";
    // Addresses, names starting with any digit (the non-ASCII one too) and names without a dot
    // leave the panel empty.
    QTest::newRow("IPv4 address") << true << "192.0.2.10" << "" << "";
    QTest::newRow("name from a digit") << true << "1and1.example.com" << "" << "";
    QTest::newRow("name from another digit") << true << QString::fromUtf8("٣host.example.com") << "" << "";
    QTest::newRow("no dot") << true << "myserver" << "" << "";
    QTest::newRow("IPv6 address") << true << "2001:db8::1" << "" << "";
    // A panel host already typed is never overwritten.
    QTest::newRow("typed address stays") << true << "server.example.com" << "panel.example.com"
                                         << "panel.example.com";
    // When installing here there is no server name to copy.
    QTest::newRow("here") << false << "server.example.com" << "" << "";
}

void TestInstallerWizard::enteringSettings()
{
    QFETCH(bool, remote);
    QFETCH(QString, server);
    QFETCH(QString, panelBefore);
    QFETCH(QString, panelAfter);

    Wizard w;
    w.demo = true;
    Fields f;
    f.remote = remote;
    f.host = server;
    f.panel = panelBefore;
    // Cleared so the check below proves the admin field is filled from USER on entering the page.
    f.admin.clear();
    f.fillIn(w);
    w.show();
    // Called directly, so only the page's filling-in is tested, not the target page's checks.
    w.settings->initializePage();
    QCOMPARE(w.settings->ui->panelHostEdit->text(), panelAfter);
    QCOMPARE(w.settings->ui->adminEdit->text(), "kvtuser");
}

void TestInstallerWizard::leavingSettings_data()
{
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QString>("error");

    QTest::newRow("all good") << QStringList() << "";
    // Besides the differing passwords this row also has one name server and a bad login, yet the
    // password error is reported, so passwords are checked first.
    QTest::newRow("passwords differ, before the name servers")
        << QStringList{"again=amber tulip windmill", "ns1=ns1.example.com", "admin=x"}
        << "The two passwords are not the same.";
    // Passwords are compared untrimmed, so a trailing blank makes them differ.
    QTest::newRow("passwords differ in a blank") << QStringList{"again=amber tulip windmills "}
                                                 << "The two passwords are not the same.";
    // Name servers come before the login: this row has both faults and gets the name server error.
    QTest::newRow("one name server, before the login")
        << QStringList{"ns1=ns1.example.com", "admin=x"} << "Fill in both name servers, or neither.";
    // A blank-only second name server counts as missing.
    QTest::newRow("blank second name server") << QStringList{"ns1=ns1.example.com", "ns2=  "}
                                              << "Fill in both name servers, or neither.";
    QTest::newRow("login") << QStringList{"admin=x"}
                           << "Your login: 3 to 64 letters, digits, dot, dash or underscore.";
    // "short" is 5 characters, under the 12 required.
    QTest::newRow("short password") << QStringList{"password=short", "again=short"}
                                    << "The password needs at least 12 characters.";
    // An underscore is not allowed in a name server.
    QTest::newRow("bad name server") << QStringList{"ns1=ns_1.example.com", "ns2=ns2.example.com"}
                                     << "Name servers: host names like ns1.example.com.";
    // Capitals in panel and name servers pass; options() lower-cases them.
    QTest::newRow("capitals are fine") << QStringList{"panel=PANEL.Example.com", "ns1=NS1.example.com",
                                                      "ns2=ns2.example.com"}
                                       << "";
}

void TestInstallerWizard::leavingSettings()
{
    QFETCH(QStringList, changes);
    QFETCH(QString, error);

    Fields f;
    for (const QString& change : changes) {
        const QString name = change.section('=', 0, 0);
        const QString value = change.section('=', 1);
        if (name == "again") f.again = value;
        else if (name == "password") f.password = value;
        else if (name == "admin") f.admin = value;
        else if (name == "panel") f.panel = value;
        else if (name == "ns1") f.ns1 = value;
        else if (name == "ns2") f.ns2 = value;
        else QFAIL(qPrintable(name));
    }
    Wizard w;
    w.demo = true;
    f.fillIn(w);
    w.show();
    // The target fields are the defaults, so this first next() always reaches settings.
    w.next();
    QCOMPARE(w.currentId(), int(Wizard::kSettingsPage));
    // Seeded so the "all good" row proves the label is emptied when the page passes.
    w.settings->ui->errorLabel->setText("an earlier error");
    w.next();
    QCOMPARE(w.settings->ui->errorLabel->text(), error);
    // The red style stays set even when the text is empty.
    QCOMPARE(w.settings->ui->errorLabel->styleSheet(), QString(kRed));
    // Only a page without error moves on to check.
    QCOMPARE(w.currentId(), int(error.isEmpty() ? Wizard::kCheckPage : Wizard::kSettingsPage));
}

// Target to settings to check, each next() running that page's checks; a failed QCOMPARE here ends
// only this helper, while Qt Test still marks the test failed.
void TestInstallerWizard::toCheckPage(Wizard& w, const Fields& fields)
{
    fields.fillIn(w);
    w.show();
    w.next();
    w.next();
    QCOMPARE(w.currentId(), int(Wizard::kCheckPage));
}

// Target, settings, check, install, done, over the stand-ins.
void TestInstallerWizard::remoteInstall()
{
    // Scripted probe output: sudo without a password and enough free space, so the check can pass.
    m_calls->answer("probe", "ID=ubuntu\nPRETTY_NAME=Ubuntu 24.04.5 LTS\nUID=1000\nSUDO=nopass\nFREE=" +
                                 kKiB26.toUtf8() + "\n");
    // Install output with two "==" lines and one plain line between them.
    m_calls->answer("install", "== packages\nworking\n== done\n");
    // Kept until the end of the test, so every call the wizard makes goes to m_calls.
    StandInScope scope(m_calls->standIns());
    Wizard w;
    Fields f;
    // Cleared so entering settings fills the panel from the server name.
    f.panel.clear();
    f.ns1 = "NS1.Example.com";
    f.ns2 = "ns2.example.com";
    f.fillIn(w);
    w.show();
    w.next();
    QCOMPARE(w.settings->ui->panelHostEdit->text(), "server.example.com");
    // Mixed case on purpose: the install arguments and done page must show it lower-cased.
    w.settings->ui->panelHostEdit->setText("Panel.Example.com");
    w.next();
    QCOMPARE(w.currentId(), int(Wizard::kCheckPage));
    QAbstractButton* install = button(w, QWizard::CommitButton);
    // The check runs asynchronously, so QTRY polls until it finishes.
    QTRY_VERIFY(w.check->isComplete());
    QVERIFY(install->isEnabled());
    QVERIFY(w.check->ui->againButton->isEnabled());
    QVERIFY(w.check->ui->resultLabel->text().contains(QString::fromUtf8("<li>✔ sudo works without a password</li>")));
    QCOMPARE(w.check->ui->summaryLabel->text(),
             "<b>Ready.</b> Install sets up Apache, PostgreSQL, PHP, PowerDNS and Kovodesk, then creates your login.");

    install->click();
    QCOMPARE(w.currentId(), int(Wizard::kInstallPage));
    QAbstractButton* cancel = button(w, QWizard::CancelButton);
    // Cancel is off while the install runs.
    QVERIFY(!cancel->isEnabled());
    // A maximum of 0 makes QProgressBar show a busy bar with no percentage.
    QCOMPARE(w.install->ui->progress->maximum(), 0);
    QTRY_COMPARE(w.install->ui->stepLabel->text(), "Done.");
    QVERIFY(cancel->isEnabled());
    // After success the bar reads 1 of 1, that is full.
    QCOMPARE(w.install->ui->progress->maximum(), 1);
    QCOMPARE(w.install->ui->progress->value(), 1);
    // The log keeps every output line in order, without the final newline.
    QCOMPARE(w.install->ui->log->toPlainText(), "== packages\nworking\n== done");
    QVERIFY(button(w, QWizard::NextButton)->isEnabled());
    // After the commit there is no way back.
    QVERIFY(!button(w, QWizard::BackButton)->isEnabled() || !button(w, QWizard::BackButton)->isVisible());

    w.next();
    QCOMPARE(w.currentId(), int(Wizard::kDonePage));
    // Uses the lower-cased panel host in the link and the server host in the DNS step.
    QCOMPARE(w.done->ui->doneLabel->text(),
             "<p>Open the panel and sign in as <b>tobren</b>:</p><p style='font-size: 15pt'><a "
             "href='https://panel.example.com/'>https://panel.example.com/</a></p><p>Until a Let's Encrypt "
             "certificate is set up, the panel uses a self-signed one, so your browser warns once.</p><p><b>Next "
             "steps</b></p><ul><li>Point <b>panel.example.com</b> at server.example.com in DNS, so the address "
             "above works from anywhere.</li><li>Turn on the firewall and sign-in protection under "
             "<i>Security</i>.</li><li>Check that nightly backups land somewhere safe under "
             "<i>Backups</i>.</li></ul>");
    QVERIFY(!button(w, QWizard::BackButton)->isVisible());
    QVERIFY(!cancel->isVisible());

    const QList<InstallerCalls::Call> calls = m_calls->calls();
    // Exactly three calls were recorded, the last being the install.
    QCOMPARE(calls.size(), 3);
    // Each value is single-quoted in the command, and the name servers arrive lower-cased and
    // comma-joined.
    QVERIFY2(calls[2].args.last().contains("'panel.example.com' --admin 'tobren' --backup-dir "
                                           "'/var/backups/kovodesk/auto' --nameservers "
                                           "'ns1.example.com,ns2.example.com' --hostmaster 'hostmaster.example.com'"),
             qPrintable(calls[2].args.last()));
    // The admin password goes on stdin, followed by a newline, never in the arguments.
    QCOMPARE(calls[2].input, QByteArray(kPassword) + "\n");
}

// The check asks for the sudo password; after going back for it, "Check
// again" tries it and lets the install go ahead.
void TestInstallerWizard::sudoPasswordAfterTheCheck()
{
    // SUDO=pass: sudo needs a password that is not yet filled in.
    m_calls->answer("probe", "ID=ubuntu\nPRETTY_NAME=Ubuntu\nUID=1000\nSUDO=pass\nFREE=" + kKiB26.toUtf8() + "\n");
    StandInScope scope(m_calls->standIns());
    Wizard w;
    toCheckPage(w, Fields());
    QTRY_VERIFY(w.check->ui->againButton->isEnabled());
    // Without the password the check cannot complete, so Install stays off.
    QVERIFY(!w.check->isComplete());
    QVERIFY(!button(w, QWizard::CommitButton)->isEnabled());
    QCOMPARE(w.check->ui->summaryLabel->text(),
             "<b>Go back to the first page</b> and enter the sudo password, then check again.");

    // Two back() calls: check to settings to target.
    w.back();
    w.back();
    QCOMPARE(w.currentId(), int(Wizard::kTargetPage));
    w.target->ui->sudoEdit->setText("s3cret");
    // Going forward again enters the check page afresh and reruns the check, now with the sudo
    // password.
    w.next();
    w.next();
    QCOMPARE(w.currentId(), int(Wizard::kCheckPage));
    QTRY_VERIFY(w.check->isComplete());
    QVERIFY(w.check->ui->resultLabel->text().contains(QString::fromUtf8("<li>✔ sudo accepted the password</li>")));
    QVERIFY(button(w, QWizard::CommitButton)->isEnabled());

    // "Check again" runs the same check once more.
    m_calls->answer("sudo", QByteArray(), 1);
    w.check->ui->againButton->click();
    // Right after the click the page shows "Checking…" and is incomplete until the answer arrives.
    QVERIFY(!w.check->isComplete());
    QCOMPARE(w.check->ui->resultLabel->text(), QString::fromUtf8("Checking…"));
    QVERIFY(w.check->ui->summaryLabel->text().isEmpty());
    QTRY_VERIFY(w.check->ui->againButton->isEnabled());
    QVERIFY(!w.check->isComplete());
    QVERIFY(w.check->ui->resultLabel->text().contains(QString::fromUtf8("<li>✘ sudo did not accept the password</li>")));
    const QList<InstallerCalls::Call> calls = m_calls->calls();
    // The last call is the sudo try, and the password goes on its stdin followed by a newline.
    QCOMPARE(calls.last().kind, "sudo");
    QCOMPARE(calls.last().input, QByteArray("s3cret\n"));
}

void TestInstallerWizard::failedCheckKeepsInstallOff()
{
    // Exit code 255 with a publickey error on stderr: signing in fails.
    m_calls->answer("probe", QByteArray(), 255, "Permission denied (publickey).\n");
    StandInScope scope(m_calls->standIns());
    Wizard w;
    toCheckPage(w, Fields());
    QTRY_VERIFY(w.check->ui->againButton->isEnabled());
    QCOMPARE(w.check->ui->summaryLabel->text(), "<b>Fix what is marked</b>, then check again.");
    // The stderr text is shown after "Could not sign in:".
    QVERIFY(w.check->ui->resultLabel->text().contains("Could not sign in: Permission denied (publickey)."));
    QVERIFY(!button(w, QWizard::CommitButton)->isEnabled());
    // Waits 200 ms, then checks that the probe ran just once: a failed check is not retried by
    // itself.
    QTest::qWait(200);
    QVERIFY(m_calls->calls().size() == 1);
}

void TestInstallerWizard::failedInstall()
{
    // UID=0 with SUDO=nopass, so the check passes with no sudo password.
    m_calls->answer("probe", "ID=ubuntu\nPRETTY_NAME=U\nUID=0\nSUDO=nopass\nFREE=" + kKiB26.toUtf8() + "\n");
    // Install prints one stdout line, then exits 2 with a line on stderr.
    m_calls->answer("install", "== packages\n", 2, "E: broken\n");
    StandInScope scope(m_calls->standIns());
    Wizard w;
    toCheckPage(w, Fields());
    QTRY_VERIFY(w.check->isComplete());
    button(w, QWizard::CommitButton)->click();
    QAbstractButton* cancel = button(w, QWizard::CancelButton);
    // Cancel comes back on once the install has stopped.
    QTRY_VERIFY(cancel->isEnabled());
    const Ui_InstallPage& page = *w.install->ui;
    // The message names the exit code the install call returned, here 2.
    QCOMPARE(page.stepLabel->text(), "Installing on the server stopped (exit code 2). The log above says why. "
                                     "Nothing is half-set: running the installer again continues safely.");
    QCOMPARE(page.stepLabel->styleSheet(), QString(kRed));
    // Cancel is relabelled Close after a failure.
    QCOMPARE(cancel->text(), "Close");
    QCOMPARE(page.progress->maximum(), 1);
    // 0 of 1: the bar is not full after a failure.
    QCOMPARE(page.progress->value(), 0);
    // The stderr line follows the stdout line in the same log.
    QCOMPARE(page.log->toPlainText(), "== packages\nE: broken");
    QVERIFY(!w.install->isComplete());
    // Next stays off, so the done page cannot be reached after a failure.
    QVERIFY(!button(w, QWizard::NextButton)->isEnabled());
}

// Here, through the pkexec stand-in: the real bundle beside the program.
void TestInstallerWizard::localInstall()
{
    // No answers are scripted: local install runs the bundle made in initTestCase.
    StandInScope scope(m_calls->standIns());
    Wizard w;
    Fields f;
    f.remote = false;
    // Set to show it never reaches the script's input, which holds only the admin password.
    f.sudo = "never sent";
    toCheckPage(w, f);
    QTRY_VERIFY(w.check->ui->againButton->isEnabled());
    QVERIFY2(w.check->isComplete(), qPrintable(w.check->ui->resultLabel->text()));
    button(w, QWizard::CommitButton)->click();
    QTRY_COMPARE(w.install->ui->stepLabel->text(), "Done.");
    // This output comes from the bundle's own script.
    QCOMPARE(w.install->ui->log->toPlainText(), "== first step\nworking\n== second step\nlast words");
    w.next();
    // For a local install the DNS step points at this computer, not a server name.
    QVERIFY(w.done->ui->doneLabel->text().contains("<li>Point <b>panel.example.com</b> at this computer in DNS"));
    // Reads the arguments and input the bundle's script recorded in m_records.
    const kovo::test::Received got = kovo::test::received(m_records);
    QCOMPARE(got.args, kovo::test::scriptArgs("panel.example.com", "tobren", "/var/backups/kovodesk/auto"));
    QCOMPARE(got.input, QByteArray(kPassword) + "\n");
}

void TestInstallerWizard::logKeepsTheLast5000Lines()
{
    Wizard w;
    w.demo = true;
    Fields().fillIn(w);
    // A fixed size gives the log a real viewport, so the scroll bar check below has a range.
    w.resize(720, 640);
    w.show();
    // With setStartId and restart the wizard opens straight on install, skipping the check page.
    w.setStartId(Wizard::kInstallPage);
    w.restart();
    for (int i = 0; i < 5100; ++i)
        emit w.engine().line(QString("line %1").arg(i));
    const QPlainTextEdit* log = w.install->ui->log;
    QCOMPARE(log->blockCount(), 5000);
    QCOMPARE(log->document()->firstBlock().text(), "line 100");
    QCOMPARE(log->document()->lastBlock().text(), "line 5099");
    // Lets layout and the scroll bar catch up before reading its position.
    QApplication::processEvents();
    // The log stays scrolled to the bottom as lines arrive.
    QCOMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    // A step signal puts its text into the step label as is.
    emit w.engine().step("packages");
    QCOMPARE(w.install->ui->stepLabel->text(), "packages");
}

// Creates the QApplication, and with it the widgets' platform, before running the tests.
QTEST_MAIN(TestInstallerWizard)
#include "tst_installer_wizard.moc"
