#pragma once

// The step dialog every workflow editor is built on: pages under a header with title, help and
// step counter; page checks run by Next with their messages in a red banner and on the failing
// fields; a read-only summary page where alone the user can finish. Each page owns its fields
// (WorkflowWizardPage: load, check, apply); the frame keeps navigation, the banner, the error
// outlines and the summary, and hands the pages the shared choice lists and row builders.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/editors/workflow/workflow_editor_inputs.h"
#include "envelorix/editors/workflow/report_settings_page.h"
#include "envelorix/editors/workflow/workflow_basics_page.h"
#include "envelorix/editors/workflow/workflow_mail_setup_page.h"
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
    // `none_text` is the first entry, agreeing with the chosen thing's noun where a language needs it.
    QComboBox *_choice_combo(const IdChoices &choices, const std::optional<qint64> &value, const QString &none_text);
    void _build_summary_page();

    // --- Shared pages (workflow_sections.cpp) ---------------------------------------------------------
    void _add_basics_page(const QString &help_text, const WorkflowBasicsPage::Setup &setup);
    void _add_report_settings_page(const QString &page_key, const ReportSettingsPage::Help &help);
    // Adds the mail setup page as "mail" and lets it follow the chosen address book.
    void _add_mail_setup_page(MailSetupPage *page, const QString &title, const QString &help_text);
    // An insert-field combo: the chosen address book's columns and the date variables, each
    // under a disabled section title; keeps the current value, else `preferred`, where offered.
    void _populate_variable_combo(QComboBox *combo, bool include_address_book = true, bool include_dates = true,
                                  bool address_book_first = true, const QString &preferred = QString());

    // --- Helpers for value() and the sections --------------------------------------------------------
    // id, category, last run and status, then what the basics page owns; the configuration is
    // the category defaults, without run memory (the store keeps the stored one).
    Workflow _base_value() const;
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

    // The pages every editor shares; the mail setup page only in the editors that send mail.
    WorkflowBasicsPage *basics = nullptr;
    MailSetupPage *mail_page = nullptr;
    ReportSettingsPage *report_page = nullptr;
    WorkflowSummaryPage *summary_page = nullptr;

protected:
    // Adds the editor's pages; the last call is _build_summary_page().
    virtual void _build_pages() = 0;
    // Builds the header, the pages (through _build_pages) and the navigation.
    void _build_frame();
};

}  // namespace envelorix
