#include "envelorix/editors/workflow/workflow_field_widgets.h"

#include "envelorix/editors/workflow/workflow_page.h"
#include "envelorix/lang/translation.h"
#include "envelorix/widgets/file_dialogs.h"
#include "envelorix/widgets/wrapping_check_box.h"
#include "envelorix/widgets/wrapping_row.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>
#include <algorithm>

namespace envelorix {

namespace {

QHBoxLayout *row_layout(QWidget *owner) {
    auto *layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return layout;
}

// "PDF, .pdf , docx" -> {"pdf", "docx"}: trimmed, lower case, leading dots removed, blanks dropped.
QStringList extension_parts(const QString &text) {
    QStringList parts;
    for (const QString &raw : text.split(QLatin1Char(','))) {
        QString part = raw.trimmed().toLower();
        while (part.startsWith(QLatin1Char('.'))) part.remove(0, 1);
        if (!part.isEmpty()) parts << part;
    }
    return parts;
}

}  // namespace

QWidget *error_display_widget(QWidget *widget) {
    if (auto *target = dynamic_cast<ErrorDisplayTarget *>(widget)) return target->error_display_widget();
    return widget;
}

PathPickers &path_pickers() {
    static PathPickers pickers{
        [](QWidget *parent, const QString &title, const QString &start) {
            return run_file_dialog(parent, title, start, QString(), FileDialogKind::Folder);
        },
        [](QWidget *parent, const QString &title) {
            return run_file_dialog(parent, title, QString(), QString(), FileDialogKind::OpenFile);
        },
    };
    return pickers;
}

// --- DirectoryPickerField --------------------------------------------------------------------------

DirectoryPickerField::DirectoryPickerField(const QString &value, const QString &dialog_title, QWidget *parent)
    : QWidget(parent), title(dialog_title) {
    auto *layout = row_layout(this);
    edit = new QLineEdit(value, this);
    button = new QPushButton(parent_td(this, QStringLiteral("common.browse"), QStringLiteral("Browse…")), this);
    layout->addWidget(edit, 1);
    layout->addWidget(button);
    connect(button, &QPushButton::clicked, this, &DirectoryPickerField::browse);
}

QString DirectoryPickerField::text() const { return edit->text().trimmed(); }

void DirectoryPickerField::set_text(const QString &value) { edit->setText(value); }

void DirectoryPickerField::browse() {
    const QString chosen = path_pickers().choose_directory(window(), title, text());
    if (!chosen.isEmpty()) edit->setText(chosen);
}

QWidget *DirectoryPickerField::error_display_widget() const { return edit; }

// --- LineEditWithButton ----------------------------------------------------------------------------

LineEditWithButton::LineEditWithButton(const QString &value, const QString &button_text, QWidget *parent)
    : QWidget(parent) {
    // The button goes below the field where the row is too short for both.
    auto *layout = new WrappingRowLayout(this);
    edit = new QLineEdit(value, this);
    button = new QPushButton(button_text, this);
    layout->addWidget(edit, 1);
    layout->addWidget(button);
}

QString LineEditWithButton::text() const { return edit->text().trimmed(); }
void LineEditWithButton::setText(const QString &value) { edit->setText(value); }
void LineEditWithButton::setReadOnly(bool flag) { edit->setReadOnly(flag); }
void LineEditWithButton::setPlaceholderText(const QString &text) { edit->setPlaceholderText(text); }
QWidget *LineEditWithButton::error_display_widget() const { return edit; }

// --- List fields -----------------------------------------------------------------------------------

LineListField::LineListField(const QStringList &values, QWidget *parent) : QWidget(parent) {
    editor = new QPlainTextEdit(this);
    editor->setMinimumHeight(120);
    editor->setPlainText(values.join(QLatin1Char('\n')));
    clear_button = new QPushButton(parent_td(this, QStringLiteral("common.clear"), QStringLiteral("Clear")), this);
    connect(clear_button, &QPushButton::clicked, editor, &QPlainTextEdit::clear);
}

void LineListField::build(const QList<QPushButton *> &buttons) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (QPushButton *button : buttons) row->addWidget(button);
    row->addWidget(clear_button);
    row->addStretch(1);
    layout->addLayout(row);
    layout->addWidget(editor);
}

QStringList LineListField::values() const {
    QStringList out;
    for (const QString &line : editor->toPlainText().split(QLatin1Char('\n'))) {
        const QString value = line.trimmed();
        if (!value.isEmpty()) out << value;
    }
    return out;
}

void LineListField::set_values(const QStringList &values) { editor->setPlainText(values.join(QLatin1Char('\n'))); }

void LineListField::append_value(const QString &value) {
    const QString added = value.trimmed();
    QStringList current = values();
    if (added.isEmpty() || current.contains(added)) return;
    current << added;
    editor->setPlainText(current.join(QLatin1Char('\n')));
}

QWidget *LineListField::error_display_widget() const { return editor; }

PathListField::PathListField(const QStringList &values, const QString &folder_dialog_title,
                             const QString &file_dialog_title, QWidget *parent)
    : LineListField(values, parent), folder_title(folder_dialog_title), file_title(file_dialog_title) {
    add_folder_button = new QPushButton(parent_td(this, QStringLiteral("common.add_folder"), QStringLiteral("Add Folder")), this);
    add_file_button = new QPushButton(parent_td(this, QStringLiteral("common.add_file"), QStringLiteral("Add File")), this);
    build({add_folder_button, add_file_button});
    connect(add_folder_button, &QPushButton::clicked, this, &PathListField::add_folder);
    connect(add_file_button, &QPushButton::clicked, this, &PathListField::add_file);
}

void PathListField::add_folder() { append_value(path_pickers().choose_directory(window(), folder_title, QString())); }

void PathListField::add_file() { append_value(path_pickers().choose_file(window(), file_title)); }

StringListField::StringListField(const QStringList &values, const QString &add_button_text, QWidget *parent)
    : LineListField(values, parent) {
    add_button = new QPushButton(
        add_button_text.isEmpty() ? parent_td(this, QStringLiteral("common.add"), QStringLiteral("Add")) : add_button_text,
        this);
    build({add_button});
}

// --- ExtensionSelector -----------------------------------------------------------------------------

const QStringList &ExtensionSelector::COMMON_EXTENSIONS() {
    static const QStringList types = {QStringLiteral("pdf"),  QStringLiteral("csv"), QStringLiteral("xlsx"),
                                      QStringLiteral("xls"),  QStringLiteral("txt"), QStringLiteral("json"),
                                      QStringLiteral("xml"),  QStringLiteral("jpg"), QStringLiteral("png")};
    return types;
}

ExtensionSelector::ExtensionSelector(const QString &value, QWidget *parent) : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *grid = new QGridLayout();
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    const QStringList &types = COMMON_EXTENSIONS();
    for (int index = 0; index < types.size(); ++index) {
        auto *check = new WrappingCheckBox(types[index].toUpper(), this);
        checks[types[index]] = check;
        grid->addWidget(check, index / 3, index % 3);
    }
    layout->addLayout(grid);
    other_check = new WrappingCheckBox(parent_td(this, QStringLiteral("common.other"), QStringLiteral("Other")), this);
    layout->addWidget(other_check);
    custom_edit = new QLineEdit(this);
    const QString placeholder =
        parent_td(this, QStringLiteral("workflow.other_extensions"), QStringLiteral("Other extensions, comma-separated"));
    custom_edit->setPlaceholderText(placeholder);
    custom_edit->setAccessibleName(placeholder);
    layout->addWidget(custom_edit);
    connect(other_check, &QCheckBox::toggled, this, &ExtensionSelector::update_other_visibility);
    set_value(value);
}

void ExtensionSelector::set_value(const QString &value) {
    QSet<QString> wanted;
    for (const QString &part : extension_parts(value)) wanted.insert(part);
    for (const QString &type : COMMON_EXTENSIONS()) {
        checks[type]->setChecked(wanted.contains(type));
        wanted.remove(type);
    }
    QStringList rest = wanted.values();
    std::sort(rest.begin(), rest.end());
    custom_edit->setText(rest.join(QStringLiteral(", ")));
    other_check->setChecked(!rest.isEmpty());
    update_other_visibility();
}

QString ExtensionSelector::value() const {
    QStringList chosen;
    for (const QString &type : COMMON_EXTENSIONS())
        if (checks.at(type)->isChecked()) chosen << type;
    if (other_check->isChecked()) chosen << extension_parts(custom_edit->text());
    chosen.removeDuplicates();
    return chosen.join(QLatin1Char(','));
}

void ExtensionSelector::update_other_visibility() { custom_edit->setVisible(other_check->isChecked()); }

QWidget *ExtensionSelector::error_display_widget() const { return custom_edit; }

void insert_placeholder(LineEditWithButton *field, QComboBox *combo) {
    if (!field || !combo) return;
    const QString value = combo_value(combo).trimmed();
    if (value.isEmpty()) return;
    field->edit->insert(QLatin1Char('{') + value + QLatin1Char('}'));
}

}  // namespace envelorix
