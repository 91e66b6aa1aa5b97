/*
 * Second page: it fills two fields when it opens and, on Next, runs its checks in order (matching
 * passwords, then both name servers or neither, then validate() over all the wizard's options),
 * showing the first failure in red.
 */
#include "installer/Pages.h"

#include "installer/Options.h"
#include "installer/Wizard.h"
#include "ui_SettingsPage.h"
#include "ui_TargetPage.h"

namespace kovo::installer {

SettingsPage::SettingsPage(Wizard* wizard)
    : ui(new Ui_SettingsPage)
    , m_wizard(wizard)
{
    ui->setupUi(this);
    ui->errorLabel->setStyleSheet(QLatin1String(kRed));
}

SettingsPage::~SettingsPage()
{
    delete ui;
}

void SettingsPage::initializePage()
{
    // A server's name is the likely address of its panel; an IP address is not.
    const Ui_TargetPage& where = *m_wizard->target->ui;
    const QString server = where.hostEdit->text().trimmed();
    if (ui->panelHostEdit->text().isEmpty() && where.remoteRadio->isChecked() &&
        server.contains(QLatin1Char('.')) && !server.at(0).isDigit())
        ui->panelHostEdit->setText(server);
    if (ui->adminEdit->text().isEmpty())
        ui->adminEdit->setText(qEnvironmentVariable("USER"));
}

bool SettingsPage::validatePage()
{
    QString error;
    if (ui->passwordEdit->text() != ui->againEdit->text())
        error = tr("The two passwords are not the same.");
    else if (ui->ns1Edit->text().trimmed().isEmpty() != ui->ns2Edit->text().trimmed().isEmpty())
        error = tr("Fill in both name servers, or neither.");
    else
        error = validate(m_wizard->options());
    ui->errorLabel->setText(error);
    return error.isEmpty();
}

} // namespace kovo::installer
