/*
 * Command-line mode of the installer. It builds the options from arguments and environment
 * variables, then validates them before anything runs. It then drives the same Engine the wizard
 * uses: check first, install only when the check passes, and print the check report, each install
 * line and the outcome. The process exit code is 0 on success, 1 on a failed check or install, and
 * kInvalidOptions for bad arguments.
 */
#include "installer/Cli.h"

#include "installer/Engine.h"
#include "installer/Options.h"
#include "installer/System.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>

namespace kovo::installer {

namespace {

constexpr int kMaxPort = 65535;

struct OptionRow {
    const char* name;
    const char* valueName; // nullptr: a switch
    const char* help;
};

// One row per command-line option; rows without a value name become plain switches.
const OptionRow kOptions[] = {
    {"cli", nullptr, "Install without the wizard."},
    {"local", nullptr, "Install on this computer (asks for your password through pkexec)."},
    {"ssh", "target", "Install on USER@HOST[:PORT]."},
    {"key", "file", "Private SSH key to sign in with."},
    {"panel-host", "name", "The panel's address."},
    {"admin", "name", "The first maintainer login."},
    {"nameservers", "list", "NS1,NS2 for new DNS zones."},
    {"backup-dir", "path", "Folder for nightly backups."},
    {"bundle", "file", "kovodesk-VERSION.tar.gz to install (default: the one next to the installer)."},
    // Handled before the command line (main.cpp); named here for --help.
    {"screenshots", "folder", "Save the wizard's pages, filled in with sample data, as PNG files in the "
                              "folder, then exit (without --cli)."},
};

// Writes in the local 8-bit encoding and flushes at once, so the lines keep their order even
// though stdout and stderr are mixed.
void print(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Any text that is not a number from 1 to 65535 gives port 22, so "abc" and "70000" both give 22,
// while "2222" gives 2222.
int portOf(const QString& text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    return ok && port >= 1 && port <= kMaxPort ? port : 22;
}

// Without --local the install is remote. Passwords come only from the environment, never from the
// arguments.
Options optionsFrom(const QCommandLineParser& parser)
{
    const auto value = [&parser](const char* name) { return parser.value(QLatin1String(name)); };
    Options o;
    o.remote = !parser.isSet(QStringLiteral("local"));
    if (o.remote) {
        const SshTarget to = sshTarget(value("ssh"));
        o.sshUser = to.user;
        o.sshHost = to.host;
        o.sshPort = to.port;
        o.sshKey = value("key");
        // The sudo password is only read for a remote install; a local one asks through pkexec.
        o.sudoPassword = qEnvironmentVariable("KOVO_SUDO_PASSWORD");
    }
    o.panelHost = value("panel-host");
    o.admin = value("admin");
    o.adminPassword = qEnvironmentVariable("KOVO_ADMIN_PASSWORD");
    o.nameservers = value("nameservers");
    // The hostmaster is taken from the first listed name server: "ns1.example.com,ns2.example.com"
    // gives "hostmaster.example.com".
    if (!o.nameservers.isEmpty())
        o.hostmaster = hostmasterFor(o.nameservers.section(QLatin1Char(','), 0, 0));
    o.backupDir = value("backup-dir");
    o.bundle = parser.isSet(QStringLiteral("bundle")) ? value("bundle") : findBundle();
    return o;
}

} // namespace

SshTarget sshTarget(const QString& value)
{
    SshTarget to;
    const qsizetype at = value.indexOf(QLatin1Char('@'));
    // With no '@' the whole value becomes the user and the host stays empty, which validate then
    // rejects.
    if (at < 0) {
        to.user = value;
        return to;
    }
    to.user = value.left(at);
    const QString rest = value.mid(at + 1);
    // [2001:db8::1]:2222 names an IPv6 server with a port.
    const qsizetype close = rest.indexOf(QLatin1Char(']'));
    if (rest.startsWith(QLatin1Char('[')) && close > 0) {
        to.host = rest.mid(1, close - 1);
        if (rest.mid(close + 1).startsWith(QLatin1Char(':')))
            to.port = portOf(rest.mid(close + 2));
        return to;
    }
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    to.host = colon < 0 ? rest : rest.left(colon);
    if (colon >= 0)
        to.port = portOf(rest.mid(colon + 1));
    return to;
}

// Every list item ends in a line break, and then all tags are stripped. For example,
// "<ul><li>a</li><li>b</li></ul>" becomes "a\nb\n".
QString reportText(const QString& html)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QString text = html;
    text.replace(QLatin1String("</li>"), QLatin1String("\n"));
    text.remove(tag);
    return text;
}

int runCli(int& argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kovo-installer"));

    QCommandLineParser parser;
    parser.addHelpOption();
    for (const OptionRow& row : kOptions) {
        QCommandLineOption option(QLatin1String(row.name), QLatin1String(row.help));
        if (row.valueName)
            option.setValueName(QLatin1String(row.valueName));
        // The backup folder has a default, so validate passes without --backup-dir.
        if (QLatin1String(row.name) == QLatin1String("backup-dir"))
            option.setDefaultValue(QLatin1String(kDefaultBackupDir));
        parser.addOption(option);
    }
    parser.process(app); // help: exit 0; unknown options, missing values: exit 1
    // Reaching this point with --screenshots means it came together with --cli.
    if (parser.isSet(QStringLiteral("screenshots"))) {
        print(stderr, QStringLiteral("--screenshots goes without --cli.\n"));
        return kInvalidOptions;
    }

    const Options options = optionsFrom(parser);
    const QString invalid = validate(options);
    if (!invalid.isEmpty()) {
        print(stderr, invalid + QLatin1Char('\n'));
        return kInvalidOptions;
    }

    Engine engine;
    // The install starts only from this handler, so a failed check changes nothing. The lambdas
    // capture options and engine by reference, which stay alive until exec returns.
    QObject::connect(&engine, &Engine::checked, &app, [&](bool ok, const QString& report, bool) {
        print(stdout, reportText(report));
        if (!ok) {
            print(stderr, QStringLiteral("check failed; nothing was changed\n"));
            QCoreApplication::exit(1);
            return;
        }
        engine.install(options);
    });
    QObject::connect(&engine, &Engine::line, &app,
                     [](const QString& text) { print(stdout, text + QLatin1Char('\n')); });
    QObject::connect(&engine, &Engine::finished, &app, [&](bool ok, const QString& message) {
        if (ok) {
            print(stdout, QStringLiteral("\nKovodesk is running: https://%1/ (sign in as %2)\n")
                              .arg(options.panelHost, options.admin));
            QCoreApplication::exit(0);
            return;
        }
        print(stderr, message + QLatin1Char('\n'));
        QCoreApplication::exit(1);
    });
    // The check is deferred until the event loop runs. A local check emits checked before
    // returning, and QCoreApplication::exit does nothing while no loop is running.
    QTimer::singleShot(0, &engine, [&] { engine.check(options); });
    return QCoreApplication::exec();
}

} // namespace kovo::installer
