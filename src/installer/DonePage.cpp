/*
 * Final wizard page, showing where to sign in and what to do next. It reads the wizard's options
 * when the page is entered. It fills the HTML template with the admin login, the panel address,
 * the panel host and the machine it runs on.
 */
#include "installer/Pages.h"

#include "installer/Wizard.h"
#include "ui_DonePage.h"

namespace kovo::installer {

namespace {

constexpr char kDone[] =
    "<p>Open the panel and sign in as <b>%1</b>:</p>"
    "<p style='font-size: 15pt'><a href='%2'>%2</a></p>"
    "<p>Until a Let's Encrypt certificate is set up, the panel uses a self-signed one, so your browser "
    "warns once.</p>"
    "<p><b>Next steps</b></p><ul>"
    "<li>Point <b>%3</b> at %4 in DNS, so the address above works from anywhere.</li>"
    "<li>Turn on the firewall and sign-in protection under <i>Security</i>.</li>"
    "<li>Check that nightly backups land somewhere safe under <i>Backups</i>.</li></ul>";

} // namespace

DonePage::DonePage(Wizard* wizard)
    : ui(new Ui_DonePage)
    , m_wizard(wizard)
{
    ui->setupUi(this);
}

DonePage::~DonePage()
{
    delete ui;
}

void DonePage::initializePage()
{
    const Options o = m_wizard->options();
    const QString address = QLatin1String("https://") + o.panelHost + QLatin1Char('/');
    // The machine to point DNS at is the SSH host for a remote install.
    const QString where = o.remote ? o.sshHost : tr("this computer");
    // One pass: no value is read again as a placeholder.
    ui->doneLabel->setText(tr(kDone).arg(o.admin.toHtmlEscaped(), address.toHtmlEscaped(),
                                         o.panelHost.toHtmlEscaped(), where.toHtmlEscaped()));
}

} // namespace kovo::installer
