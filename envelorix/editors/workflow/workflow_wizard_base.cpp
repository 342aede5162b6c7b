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
#include "envelorix/widgets/elided_text.h"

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

// A name stored with line breaks or tabs shows on one line in the choice lists.
WorkflowEditorInputs with_names_on_one_line(WorkflowEditorInputs inputs) {
    for (IdChoices *choices :
         {&inputs.smtp_choices, &inputs.imap_choices, &inputs.mail_template_choices, &inputs.address_book_choices})
        for (auto &[id, name] : *choices) name = single_line_name(name);
    return inputs;
}

}  // namespace

BaseWorkflowWizardDialog::BaseWorkflowWizardDialog(const QString &given_category, const std::optional<Workflow> &given,
                                                   WorkflowEditorInputs given_inputs, QWidget *parent)
    : QDialog(parent),
      category(given_category),
      workflow(opened_workflow(given_category, given)),
      inputs(with_names_on_one_line(std::move(given_inputs))),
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
    // Pages load from the record; they see the working configuration.
    workflow.config = _config;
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

QComboBox *BaseWorkflowWizardDialog::_choice_combo(const IdChoices &choices, const std::optional<qint64> &value,
                                                   const QString &none_text) {
    // Account, template and book names may be long: the box cuts them instead of widening.
    auto *combo = new ElidingComboBox(this);
    combo->addItem(none_text);
    for (const auto &[id, label] : choices) {
        combo->addItem(label, QVariant::fromValue<qlonglong>(id));
        if (value && *value == id) combo->setCurrentIndex(combo->count() - 1);
    }
    return combo;
}

void BaseWorkflowWizardDialog::_add_page(WorkflowWizardPage *page, const QString &key, const QString &title,
                                         const QString &help_text) {
    _pages.push_back({key, title, help_text});
    page_stack->addWidget(page);
    page->load(workflow);
    _validators[key] = [page] { return page->check(); };
}

void BaseWorkflowWizardDialog::_build_summary_page() {
    summary_page = new WorkflowSummaryPage(*this, page_stack);
    _add_page(summary_page, QStringLiteral("summary"), td(QStringLiteral("common.summary"), QStringLiteral("Summary")),
              td(QStringLiteral("workflow.review_before_saving"), QStringLiteral("Review the workflow before saving.")));
    _validators.erase(QStringLiteral("summary"));
}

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
    if (last && summary_page) summary_page->summary_text->setPlainText(_summary_text());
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

// --- Summary and value -----------------------------------------------------------------------------------

QString BaseWorkflowWizardDialog::_summary_text() const {
    return basics ? basics->summary_lines().join(QLatin1Char('\n')) : QString();
}

Workflow BaseWorkflowWizardDialog::_base_value() const {
    Workflow out;
    out.id = workflow.id;
    out.last_run_at = workflow.last_run_at;
    out.last_status = workflow.last_status;
    out.name = workflow.name.trimmed();
    out.enabled = workflow.enabled;
    out.category = category;
    // No run memory: the store keeps what the runs wrote, also while the editor was open.
    out.config = default_workflow_config(category);
    if (basics) basics->apply(out);
    return out;
}

}  // namespace envelorix
