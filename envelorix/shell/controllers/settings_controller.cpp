#include "envelorix/shell/controllers/settings_controller.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/lang/stored_texts.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/import_export_controller.h"
#include "envelorix/shell/pages/settings_page.h"
#include "envelorix/shell/window_icons.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QPushButton>
#include <QSpinBox>

namespace envelorix {

QWidget *SettingsController::build_page() {
    _page = new SettingsPageWidget(&_window);
    _page->export_button->setIcon(ui_icon(QStringLiteral("export"), 18, QStringLiteral("export")));
    _page->import_button->setIcon(ui_icon(QStringLiteral("import"), 18, QStringLiteral("import")));
    style_action_button(_page->export_button);
    style_action_button(_page->import_button);

    connect(_page->language_combo, &QComboBox::currentIndexChanged, this, &SettingsController::_save_from_page);
    for (QCheckBox *check : {_page->minimize_to_tray_check, _page->start_in_background_check, _page->auto_start_check})
        connect(check, &QCheckBox::toggled, this, &SettingsController::_save_from_page);
    connect(_page->log_retention_spin, &QSpinBox::valueChanged, this, &SettingsController::_save_from_page);
    ImportExportController *transfer = _controllers.import_export;
    connect(_page->export_button, &QPushButton::clicked, transfer, &ImportExportController::export_full_config);
    connect(_page->import_button, &QPushButton::clicked, transfer, &ImportExportController::import_full_config);
    return _page;
}

void SettingsController::retranslate_page() {
    if (_page) _page->retranslate_ui();
}

void SettingsController::refresh(const std::optional<QString> &) {
    if (!_page) return;
    _updating_page = true;
    _page->apply_settings(_services.app_settings());
    _updating_page = false;
}

void SettingsController::_save_from_page() {
    if (_updating_page) return;
    const AppSettings previous = _services.app_settings();
    AppSettings settings;
    const QString code = _page->language_combo->currentData().toString();
    settings.ui_language = code.isEmpty() ? QStringLiteral("en") : code;
    settings.minimize_to_tray = _page->minimize_to_tray_check->isChecked();
    settings.start_in_background = _page->start_in_background_check->isChecked();
    settings.auto_start = _page->auto_start_check->isChecked();
    settings.default_log_retention_days = _page->log_retention_spin->value();
    _services.set_app_settings(settings);
    try {
        sync_auto_start();
        save_settings(settings_path(), settings);
    } catch (const std::exception &error) {
        _services.set_app_settings(previous);
        refresh();
        show_error(error_text(error));
        return;
    }
    _services.load_translations(settings.ui_language);
    guarded([this] {
        _window.retranslate_ui();
        _window.refresh_all();
    });
}

void SettingsController::sync_auto_start() {
    try {
        if (_services.app_settings().auto_start)
            install_auto_start(_services.auto_start.platform, _auto_start_paths(), startup_command(), app_data_dir());
        else
            remove_auto_start(_auto_start_paths());
    } catch (const AppError &error) {
        // The entry's errors are written in English: shown in the interface language.
        throw AppError(translate_stored_text(QString::fromUtf8(error.what()), _services.translate_fn(),
                                             _services.format_translation_fn()),
                       error.kind());
    }
}

QStringList SettingsController::startup_command() {
    const QFileInfo executable(QCoreApplication::applicationFilePath());
    const QString resolved = executable.canonicalFilePath();
    return {resolved.isEmpty() ? executable.absoluteFilePath() : resolved};
}

AutoStartPaths SettingsController::_auto_start_paths() const {
    return auto_start_paths(_services.auto_start.home, _services.auto_start.environment);
}

}  // namespace envelorix
