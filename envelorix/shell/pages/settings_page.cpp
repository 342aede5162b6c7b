#include "envelorix/shell/pages/settings_page.h"

#include "envelorix/lang/translation.h"
#include "envelorix/widgets/field_room.h"
#include "envelorix/widgets/wrapping_check_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace envelorix {

SettingsPageWidget::SettingsPageWidget(QWidget *parent) : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    auto *button_row = new QHBoxLayout();
    export_button = new QPushButton(this);
    import_button = new QPushButton(this);
    button_row->addWidget(export_button);
    button_row->addWidget(import_button);
    button_row->addStretch();
    layout->addLayout(button_row);

    settings_box = new QGroupBox(this);
    settings_layout = new QFormLayout(settings_box);
    language_label = new QLabel(settings_box);
    language_combo = new QComboBox(settings_box);
    close_behavior_label = new QLabel(settings_box);
    minimize_to_tray_check = new WrappingCheckBox(settings_box);
    start_background_label = new QLabel(settings_box);
    start_in_background_check = new WrappingCheckBox(settings_box);
    auto_start_label = new QLabel(settings_box);
    auto_start_check = new WrappingCheckBox(settings_box);
    log_retention_label = new QLabel(settings_box);
    log_retention_spin = new QSpinBox(settings_box);
    log_retention_spin->setRange(1, 365);
    // Typed digits change the value only when editing finishes; arrow steps change it at
    // once. Typing "10" must never pass through a retention of 1 day.
    log_retention_spin->setKeyboardTracking(false);
    keep_spin_box_whole(log_retention_spin);
    settings_layout->addRow(language_label, language_combo);
    settings_layout->addRow(close_behavior_label, minimize_to_tray_check);
    settings_layout->addRow(start_background_label, start_in_background_check);
    settings_layout->addRow(auto_start_label, auto_start_check);
    settings_layout->addRow(log_retention_label, log_retention_spin);
    layout->addWidget(settings_box);
    layout->addStretch();
    retranslate_ui();
}

QString SettingsPageWidget::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

void SettingsPageWidget::retranslate_ui() {
    export_button->setText(td(QStringLiteral("settings.export_full_config"), QStringLiteral("Export full config")));
    import_button->setText(td(QStringLiteral("settings.import_full_config"), QStringLiteral("Import full config")));
    settings_box->setTitle(td(QStringLiteral("page.settings.title"), QStringLiteral("Settings")));
    language_label->setText(td(QStringLiteral("settings.language"), QStringLiteral("Language")));
    close_behavior_label->setText(td(QStringLiteral("settings.close_behavior"), QStringLiteral("Close behavior")));
    minimize_to_tray_check->setText(
        td(QStringLiteral("settings.minimize_to_tray"), QStringLiteral("Minimize to tray on close")));
    start_background_label->setText(
        td(QStringLiteral("settings.start_background_label"), QStringLiteral("Start in background")));
    start_in_background_check->setText(
        td(QStringLiteral("settings.start_in_background"), QStringLiteral("Start the app in the background")));
    auto_start_label->setText(td(QStringLiteral("settings.auto_start_label"), QStringLiteral("Auto start")));
    auto_start_check->setText(td(QStringLiteral("settings.auto_start"), QStringLiteral("Launch on system startup")));
    log_retention_label->setText(td(QStringLiteral("settings.log_retention_days"), QStringLiteral("Log retention days")));
    _populate_language_combo();
}

void SettingsPageWidget::_populate_language_combo() {
    const QString previous = language_combo->currentData().toString();
    const QSignalBlocker blocker(language_combo);
    language_combo->clear();
    for (const auto &[code, label] : get_available_ui_languages())
        language_combo->addItem(td(QStringLiteral("language.") + code, label) + QStringLiteral(" (") + code +
                                    QLatin1Char(')'),
                                code);
    const int index = previous.isEmpty() ? 0 : language_combo->findData(previous);
    language_combo->setCurrentIndex(std::max(index, 0));
}

void SettingsPageWidget::apply_settings(const AppSettings &settings) {
    // Refreshes come after every run: a control is written only when its value differs, so
    // nothing the user is looking at or typing into is rewritten under the caret.
    QString code = settings.ui_language.trimmed().toLower();
    if (code.isEmpty()) code = QStringLiteral("en");
    int index = language_combo->findData(code);
    if (index < 0) index = language_combo->findData(QStringLiteral("en"));
    index = std::max(index, 0);
    if (language_combo->currentIndex() != index) language_combo->setCurrentIndex(index);
    for (const auto &[check, value] : {std::pair{minimize_to_tray_check, settings.minimize_to_tray},
                                       std::pair{start_in_background_check, settings.start_in_background},
                                       std::pair{auto_start_check, settings.auto_start}})
        if (check->isChecked() != value) check->setChecked(value);
    // Digits typed but not yet committed differ from the value: the user is editing.
    const int days = std::clamp(settings.default_log_retention_days, 1, 365);
    const bool typing = log_retention_spin->cleanText() != log_retention_spin->locale().toString(log_retention_spin->value());
    if (!typing && log_retention_spin->value() != days) log_retention_spin->setValue(days);
}

}  // namespace envelorix
