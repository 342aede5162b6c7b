#pragma once

#include "envelorix/core/models.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace envelorix {

// The settings page: language, close behaviour, background start, auto-start and history
// retention, plus the two full-configuration buttons.
class SettingsPageWidget : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPageWidget(QWidget *parent = nullptr);
    QString td(const QString &key, const QString &fallback) const;
    void retranslate_ui();
    void _populate_language_combo();
    // Shows the record; the texts and the language list are the retranslation's business.
    void apply_settings(const AppSettings &settings);

    QPushButton *export_button = nullptr;
    QPushButton *import_button = nullptr;
    QGroupBox *settings_box = nullptr;
    QFormLayout *settings_layout = nullptr;
    QLabel *language_label = nullptr;
    QComboBox *language_combo = nullptr;
    QLabel *close_behavior_label = nullptr;
    QCheckBox *minimize_to_tray_check = nullptr;
    QLabel *start_background_label = nullptr;
    QCheckBox *start_in_background_check = nullptr;
    QLabel *auto_start_label = nullptr;
    QCheckBox *auto_start_check = nullptr;
    QLabel *log_retention_label = nullptr;
    QSpinBox *log_retention_spin = nullptr;
};

}  // namespace envelorix
