#pragma once

#include <QString>
#include <QWizardPage>

class Ui_TargetPage;
class Ui_SettingsPage;
class Ui_CheckPage;
class Ui_InstallPage;
class Ui_DonePage;

// The wizard's five pages: each wraps its form (ui, made in the constructor)
// with the page's logic.
namespace kovo::installer {

class Wizard;

// Here or on a server, and how to reach the server.
class TargetPage : public QWizardPage {
    Q_OBJECT
public:
    explicit TargetPage(QWidget* parent = nullptr);
    ~TargetPage() override;
    bool validatePage() override;

    Ui_TargetPage* ui;

private:
    QString m_sshNote; // the note, shown again once an error is mended
};

// The panel's address, the first login, DNS and backups.
class SettingsPage : public QWizardPage {
    Q_OBJECT
public:
    explicit SettingsPage(Wizard* wizard);
    ~SettingsPage() override;
    void initializePage() override;
    bool validatePage() override;

    Ui_SettingsPage* ui;

private:
    Wizard* m_wizard;
};

// The engine's check; the commit page, whose button installs.
class CheckPage : public QWizardPage {
    Q_OBJECT
public:
    explicit CheckPage(Wizard* wizard);
    ~CheckPage() override;
    void initializePage() override;
    bool isComplete() const override;

    Ui_CheckPage* ui;

private:
    void runCheck();
    void showVerdict(bool ok, const QString& report, bool needsSudoPassword);

    Wizard* m_wizard;
    bool m_ok = false;
};

// The install's steps and log.
class InstallPage : public QWizardPage {
    Q_OBJECT
public:
    explicit InstallPage(Wizard* wizard);
    ~InstallPage() override;
    void initializePage() override;
    bool isComplete() const override;

    Ui_InstallPage* ui;

private:
    void addLine(const QString& text);
    void showEnd(bool ok, const QString& message);

    Wizard* m_wizard;
    bool m_done = false;
};

// How to reach the panel now.
class DonePage : public QWizardPage {
    Q_OBJECT
public:
    explicit DonePage(Wizard* wizard);
    ~DonePage() override;
    void initializePage() override;

    Ui_DonePage* ui;

private:
    Wizard* m_wizard;
};

} // namespace kovo::installer
