#include "envelorix/editors/template/mail_template_wizard_dialog.h"
#include "envelorix/core/utils.h"

#include "envelorix/editors/language_choice.h"
#include "envelorix/editors/rich_text/rich_editor_panel.h"
#include "envelorix/editors/wizard_step_buttons.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/discard_guard.h"
#include "envelorix/widgets/screen_fit.h"
#include "envelorix/widgets/elided_text.h"
#include "envelorix/widgets/name_field.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace envelorix {

namespace {

const QString ERROR_OUTLINE = QStringLiteral("border: 1px solid #c0392b;");

template <typename Record>
std::vector<Record> with_ids(const std::vector<Record> &records) {
    std::vector<Record> kept;
    for (const Record &record : records)
        if (record.id) kept.push_back(record);
    return kept;
}

// The stored variants of the edited set, so the name check lets the set keep its name.
std::vector<qint64> own_template_ids(const MailTemplate &model, const std::vector<MailTemplate> &all_templates) {
    std::vector<qint64> ids;
    const QString key = model.name.trimmed().toLower();
    for (const MailTemplate &stored : all_templates)
        if (stored.id && stored.name.trimmed().toLower() == key) ids.push_back(*stored.id);
    if (model.id) ids.push_back(*model.id);
    return ids;
}

// A centred column of at most `max_width` pixels with the page margins.
QWidget *centred_column(QWidget *page, int max_width, QVBoxLayout **column_layout) {
    auto *outer = new QHBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *column = new QWidget(page);
    column->setMaximumWidth(max_width);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 12, 24, 24);
    layout->setSpacing(14);
    outer->addStretch(1);
    outer->addWidget(column, 100);
    outer->addStretch(1);
    *column_layout = layout;
    return column;
}

// The outline is added to the widget's own style sheet; a sheet of rules gets a rule for
// the widget's Qt class, so the rest of its look stays.
QString outlined_style_sheet(const QWidget *widget, const QString &own) {
    if (!own.contains(QLatin1Char('{'))) return own + ERROR_OUTLINE;
    const QMetaObject *meta = widget->metaObject();
    while (meta && !QString::fromLatin1(meta->className()).startsWith(QLatin1Char('Q'))) meta = meta->superClass();
    const QString selector = meta ? QString::fromLatin1(meta->className()) : QStringLiteral("QWidget");
    return own + QLatin1Char(' ') + selector + QStringLiteral(" { ") + ERROR_OUTLINE + QStringLiteral(" }");
}

}  // namespace

const std::vector<std::pair<QString, QString>> &MailTemplateWizardDialog::LANGUAGE_CHOICES() {
    return editor_language_choices();
}

const std::vector<TemplatePreset> &MailTemplateWizardDialog::TEMPLATE_PRESETS() { return DEFAULT_TEMPLATE_PRESETS(); }

MailTemplateWizardDialog::MailTemplateWizardDialog(const std::optional<MailTemplate> &template_model,
                                                   const std::vector<AddressBook> &address_books,
                                                   const std::vector<MailTemplate> &all_templates,
                                                   const std::vector<SMTPAccount> &smtp_accounts, QWidget *parent)
    : QDialog(parent),
      _template_model(template_model.value_or(MailTemplate{})),
      _address_books(with_ids(address_books)),
      _all_templates(with_ids(all_templates)),
      _smtp_accounts(with_ids(smtp_accounts)),
      _current_template_ids(own_template_ids(_template_model, _all_templates)),
      _validator(_all_templates, _current_template_ids,
                 [this](const QString &key, const QString &fallback) { return td(key, fallback); },
                 [this](const QString &key, const QString &fallback, const FormatArgs &values) {
                     return _format_translation(key, fallback, values);
                 }) {
    setModal(true);
    setWindowTitle(td(QStringLiteral("mail_template.window_title"), QStringLiteral("Mail Template Wizard")));
    resize_within_screen(this, QSize(1460, 940));

    _initial_language_variants();
    _current_editor_language = _initial_editor_language();

    preview_timer = new QTimer(this);
    preview_timer->setSingleShot(true);
    preview_timer->setInterval(PREVIEW_DELAY_MS);
    connect(preview_timer, &QTimer::timeout, this, &MailTemplateWizardDialog::_refresh_preview);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 12, 0, 12);
    auto *header_row = new QHBoxLayout();
    header_row->addStretch(1);
    step_title_label = new QLabel(this);
    step_title_label->setTextFormat(Qt::PlainText);
    step_title_label->setAlignment(Qt::AlignCenter);
    step_title_label->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    header_row->addWidget(step_title_label);
    step_help_button = new HelpIconButton(QString(), QString(), this);
    header_row->addWidget(step_help_button);
    header_row->addStretch(1);
    layout->addLayout(header_row);

    pages = new QStackedWidget(this);
    pages->addWidget(_build_setup_page());
    pages->addWidget(_build_editor_page());
    layout->addWidget(pages, 1);
    _field_map = {{QStringLiteral("template_name"), name_edit},
                  {QStringLiteral("default_language"), default_language_combo},
                  {QStringLiteral("template_subject"), subject_edit},
                  {QStringLiteral("template_body"), body_panel->editor()}};
    for (const auto &[key, widget] : _field_map) _own_style_sheets.emplace_back(widget, widget->styleSheet());

    _refresh_editor_language_options();
    _load_variant(_current_editor_language);

    auto *bottom = new QHBoxLayout();
    bottom->setContentsMargins(24, 0, 24, 0);
    back_button = new QPushButton(td(QStringLiteral("common.back"), QStringLiteral("Back")), this);
    next_button = new QPushButton(td(QStringLiteral("common.next"), QStringLiteral("Next")), this);
    for (QPushButton *button : {back_button, next_button}) button->setAutoDefault(false);
    step_label = new QLabel(this);
    step_label->setTextFormat(Qt::PlainText);
    button_box = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    finish_button = button_box->button(QDialogButtonBox::Save);
    finish_button->setText(td(QStringLiteral("common.finish_setup"), QStringLiteral("Finish setup")));
    finish_button->setAutoDefault(false);
    button_box->button(QDialogButtonBox::Cancel)->setText(td(QStringLiteral("common.cancel"), QStringLiteral("Cancel")));
    bottom->addWidget(back_button);
    bottom->addWidget(next_button);
    bottom->addWidget(step_label);
    bottom->addStretch(1);
    bottom->addWidget(button_box);
    layout->addLayout(bottom);
    connect(back_button, &QPushButton::clicked, this, &MailTemplateWizardDialog::_go_back);
    connect(next_button, &QPushButton::clicked, this, &MailTemplateWizardDialog::_go_next);
    connect(finish_button, &QPushButton::clicked, this, &MailTemplateWizardDialog::accept);
    connect(button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);

    _connect_preview_triggers();
    _refresh_setup_details();
    _update_variable_combo();
    _update_step_header();
    _refresh_preview();
    DiscardGuard::install(this, [this] {
        Json variants = Json::array();
        for (const MailTemplate &variant : values()) variants.push_back(variant.to_dict());
        return to_compact_json(variants);
    });
}

QString MailTemplateWizardDialog::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

QString MailTemplateWizardDialog::_format_translation(const QString &key, const QString &fallback,
                                                      const FormatArgs &values) const {
    if (auto *owner = dynamic_cast<const FormatTranslationOwner *>(parent()))
        return owner->_format_translation(key, fallback, values);
    static const TranslationTable english = get_translations(QStringLiteral("en"));
    return format_map_translation(english, key, fallback, values);
}

QString MailTemplateWizardDialog::_collect_template_image_paths(const QStringList &html_texts) {
    return envelorix::_collect_template_image_paths(html_texts);
}

QString MailTemplateWizardDialog::_trimmed_name() const { return name_edit->text().trimmed(); }

QWidget *MailTemplateWizardDialog::_build_setup_page() {
    auto *page = new QWidget(this);
    QVBoxLayout *column = nullptr;
    centred_column(page, 860, &column);
    auto *form = new QFormLayout();
    column->addLayout(form);
    column->addStretch(1);

    const QString name_label = td(QStringLiteral("mail_template.template_name"), QStringLiteral("Template name"));
    name_edit = new QLineEdit(_template_model.name, page);
    keep_name_on_one_line(name_edit);
    name_edit->setAccessibleName(name_label);
    add_form_row_with_help(form, name_label, name_edit,
                           td(QStringLiteral("mail_template.template_name_help"),
                              QStringLiteral("Envelorix shows this name for the template set in workflows and lists.")));

    const QString language_label = td(QStringLiteral("mail_template.default_language"), QStringLiteral("Default language"));
    default_language_combo = new QComboBox(page);
    default_language_combo->setAccessibleName(language_label);
    fill_language_combo(default_language_combo);
    // A set whose default is not an interface language keeps it as an extra item.
    select_language_code(default_language_combo, _default_language_code());
    add_form_row_with_help(form, language_label, default_language_combo,
                           td(QStringLiteral("mail_template.default_language_help"),
                              QStringLiteral("The language used when another language variant has no content.")));

    const QString book_label = td(QStringLiteral("nav.address_books"), QStringLiteral("Address book"));
    address_book_combo = new ElidingComboBox(page);  // book names may be long
    address_book_combo->setAccessibleName(book_label);
    address_book_combo->addItem(td(QStringLiteral("mail_template.no_address_book"), QStringLiteral("No address book")),
                                QVariant());
    for (const AddressBook &book : _address_books)
        address_book_combo->addItem(single_line_name(book.name), QVariant::fromValue(*book.id));
    if (_template_model.address_book_id) {
        const int index = address_book_combo->findData(QVariant::fromValue(*_template_model.address_book_id));
        address_book_combo->setCurrentIndex(std::max(index, 0));
    }
    add_form_row_with_help(form, book_label, address_book_combo,
                           td(QStringLiteral("mail_template.address_book_help"),
                              QStringLiteral("Optional address book whose fields you can insert as variables and whose "
                                             "first entry fills the preview.")));

    const QString preset_label = td(QStringLiteral("mail_template.template_preset"), QStringLiteral("Template preset"));
    auto *preset_row = new QWidget(page);
    auto *preset_layout = new QHBoxLayout(preset_row);
    preset_layout->setContentsMargins(0, 0, 0, 0);
    preset_combo = new QComboBox(preset_row);
    preset_combo->setAccessibleName(preset_label);
    preset_combo->addItem(td(QStringLiteral("mail_template.choose_preset"), QStringLiteral("Choose a preset")), QString());
    for (const TemplatePreset &preset : TEMPLATE_PRESETS()) preset_combo->addItem(preset.label, preset.key);
    apply_preset_button = new QPushButton(td(QStringLiteral("mail_template.apply_preset"), QStringLiteral("Apply preset")),
                                          preset_row);
    apply_preset_button->setAutoDefault(false);
    preset_layout->addWidget(preset_combo, 1);
    preset_layout->addWidget(apply_preset_button);
    add_form_row_with_help(form, preset_label, preset_row,
                           td(QStringLiteral("mail_template.template_preset_help"),
                              QStringLiteral("Fills all language variants with ready-made content. Apply it before "
                                             "writing your own content.")));

    connect(default_language_combo, &QComboBox::currentIndexChanged, this,
            &MailTemplateWizardDialog::_default_language_changed);
    connect(preset_combo, &QComboBox::currentIndexChanged, this, &MailTemplateWizardDialog::_refresh_setup_details);
    connect(apply_preset_button, &QPushButton::clicked, this, &MailTemplateWizardDialog::_apply_preset);
    return page;
}

QWidget *MailTemplateWizardDialog::_build_editor_page() {
    auto *page = new QWidget(this);
    QVBoxLayout *column = nullptr;
    QWidget *column_widget = centred_column(page, 1360, &column);

    auto *language_row = new QHBoxLayout();
    const QString language_text = td(QStringLiteral("mail_template.language"), QStringLiteral("Language"));
    language_row->addWidget(new FormLabelWithHelp(
        language_text,
        td(QStringLiteral("mail_template.language_help"),
           QStringLiteral("Switch between language variants in this template set.")),
        column_widget));
    editor_language_combo = new QComboBox(column_widget);
    editor_language_combo->setAccessibleName(language_text);
    language_row->addWidget(editor_language_combo, 1);
    language_badge = new QLabel(column_widget);
    language_badge->setTextFormat(Qt::PlainText);
    language_badge->setStyleSheet(QStringLiteral("QLabel { padding: 4px 10px; border-radius: 12px; background: #e8f4f2; "
                                                 "color: #0d6b65; font-weight: 700; }"));
    language_row->addWidget(language_badge);
    column->addLayout(language_row);
    connect(editor_language_combo, &QComboBox::currentIndexChanged, this,
            &MailTemplateWizardDialog::_editor_language_changed);

    column->addWidget(_build_variable_picker());

    auto *row = new QHBoxLayout();
    row->setSpacing(14);
    auto *editor_group = new QGroupBox(td(QStringLiteral("mail_template.editor_group"), QStringLiteral("Template Editor")),
                                       column_widget);
    auto *editor_layout = new QVBoxLayout(editor_group);
    editor_tabs = new QTabWidget(editor_group);
    editor_layout->addWidget(editor_tabs);

    const QString subject_text = td(QStringLiteral("template.subject"), QStringLiteral("Subject"));
    subject_edit = new QPlainTextEdit(editor_tabs);
    subject_edit->setAccessibleName(subject_text);
    subject_edit->setPlaceholderText(td(QStringLiteral("mail_template.subject_example"),
                                        QStringLiteral("Example: Invoice ready for {FirstName|Customer}")));
    editor_tabs->addTab(subject_edit, subject_text);
    auto add_panel = [&](const char *key, const char *fallback) {
        const QString title = td(QString::fromLatin1(key), QString::fromLatin1(fallback));
        auto *panel = new RichEditorPanel(editor_tabs);
        panel->editor()->setAccessibleName(title);
        editor_tabs->addTab(panel, title);
        return panel;
    };
    heading_panel = add_panel("mail_template.tab_heading", "Heading");
    body_panel = add_panel("mail_template.tab_body", "Body");
    footer_panel = add_panel("mail_template.tab_footer", "Footer");
    const QString plain_text = td(QStringLiteral("template.tab_text"), QStringLiteral("Plain Text"));
    plain_text_edit = new QPlainTextEdit(editor_tabs);
    plain_text_edit->setAccessibleName(plain_text);
    plain_text_edit->setPlaceholderText(
        td(QStringLiteral("mail_template.plain_text_placeholder"), QStringLiteral("Plain-text version of the email")));
    editor_tabs->addTab(plain_text_edit, plain_text);
    row->addWidget(editor_group, 3);
    row->addWidget(_build_preview_group(), 2);
    column->addLayout(row, 1);
    return page;
}

QString MailTemplateWizardDialog::_step_help_text(int page) const {
    using Entry = std::pair<const char *, const char *>;
    static const std::vector<Entry> setup{
        {"mail_template.help_setup_heading", "Setup"},
        {"mail_template.help_setup_intro", "Set up the template set before you edit its content."},
        {"mail_template.help_template_name_heading", "Template name"},
        {"mail_template.help_template_name_body", "The name identifies this template set in workflows and lists."},
        {"mail_template.help_default_language_heading", "Default language"},
        {"mail_template.help_default_language_body",
         "The default language is the fallback when another language variant has no content."},
        {"mail_template.help_address_book_heading", "Address book"},
        {"mail_template.help_address_book_body",
         "The chosen address book provides the fields for variables and the data for the preview."},
        {"mail_template.help_template_preset_heading", "Template preset"},
        {"mail_template.help_template_preset_body", "A preset fills all language variants with ready-made content."},
    };
    static const std::vector<Entry> editor{
        {"mail_template.help_editor_heading", "Editor"},
        {"mail_template.help_editor_intro",
         "Edit the content of each language variant and check the result in the preview."},
        {"mail_template.help_language_heading", "Language"},
        {"mail_template.help_language_body",
         "Switch between the language variants of this template set. Each language keeps its own content."},
        {"mail_template.help_variable_picker_heading", "Variable picker"},
        {"mail_template.help_variable_picker_body_compact",
         "Insert address-book fields, sender variables of the selected email profile, or date variables such as "
         "{dd}, {mm}, and {yyyy}, with an optional fallback value."},
        {"mail_template.help_template_editor_heading", "Template editor"},
        {"mail_template.help_template_editor_body",
         "Edit the subject, heading, body, footer, and plain text in their tabs."},
        {"mail_template.help_rendered_preview_heading", "Rendered preview"},
        {"mail_template.help_rendered_preview_body",
         "The preview shows the rendered subject, HTML, and plain text with the data of the first entry of the "
         "chosen address book."},
    };
    QStringList parts;
    for (const auto &[key, fallback] : page == 0 ? setup : editor)
        parts << td(QString::fromLatin1(key), QString::fromUtf8(fallback));
    return parts.join(QStringLiteral("\n\n"));
}

void MailTemplateWizardDialog::_update_step_header() {
    const int page = pages->currentIndex();
    const QString title = page == 0
                              ? td(QStringLiteral("mail_template.setup_step_title"), QStringLiteral("Template Setup"))
                              : td(QStringLiteral("mail_template.editor_step_title"), QStringLiteral("Edit and Preview"));
    step_title_label->setText(title);
    const QString help = _step_help_text(page);
    step_help_button->set_title(title);
    step_help_button->_help_text = help.trimmed();
    step_help_button->setToolTip(help.trimmed());
    step_help_button->setVisible(!help.trimmed().isEmpty());
    step_label->setText(_format_translation(QStringLiteral("common.step_of_total"), QStringLiteral("Step {current} of {total}"),
                                            {{QStringLiteral("current"), QString::number(page + 1)},
                                             {QStringLiteral("total"), QStringLiteral("2")}}));
    back_button->setEnabled(page == 1);
    set_step_buttons(next_button, page == 0, finish_button, page == 1);
}

void MailTemplateWizardDialog::_refresh_setup_details() {
    if (!apply_preset_button || !step_label) return;
    apply_preset_button->setEnabled(true);
    apply_preset_button->setText(td(QStringLiteral("mail_template.apply_preset"), QStringLiteral("Apply preset")));
    if (pages->currentIndex() == 0) _update_step_header();
}

void MailTemplateWizardDialog::_go_next() {
    const ValidationResult result = _validator.validate_setup(_trimmed_name(), _default_combo_code());
    if (!result.valid) {
        _show_validation_errors(result);
        return;
    }
    _clear_validation_errors();
    pages->setCurrentIndex(1);
    _update_step_header();
}

void MailTemplateWizardDialog::_go_back() {
    _clear_validation_errors();
    pages->setCurrentIndex(0);
    _update_step_header();
}

void MailTemplateWizardDialog::accept() {
    _save_current_variant();
    const QString default_code = _default_combo_code();
    const std::vector<MailTemplate> variants = values();
    const ValidationResult result = _validator.validate_all(_trimmed_name(), default_code, variants);
    if (!result.valid) {
        _show_validation_errors(result);
        return;
    }
    _clear_validation_errors();
    QDialog::accept();
}

void MailTemplateWizardDialog::_clear_validation_errors() {
    for (const auto &[widget, own] : _own_style_sheets) {
        widget->setStyleSheet(own);
        widget->setToolTip(QString());
    }
}

void MailTemplateWizardDialog::_show_validation_errors(const ValidationResult &result) {
    _clear_validation_errors();
    QStringList messages = result.global_errors;
    QWidget *first = nullptr;
    for (const auto &[key, message] : result.field_errors) {
        messages << message;
        for (const auto &[field, widget] : _field_map) {
            if (field != key) continue;
            QString own;
            for (const auto &[styled, sheet] : _own_style_sheets)
                if (styled == widget) own = sheet;
            widget->setStyleSheet(outlined_style_sheet(widget, own));
            widget->setToolTip(message);
            if (!first) first = widget;
        }
    }
    if (first) first->setFocus();
    if (!messages.isEmpty())
        dialog_service().message(this, QMessageBox::Warning, windowTitle(), messages.join(QLatin1Char('\n')));
}

bool MailTemplateWizardDialog::_ask_yes_no(const QString &text) {
    return dialog_service().question(this, windowTitle(), text, td(QStringLiteral("common.yes"), QStringLiteral("Yes")),
                                     td(QStringLiteral("common.no"), QStringLiteral("No")));
}

std::optional<qint64> MailTemplateWizardDialog::_selected_address_book_id() const {
    const QVariant chosen = address_book_combo->currentData();
    if (!chosen.isValid() || chosen.isNull()) return std::nullopt;
    return chosen.toLongLong();
}

const AddressBook *MailTemplateWizardDialog::_selected_address_book() const {
    const auto id = _selected_address_book_id();
    if (!id) return nullptr;
    for (const AddressBook &book : _address_books)
        if (book.id == id) return &book;
    return nullptr;
}

}  // namespace envelorix
