// kovo-installer: the wizard, the command line (--cli, --help) or the
// screenshots of the wizard's pages (--screenshots FOLDER).
#include "installer/Cli.h"
#include "installer/Screenshots.h"
#include "installer/Wizard.h"

#include <QApplication>
#include <QStringList>

int main(int argc, char** argv)
{
    QStringList args;
    // Starts at 1 so that the program's own name is not taken for an option.
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    // These are tested before a QApplication exists, so the command line runs without a display;
    // runCli gets the raw argc and argv.
    if (args.contains(QLatin1String("--cli")) || args.contains(QLatin1String("--help")) ||
        args.contains(QLatin1String("-h")))
        return kovo::installer::runCli(argc, argv);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kovo-installer"));
    QApplication::setApplicationDisplayName(QStringLiteral("Install Kovodesk"));
    const qsizetype shots = args.indexOf(QLatin1String("--screenshots"));
    // A --screenshots with no folder after it is ignored, and the wizard opens instead.
    if (shots >= 0 && shots + 1 < args.size())
        return kovo::installer::takeScreenshots(args.at(shots + 1));

    kovo::installer::Wizard wizard;
    wizard.show();
    return QApplication::exec();
}
