// The variable picker and the rendered preview of the editor page.

#include "envelorix/editors/template/mail_template_wizard_dialog.h"

#include "envelorix/core/utils.h"
#include "envelorix/editors/rich_text/rich_editor_panel.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/widgets/screen_fit.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>

namespace envelorix {

namespace {

// Shows the rendered mail without reaching outside: links are not followed, and only
// images inside the data folder or among the bundled resources are loaded, so a preview
// never fetches remote content or reads other local files. It runs no script.
class TemplatePreviewBrowser : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;

    QVariant loadResource(int type, const QUrl &name) override {
        if (type != QTextDocument::ImageResource) return QVariant();
        const QUrl url = name.isRelative() ? document()->baseUrl().resolved(name) : name;
        if (url.scheme() == QLatin1String("qrc")) return QTextBrowser::loadResource(type, url);
        if (!url.isLocalFile()) return QVariant();
        const QString canonical = QFileInfo(url.toLocalFile()).canonicalFilePath();
        const QString root = QFileInfo(executable_root_dir()).canonicalFilePath();
        if (canonical.isEmpty() || root.isEmpty() || !canonical.startsWith(root + QLatin1Char('/'))) return QVariant();
        return QTextBrowser::loadResource(type, QUrl::fromLocalFile(canonical));
    }
};

void add_header_item(QComboBox *combo, const QString &text) {
    combo->addItem(text, QVariant());
    auto *model = qobject_cast<QStandardItemModel *>(combo->model());
    if (QStandardItem *item = model ? model->item(combo->count() - 1) : nullptr)
        item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
}

void add_variable_item(QComboBox *combo, const QString &name, const QString &description) {
    combo->addItem(QStringLiteral("  %1 - %2").arg(name, description), name);
}

bool variant_has_text(const MailTemplate &variant) {
    for (const QString *text : {&variant.subject_template, &variant.heading_html, &variant.body_html,
                                &variant.signature_html, &variant.plain_text_template})
        if (!text->trimmed().isEmpty()) return true;
    return false;
}

}  // namespace

QWidget *MailTemplateWizardDialog::_build_variable_picker() {
    auto *box = new QGroupBox(this);
    auto *layout = new QVBoxLayout(box);
    layout->addWidget(new SectionTitleWithHelp(
        td(QStringLiteral("mail_template.variable_picker"), QStringLiteral("Variable Picker")),
        td(QStringLiteral("mail_template.variable_picker_help_compact"),
           QStringLiteral("Placeholders are inserted into the active editor. Address book variables come from the "
                          "selected address book, sender variables from the selected email profile, and workflow "
                          "variables are built-in dates such as {dd}, {mm}, and {yyyy}.")),
        box));
    auto *row = new QHBoxLayout();
    auto *variable_label = new QLabel(td(QStringLiteral("mail_template.variable"), QStringLiteral("Variable")), box);
    variable_label->setTextFormat(Qt::PlainText);
    variable_combo = new QComboBox(box);
    variable_combo->setAccessibleName(variable_label->text());
    variable_label->setBuddy(variable_combo);
    auto *fallback_label = new QLabel(td(QStringLiteral("mail_template.fallback"), QStringLiteral("Fallback")), box);
    fallback_label->setTextFormat(Qt::PlainText);
    fallback_edit = new QLineEdit(box);
    fallback_edit->setAccessibleName(fallback_label->text());
    fallback_edit->setPlaceholderText(
        td(QStringLiteral("mail_template.optional_fallback"), QStringLiteral("Optional fallback value")));
    keep_placeholder_whole(fallback_edit);
    fallback_label->setBuddy(fallback_edit);
    insert_placeholder_button = new QPushButton(
        td(QStringLiteral("mail_template.insert_placeholder"), QStringLiteral("Insert placeholder")), box);
    insert_placeholder_button->setAutoDefault(false);
    row->addWidget(variable_label);
    row->addWidget(variable_combo, 1);
    row->addWidget(fallback_label);
    row->addWidget(fallback_edit);
    row->addWidget(insert_placeholder_button);
    layout->addLayout(row);
    connect(insert_placeholder_button, &QPushButton::clicked, this,
            &MailTemplateWizardDialog::_insert_selected_variable);
    return box;
}

QWidget *MailTemplateWizardDialog::_build_preview_group() {
    auto *group = new QGroupBox(td(QStringLiteral("mail_template.preview_group"), QStringLiteral("Rendered Preview")), this);
    auto *layout = new QVBoxLayout(group);
    // Beside the editor the preview is narrow: each caption stands above its value, and the
    // source's wrapped text gets the height it needs at the column's width (a form's row
    // beside a caption can be given the height of a wider one and cut).
    const QString source_caption = td(QStringLiteral("mail_template.preview_source"), QStringLiteral("Preview source"));
    layout->addWidget(new QLabel(source_caption, group));
    preview_source_label = new QLabel(group);
    preview_source_label->setTextFormat(Qt::PlainText);
    preview_source_label->setWordWrap(true);
    preview_source_label->setAccessibleName(source_caption);
    layout->addWidget(preview_source_label);
    const QString subject_label = td(QStringLiteral("mail_template.rendered_subject"), QStringLiteral("Rendered subject"));
    auto *subject_caption = new QLabel(subject_label, group);
    rendered_subject_edit = new QLineEdit(group);
    rendered_subject_edit->setReadOnly(true);
    rendered_subject_edit->setAccessibleName(subject_label);
    subject_caption->setBuddy(rendered_subject_edit);
    layout->addWidget(subject_caption);
    layout->addWidget(rendered_subject_edit);

    preview_tabs = new QTabWidget(group);
    preview_html_view = new TemplatePreviewBrowser(preview_tabs);
    preview_html_view->setReadOnly(true);
    preview_html_view->setOpenLinks(false);
    preview_html_view->setOpenExternalLinks(false);
    preview_html_view->document()->setBaseUrl(_template_images_base_url());
    preview_html_view->setStyleSheet(QStringLiteral("QTextBrowser { background: #f3f4f6; color: #1f2937; border: 1px solid %1; }")
                                         .arg(palette().color(QPalette::Mid).name()));
    const QString html_title = td(QStringLiteral("template.tab_html"), QStringLiteral("HTML"));
    preview_html_view->setAccessibleName(html_title);
    preview_tabs->addTab(preview_html_view, html_title);
    preview_text_view = new QPlainTextEdit(preview_tabs);
    preview_text_view->setReadOnly(true);
    const QString text_title = td(QStringLiteral("template.tab_text"), QStringLiteral("Plain Text"));
    preview_text_view->setAccessibleName(text_title);
    preview_tabs->addTab(preview_text_view, text_title);
    layout->addWidget(preview_tabs, 1);
    return group;
}

void MailTemplateWizardDialog::_connect_preview_triggers() {
    connect(name_edit, &QLineEdit::textChanged, this, &MailTemplateWizardDialog::_schedule_preview);
    connect(subject_edit, &QPlainTextEdit::textChanged, this, &MailTemplateWizardDialog::_schedule_preview);
    connect(plain_text_edit, &QPlainTextEdit::textChanged, this, &MailTemplateWizardDialog::_schedule_preview);
    for (RichEditorPanel *panel : {heading_panel, body_panel, footer_panel})
        connect(panel, &RichEditorPanel::preview_requested, this, &MailTemplateWizardDialog::_schedule_preview);
    connect(address_book_combo, &QComboBox::currentIndexChanged, this, [this] {
        _update_variable_combo();
        _refresh_setup_details();
        _schedule_preview();
    });
}

void MailTemplateWizardDialog::_schedule_preview() {
    if (preview_timer) preview_timer->start(PREVIEW_DELAY_MS);
}

void MailTemplateWizardDialog::_update_variable_combo() {
    const QVariant remembered = variable_combo->currentData();
    QStringList book_columns;
    if (const AddressBook *book = _selected_address_book()) {
        const Json columns = parse_json_text(book->columns_json, Json());
        if (columns.is_array())
            for (const Json &column : columns) {
                const QString name = (column.is_string() ? QString::fromStdString(column.get<std::string>())
                                                         : py_str(column))
                                         .trimmed();
                if (!name.isEmpty()) book_columns << name;
            }
    }
    variable_combo->clear();
    variable_combo->addItem(td(QStringLiteral("mail_template.choose_variable"), QStringLiteral("Choose a variable")),
                            QString());
    if (!book_columns.isEmpty()) {
        add_header_item(variable_combo,
                        td(QStringLiteral("workflow.address_book_variables"), QStringLiteral("Address book variables")));
        const QString description = td(QStringLiteral("mail_template.recipient_field"), QStringLiteral("Recipient field"));
        for (const QString &column : book_columns) add_variable_item(variable_combo, column, description);
        variable_combo->insertSeparator(variable_combo->count());
    }
    add_header_item(variable_combo, td(QStringLiteral("mail_profile.sender_variables"), QStringLiteral("Sender variables")));
    for (const auto &[key, description] : DEFAULT_SENDER_TEMPLATE_FIELDS)
        add_variable_item(variable_combo, QStringLiteral("sender.") + key, description);
    variable_combo->insertSeparator(variable_combo->count());
    add_header_item(variable_combo, td(QStringLiteral("workflow.variables"), QStringLiteral("Workflow variables")));
    add_variable_item(variable_combo, QStringLiteral("dd"),
                      td(QStringLiteral("mail_template.var_desc_day_of_month"), QStringLiteral("Day of month")));
    add_variable_item(variable_combo, QStringLiteral("mm"),
                      td(QStringLiteral("mail_template.var_desc_month_number"), QStringLiteral("Month number")));
    add_variable_item(variable_combo, QStringLiteral("yyyy"), td(QStringLiteral("mail_template.var_desc_year"), QStringLiteral("Year")));

    int index = 0;
    if (remembered.isValid() && !remembered.toString().isEmpty()) index = std::max(variable_combo->findData(remembered), 0);
    variable_combo->setCurrentIndex(index);
}

void MailTemplateWizardDialog::_insert_selected_variable() {
    const QString name = variable_combo->currentData().toString().trimmed();
    if (name.isEmpty()) return;
    const QString fallback = fallback_edit->text().trimmed();
    const QString token = fallback.isEmpty() ? QStringLiteral("{%1}").arg(name) : QStringLiteral("{%1|%2}").arg(name, fallback);
    QWidget *target = editor_tabs->currentWidget();
    if (auto *plain = qobject_cast<QPlainTextEdit *>(target)) {
        plain->insertPlainText(token);
    } else if (auto *panel = qobject_cast<RichEditorPanel *>(target)) {
        // Into the design view also while the panel shows its source: the design view's
        // change rewrites the source view.
        panel->editor()->textCursor().insertText(token);
    }
    _schedule_preview();
}

Json MailTemplateWizardDialog::_preview_context() {
    Json context = build_datetime_template_context();
    const AddressBook *book = _selected_address_book();
    if (!book) {
        preview_source_label->setText(td(QStringLiteral("mail_template.preview_source_demo"),
                                         QStringLiteral("No address book selected. Preview uses empty values.")));
        preview_source_label->setToolTip(QString());
        return context;
    }
    const std::vector<AddressBookRow> rows = _address_book_service.preview_address_book(*book, 1);
    // The preview pane is narrow: a long book name is shortened there and told whole in the tooltip.
    constexpr int kShownNameCharacters = 40;
    const QString shown_name = book->name.size() > kShownNameCharacters
                                   ? book->name.left(kShownNameCharacters - 1) + QChar(0x2026)
                                   : book->name;
    const FormatArgs name{{QStringLiteral("address_book"), shown_name}};
    const FormatArgs whole_name{{QStringLiteral("address_book"), book->name}};
    if (rows.empty() || rows.front().empty()) {
        const QString text = QStringLiteral("{address_book} is selected, but it has no entries yet. Preview uses empty values.");
        preview_source_label->setText(_format_translation(QStringLiteral("mail_template.preview_source_address_book_empty"), text, name));
        preview_source_label->setToolTip(
            _format_translation(QStringLiteral("mail_template.preview_source_address_book_empty"), text, whole_name));
        return context;
    }
    for (auto it = rows.front().begin(); it != rows.front().end(); ++it) {
        const QString key = QString::fromStdString(it.key()).trimmed();
        context[key.toStdString()] = it.value();
        const std::string alias = AddressBookService::_normalized_field_name(key).toStdString();
        if (!context.contains(alias)) context[alias] = it.value();
    }
    const QString text = QStringLiteral("Using the first row from {address_book}.");
    preview_source_label->setText(_format_translation(QStringLiteral("mail_template.preview_source_address_book"), text, name));
    preview_source_label->setToolTip(
        _format_translation(QStringLiteral("mail_template.preview_source_address_book"), text, whole_name));
    return context;
}

MailTemplate MailTemplateWizardDialog::_preview_template_variant() {
    _save_current_variant();
    const MailTemplate current = _ensure_variant(_current_editor_language);
    if (variant_has_text(current)) return current;
    const MailTemplate fallback = _ensure_variant(_default_language_code());
    return variant_has_text(fallback) ? fallback : current;
}

void MailTemplateWizardDialog::_refresh_preview() {
    const MailTemplate variant = _preview_template_variant();
    const Json context = _preview_context();
    const RenderedBundle bundle = _template_service.render_bundle(variant, context);
    rendered_subject_edit->setText(bundle.subject);
    preview_html_view->setHtml(bundle.html);
    preview_text_view->setPlainText(bundle.text);
    Q_EMIT preview_refreshed();
}

}  // namespace envelorix
