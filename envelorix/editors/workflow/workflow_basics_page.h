#pragma once

// The first page of every workflow editor: the workflow's name and active flag and the accounts
// it uses; for the mail editors also the template, its language, the body format and the
// address book. It owns the record's name, active flag, account ids and `template` section.

#include "envelorix/editors/workflow/workflow_page.h"

#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace envelorix {

class BaseWorkflowWizardDialog;

class WorkflowBasicsPage : public WorkflowWizardPage {
    Q_OBJECT
public:
    struct Setup {
        bool mail = true;       // SMTP account, template, language, body format and address book
        bool show_imap = false;  // the IMAP account is shown (always without `mail`)
        bool require_template = true;
        QString smtp_help;       // empty: the shared help
        QString imap_help;       // empty: the shared help
        QString address_book_help;
        QString imap_required;  // the message when no IMAP account is chosen; empty: none needed
    };
    WorkflowBasicsPage(BaseWorkflowWizardDialog &frame, const Setup &setup, QWidget *parent);

    void load(const Workflow &workflow) override;
    CheckResult check() const override;
    // Name, active flag, the shown accounts and, for the mail editors, the `template` keys.
    void apply(Workflow &workflow) const override;
    // Name, status, accounts, template, language, body format and address book.
    QStringList summary_lines() const;
    // The chosen template's languages; keeps `preferred`, else the current one, where offered.
    void populate_template_language_choices(const std::optional<QString> &preferred = std::nullopt);

    // The chosen address book's rows, and the checks of the other pages against its data: each
    // gives the first problem as a message on `field_key`.
    const std::vector<Json> &selected_address_book_rows() const;
    FieldErrors check_email_column_values(const QString &column, const QString &field_key, const QString &label,
                                          bool empty_fails) const;
    FieldErrors check_column_uniqueness(const QString &column, const QString &field_key, const QString &label) const;
    FieldErrors check_placeholder_usage(const QString &text, const QString &field_key, bool allow_address_book_fields,
                                        const QStringList &allowed_without_book, const QString &without_book_message,
                                        const QString &unknown_field_message) const;

    QLineEdit *name_edit = nullptr;
    QCheckBox *enabled_check = nullptr;
    QComboBox *smtp_combo = nullptr;
    QComboBox *imap_combo = nullptr;
    QComboBox *template_combo = nullptr;
    QComboBox *template_language_combo = nullptr;
    QComboBox *body_format_combo = nullptr;
    QComboBox *address_book_combo = nullptr;

private:
    // "None" in the form that agrees with the noun of the thing not chosen.
    static constexpr const char *kNoAccount = "common.none_account";
    static constexpr const char *kNoMailTemplate = "common.none_mail_template";
    static constexpr const char *kNoAddressBook = "common.none_address_book";
    static constexpr const char *kNoValue = "common.none";
    QString _combo_text_or_none(const QComboBox *combo, const char *none_key) const;
    QString _none_text(const char *none_key) const;

    BaseWorkflowWizardDialog &_frame;
    Setup _setup;
};

}  // namespace envelorix
