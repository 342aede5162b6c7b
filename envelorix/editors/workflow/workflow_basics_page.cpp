/*
 * Holds the first wizard page of every workflow editor: name, active flag and accounts, plus, for
 * mail workflows, template, template language, body format and address book. A Setup chosen by
 * each editor decides which fields exist, which are required and which help texts they show.
 * `load` and `apply` move these values between the widgets and a Workflow record, and `check`
 * reports missing choices. The address-book helpers run the shared workflow rules against the rows
 * and columns the frame holds for the chosen book, turning a rule failure into one field error
 * that other pages' checks can merge.
 */
#include "envelorix/editors/workflow/workflow_basics_page.h"

#include "envelorix/editors/workflow/workflow_wizard_base.h"
#include "envelorix/services/workflow_config_rules.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/name_field.h"
#include "envelorix/widgets/wrapping_check_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSignalBlocker>

namespace envelorix {

namespace {

// The entry holding `id`, else "None".
void select_id(QComboBox *combo, const std::optional<qint64> &id) {
    // Row 0 is the "None" entry and is never matched; with no id the loop does not run. For id 7
    // and rows [None, 3, 7] the index is 2; when no row matches, "None" stays selected, and if two
    // rows held 7 the later one would win.
    int index = 0;
    for (int row = 1; id && row < combo->count(); ++row)
        if (combo->itemData(row).toLongLong() == *id) index = row;
    combo->setCurrentIndex(index);
}

// Wraps one message under one field key, the shape every address-book check below returns.
FieldErrors one_error(const QString &key, const QString &message) {
    FieldErrors errors;
    errors.set(key, message);
    return errors;
}

}  // namespace

namespace rules = workflow_rules;

WorkflowBasicsPage::WorkflowBasicsPage(BaseWorkflowWizardDialog &frame, const Setup &setup, QWidget *parent)
    : WorkflowWizardPage(parent), _frame(frame), _setup(setup) {
    QFormLayout *form = add_form();
    // Forwards to the frame's translation lookup so the labels below read short.
    auto td = [&frame](const QString &key, const QString &fallback) { return frame.td(key, fallback); };
    const QString name_label = td(QStringLiteral("workflow.name"), QStringLiteral("Workflow name"));
    const QString name_help = td(QStringLiteral("workflow.name_help"), QStringLiteral("The name Envelorix shows for this workflow in lists, history, and reports."));
    const QString imap_label = td(QStringLiteral("workflow.imap_account"), QStringLiteral("IMAP account"));
    // An editor's own IMAP help wins; an empty one falls back to the generic text.
    const QString imap_help = setup.imap_help.isEmpty()
                                  ? td(QStringLiteral("workflow.imap_account_help"), QStringLiteral("Used when this workflow reads incoming messages."))
                                  : setup.imap_help;

    const QString active_text = td(QStringLiteral("common.active"), QStringLiteral("Active"));
    name_edit = new QLineEdit(this);
    keep_name_on_one_line(name_edit);
    // Non-mail pages create only the name, IMAP and active widgets and return early; the SMTP,
    // template, language, body-format and address-book combos are not created, which is why
    // `load`, `apply` and `check` test `_setup.mail` and `_combo_text_or_none` accepts a null
    // combo.
    if (!setup.mail) {
        // A backup reads one mailbox: no SMTP account, template or recipients belong here.
        imap_combo = frame._choice_combo(frame.imap_choices, std::nullopt, _none_text(kNoAccount));
        enabled_check = new WrappingCheckBox(active_text, this);
        frame._add_row(form, name_label, name_edit, name_help);
        frame._add_row(form, imap_label, imap_combo, imap_help);
        form->addRow(QString(), enabled_check);
        frame._register_field(QStringLiteral("workflow_name"), name_edit);
        frame._register_field(QStringLiteral("imap_account_id"), imap_combo);
        return;
    }

    enabled_check = new WrappingCheckBox(active_text, this);
    smtp_combo = frame._choice_combo(frame.smtp_choices, std::nullopt, _none_text(kNoAccount));
    imap_combo = frame._choice_combo(frame.imap_choices, std::nullopt, _none_text(kNoAccount));
    template_combo = frame._choice_combo(frame.mail_template_choices, std::nullopt, _none_text(kNoMailTemplate));
    address_book_combo = frame._choice_combo(frame.address_book_choices, std::nullopt, _none_text(kNoAddressBook));
    // Each entry stores its code as item data; `apply` saves that code, not the translated label,
    // and `load` selects by it.
    body_format_combo = new QComboBox(this);
    body_format_combo->addItem(td(QStringLiteral("workflow.body_format_multipart"), QStringLiteral("HTML + plain text fallback")),
                               QStringLiteral("multipart"));
    body_format_combo->addItem(td(QStringLiteral("workflow.body_format_html_only"), QStringLiteral("HTML only")),
                               QStringLiteral("html_only"));
    body_format_combo->addItem(td(QStringLiteral("workflow.body_format_text_only"), QStringLiteral("Plain text only")),
                               QStringLiteral("text_only"));
    template_language_combo = new QComboBox(this);

    frame._add_row(form, name_label, name_edit, name_help);
    frame._add_row(form, td(QStringLiteral("workflow.smtp_account"), QStringLiteral("SMTP account")), smtp_combo,
                   setup.smtp_help.isEmpty() ? td(QStringLiteral("workflow.smtp_account_help"), QStringLiteral("Used for outgoing mail or summary notifications.")) : setup.smtp_help);
    // Set before the row is added, so the combo keeps a name even when it is hidden below.
    imap_combo->setAccessibleName(imap_label);
    // A hidden IMAP combo still exists and is still registered; `apply` then saves no IMAP account
    // for a mail workflow.
    if (setup.show_imap)
        frame._add_row(form, imap_label, imap_combo, imap_help);
    else
        imap_combo->hide();
    frame._add_row(form, td(QStringLiteral("common.mail_template"), QStringLiteral("Mail template")), template_combo,
                   td(QStringLiteral("workflow.mail_template_help"), QStringLiteral("The template set whose subject and content Envelorix uses for the outgoing mails.")));
    frame._add_row(form, td(QStringLiteral("workflow.template_language"), QStringLiteral("Template language")),
                   template_language_combo, td(QStringLiteral("workflow.template_language_help"), QStringLiteral("Use the recipient's language from the address book, or always one fixed language. When the chosen language variant is empty, the template's default language is used.")));
    frame._add_row(form, td(QStringLiteral("workflow.body_format"), QStringLiteral("Body format")), body_format_combo,
                   td(QStringLiteral("workflow.body_format_help"), QStringLiteral("HTML + plain text fallback sends both versions, and the recipient's mail program shows the one it supports. HTML only and Plain text only send a single version.")));
    // The address-book help comes only from the Setup, so an empty one shows empty help.
    frame._add_row(form, td(QStringLiteral("nav.address_books"), QStringLiteral("Address book")), address_book_combo,
                   setup.address_book_help);
    form->addRow(QString(), enabled_check);

    frame._register_field(QStringLiteral("workflow_name"), name_edit);
    frame._register_field(QStringLiteral("smtp_account_id"), smtp_combo);
    frame._register_field(QStringLiteral("imap_account_id"), imap_combo);
    frame._register_field(QStringLiteral("template_id"), template_combo);
    frame._register_field(QStringLiteral("template_language"), template_language_combo);
    frame._register_field(QStringLiteral("address_book_id"), address_book_combo);
    // A new template brings its own language list; the rebuild keeps the chosen language when the
    // new template offers it.
    connect(template_combo, &QComboBox::currentIndexChanged, this, [this] { populate_template_language_choices(); });
}

// Fields are set in dependency order: the template before its languages, which are rebuilt once at
// the end.
void WorkflowBasicsPage::load(const Workflow &workflow) {
    name_edit->setText(workflow.name);
    enabled_check->setChecked(workflow.enabled);
    select_id(imap_combo, workflow.imap_account_id);
    // Pages without mail fields hold only name, active flag and IMAP account, all set above.
    if (!_setup.mail) return;
    const Json template_section = config_section(workflow.config, "template");
    const Json recipients = config_section(workflow.config, "recipients");
    select_id(smtp_combo, workflow.smtp_account_id);
    {
        const QSignalBlocker blocker(template_combo);  // the languages are filled once below
        // A template_id that is missing or matches no row leaves "None" selected.
        select_id(template_combo, json_optional_id(template_section.value("template_id", Json())));
    }
    select_id(address_book_combo, json_optional_id(recipients.value("address_book_id", Json())));
    // A stored body format the combo does not list, or none at all, falls back to the first entry,
    // "multipart".
    if (!select_combo_value(body_format_combo, json_text(template_section, "body_format", QStringLiteral("multipart"))))
        body_format_combo->setCurrentIndex(0);
    // A stored language mode is preferred; a missing or null one keeps whatever language the combo
    // held.
    auto language_mode = template_section.find("language_mode");
    if (language_mode != template_section.end() && !language_mode->is_null())
        populate_template_language_choices(py_str(*language_mode));
    else
        populate_template_language_choices();
}

// Refills the language combo from the frame's languages for the chosen template; non-mail pages
// have no combo and return at once.
void WorkflowBasicsPage::populate_template_language_choices(const std::optional<QString> &preferred) {
    if (!template_language_combo) return;
    // Read before `clear`, which would otherwise empty the value to keep.
    const QString keep = preferred ? *preferred : combo_value(template_language_combo);
    template_language_combo->clear();
    if (const auto id = combo_id(template_combo)) {
        auto it = _frame.mail_template_language_choices.find(*id);
        if (it != _frame.mail_template_language_choices.end())
            for (const auto &[value, label] : it->second) template_language_combo->addItem(label, value);
    }
    // With no template, or one the frame lists no languages for, the single choice is the
    // address-book language.
    if (template_language_combo->count() == 0)
        template_language_combo->addItem(_frame.td(QStringLiteral("workflow.address_book_language"), QStringLiteral("Address book language")),
                                         QStringLiteral("address_book_lang"));
    // The kept value is reselected when still offered; otherwise the first entry is taken, e.g. a
    // stored "de" against a template offering only "en".
    if (!select_combo_value(template_language_combo, keep)) template_language_combo->setCurrentIndex(0);
}

// Each missing value adds one error under the key its widget was registered with, so the frame can
// attach it to that field.
CheckResult WorkflowBasicsPage::check() const {
    CheckResult result;
    if (name_edit->text().trimmed().isEmpty())
        result.field_errors.set(QStringLiteral("workflow_name"),
                                _frame.td(QStringLiteral("workflow.name_required"), QStringLiteral("Workflow name is required.")));
    // The SMTP account is required whenever the page shows mail fields; the template only when the
    // Setup asks for it.
    if (_setup.mail && !combo_id(smtp_combo))
        result.field_errors.set(QStringLiteral("smtp_account_id"),
                                _frame.td(QStringLiteral("workflow.smtp_account_required"),
                                          QStringLiteral("Choose an SMTP account before continuing.")));
    if (_setup.mail && _setup.require_template && !combo_id(template_combo))
        result.field_errors.set(QStringLiteral("template_id"),
                                _frame.td(QStringLiteral("workflow.mail_template_required"),
                                          QStringLiteral("Choose a mail template before continuing.")));
    // A non-empty imap_required is both the switch and the message shown.
    if (!_setup.imap_required.isEmpty() && !combo_id(imap_combo))
        result.field_errors.set(QStringLiteral("imap_account_id"), _setup.imap_required);
    return result;
}

void WorkflowBasicsPage::apply(Workflow &workflow) const {
    // Name and active flag are written for every kind of workflow.
    workflow.name = name_edit->text().trimmed();
    workflow.enabled = enabled_check->isChecked();
    // An account the page does not show is never used, so one the record held is dropped.
    workflow.smtp_account_id = _setup.mail ? combo_id(smtp_combo) : std::nullopt;
    workflow.imap_account_id = !_setup.mail || _setup.show_imap ? combo_id(imap_combo) : std::nullopt;
    if (!_setup.mail) return;
    // The whole "template" section is rebuilt from the combos, so keys the page does not manage
    // are not carried over by this object.
    Json template_keys = Json::object();
    const auto template_id = combo_id(template_combo);
    // "None" is stored as JSON null rather than leaving the key out.
    template_keys["template_id"] = template_id ? Json(*template_id) : Json(nullptr);
    QString language = combo_value(template_language_combo);
    // An empty combo value still saves a valid mode, the same one the combo offers when a template
    // has no languages.
    if (language.isEmpty()) language = QStringLiteral("address_book_lang");
    template_keys["language_mode"] = language.toStdString();
    template_keys["body_format"] = combo_value(body_format_combo).toStdString();
    write_section(workflow.config, "template", template_keys);
}

// A combo that was never created, as on non-mail pages, reads as the translated "None" for that
// key.
QString WorkflowBasicsPage::_combo_text_or_none(const QComboBox *combo, const char *none_key) const {
    return combo ? combo->currentText() : _none_text(none_key);
}

QString WorkflowBasicsPage::_none_text(const char *none_key) const {
    // The translated text under `none_key`, or "None" when the key has no translation.
    return _frame.td(QLatin1String(none_key), QStringLiteral("None"));
}

// One line per basics field in form order; the IMAP line appears only when the Setup shows the
// IMAP field.
QStringList WorkflowBasicsPage::summary_lines() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return _frame.ft(QString::fromLatin1(key), QString::fromLatin1(fallback), {{QStringLiteral("value"), value}});
    };
    const QString name = name_edit->text().trimmed();
    QStringList lines;
    lines << line("workflow.summary_name", "Workflow name: {value}", name.isEmpty() ? QStringLiteral("-") : name);
    lines << line("workflow.summary_status", "Status: {value}",
                  enabled_check->isChecked() ? _frame.td(QStringLiteral("common.active"), QStringLiteral("Active"))
                                             : _frame.td(QStringLiteral("common.inactive"), QStringLiteral("Inactive")));
    lines << line("workflow.summary_smtp", "SMTP account: {value}", _combo_text_or_none(smtp_combo, kNoAccount));
    if (_setup.show_imap)
        lines << line("workflow.summary_imap", "IMAP account: {value}", _combo_text_or_none(imap_combo, kNoAccount));
    lines << line("workflow.summary_template", "Message template: {value}", _combo_text_or_none(template_combo, kNoMailTemplate));
    lines << line("workflow.summary_template_language", "Template language: {value}",
                  _combo_text_or_none(template_language_combo, kNoValue));
    lines << line("workflow.summary_body_format", "Body format: {value}", _combo_text_or_none(body_format_combo, kNoValue));
    lines << line("workflow.summary_address_book", "Address book: {value}", _combo_text_or_none(address_book_combo, kNoAddressBook));
    return lines;
}

// --- Checks against the chosen address book ---------------------------------------------------------------

const std::vector<Json> &WorkflowBasicsPage::selected_address_book_rows() const {
    // Cells are read as text by the rules themselves, the same way the engine reads them; they
    // pass over entries that are not objects.
    static const std::vector<Json> none;
    // The empty vector is static so the returned reference stays valid; no book, or a book the
    // frame has no rows for, yields it.
    const auto id = combo_id(address_book_combo);
    if (!id) return none;
    const auto it = _frame.address_book_rows.find(*id);
    return it == _frame.address_book_rows.end() ? none : it->second;
}

FieldErrors WorkflowBasicsPage::check_email_column_values(const QString &column, const QString &field_key,
                                                                    const QString &label, bool empty_fails) const {
    // The rule sees the chosen book's rows; no book means no rows, and its result depends only on
    // `empty_fails`.
    const auto failure = rules::check_email_column_values(selected_address_book_rows(), column, label, empty_fails);
    // A passing rule yields no errors, so callers can merge the result unconditionally.
    if (!failure) return {};
    return one_error(field_key, _frame.ft(failure->key, failure->fallback, failure->values));
}

FieldErrors WorkflowBasicsPage::check_column_uniqueness(const QString &column,
                                                                               const QString &field_key,
                                                                               const QString &label) const {
    // `_validate_mail` calls this with the filename lookup column; duplicate values in that column
    // come back as one error under `field_key`.
    const auto failure = rules::check_column_uniqueness(selected_address_book_rows(), column, label);
    if (!failure) return {};
    return one_error(field_key, _frame.ft(failure->key, failure->fallback, failure->values));
}

FieldErrors WorkflowBasicsPage::check_placeholder_usage(const QString &text, const QString &field_key,
                                                                  bool allow_address_book_fields,
                                                                  const QStringList &allowed_without_book,
                                                                  const QString &without_book_message,
                                                                  const QString &unknown_field_message) const {
    // No book chosen stays nullopt, while a chosen book with no known columns becomes an empty
    // list, so the rule can tell the two cases apart.
    std::optional<QStringList> columns;
    if (const auto id = combo_id(address_book_combo)) {
        auto it = _frame.address_book_columns.find(*id);
        columns = it != _frame.address_book_columns.end() ? it->second : QStringList();
    }
    const auto failure = rules::check_placeholder_usage(text, allow_address_book_fields, columns, allowed_without_book);
    if (!failure) return {};
    // A field used without any address book gets the caller's own message.
    if (failure->problem == rules::PlaceholderProblem::AddressBookFieldWithoutBook)
        return one_error(field_key, without_book_message);
    // Any other failure fills "{field}" in the caller's message with the offending name; the copy
    // is needed because the parameter is const.
    QString message = unknown_field_message;
    return one_error(field_key, message.replace(QStringLiteral("{field}"), failure->name));
}

}  // namespace envelorix
