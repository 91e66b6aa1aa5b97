/*
 * Wizard commit page that runs the engine's check of the chosen target and lets the user go on
 * only after a passing verdict. Entering the page or pressing the again button clears the last
 * result and starts a check. The engine's checked signal, connected once in the constructor, fills
 * in the report and a summary. In demo mode no check starts, and the page waits for a checked
 * signal sent from elsewhere.
 */
#include "installer/Pages.h"

#include "installer/Wizard.h"
#include "ui_CheckPage.h"

namespace kovo::installer {

namespace {

// The items carry their own marks; the list's bullets would repeat them.
constexpr char kReportStyle[] = "<style>ul { list-style-type: none; -qt-list-indent: 0; }</style>";

} // namespace

CheckPage::CheckPage(Wizard* wizard)
    : ui(new Ui_CheckPage)
    , m_wizard(wizard)
{
    ui->setupUi(this);
    // As the commit page its Next button starts the install, and the wizard offers no way back
    // past it.
    setCommitPage(true);
    connect(ui->againButton, &QPushButton::clicked, this, &CheckPage::runCheck);
    connect(&wizard->engine(), &Engine::checked, this, &CheckPage::showVerdict);
}

CheckPage::~CheckPage()
{
    delete ui;
}

void CheckPage::initializePage()
{
    runCheck();
}

bool CheckPage::isComplete() const
{
    return m_ok;
}

void CheckPage::runCheck()
{
    m_ok = false;
    // Makes the wizard read isComplete again, so Next turns off at once while the check runs.
    emit completeChanged();
    ui->againButton->setEnabled(false);
    ui->summaryLabel->clear();
    ui->resultLabel->setText(tr("Checking…"));
    if (!m_wizard->demo)
        m_wizard->engine().check(m_wizard->options());
}

void CheckPage::showVerdict(bool ok, const QString& report, bool needsSudoPassword)
{
    m_ok = ok;
    ui->resultLabel->setText(QLatin1String(kReportStyle) + report);
    ui->againButton->setEnabled(true);
    // The summary depends first on the verdict, then on whether the engine blames a missing sudo
    // password.
    if (ok)
        ui->summaryLabel->setText(tr("<b>Ready.</b> Install sets up Apache, PostgreSQL, PHP, PowerDNS and "
                                     "Kovodesk, then creates your login."));
    else if (needsSudoPassword)
        ui->summaryLabel->setText(
            tr("<b>Go back to the first page</b> and enter the sudo password, then check again."));
    else
        ui->summaryLabel->setText(tr("<b>Fix what is marked</b>, then check again."));
    // Next follows m_ok, which now holds this verdict.
    emit completeChanged();
}

} // namespace kovo::installer
