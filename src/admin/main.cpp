// kovo-admin: the administrator's command line. One command per run, no
// event loop, exit code 0 or 1.

#include "Commands.h"

#include "common/Config.h"
#include "common/Db.h"
#include "common/Log.h"
#include "common/Version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSettings>
#include <QSqlQuery>
#include <QVariant>

#include <cstdio>

namespace kovo::admin {

void printLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

} // namespace kovo::admin

namespace {

using kovo::admin::Call;

constexpr int kAnyCount = -1;

const char kUsage[] = "migrate | add-user NAME | add-site HOST NAME | add-log HOST PATH | "
                      "import-log HOST FILE... | geoip-update [FILE] | import-gsc HOST FILE | "
                      "rollup HOST | set KEY VALUE";

struct Command {
    const char* word;
    int minArgs;    // positional arguments, the command word included
    int maxArgs;    // kAnyCount: no upper limit
    bool takesHost; // the second argument names a site
    int (*run)(const Call&);
};

// Tried in order; a word with the wrong count goes on to the next rows.
const Command kCommands[] = {
    {"migrate", 1, kAnyCount, false, kovo::admin::migrate},
    {"add-user", 2, 2, false, kovo::admin::addUser},
    {"add-site", 3, 3, false, kovo::admin::addSite},
    {"add-log", 3, 3, true, kovo::admin::addLog},
    {"import-log", 3, kAnyCount, true, kovo::admin::importLog},
    {"import-gsc", 3, 3, true, kovo::admin::importGsc},
    {"rollup", 2, 2, true, kovo::admin::rollup},
    {"set", 3, 3, false, kovo::admin::setSetting},
    {"geoip-update", 1, kAnyCount, false, kovo::admin::geoipUpdate},
};

// The id of the site with that host, or 0 after saying why.
int siteId(const QString& host)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT id FROM kovo.sites WHERE host = lower(?)"));
    q.addBindValue(host);
    if (kovo::db::exec(q) && q.next())
        return q.value(0).toInt();
    qCCritical(lcAdmin, "unknown site %s (add it with add-site)", qUtf8Printable(host));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    kovo::log::init();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kovo-admin"));
    QCoreApplication::setApplicationVersion(QLatin1String(kovo::kVersion));

    QCommandLineParser parser;
    parser.addHelpOption();
    kovo::addConfigOption(parser);
    parser.addOption(QCommandLineOption(QStringLiteral("role"),
                                        QStringLiteral("Role for add-user (maintainer or customer)."),
                                        QStringLiteral("role"), QStringLiteral("maintainer")));
    parser.addPositionalArgument(QStringLiteral("command"), QString::fromLatin1(kUsage));
    parser.process(app);

    const QString config = kovo::configPath(parser);
    Call call;
    call.args = parser.positionalArguments();
    if (config.isEmpty() || call.args.isEmpty())
        parser.showHelp(1);
    call.role = parser.value(QStringLiteral("role"));

    // Opened before the command word is looked at.
    const QSettings settings(config, QSettings::IniFormat);
    if (!kovo::db::open(settings, QStringLiteral("kovo-admin")))
        return 1;

    const int count = int(call.args.size());
    for (const Command& command : kCommands) {
        if (call.args.at(0) != QLatin1String(command.word) || count < command.minArgs
            || (command.maxArgs != kAnyCount && count > command.maxArgs))
            continue;
        if (command.takesHost) {
            call.siteId = siteId(call.args.at(1));
            if (call.siteId == 0)
                return 1;
        }
        return command.run(call);
    }
    parser.showHelp(1);
}
