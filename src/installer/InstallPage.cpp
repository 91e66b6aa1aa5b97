/*
 * Wizard page that runs the install and shows its progress. Entering the page disables Cancel and
 * starts the engine's install, except in demo mode. The engine's step, line and finished signals,
 * connected in the constructor, update the label, append to the log and show the outcome. Next
 * turns on only after a successful install.
 */
#include "installer/Pages.h"

#include "installer/Wizard.h"
#include "ui_InstallPage.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QScrollBar>

namespace kovo::installer {

InstallPage::InstallPage(Wizard* wizard)
    : ui(new Ui_InstallPage)
    , m_wizard(wizard)
{
    ui->setupUi(this);
    ui->log->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    Engine& engine = wizard->engine();
    connect(&engine, &Engine::step, ui->stepLabel, &QLabel::setText);
    connect(&engine, &Engine::line, this, &InstallPage::addLine);
    connect(&engine, &Engine::finished, this, &InstallPage::showEnd);
}

InstallPage::~InstallPage()
{
    delete ui;
}

void InstallPage::initializePage()
{
    // No way out while a step runs; the end of the install gives it back.
    QAbstractButton* cancel = m_wizard->button(QWizard::CancelButton);
    cancel->setEnabled(false);
    // A single-shot connection, so entering the page again does not stack handlers.
    connect(&m_wizard->engine(), &Engine::finished, cancel, [cancel] { cancel->setEnabled(true); },
            Qt::SingleShotConnection);
    m_done = false;
    // A maximum of 0 makes the bar a busy indicator while the length of the install is unknown.
    ui->progress->setMaximum(0);
    // Clears the red style a failed run may have left.
    ui->stepLabel->setStyleSheet(QString());
    if (!m_wizard->demo)
        m_wizard->engine().install(m_wizard->options());
}

bool InstallPage::isComplete() const
{
    return m_done;
}

void InstallPage::addLine(const QString& text)
{
    ui->log->appendPlainText(text);
    QScrollBar* bar = ui->log->verticalScrollBar();
    // Keeps the newest line in view.
    bar->setValue(bar->maximum());
}

void InstallPage::showEnd(bool ok, const QString& message)
{
    // A range of 0 to 1 ends the busy indicator, so the value shows a full or an empty bar.
    ui->progress->setMaximum(1);
    if (ok) {
        ui->progress->setValue(1);
        ui->stepLabel->setText(tr("Done."));
        m_done = true;
        emit completeChanged();
        return;
    }
    ui->progress->setValue(0);
    ui->stepLabel->setStyleSheet(QLatin1String(kRed));
    ui->stepLabel->setText(message + tr(" Nothing is half-set: running the installer again continues safely."));
    // After a failure the page stays incomplete; the only way on is Cancel, relabelled Close.
    m_wizard->setButtonText(QWizard::CancelButton, tr("Close"));
}

} // namespace kovo::installer
