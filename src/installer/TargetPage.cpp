/*
 * First page: choose a local or a remote install. The SSH box follows the remote button, and the
 * local choice is disabled, with the reason shown, when this computer is unsupported. Next checks
 * only the SSH fields.
 */
#include "installer/Pages.h"

#include "installer/Options.h"
#include "installer/System.h"
#include "installer/Wizard.h"
#include "ui_TargetPage.h"

#include <QDir>
#include <QFileDialog>

namespace kovo::installer {

namespace {

// Only these messages of validate() are about the first page's fields.
const char* const kTargetWords[] = {"server", "user", "SSH key"};

} // namespace

TargetPage::TargetPage(QWidget* parent)
    : QWizardPage(parent)
    , ui(new Ui_TargetPage)
{
    ui->setupUi(this);
    // Kept so that the note can come back once an error shown in its place has been put right.
    m_sshNote = ui->sshNote->text();
    connect(ui->remoteRadio, &QRadioButton::toggled, ui->sshBox, &QWidget::setEnabled);
    ui->userEdit->setText(qEnvironmentVariable("USER"));

    QString reason;
    if (localSupported(&reason)) {
        ui->localNote->setText(tr("Your computer asks for your password once, to install as administrator."));
    } else {
        ui->localRadio->setEnabled(false);
        ui->localNote->setText(reason);
    }

    connect(ui->keyBrowse, &QPushButton::clicked, this, [this] {
        const QString file =
            QFileDialog::getOpenFileName(this, tr("Private SSH key"), QDir::homePath() + QLatin1String("/.ssh"));
        if (!file.isEmpty())
            ui->keyEdit->setText(file);
    });
}

TargetPage::~TargetPage()
{
    delete ui;
}

bool TargetPage::validatePage()
{
    if (ui->localRadio->isChecked())
        return true;
    // Only the SSH fields are set here. validate() may then object to the rest, but only messages
    // naming server, user or SSH key stop this page; the others are left to later pages.
    Options o;
    o.remote = true;
    o.sshHost = ui->hostEdit->text().trimmed();
    o.sshUser = ui->userEdit->text().trimmed();
    o.sshKey = ui->keyEdit->text().trimmed();
    const QString message = validate(o);
    for (const char* word : kTargetWords) {
        if (message.contains(QLatin1String(word))) {
            ui->sshNote->setText(message);
            ui->sshNote->setStyleSheet(QLatin1String(kRed));
            return false;
        }
    }
    // Restores the saved note and drops the red style after an earlier error.
    ui->sshNote->setText(m_sshNote);
    ui->sshNote->setStyleSheet(QString());
    return true;
}

} // namespace kovo::installer
