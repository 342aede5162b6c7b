#pragma once

// The editor of one template set: every MailTemplate that shares one name, one variant
// per language, exactly one flagged as the default language. Page 1 edits what the
// variants share (name, default language, address book, a preset for all languages);
// page 2 edits one language variant at a time beside a live preview. The dialog hands
// back plain records and never writes to the store.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/lang/translation.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/template_preset_service.h"
#include "envelorix/services/validators.h"

#include <QDialog>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTextBrowser;
class QTimer;

namespace envelorix {

class HelpIconButton;
class RichEditorPanel;

class MailTemplateWizardDialog : public QDialog, public TranslationOwner, public FormatTranslationOwner {
    Q_OBJECT
public:
    static const std::vector<std::pair<QString, QString>> &LANGUAGE_CHOICES();
    static const std::vector<TemplatePreset> &TEMPLATE_PRESETS();
    static constexpr int PREVIEW_DELAY_MS = 120;

    // Records without an id are left out of the three lists. The SMTP accounts are kept
    // for the editor's callers; the preview fills no sender values.
    MailTemplateWizardDialog(const std::optional<MailTemplate> &template_model,
                             const std::vector<AddressBook> &address_books,
                             const std::vector<MailTemplate> &all_templates,
                             const std::vector<SMTPAccount> &smtp_accounts = {}, QWidget *parent = nullptr);

    // One copy per kept language variant, in language order; read after an accepted run.
    std::vector<MailTemplate> values();
    // No control of the editor asks for the set to be deleted.
    bool delete_requested = false;

    QString td(const QString &key, const QString &fallback) const override;
    QString _format_translation(const QString &key, const QString &fallback, const FormatArgs &values) const override;

    // JSON list of the local image sources of the given HTML texts (heading, body, footer).
    static QString _collect_template_image_paths(const QStringList &html_texts);

    void accept() override;
    void _go_next();
    void _go_back();

    // --- Variants and languages (mail_template_variants.cpp) ------------------------------
    static QString _normalized_language(const QString &text);
    QString _language_label(const QString &code) const;
    QString _default_language_code() const;
    QStringList _editor_language_codes() const;
    QStringList _variant_language_codes() const;
    MailTemplate &_ensure_variant(const QString &code);
    const MailTemplate *_variant(const QString &code) const;
    void _sync_shared_variant_fields();
    void _save_current_variant();
    void _load_variant(const QString &code);
    void _refresh_editor_language_options();
    void _editor_language_changed(int index);
    void _default_language_changed();
    void _apply_preset();
    QString current_editor_language() const { return _current_editor_language; }

    // --- Variables and preview (mail_template_preview.cpp) --------------------------------
    void _schedule_preview();
    void _refresh_preview();
    void _update_variable_combo();
    void _insert_selected_variable();
    Json _preview_context();
    MailTemplate _preview_template_variant();

    // --- Widgets --------------------------------------------------------------------------
    QLabel *step_title_label = nullptr;
    HelpIconButton *step_help_button = nullptr;
    QStackedWidget *pages = nullptr;
    // Setup page.
    QLineEdit *name_edit = nullptr;
    QComboBox *default_language_combo = nullptr;
    QComboBox *address_book_combo = nullptr;
    QComboBox *preset_combo = nullptr;
    QPushButton *apply_preset_button = nullptr;
    // Editor page.
    QComboBox *editor_language_combo = nullptr;
    QLabel *language_badge = nullptr;
    QComboBox *variable_combo = nullptr;
    QLineEdit *fallback_edit = nullptr;
    QPushButton *insert_placeholder_button = nullptr;
    QTabWidget *editor_tabs = nullptr;
    QPlainTextEdit *subject_edit = nullptr;
    RichEditorPanel *heading_panel = nullptr;
    RichEditorPanel *body_panel = nullptr;
    RichEditorPanel *footer_panel = nullptr;
    QPlainTextEdit *plain_text_edit = nullptr;
    QLabel *preview_source_label = nullptr;
    QLineEdit *rendered_subject_edit = nullptr;
    QTabWidget *preview_tabs = nullptr;
    QTextBrowser *preview_html_view = nullptr;
    QPlainTextEdit *preview_text_view = nullptr;
    QTimer *preview_timer = nullptr;
    // Bottom row.
    QPushButton *back_button = nullptr;
    QPushButton *next_button = nullptr;
    QLabel *step_label = nullptr;
    QDialogButtonBox *button_box = nullptr;
    QPushButton *finish_button = nullptr;

Q_SIGNALS:
    // A preview was rendered into the three views.
    void preview_refreshed();

private:
    // mail_template_wizard_dialog.cpp
    QWidget *_build_setup_page();
    QWidget *_build_editor_page();
    QWidget *_build_variable_picker();
    QWidget *_build_preview_group();
    void _connect_preview_triggers();
    void _update_step_header();
    void _refresh_setup_details();
    QString _step_help_text(int page) const;
    void _show_validation_errors(const ValidationResult &result);
    void _clear_validation_errors();
    bool _ask_yes_no(const QString &text);
    std::optional<qint64> _selected_address_book_id() const;
    const AddressBook *_selected_address_book() const;
    QString _trimmed_name() const;
    // mail_template_variants.cpp
    void _initial_language_variants();
    QString _initial_editor_language() const;
    QString _default_combo_code() const;

    MailTemplate _template_model;
    std::vector<AddressBook> _address_books;
    std::vector<MailTemplate> _all_templates;
    std::vector<SMTPAccount> _smtp_accounts;
    std::vector<qint64> _current_template_ids;
    MailTemplateValidator _validator;
    MailTemplateService _template_service;
    AddressBookService _address_book_service;

    // Language code to working copy, in the order the codes first appeared.
    std::vector<std::pair<QString, MailTemplate>> _language_variants;
    QString _current_editor_language;
    bool _loading_variant = false;
    // Validation field key to the widget that shows its message, with the widget's own look.
    std::vector<std::pair<QString, QWidget *>> _field_map;
    std::vector<std::pair<QWidget *, QString>> _own_style_sheets;
};

}  // namespace envelorix
