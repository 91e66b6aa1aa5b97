#include "agent/AccountSql.h"
#include "agent/Agent.h"
#include "agent/Backup.h"
#include "agent/Files.h"
#include "agent/KeysFile.h"
#include "agent/UnixUsers.h"
#include "common/AgentProtocol.h"
#include "common/Config.h"
#include "common/Log.h"
#include "common/System.h"
#include "common/Version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSettings>

#include <cstring>
#include <unistd.h>

int main(int argc, char* argv[])
{
    // The file helper runs as an account's user for one operation: no
    // application object, no settings.
    if (argc > 1 && std::strcmp(argv[1], "--files") == 0) {
        QStringList args;
        for (int i = 2; i < argc; ++i)
            args.append(QString::fromLocal8Bit(argv[i]));
        return kovo::files::helper(args);
    }
    // The same for an account's authorized_keys file.
    if (argc > 1 && std::strcmp(argv[1], "--keys") == 0) {
        QStringList args;
        for (int i = 2; i < argc; ++i)
            args.append(QString::fromLocal8Bit(argv[i]));
        return kovo::hosting::keysHelper(args);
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
    parser.process(app);

    const QString path = kovo::configPath(parser);
    if (path.isEmpty())
        return 1;
    const QSettings settings(path, QSettings::IniFormat);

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

    kovo::Agent agent(allowed, kovo::system::monitoredServices(settings),
                      kovo::backup::load(settings));
    const QString socket =
        settings.value(QStringLiteral("agent/socket"), QLatin1String(kovo::kDefaultAgentSocket))
            .toString();
    const QString group = settings.value(QStringLiteral("agent/socket_group")).toString();
    if (!agent.listen(socket, group))
        return 1;
    return app.exec();
}
