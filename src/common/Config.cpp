/*
 * Finds the configuration file a program starts from and reads one panel setting.
 * addConfigOption() must run on the parser before it parses the command line, and configPath()
 * after that, since it reads the parsed value. The returned path is either an existing file or
 * empty.
 */
#include "common/Config.h"
#include "common/Log.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QSettings>
#include <QtGlobal>

namespace kovo {

namespace {
const char kDefaultPath[] = "/etc/kovodesk/kovodesk.ini";
}

void addConfigOption(QCommandLineParser& parser)
{
    parser.addOption(QCommandLineOption({QStringLiteral("c"), QStringLiteral("config")},
                                        QStringLiteral("Configuration file."),
                                        QStringLiteral("file")));
}

QString configPath(const QCommandLineParser& parser)
{
    QString path = parser.value(QStringLiteral("config"));
    // An option given with an empty value counts as not given, and so does an empty variable, so
    // each falls through to the next candidate.
    if (path.isEmpty())
        path = qEnvironmentVariable("KOVO_CONFIG");
    if (path.isEmpty())
        path = QString::fromLatin1(kDefaultPath);

    // QFileInfo follows symbolic links, so a link to a regular file counts.
    const QFileInfo info(path);
    if (info.exists() && info.isFile())
        return path;

    qCCritical(lcConfig, "config file not found: %s", path.toLocal8Bit().constData());
    return QString();
}

QString publicUrl(const QSettings& settings, const QString& unset)
{
    return settings.value(QStringLiteral("web/public_url"), unset).toString();
}

} // namespace kovo
