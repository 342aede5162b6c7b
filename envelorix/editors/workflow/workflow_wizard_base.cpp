// The frame of the step dialog: state, header, navigation, error display, finish, summary lines
// and the value every editor shares.

#include "envelorix/editors/workflow/workflow_wizard_base.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/utils.h"
#include "envelorix/editors/wizard_step_buttons.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/ui_style.h"
#include "envelorix/widgets/discard_guard.h"
#include "envelorix/widgets/screen_fit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace envelorix {

// --- FieldErrors -----------------------------------------------------------------------------------

void FieldErrors::set(const QString &key, const QString &message) {
    for (auto &entry : _entries) {
        if (entry.first == key) {
            entry.second = message;
            return;
        }
    }
    _entries.emplace_back(key, message);
}

void FieldErrors::merge(const FieldErrors &other) {
    for (const auto &[key, message] : other) set(key, message);
}

bool FieldErrors::contains(const QString &key) const {
    for (const auto &entry : _entries)
        if (entry.first == key) return true;
    return false;
}

QString FieldErrors::value(const QString &key) const {
    for (const auto &entry : _entries)
        if (entry.first == key) return entry.second;
    return QString();
}

QStringList FieldErrors::keys() const {
    QStringList out;
    for (const auto &entry : _entries) out << entry.first;
    return out;
}

// --- WorkflowWizardPage -------------------------------------------------------------------------------

WorkflowWizardPage::WorkflowWizardPage(QWidget *parent) : QWidget(parent) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);

    auto *holder = new QWidget(scroll);
    _centring = new QHBoxLayout(holder);
    _centring->setContentsMargins(0, 0, 0, 0);
    _column = new QWidget(holder);
    _column->setMinimumWidth(640);
    _column->setMaximumWidth(840);
    content_layout = new QVBoxLayout(_column);
    content_layout->setContentsMargins(24, 24, 24, 24);
    content_layout->setSpacing(16);
    content_layout->setAlignment(Qt::AlignTop);
    _centring->addStretch(1);
    _centring->addWidget(_column, 100, Qt::AlignTop);
    _centring->addStretch(1);
    scroll->setWidget(holder);
}

void WorkflowWizardPage::fill_height() {
    _centring->setAlignment(_column, Qt::Alignment());
    content_layout->setAlignment(Qt::Alignment());
}

QFormLayout *WorkflowWizardPage::add_form() {
    auto *form = new QFormLayout();
    form->setVerticalSpacing(12);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    content_layout->addLayout(form);
    return form;
}

QString _split_addresses(const QString &text) {
    QStringList parts;
    for (const QString &part : text.split(QLatin1Char(','))) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty()) parts << trimmed;
    }
    return parts.join(QStringLiteral(", "));
}

// --- Construction ----------------------------------------------------------------------------------------

namespace {

Workflow opened_workflow(const QString &category, const std::optional<Workflow> &given) {
    if (!given) {
        Workflow created;
        created.category = category;
        created.config = default_workflow_config(category);
        return created;
    }
    Workflow out = *given;
    if (out.category.trimmed().isEmpty()) out.category = category;
    return out;
}

// Rows that the manual-run switch hides together sit in a form nested in a row widget; its label
// column would start where its own widest label ends, and its spacing is the widget's, not the
// page's. One label width and one spacing for every form of the page line all fields up.
void align_label_columns(QWidget *page) {
    const QList<QFormLayout *> forms = page->findChildren<QFormLayout *>();
    QList<QWidget *> labels;
    int widest = 0;
    int spacing = 0;
    for (QFormLayout *form : forms) {
        spacing = std::max(spacing, form->horizontalSpacing());
        for (int row = 0; row < form->rowCount(); ++row) {
            QLayoutItem *item = form->itemAt(row, QFormLayout::LabelRole);
            if (!item || !item->widget()) continue;
            labels << item->widget();
            widest = std::max(widest, item->widget()->sizeHint().width());
        }
    }
    for (QWidget *label : labels) label->setMinimumWidth(widest);
    for (QFormLayout *form : forms) form->setHorizontalSpacing(spacing);
}

}  // namespace

BaseWorkflowWizardDialog::BaseWorkflowWizardDialog(const QString &given_category, const std::optional<Workflow> &given,
                                                   WorkflowEditorInputs given_inputs, QWidget *parent)
    : QDialog(parent),
      category(given_category),
      workflow(opened_workflow(given_category, given)),
      inputs(std::move(given_inputs)),
      smtp_choices(inputs.smtp_choices),
      smtp_sender_emails(inputs.smtp_sender_emails),
      has_default_mail_profile_smtp(inputs.has_default_mail_profile_smtp),
      imap_choices(inputs.imap_choices),
      mail_template_choices(inputs.mail_template_choices),
      mail_template_language_choices(inputs.mail_template_language_choices),
      address_book_choices(inputs.address_book_choices),
      address_book_columns(inputs.address_book_columns),
      address_book_rows(inputs.address_book_rows),
      imap_folder_scanner(inputs.imap_folder_scanner) {
    setModal(true);
    resize_within_screen(this, QSize(980, 780));
    // A configuration that is not a usable object opens with the category defaults.
    _config = workflow.config.is_object() && !workflow.config.empty() ? workflow.config
                                                                        : default_workflow_config(category);
}

BaseWorkflowWizardDialog::~BaseWorkflowWizardDialog() = default;

void BaseWorkflowWizardDialog::_build_frame() {
    const QString title = _resolved_window_title();
    auto *layout = new QVBoxLayout(this);

    auto *header = new QHBoxLayout();
    header_title_label = new QLabel(title, this);
    header_title_label->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    header_help_button = new HelpIconButton(QString(), title, this);
    header_help_button->hide();
    header->addStretch(1);
    header->addWidget(header_title_label);
    header->addWidget(header_help_button);
    header->addStretch(1);
    layout->addLayout(header);

    error_banner = new QLabel(this);
    error_banner->setWordWrap(true);
    error_banner->setTextFormat(Qt::PlainText);
    // The banner's red is too dark to read on a dark window; there it takes a lighter red.
    error_banner->setStyleSheet(is_dark_palette(palette()) ? QStringLiteral("color: #ff8a80;") : QStringLiteral("color: #b00020;"));
    error_banner->hide();
    layout->addWidget(error_banner);

    page_stack = new QStackedWidget(this);
    layout->addWidget(page_stack, 1);

    _build_pages();
    for (int index = 0; index < page_stack->count(); ++index) align_label_columns(page_stack->widget(index));

    auto *navigation = new QHBoxLayout();
    back_button = new QPushButton(td(QStringLiteral("common.back"), QStringLiteral("Back")), this);
    next_button = new QPushButton(td(QStringLiteral("common.next"), QStringLiteral("Next")), this);
    step_label = new QLabel(this);
    navigation->addWidget(back_button);
    navigation->addWidget(next_button);
    navigation->addWidget(step_label);
    navigation->addStretch(1);
    layout->addLayout(navigation);

    button_box = new QDialogButtonBox(this);
    finish_button = button_box->addButton(td(QStringLiteral("common.finish_setup"), QStringLiteral("Finish setup")),
                                          QDialogButtonBox::AcceptRole);
    cancel_button = button_box->addButton(td(QStringLiteral("common.cancel"), QStringLiteral("Cancel")),
                                          QDialogButtonBox::RejectRole);
    layout->addWidget(button_box);

    connect(back_button, &QPushButton::clicked, this, &BaseWorkflowWizardDialog::_go_back);
    connect(next_button, &QPushButton::clicked, this, &BaseWorkflowWizardDialog::_go_next);
    connect(button_box, &QDialogButtonBox::accepted, this, &BaseWorkflowWizardDialog::accept);
    connect(button_box, &QDialogButtonBox::rejected, this, &BaseWorkflowWizardDialog::reject);
    connect(page_stack, &QStackedWidget::currentChanged, this, &BaseWorkflowWizardDialog::_update_header);

    setWindowTitle(title);
    _update_header();
    DiscardGuard::install(this, [this] { return to_compact_json(value().to_record()); });
}

// --- Texts -------------------------------------------------------------------------------------------------

QString BaseWorkflowWizardDialog::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

QString BaseWorkflowWizardDialog::_format_translation(const QString &key, const QString &fallback,
                                                      const FormatArgs &values) const {
    return parent_format_translation(this, key, fallback, values);
}

QString BaseWorkflowWizardDialog::ft(const QString &key, const QString &fallback, const FormatArgs &values) const {
    return _format_translation(key, fallback, values);
}

QString BaseWorkflowWizardDialog::resolved_window_title(const QString &category, const TranslateFn &translate) {
    if (category == CATEGORY_SEND_FOLDER)
        return translate(QStringLiteral("send_folder.window_title"), QStringLiteral("Send from Folder Wizard"));
    if (category == CATEGORY_RESPOND_EMAIL)
        return translate(QStringLiteral("respond.window_title"), QStringLiteral("Respond to Emails Wizard"));
    if (category == CATEGORY_SCHEDULE)
        return translate(QStringLiteral("schedule_workflow.window_title"), QStringLiteral("Send on Schedule Wizard"));
    if (category == CATEGORY_BACKUP_ARCHIVE)
        return translate(QStringLiteral("backup_workflow.window_title"), QStringLiteral("Backup & Archive Wizard"));
    return translate(QStringLiteral("workflow.window_title"), QStringLiteral("Workflow Wizard"));
}

QString BaseWorkflowWizardDialog::_resolved_window_title() const {
    return resolved_window_title(category, [this](const QString &key, const QString &fallback) { return td(key, fallback); });
}

QString BaseWorkflowWizardDialog::_yes_no(bool flag) const {
    return flag ? td(QStringLiteral("common.yes"), QStringLiteral("Yes")) : td(QStringLiteral("common.no"), QStringLiteral("No"));
}

// --- Pages -------------------------------------------------------------------------------------------------

WorkflowWizardPage *BaseWorkflowWizardDialog::_add_page(const QString &key, const QString &title,
                                                        const QString &help_text) {
    auto *page = new WorkflowWizardPage(page_stack);
    _pages.push_back({key, title, help_text});
    page_stack->addWidget(page);
    return page;
}

void BaseWorkflowWizardDialog::_register_field(const QString &key, QWidget *widget) { _field_map[key] = widget; }

FormLabelWithHelp *BaseWorkflowWizardDialog::_add_row(QFormLayout *form, const QString &label_text, QWidget *field,
                                                      const QString &help_text) {
    auto *label = new FormLabelWithHelp(label_text, help_text, form->parentWidget());
    form->addRow(label, field);
    QWidget *control = error_display_widget(field);
    if (control->accessibleName().isEmpty()) control->setAccessibleName(label_text);
    if (field->accessibleName().isEmpty()) field->setAccessibleName(label_text);
    return label;
}

QComboBox *BaseWorkflowWizardDialog::_choice_combo(const IdChoices &choices, const std::optional<qint64> &value) {
    auto *combo = new QComboBox(this);
    combo->addItem(td(QStringLiteral("common.none"), QStringLiteral("None")));
    for (const auto &[id, label] : choices) {
        combo->addItem(label, QVariant::fromValue<qlonglong>(id));
        if (value && *value == id) combo->setCurrentIndex(combo->count() - 1);
    }
    return combo;
}

void BaseWorkflowWizardDialog::_build_summary_page() {
    WorkflowWizardPage *page = _add_page(QStringLiteral("summary"), td(QStringLiteral("common.summary"), QStringLiteral("Summary")),
                                         td(QStringLiteral("workflow.review_before_saving"), QStringLiteral("Review the workflow before saving.")));
    summary_text = new QPlainTextEdit(page);
    summary_text->setReadOnly(true);
    summary_text->setMinimumHeight(420);
    summary_text->setAccessibleName(td(QStringLiteral("common.summary"), QStringLiteral("Summary")));
    page->fill_height();
    page->content_layout->addWidget(summary_text, 1);
}

QWidget *BaseWorkflowWizardDialog::_page_widget(int index) const { return page_stack->widget(index); }

QString BaseWorkflowWizardDialog::_current_page_key() const {
    const int index = page_stack ? page_stack->currentIndex() : -1;
    if (index < 0 || index >= static_cast<int>(_pages.size())) return QString();
    return _pages[static_cast<std::size_t>(index)].key;
}

// --- Navigation and errors -----------------------------------------------------------------------------------

bool BaseWorkflowWizardDialog::_validate_current_step() {
    auto it = _validators.find(_current_page_key());
    if (it == _validators.end()) {
        _clear_errors();
        return true;
    }
    const CheckResult result = it->second();
    if (!result.passed()) {
        _show_errors(result.messages, result.field_errors);
        return false;
    }
    _clear_errors();
    return true;
}

void BaseWorkflowWizardDialog::_go_next() {
    if (!_validate_current_step()) return;
    _clear_errors();
    const int index = page_stack->currentIndex();
    if (index + 1 < page_stack->count()) page_stack->setCurrentIndex(index + 1);
}

void BaseWorkflowWizardDialog::_go_back() {
    _clear_errors();
    const int index = page_stack->currentIndex();
    if (index > 0) page_stack->setCurrentIndex(index - 1);
}

void BaseWorkflowWizardDialog::_show_errors(const QStringList &messages, const FieldErrors &field_errors) {
    QStringList lines = messages;
    for (const auto &[key, message] : field_errors) lines << message;
    error_banner->setText(lines.join(QLatin1Char('\n')));
    error_banner->setVisible(!lines.isEmpty());
    for (const auto &[key, widget] : _field_map) {
        QWidget *target = error_display_widget(widget);
        target->setStyleSheet(QString());
        target->setToolTip(QString());
    }
    for (const auto &[key, message] : field_errors) {
        auto it = _field_map.find(key);
        if (it == _field_map.end()) continue;
        QWidget *target = error_display_widget(it->second);
        target->setStyleSheet(ERROR_STYLE);
        target->setToolTip(message);
    }
    if (!field_errors.empty()) {
        auto it = _field_map.find(field_errors.begin()->first);
        if (it != _field_map.end()) error_display_widget(it->second)->setFocus();
    }
}

void BaseWorkflowWizardDialog::_clear_errors() {
    error_banner->clear();
    error_banner->hide();
    for (const auto &[key, widget] : _field_map) {
        QWidget *target = error_display_widget(widget);
        target->setStyleSheet(QString());
        target->setToolTip(QString());
    }
}

void BaseWorkflowWizardDialog::_update_header() {
    const int index = page_stack->currentIndex();
    const int total = static_cast<int>(_pages.size());
    if (index >= 0 && index < total) {
        const PageEntry &page = _pages[static_cast<std::size_t>(index)];
        header_title_label->setText(page.title);
        header_help_button->set_title(page.title);
        header_help_button->_help_text = page.help_text.trimmed();
        header_help_button->setToolTip(page.help_text.trimmed());
        header_help_button->setVisible(!page.help_text.trimmed().isEmpty());
    }
    step_label->setText(ft(QStringLiteral("common.step_of_total"), QStringLiteral("Step {current} of {total}"),
                           {{QStringLiteral("current"), QString::number(index + 1)},
                            {QStringLiteral("total"), QString::number(total)}}));
    const bool last = index == total - 1;
    back_button->setEnabled(index > 0);
    set_step_buttons(next_button, !last, finish_button, last);
    if (last && summary_text) summary_text->setPlainText(_summary_text());
}

void BaseWorkflowWizardDialog::accept() {
    if (page_stack->currentIndex() != page_stack->count() - 1) {
        _go_next();
        return;
    }
    if (!_validate_current_step()) return;
    const QString name = value().name.trimmed();
    if (name.isEmpty()) {
        dialog_service().message(this, QMessageBox::Warning, _resolved_window_title(),
                                 td(QStringLiteral("workflow.enter_name"), QStringLiteral("Enter a workflow name.")));
        return;
    }
    // The store would refuse the name after the dialog closed, and everything typed would be lost.
    const QString name_key = ascii_lower(name);
    for (const QString &other : inputs.other_workflow_names) {
        if (ascii_lower(other.trimmed()) != name_key) continue;
        dialog_service().message(this, QMessageBox::Warning, _resolved_window_title(),
                                 ft(QStringLiteral("storage.duplicate_name"), QStringLiteral("A {label} named '{name}' already exists."),
                                    {{QStringLiteral("label"), QStringLiteral("workflow")}, {QStringLiteral("name"), name}}));
        return;
    }
    QDialog::accept();
}

// --- Manual-run binding ------------------------------------------------------------------------------------

void BaseWorkflowWizardDialog::_build_manual_run_toggle(QFormLayout *form, const QString &help_text) {
    manual_run_only_check = new QCheckBox(td(QStringLiteral("workflow.manual_run_only"), QStringLiteral("Manual run only")), this);
    const Json trigger = _config_section("trigger");
    QString mode = json_text(trigger, "mode");
    if (mode.isEmpty()) mode = QStringLiteral("manual");
    manual_run_only_check->setChecked(mode.compare(QLatin1String("manual"), Qt::CaseInsensitive) == 0);
    _add_row(form, td(QStringLiteral("workflow.run_mode"), QStringLiteral("Run mode")), manual_run_only_check, help_text);
}

void BaseWorkflowWizardDialog::_bind_manual_run_container(QWidget *widget) {
    auto apply = [this, widget]() {
        const bool manual = manual_run_only_check->isChecked();
        widget->setVisible(!manual);
        widget->setEnabled(!manual);
    };
    apply();
    connect(manual_run_only_check, &QCheckBox::toggled, widget, apply);
}

void BaseWorkflowWizardDialog::_bind_manual_run_row(QWidget *label, QWidget *field) {
    auto apply = [this, label, field]() {
        const bool manual = manual_run_only_check->isChecked();
        label->setVisible(!manual);
        field->setVisible(!manual);
        field->setEnabled(!manual);
    };
    apply();
    connect(manual_run_only_check, &QCheckBox::toggled, field, apply);
}

bool BaseWorkflowWizardDialog::_manual_run_only_enabled() const {
    return manual_run_only_check && manual_run_only_check->isChecked();
}

// --- Summary lines -------------------------------------------------------------------------------------------

QString BaseWorkflowWizardDialog::_combo_text_or_none(const QComboBox *combo) const {
    return combo ? combo->currentText() : td(QStringLiteral("common.none"), QStringLiteral("None"));
}

QStringList BaseWorkflowWizardDialog::_common_summary_lines() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return ft(QString::fromLatin1(key), QString::fromLatin1(fallback), {{QStringLiteral("value"), value}});
    };
    const QString name = name_edit ? name_edit->text().trimmed() : QString();
    const bool active = enabled_check && enabled_check->isChecked();
    QStringList lines;
    lines << line("workflow.summary_name", "Workflow name: {value}", name.isEmpty() ? QStringLiteral("-") : name);
    lines << line("workflow.summary_status", "Status: {value}",
                  active ? td(QStringLiteral("common.active"), QStringLiteral("Active"))
                         : td(QStringLiteral("common.inactive"), QStringLiteral("Inactive")));
    lines << line("workflow.summary_smtp", "SMTP account: {value}", _combo_text_or_none(smtp_combo));
    if (_basics_shows_imap)
        lines << line("workflow.summary_imap", "IMAP account: {value}", _combo_text_or_none(imap_combo));
    lines << line("workflow.summary_template", "Message template: {value}", _combo_text_or_none(template_combo));
    lines << line("workflow.summary_template_language", "Template language: {value}",
                  _combo_text_or_none(template_language_combo));
    lines << line("workflow.summary_body_format", "Body format: {value}", _combo_text_or_none(body_format_combo));
    lines << line("workflow.summary_address_book", "Address book: {value}", _combo_text_or_none(address_book_combo));
    return lines;
}

QStringList BaseWorkflowWizardDialog::_recipient_summary_lines() const {
    auto line = [this](const char *key, const char *fallback, const QString &value) {
        return ft(QString::fromLatin1(key), QString::fromLatin1(fallback),
                  {{QStringLiteral("value"), value.isEmpty() ? QStringLiteral("-") : value}});
    };
    auto addresses = [](const LineEditWithButton *field) { return field ? _split_addresses(field->text()) : QString(); };
    QStringList lines;
    lines << QString() << td(QStringLiteral("workflow.recipients_section"), QStringLiteral("Recipients"));
    lines << line("workflow.summary_recipient_mode", "Mode: {value}",
                  recipient_mode_combo ? recipient_mode_combo->currentText() : QString());
    lines << line("workflow.summary_to", "To: {value}", addresses(to_edit));
    lines << line("workflow.summary_cc", "CC: {value}", addresses(cc_edit));
    lines << line("workflow.summary_bcc", "BCC: {value}", addresses(bcc_edit));
    lines << line("workflow.summary_reply_to", "Reply-To: {value}", reply_to_edit ? reply_to_edit->text() : QString());
    return lines;
}

QString BaseWorkflowWizardDialog::_summary_text() const { return _common_summary_lines().join(QLatin1Char('\n')); }

QStringList BaseWorkflowWizardDialog::_selected_fixed_files() const {
    if (fixed_files_check && !fixed_files_check->isChecked()) return {};
    return fixed_files_field ? fixed_files_field->values() : QStringList();
}

QStringList BaseWorkflowWizardDialog::_unfilled_template_placeholders(const QStringList &run_keys) const {
    const auto template_id = _combo_id(template_combo);
    if (!template_id) return {};
    const auto found = inputs.mail_template_placeholders.find(*template_id);
    if (found == inputs.mail_template_placeholders.end()) return {};
    // A context holding a value for everything the run will hold, looked up as the renderer does.
    Json context = build_datetime_template_context();
    context["workflow_name"] = "x";
    context["WorkflowName"] = "x";
    context["workflow"] = Json{{"name", "x"}};
    for (const QString &key : run_keys) context[key.toStdString()] = "x";
    const auto book_id = _combo_id(address_book_combo);
    if (book_id && _combo_value(recipient_mode_combo) == QLatin1String("address_book")) {
        Json row = Json::object();
        if (auto columns = address_book_columns.find(*book_id); columns != address_book_columns.end())
            for (const QString &column : columns->second) row[column.trimmed().toStdString()] = "x";
        for (auto it = row.begin(); it != row.end(); ++it) context[it.key()] = it.value();
        context["Addressbook"] = Json{{address_book_combo->currentText().toStdString(), row}};
    }
    const FlatContext flat = MailTemplateService::_flatten_context(context);
    QStringList unfilled;
    for (const QString &key : found->second) {
        // The SMTP account's sender variables are set on its profile.
        if (key.startsWith(QLatin1String("sender."), Qt::CaseInsensitive)) continue;
        if (!MailTemplateService::_lookup_value(flat, key)) unfilled << QLatin1Char('{') + key + QLatin1Char('}');
    }
    return unfilled;
}

QStringList BaseWorkflowWizardDialog::_unfilled_template_summary_lines(const QStringList &run_keys) const {
    const QStringList unfilled = _unfilled_template_placeholders(run_keys);
    if (unfilled.isEmpty()) return {};
    return {ft(QStringLiteral("workflow.summary_unfilled_placeholders"), QStringLiteral("Template fields left empty: {value}"),
               {{QStringLiteral("value"), unfilled.join(QStringLiteral(", "))}})};
}

// --- Value helpers -------------------------------------------------------------------------------------------

Workflow BaseWorkflowWizardDialog::_base_value(const std::optional<qint64> &smtp_account_id,
                                               const std::optional<qint64> &imap_account_id) const {
    Workflow out;
    out.id = workflow.id;
    out.last_run_at = workflow.last_run_at;
    out.last_status = workflow.last_status;
    out.name = name_edit ? name_edit->text().trimmed() : workflow.name.trimmed();
    out.enabled = enabled_check ? enabled_check->isChecked() : workflow.enabled;
    out.category = category;
    out.smtp_account_id = smtp_account_id;
    out.imap_account_id = imap_account_id;
    // No run memory: the store keeps what the runs wrote, also while the editor was open.
    out.config = default_workflow_config(category);
    return out;
}

void BaseWorkflowWizardDialog::_write_section(Json &config, const char *section, const Json &keys) {
    Json &target = config[section];
    if (!target.is_object()) target = Json::object();
    for (auto it = keys.begin(); it != keys.end(); ++it) target[it.key()] = it.value();
}

Json BaseWorkflowWizardDialog::_config_section(const char *name) const {
    auto it = _config.find(name);
    if (it == _config.end() || !it->is_object()) return Json::object();
    return *it;
}

QWidget *BaseWorkflowWizardDialog::_field_row(QWidget *parent, QWidget *field, QWidget *side) {
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(field, 1);
    layout->addWidget(side);
    return row;
}

std::optional<qint64> BaseWorkflowWizardDialog::_combo_id(const QComboBox *combo) {
    if (!combo) return std::nullopt;
    const QVariant data = combo->currentData();
    if (!data.isValid() || data.isNull()) return std::nullopt;
    return data.toLongLong();
}

QString BaseWorkflowWizardDialog::_combo_value(const QComboBox *combo) {
    if (!combo) return QString();
    const QVariant data = combo->currentData();
    return data.isValid() ? data.toString() : QString();
}

bool BaseWorkflowWizardDialog::_select_combo_value(QComboBox *combo, const QString &value) {
    for (int index = 0; index < combo->count(); ++index) {
        const QVariant data = combo->itemData(index);
        if (data.isValid() && data.toString() == value) {
            combo->setCurrentIndex(index);
            return true;
        }
    }
    return false;
}

}  // namespace envelorix
