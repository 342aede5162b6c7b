#pragma once

// The step dialog every workflow editor is built on: pages under a header with title, help and
// step counter; page checks run by Next with their messages in a red banner and on the failing
// fields; a read-only summary page where alone the user can finish. The basics, report settings
// and summary pages own their fields (workflow_basics_page.h, report_settings_page.h,
// workflow_summary_page.h); the mail setup sections and checks the editors share are still
// operations of this class, in workflow_sections.cpp, workflow_recipients_section.cpp and
// workflow_checks.cpp.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/editors/workflow/workflow_editor_inputs.h"
#include "envelorix/editors/workflow/report_settings_page.h"
#include "envelorix/editors/workflow/workflow_basics_page.h"
#include "envelorix/editors/workflow/workflow_page.h"
#include "envelorix/editors/workflow/workflow_summary_page.h"
#include "envelorix/lang/translation.h"
#include "envelorix/widgets/help_widgets.h"

#include <QDialog>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QFormLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QVBoxLayout;

namespace envelorix {

class DirectoryPickerField;
class LineEditWithButton;
class PathListField;
class StringListField;

class BaseWorkflowWizardDialog : public QDialog, public TranslationOwner, public FormatTranslationOwner {
    Q_OBJECT
public:
    static inline const QString ERROR_STYLE = QStringLiteral("border: 1px solid #c0392b;");

    // Editors call _build_frame() at the end of their own constructor.
    BaseWorkflowWizardDialog(const QString &category, const std::optional<Workflow> &workflow,
                             WorkflowEditorInputs inputs, QWidget *parent = nullptr);
    ~BaseWorkflowWizardDialog() override;

    // Texts through the parent walk, which ends at the main window.
    QString td(const QString &key, const QString &fallback) const override;
    QString _format_translation(const QString &key, const QString &fallback, const FormatArgs &values) const override;
    QString ft(const QString &key, const QString &fallback, const FormatArgs &values = {}) const;

    static QString resolved_window_title(const QString &category, const TranslateFn &translate);
    QString _resolved_window_title() const;

    // The resulting record: see _base_value for what every editor shares.
    virtual Workflow value() const = 0;
    virtual QString _summary_text() const;

    // --- Navigation ---------------------------------------------------------------------------
    void _go_back();
    void _go_next();
    bool _validate_current_step();
    void _show_errors(const QStringList &messages, const FieldErrors &field_errors);
    void _clear_errors();
    void _update_header();
    QString _current_page_key() const;
    void accept() override;

    // --- Page building --------------------------------------------------------------------------
    WorkflowWizardPage *_add_page(const QString &key, const QString &title, const QString &help_text);
    // Adds a page that owns its fields: it is loaded from the record now and checked on Next
    // unless the editor registers a check of its own for `key`.
    void _add_page(WorkflowWizardPage *page, const QString &key, const QString &title, const QString &help_text);
    void _register_field(const QString &key, QWidget *widget);
    // A form row whose label carries a help button; the label names the field for assistive tools.
    FormLabelWithHelp *_add_row(QFormLayout *form, const QString &label_text, QWidget *field, const QString &help_text);
    // "None" without data first, then the choices; the entry holding `value` is selected.
    QComboBox *_choice_combo(const IdChoices &choices, const std::optional<qint64> &value);
    void _build_summary_page();
    QStringList _recipient_summary_lines() const;
    QStringList _selected_fixed_files() const;

    // --- Manual-run binding -----------------------------------------------------------------------
    void _build_manual_run_toggle(QFormLayout *form, const QString &help_text);
    void _bind_manual_run_container(QWidget *widget);
    void _bind_manual_run_row(QWidget *label, QWidget *field);
    bool _manual_run_only_enabled() const;

    // --- Shared sections (workflow_sections.cpp, workflow_recipients_section.cpp) -------------------
    void _add_basics_page(const QString &help_text, const WorkflowBasicsPage::Setup &setup);
    void _add_report_settings_page(const QString &page_key, const ReportSettingsPage::Help &help);
    struct MailSetupHelp {
        QString recipient_mode, to, cc, bcc, reply_to, related_pattern;
    };
    WorkflowWizardPage *_build_mail_setup_page(const QString &title, const QString &help_text,
                                               bool include_triggering_file, const MailSetupHelp &help);
    void _build_attachment_pattern_section(QFormLayout *form, const QString &help_text, const Json &attachments);
    void _build_delivery_controls_section(QFormLayout *form, const Json &actions);
    std::pair<QComboBox *, StringListField *> _build_mailbox_source_folder_section(
        QFormLayout *form, const QStringList &selected_values, const QString &scanned_label,
        const QString &scanned_help, const QString &selected_label, const QString &selected_help,
        const QString &add_button_text, const QString &scan_button_text, const std::function<void()> &scan_handler,
        const std::function<void()> &add_handler);
    void _populate_variable_combo(QComboBox *combo, bool include_address_book = true, bool include_dates = true,
                                  bool address_book_first = true, const QString &preferred = QString());
    void _populate_recipient_variable_combos();
    void _insert_placeholder(LineEditWithButton *field, QComboBox *combo);
    void _insert_filename_variable();
    void _apply_recipient_mode_policy();
    void _update_recipient_mode_ui();
    virtual void _on_address_book_changed();
    void _populate_address_book_columns(const std::optional<qint64> &address_book_id);
    void _update_fixed_files_ui();
    void _update_filename_variable_ui();
    QString _default_result_path(const QString &suffix) const;
    void _update_send_folder_default_paths();

    // --- Shared checks (workflow_checks.cpp) ------------------------------------------------------
    virtual CheckResult _validate_mail();
    FieldErrors _validate_recipient_inputs(bool require_to, bool allow_placeholders) const;
    FieldErrors _validate_recipient_placeholder_columns() const;

    // --- Helpers for value() and the sections --------------------------------------------------------
    // id, category, last run and status, then what the basics page owns; the configuration is
    // the category defaults, without run memory (the store keeps the stored one).
    Workflow _base_value() const;
    // The mail setup page's keys as the mail editors save them: `recipients`, `attachments`
    // (with `attach_original` as given) and the two delivery keys of `actions`.
    void _write_mail_setup_sections(Json &config, bool attach_original) const;
    QString _yes_no(bool flag) const;

    QString category;
    Workflow workflow;
    WorkflowEditorInputs inputs;
    // Named as the inputs they came from, for the sections and the editors.
    const IdChoices &smtp_choices;
    const std::map<qint64, QString> &smtp_sender_emails;
    const bool has_default_mail_profile_smtp;
    const IdChoices &imap_choices;
    const IdChoices &mail_template_choices;
    const std::map<qint64, ValueChoices> &mail_template_language_choices;
    const IdChoices &address_book_choices;
    const std::map<qint64, QStringList> &address_book_columns;
    const std::map<qint64, std::vector<Json>> &address_book_rows;
    const ImapFolderScanner &imap_folder_scanner;

    Json _config;
    struct PageEntry {
        QString key;
        QString title;
        QString help_text;
    };
    std::vector<PageEntry> _pages;
    std::map<QString, PageCheck> _validators;
    std::map<QString, QWidget *> _field_map;

    // Frame widgets.
    QLabel *header_title_label = nullptr;
    HelpIconButton *header_help_button = nullptr;
    QLabel *error_banner = nullptr;
    QStackedWidget *page_stack = nullptr;
    QPushButton *back_button = nullptr;
    QPushButton *next_button = nullptr;
    QLabel *step_label = nullptr;
    QDialogButtonBox *button_box = nullptr;
    QPushButton *finish_button = nullptr;
    QPushButton *cancel_button = nullptr;
    QCheckBox *manual_run_only_check = nullptr;

    // The pages every editor shares.
    WorkflowBasicsPage *basics = nullptr;
    ReportSettingsPage *report_page = nullptr;
    WorkflowSummaryPage *summary_page = nullptr;

    // Mail setup page.
    QComboBox *recipient_mode_combo = nullptr;
    LineEditWithButton *to_edit = nullptr;
    LineEditWithButton *cc_edit = nullptr;
    LineEditWithButton *bcc_edit = nullptr;
    LineEditWithButton *reply_to_edit = nullptr;
    QComboBox *to_variable_combo = nullptr;
    QComboBox *cc_variable_combo = nullptr;
    QComboBox *bcc_variable_combo = nullptr;
    QComboBox *reply_to_variable_combo = nullptr;
    QCheckBox *attach_original_check = nullptr;
    QCheckBox *fixed_files_check = nullptr;
    PathListField *fixed_files_field = nullptr;
    QWidget *fixed_files_label = nullptr;
    QWidget *fixed_files_row = nullptr;
    LineEditWithButton *related_pattern_edit = nullptr;
    QComboBox *related_pattern_variable_combo = nullptr;
    QWidget *related_pattern_label = nullptr;
    QWidget *related_pattern_row = nullptr;
    QSpinBox *send_delay_spin = nullptr;
    QSpinBox *max_emails_per_run_spin = nullptr;

    // Schedule section (schedule_section.cpp).
    QComboBox *schedule_type_combo = nullptr;
    QLineEdit *time_of_day_edit = nullptr;
    QComboBox *weekday_combo = nullptr;
    QSpinBox *day_of_month_spin = nullptr;
    QCheckBox *run_missed_schedule_check = nullptr;
    QWidget *schedule_type_label = nullptr;
    QWidget *time_of_day_label = nullptr;
    QWidget *weekday_label = nullptr;
    QWidget *day_of_month_label = nullptr;
    QWidget *run_missed_schedule_label = nullptr;

    // Send from Folder controls the shared handlers keep in step when the editor has built them.
    DirectoryPickerField *folder_path_field = nullptr;
    LineEditWithButton *filename_pattern_edit = nullptr;
    QComboBox *filename_variable_combo = nullptr;
    DirectoryPickerField *move_file_to_field = nullptr;
    DirectoryPickerField *error_move_file_to_field = nullptr;
    QString _move_file_to_default;
    QString _error_move_file_to_default;

protected:
    // Adds the editor's pages; the last call is _build_summary_page().
    virtual void _build_pages() = 0;
    // Builds the header, the pages (through _build_pages) and the navigation.
    void _build_frame();

private:
    QWidget *_page_widget(int index) const;
};

}  // namespace envelorix
