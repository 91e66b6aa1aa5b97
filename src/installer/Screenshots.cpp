/*
 * Saves a PNG of each wizard page, filled with sample data. A demo wizard keeps the pages from
 * starting the engine. For each page the wizard restarts at it and sample engine signals are sent
 * by hand, then the window is grabbed. The signals must come after the restart, because entering a
 * page resets what it shows.
 */
#include "installer/Screenshots.h"

#include "common/SchemaVersion.h"
#include "installer/Check.h"
#include "installer/Pages.h"
#include "installer/Wizard.h"
#include "ui_SettingsPage.h"
#include "ui_TargetPage.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>

namespace kovo::installer {

namespace {

// Reserved documentation names only.
constexpr char kServer[] = "server.example.com";
constexpr char kPanel[] = "panel.example.com";
constexpr char kUser[] = "tobren";
constexpr char kPassword[] = "amber tulip windmills";
constexpr char kNs1[] = "ns1.example.com";
constexpr char kNs2[] = "ns2.example.com";

// File names are picked by page id.
const char* const kFiles[] = {"1-target", "2-settings", "3-check", "4-install", "5-done"};

constexpr char kStep[] = "DNS (PowerDNS, zones stored in PostgreSQL)";

QString sampleReport()
{
    return QLatin1String("<ul>") + li(true, QStringLiteral("Signed in as %1@%2").arg(QLatin1String(kUser), QLatin1String(kServer))) +
           li(true, QStringLiteral("Ubuntu 24.04.5 LTS")) + li(true, QStringLiteral("26 GB free on / (3 GB needed)")) +
           li(true, QStringLiteral("sudo works without a password")) + QLatin1String("</ul>");
}

void fillIn(Wizard& wizard)
{
    Ui_TargetPage& where = *wizard.target->ui;
    where.hostEdit->setText(QLatin1String(kServer));
    where.userEdit->setText(QLatin1String(kUser));
    Ui_SettingsPage& with = *wizard.settings->ui;
    with.panelHostEdit->setText(QLatin1String(kPanel));
    with.adminEdit->setText(QLatin1String(kUser));
    with.passwordEdit->setText(QLatin1String(kPassword));
    with.againEdit->setText(QLatin1String(kPassword));
    with.ns1Edit->setText(QLatin1String(kNs1));
    with.ns2Edit->setText(QLatin1String(kNs2));
}

// What the engine would have reported on the page just entered.
void playEngine(Wizard& wizard, int page)
{
    // checked, line and step are emitted directly on the engine, so the pages' own connections
    // react as they would in a real run.
    Engine& engine = wizard.engine();
    if (page == Wizard::kCheckPage)
        emit engine.checked(true, sampleReport(), false);
    if (page == Wizard::kInstallPage) {
        for (const QString& line : sampleInstallLog())
            emit engine.line(line);
        // Lines emitted directly on the engine's line signal skip the engine's own step-label
        // handling, so the step label needs its own emit.
        emit engine.step(QString::fromUtf8(kStep));
    }
}

} // namespace

QStringList sampleInstallLog()
{
    return {
        QStringLiteral("== packages"),
        QStringLiteral("== service account"),
        QStringLiteral("== programs -> /opt/kovodesk"),
        QStringLiteral("== config /etc/kovodesk/kovodesk.ini"),
        QStringLiteral("created"),
        QStringLiteral("== PostgreSQL role and database"),
        QStringLiteral("applied 001_initial.sql"),
        QStringLiteral("…"),
        QStringLiteral("schema at version %1 (%1 applied)").arg(db::kSchemaVersion),
        QStringLiteral("== ") + QLatin1String(kStep),
    };
}

int takeScreenshots(const QString& folder)
{
    QDir().mkpath(folder);
    Wizard wizard;
    // Demo mode keeps the check and install pages from calling the engine.
    wizard.demo = true;
    fillIn(wizard);
    wizard.resize(720, 640);
    wizard.show();
    for (int page = Wizard::kTargetPage; page <= Wizard::kDonePage; ++page) {
        // Restarting at the page runs its initializePage, as entering it would.
        wizard.setStartId(page);
        wizard.restart();
        playEngine(wizard, page);
        // Lets pending layout and paint happen before the window is grabbed.
        QApplication::processEvents();
        wizard.grab().save(folder + QLatin1Char('/') + QLatin1String(kFiles[page]) + QLatin1String(".png"), "PNG");
    }
    return 0;
}

} // namespace kovo::installer
