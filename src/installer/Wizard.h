#pragma once

#include "installer/Engine.h"
#include "installer/Options.h"

#include <QWizard>

namespace kovo::installer {

class TargetPage;
class SettingsPage;
class CheckPage;
class InstallPage;
class DonePage;

// The style sheet of error texts on the pages.
inline constexpr char kRed[] = "color: #b8402f;";

// The desktop installer: where, settings, check, install, done. The pages
// hold the forms and their logic; the engine does the work.
class Wizard : public QWizard {
    Q_OBJECT
public:
    enum PageId : int { kTargetPage, kSettingsPage, kCheckPage, kInstallPage, kDonePage };

    explicit Wizard(QWidget* parent = nullptr);
    ~Wizard() override;

    // The settings as the pages' fields give them now.
    Options options() const;
    Engine& engine() { return m_engine; }

    // Screenshots: no page starts a check or an install.
    bool demo = false;
    // Owned by the wizard once added.
    TargetPage* target = nullptr;
    SettingsPage* settings = nullptr;
    CheckPage* check = nullptr;
    InstallPage* install = nullptr;
    DonePage* done = nullptr;

private:
    Engine m_engine;
};

} // namespace kovo::installer
