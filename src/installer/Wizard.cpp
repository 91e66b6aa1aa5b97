/*
 * Builds the five-page wizard and reads all the pages' fields into one Options. options() reaches
 * into the target and settings forms directly, so both pages must exist; the settings page calls
 * it when it validates.
 */
#include "installer/Wizard.h"

#include "installer/Pages.h"
#include "installer/System.h"
#include "ui_SettingsPage.h"
#include "ui_TargetPage.h"

namespace kovo::installer {

Wizard::Wizard(QWidget* parent)
    : QWizard(parent)
{
    setWindowTitle(tr("Install Kovodesk"));
    setWizardStyle(QWizard::ModernStyle);
    setOption(QWizard::NoBackButtonOnLastPage);
    setOption(QWizard::NoCancelButtonOnLastPage);
    setButtonText(QWizard::CommitButton, tr("Install"));
    setMinimumSize(680, 600);

    // The pages follow the engine from the start, so it exists before them.
    target = new TargetPage;
    settings = new SettingsPage(this);
    check = new CheckPage(this);
    install = new InstallPage(this);
    done = new DonePage(this);
    // By default QWizard goes to the next higher id, so the PageId order is the order of the
    // pages.
    setPage(kTargetPage, target);
    setPage(kSettingsPage, settings);
    setPage(kCheckPage, check);
    setPage(kInstallPage, install);
    setPage(kDonePage, done);
}

// The pages go with QWizard's children, after the engine (a member).
Wizard::~Wizard() = default;

Options Wizard::options() const
{
    const Ui_TargetPage& where = *target->ui;
    const Ui_SettingsPage& with = *settings->ui;
    Options o;
    o.remote = where.remoteRadio->isChecked();
    o.sshHost = where.hostEdit->text().trimmed();
    o.sshUser = where.userEdit->text().trimmed();
    o.sshKey = where.keyEdit->text().trimmed();
    o.sshPort = where.portSpin->value();
    // Passwords are not trimmed, so leading and trailing spaces count.
    o.sudoPassword = where.sudoEdit->text();
    o.panelHost = with.panelHostEdit->text().trimmed().toLower();
    o.admin = with.adminEdit->text().trimmed();
    o.adminPassword = with.passwordEdit->text();
    const QString ns1 = with.ns1Edit->text().trimmed().toLower();
    const QString ns2 = with.ns2Edit->text().trimmed().toLower();
    // Name servers count only in pairs: "NS1.Example.org" and "ns2.example.org" give
    // "ns1.example.org,ns2.example.org". When one is missing, neither the name servers nor a
    // hostmaster is set.
    if (!ns1.isEmpty() && !ns2.isEmpty()) {
        o.nameservers = ns1 + QLatin1Char(',') + ns2;
        o.hostmaster = hostmasterFor(ns1);
    }
    o.backupDir = with.backupEdit->text().trimmed();
    o.bundle = findBundle();
    return o;
}

} // namespace kovo::installer
