#pragma once

// The settings page: the settings saved as they change, the auto-start entry kept in line
// with them, and the buttons of the full-configuration backup.

#include "envelorix/shell/controllers/page_controller.h"
#include "envelorix/shell/pages/auto_start.h"

#include <QStringList>

namespace envelorix {

class SettingsPageWidget;

class SettingsController : public PageController {
    Q_OBJECT
public:
    using PageController::PageController;

    QWidget *build_page() override;
    void retranslate_page() override;
    void refresh(const std::optional<QString> &selected = std::nullopt) override;

    // Installs or removes the auto-start entry as the current settings say; raises its error.
    void sync_auto_start();
    // The command an auto-start entry runs: this program's executable.
    static QStringList startup_command();

private:
    void _save_from_page();
    AutoStartPaths _auto_start_paths() const;

    SettingsPageWidget *_page = nullptr;
    bool _updating_page = false;
};

}  // namespace envelorix
