// Shared sections of the workflow editors: the basics page with the template language choices,
// the attachment pattern row, the delivery controls, the mailbox folder section, the insert-field
// combos and the default result paths of Send from Folder.

#include "envelorix/editors/workflow/workflow_wizard_base.h"

#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/widgets/help_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>

#include <algorithm>
#include <climits>

namespace envelorix {

namespace {

}  // namespace

// --- Attachment pattern and delivery controls ----------------------------------------------------------------

void BaseWorkflowWizardDialog::_build_attachment_pattern_section(QFormLayout *form, const QString &help_text,
                                                                 const Json &attachments) {
    QWidget *owner = form->parentWidget();
    related_pattern_edit = new LineEditWithButton(json_text(attachments, "related_pattern"),
                                                  td(QStringLiteral("common.insert_field"), QStringLiteral("Insert field")), owner);
    related_pattern_variable_combo = new QComboBox(owner);
    related_pattern_row = field_row(owner, related_pattern_edit, related_pattern_variable_combo);
    const QString label = td(QStringLiteral("workflow.additional_attachments_pattern"), QStringLiteral("Additional attachments pattern"));
    related_pattern_label = _add_row(form, label, related_pattern_row, help_text);
    related_pattern_edit->edit->setAccessibleName(label);
    related_pattern_variable_combo->setAccessibleName(td(QStringLiteral("common.insert_field"), QStringLiteral("Insert field")));
    connect(related_pattern_edit->button, &QPushButton::clicked, this,
            [this] { _insert_placeholder(related_pattern_edit, related_pattern_variable_combo); });
    _populate_variable_combo(related_pattern_variable_combo);
    related_pattern_edit->button->setVisible(true);
    related_pattern_edit->button->setEnabled(true);
    related_pattern_variable_combo->setVisible(true);
    related_pattern_variable_combo->setEnabled(true);
}

void BaseWorkflowWizardDialog::_build_delivery_controls_section(QFormLayout *form, const Json &actions) {
    QWidget *owner = form->parentWidget();
    send_delay_spin = new QSpinBox(owner);
    send_delay_spin->setRange(0, 600000);
    send_delay_spin->setValue(stored_int(actions, "send_delay_ms", 1000, false));
    max_emails_per_run_spin = new QSpinBox(owner);
    max_emails_per_run_spin->setRange(1, 1000000);
    max_emails_per_run_spin->setValue(stored_int(actions, "max_emails_per_run", 100, true));
    _add_row(form, td(QStringLiteral("workflow.send_delay_ms"), QStringLiteral("Send delay (ms)")), send_delay_spin,
             td(QStringLiteral("workflow.send_delay_ms_help"), QStringLiteral("Pause between two outgoing mails of one run, in milliseconds. The default 1000 is one second.")));
    _add_row(form, td(QStringLiteral("workflow.max_emails_per_run"), QStringLiteral("Max emails per run")),
             max_emails_per_run_spin, td(QStringLiteral("workflow.max_emails_per_run_help"), QStringLiteral("A run stops after sending this many mails. The default is 100.")));
}

// --- Mailbox folder section ------------------------------------------------------------------------------------

std::pair<QComboBox *, StringListField *> BaseWorkflowWizardDialog::_build_mailbox_source_folder_section(
    QFormLayout *form, const QStringList &selected_values, const QString &scanned_label, const QString &scanned_help,
    const QString &selected_label, const QString &selected_help, const QString &add_button_text,
    const QString &scan_button_text, const std::function<void()> &scan_handler, const std::function<void()> &add_handler) {
    QWidget *owner = form->parentWidget();
    auto *combo = new QComboBox(owner);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto *scan_button = new QPushButton(scan_button_text, owner);
    _add_row(form, scanned_label, field_row(owner, combo, scan_button), scanned_help);
    combo->setAccessibleName(scanned_label);
    auto *list = new StringListField(selected_values, add_button_text, owner);
    _add_row(form, selected_label, list, selected_help);
    if (scan_handler) connect(scan_button, &QPushButton::clicked, this, scan_handler);
    if (add_handler) connect(list->add_button, &QPushButton::clicked, this, add_handler);
    return {combo, list};
}

// --- Insert-field combos ------------------------------------------------------------------------------------------

void BaseWorkflowWizardDialog::_populate_variable_combo(QComboBox *combo, bool include_address_book, bool include_dates,
                                                        bool address_book_first, const QString &preferred) {
    if (!combo) return;
    const QString remembered = combo_value(combo);
    using Options = std::vector<std::pair<QString, QString>>;  // (label, value)
    Options book_options;
    if (include_address_book) {
        if (const auto id = combo_id(basics->address_book_combo)) {
            auto it = address_book_columns.find(*id);
            if (it != address_book_columns.end())
                for (const QString &column : it->second) book_options.emplace_back(column, column);
        }
    }
    Options date_options;
    if (include_dates)
        date_options = {{QStringLiteral("DD"), QStringLiteral("dd")},
                        {QStringLiteral("MM"), QStringLiteral("mm")},
                        {QStringLiteral("YYYY"), QStringLiteral("yyyy")}};

    const QSignalBlocker blocker(combo);
    combo->clear();
    auto *model = qobject_cast<QStandardItemModel *>(combo->model());
    auto append_section = [&](const QString &title, const Options &options) {
        QStringList taken;
        Options kept;
        for (const auto &[label, value] : options) {
            const QString trimmed_value = value.trimmed();
            if (trimmed_value.isEmpty() || taken.contains(value)) continue;
            taken << value;
            kept.emplace_back(label.trimmed().isEmpty() ? value : label.trimmed(), value);
        }
        if (kept.empty()) return;
        if (combo->count() > 0) combo->insertSeparator(combo->count());
        combo->addItem(title);
        if (model) model->item(combo->count() - 1)->setEnabled(false);
        for (const auto &[label, value] : kept) combo->addItem(QStringLiteral("  ") + label, value);
    };
    const QString book_title = td(QStringLiteral("workflow.address_book_variables"), QStringLiteral("Address book variables"));
    const QString dates_title = td(QStringLiteral("workflow.variables"), QStringLiteral("Workflow variables"));
    if (address_book_first) {
        append_section(book_title, book_options);
        append_section(dates_title, date_options);
    } else {
        append_section(dates_title, date_options);
        append_section(book_title, book_options);
    }

    const QString wanted = remembered.isEmpty() ? preferred : remembered;
    if (!wanted.isEmpty() && select_combo_value(combo, wanted)) return;
    for (int index = 0; index < combo->count(); ++index) {
        if (combo->itemData(index).isValid()) {
            combo->setCurrentIndex(index);
            return;
        }
    }
    combo->setCurrentIndex(-1);
}

void BaseWorkflowWizardDialog::_populate_recipient_variable_combos() {
    for (QComboBox *combo : {to_variable_combo, cc_variable_combo, bcc_variable_combo, reply_to_variable_combo})
        _populate_variable_combo(combo, true, false, true, QStringLiteral("email"));
}

void BaseWorkflowWizardDialog::_insert_placeholder(LineEditWithButton *field, QComboBox *combo) {
    if (!field || !combo) return;
    const QString value = combo_value(combo).trimmed();
    if (value.isEmpty()) return;
    field->edit->insert(QLatin1Char('{') + value + QLatin1Char('}'));
}

void BaseWorkflowWizardDialog::_insert_filename_variable() { _insert_placeholder(filename_pattern_edit, filename_variable_combo); }

void BaseWorkflowWizardDialog::_populate_address_book_columns(const std::optional<qint64> &) {
    if (filename_variable_combo) _populate_variable_combo(filename_variable_combo);
}

void BaseWorkflowWizardDialog::_update_filename_variable_ui() {
    if (!filename_pattern_edit || !filename_variable_combo) return;
    filename_pattern_edit->button->setVisible(true);
    filename_pattern_edit->button->setEnabled(true);
    filename_variable_combo->setVisible(true);
    filename_variable_combo->setEnabled(true);
}

// --- Default result paths (Send from Folder) -----------------------------------------------------------------------

QString BaseWorkflowWizardDialog::_default_result_path(const QString &suffix) const {
    QString folder = folder_path_field ? folder_path_field->text() : QString();
    if (folder.trimmed().isEmpty()) return QString();
    if (folder == QLatin1String("~") || folder.startsWith(QLatin1String("~/")) || folder.startsWith(QLatin1String("~\\")))
        folder = QDir::homePath() + folder.mid(1);
    const QChar separator = QDir::separator();
    if (folder.endsWith(separator) || folder.endsWith(QLatin1Char('/'))) return folder + suffix;
    return folder + separator + suffix;
}

void BaseWorkflowWizardDialog::_update_send_folder_default_paths() {
    if (!move_file_to_field || !error_move_file_to_field) return;
    auto refresh = [this](DirectoryPickerField *field, QString &last_default, const QString &suffix) {
        const QString current = field->edit->text();
        if (current.trimmed().isEmpty() || (!last_default.isEmpty() && current == last_default)) {
            last_default = _default_result_path(suffix);
            field->set_text(last_default);
        }
    };
    refresh(move_file_to_field, _move_file_to_default, QStringLiteral("sent"));
    refresh(error_move_file_to_field, _error_move_file_to_default, QStringLiteral("error"));
}

}  // namespace envelorix
