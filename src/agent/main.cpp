#include "agent/accounts/AccountIds.h"
#include "agent/database/AccountSql.h"
#include "agent/end/KernelObjects.h"
#include "agent/users/Accounts.h"
#include "agent/Agent.h"
#include "agent/backup/Backup.h"
#include "agent/files/Files.h"
#include "agent/accounts/KeysFile.h"
#include "agent/database/PendingLogins.h"
#include "agent/database/ServerDoors.h"
#include "agent/users/UnixUsers.h"
#include "agent/accounts/UserProcesses.h"
#include "agent/Commands.h"
#include "common/AgentProtocol.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/System.h"
#include "common/Version.h"
#include "common/WritablePlaces.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSettings>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// A helper mode's arguments, after its name.
QStringList helperArgs(int argc, char* argv[])
{
    QStringList args;
    for (int i = 2; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    return args;
}

} // namespace

int main(int argc, char* argv[])
{
    // An account's helper is started by the agent's descriptor
    // (/proc/self/fd/N), after which the kernel names it N: it takes the
    // program's name again, as ps and its account see it, and lets the
    // descriptor go, since it works through its standard streams alone.
    if (argc > 1 && (std::strcmp(argv[1], "--files") == 0 || std::strcmp(argv[1], "--keys") == 0)) {
        ::prctl(PR_SET_NAME, "kovo-agent");
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
    }
    // The file helper runs as an account's user for one operation: no
    // application object, no settings.
    if (argc > 1 && std::strcmp(argv[1], "--files") == 0) {
        return kovo::files::helper(helperArgs(argc, argv));
    }
    // The same for an account's authorized_keys file.
    if (argc > 1 && std::strcmp(argv[1], "--keys") == 0) {
        return kovo::hosting::keysHelper(helperArgs(argc, argv));
    }
    // And for the kill that ends an account's processes.
    if (argc > 1 && std::strcmp(argv[1], "--end") == 0) {
        return kovo::hosting::enderHelper(helperArgs(argc, argv));
    }
    // And for the kernel's objects of a deleted account's uid.
    if (argc > 1 && std::strcmp(argv[1], "--kernel") == 0) {
        return kovo::hosting::kernelHelper(helperArgs(argc, argv));
    }

    kovo::log::init();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kovo-agent"));
    QCoreApplication::setApplicationVersion(QLatin1String(kovo::kVersion));

    QCommandLineParser parser;
    parser.addHelpOption();
    kovo::addConfigOption(parser);
    const QCommandLineOption backupOption(
        QStringLiteral("backup"),
        QStringLiteral("Make one backup (accounts, panel database, settings) and exit."));
    parser.addOption(backupOption);
    const QCommandLineOption placesOption(
        QStringLiteral("writable-places"),
        QStringLiteral("Print the places accounts can write, which are kept nosuid, one a line, and exit."));
    parser.addOption(placesOption);
    const QCommandLineOption limitsOption(
        QStringLiteral("account-limits"),
        QStringLiteral("Print the lines of /etc/security/limits.d that bound every account's processes, and exit."));
    parser.addOption(limitsOption);
    parser.process(app);

    const QString path = kovo::configPath(parser);
    if (path.isEmpty())
        return 1;
    const QSettings settings(path, QSettings::IniFormat);
    // Like any service, it holds no folder of its own: its children, some of
    // them run as another user (the database's, an account's), start where
    // every user may be, whoever started it and from where.
    if (::chdir("/") != 0) {
        qCCritical(lcAgent, "agent: cannot change to the root folder: %s", std::strerror(errno));
        return 1;
    }

    uid_t allowed = ::getuid();
    const QString allowedUser = settings.value(QStringLiteral("agent/allowed_user")).toString();
    if (!allowedUser.isEmpty()) {
        kovo::UnixUser user;
        if (!kovo::findUser(allowedUser, &user)) {
            qCCritical(lcAgent, "agent: no such user: %s", allowedUser.toLocal8Bit().constData());
            return 1;
        }
        allowed = user.uid;
    }

    if (parser.isSet(backupOption))
        return kovo::backup::run(kovo::backup::load(settings));
    if (parser.isSet(limitsOption)) {
        const int processes =
            settings.value(QStringLiteral("agent/account_processes"), kovo::hosting::kAccountProcesses).toInt();
        if (processes < 1) {
            qCCritical(lcAgent, "agent: account_processes must be a positive number");
            return 1;
        }
        std::fputs(kovo::hosting::processLimits(processes).constData(), stdout);
        return 0;
    }
    const QStringList places = kovo::system::writablePlaces(settings);
    if (parser.isSet(placesOption)) {
        for (const QString& place : places)
            std::printf("%s\n", qPrintable(place));
        return 0;
    }

    // Before any request: no set-id bit of what an account can write takes
    // effect, which a suspension relies on; the places are found by the rule
    // again, also those made since the install.
    const kovo::system::Places found{places, kovo::system::writableSearch(settings)};
    QStringList failed;
    kovo::system::keepNosuid(found, &failed);
    for (const QString& place : std::as_const(failed))
        qCWarning(lcAgent, "agent: set-id bits take effect in %s", qUtf8Printable(place));

    const int connections =
        settings.value(QStringLiteral("agent/account_connections"), kovo::hosting::connectionLimit()).toInt();
    if (connections < 1) {
        qCCritical(lcAgent, "agent: account_connections must be a positive number");
        return 1;
    }
    kovo::hosting::setConnectionLimit(connections);
    // Before any request: nothing waits for it meanwhile.
    const QString unlimited = kovo::hosting::limitConnections();
    if (!unlimited.isEmpty())
        qCWarning(lcAgent, "agent: the connection limit of these accounts' roles stays as it was: %s",
                  qUtf8Printable(unlimited));

    // A run that ended while the database server's doors were shut leaves
    // them shut to every account.
    if (const QString shut = kovo::hosting::doors::openLeftovers(kovo::hosting::ownSocketPath()); !shut.isEmpty())
        qCWarning(lcAgent, "agent: the database server's doors: %s", qUtf8Printable(shut));

    // Subordinate ids that accounts were given before they were made without.
    for (const kovo::UnixUser& account : kovo::hosting::allAccounts())
        if (const QString error = kovo::hosting::dropSubordinateIds(account); !error.isEmpty())
            qCWarning(lcAgent, "agent: %s keeps its subordinate ids: %s", qUtf8Printable(account.name),
                      qUtf8Printable(error));

    if (!kovo::hosting::openOwnProgram()) {
        qCCritical(lcAgent, "agent: cannot open its own program: %s", std::strerror(errno));
        return 1;
    }
    kovo::Agent agent(allowed, kovo::system::monitoredServices(settings),
                      kovo::backup::load(settings), found);
    const QString socket =
        settings.value(QStringLiteral("agent/socket"), QLatin1String(kovo::kDefaultAgentSocket))
            .toString();
    const QString group = settings.value(QStringLiteral("agent/socket_group")).toString();
    if (!agent.listen(socket, group))
        return 1;
    return app.exec();
}
