// The page widget of the workflow editors and the helpers the pages share.

#include "envelorix/editors/workflow/workflow_page.h"

#include "envelorix/mail/mail_text.h"
#include "envelorix/widgets/wrapping_row.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace envelorix {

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
    _centring->addStretch(1);
    _centring->addWidget(_column, 100, Qt::AlignTop);
    _centring->addStretch(1);
    scroll->setWidget(holder);
}

void WorkflowWizardPage::fill_height() { _centring->setAlignment(_column, Qt::Alignment()); }

QFormLayout *WorkflowWizardPage::add_form() {
    auto *form = new QFormLayout();
    form->setVerticalSpacing(12);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    content_layout->addLayout(form);
    return form;
}

QString _split_addresses(const QString &text) {
    // Only commas: a list written with semicolons is kept as typed.
    return split_address_list(text, u",").join(QStringLiteral(", "));
}

// --- Stored values ---------------------------------------------------------------------------------------

bool stored_flag(const Json &section, const char *key, bool fallback) {
    auto it = section.find(key);
    return it == section.end() ? fallback : json_truthy(*it);
}

QStringList stored_list(const Json &section, const char *key) {
    QStringList out;
    auto it = section.find(key);
    if (it == section.end() || !it->is_array()) return out;
    for (const Json &item : *it)
        if (!item.is_null()) out << py_str(item);
    return out;
}

int stored_int(const Json &section, const char *key, int fallback, bool zero_is_absent) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) return fallback;
    std::optional<qint64> number;
    if (it->is_number_integer() || it->is_number_unsigned()) number = it->get<qint64>();
    else if (it->is_number_float()) number = static_cast<qint64>(it->get<double>());
    else if (it->is_string()) {
        bool ok = false;
        const qint64 parsed = QString::fromStdString(it->get<std::string>()).trimmed().toLongLong(&ok);
        if (ok) number = parsed;
    }
    if (!number || (zero_is_absent && *number == 0)) return fallback;
    return static_cast<int>(std::clamp<qint64>(*number, INT_MIN, INT_MAX));
}

// --- Shared helpers ---------------------------------------------------------------------------------------

void write_section(Json &config, const char *section, const Json &keys) {
    Json &target = config[section];
    if (!target.is_object()) target = Json::object();
    for (auto it = keys.begin(); it != keys.end(); ++it) target[it.key()] = it.value();
}

QWidget *field_row(QWidget *parent, QWidget *field, QWidget *side) {
    auto *row = new QWidget(parent);
    // The side widget goes below the field where the row is too short for both.
    auto *layout = new WrappingRowLayout(row);
    layout->addWidget(field, 1);
    layout->addWidget(side);
    return row;
}

std::optional<qint64> combo_id(const QComboBox *combo) {
    if (!combo) return std::nullopt;
    const QVariant data = combo->currentData();
    if (!data.isValid() || data.isNull()) return std::nullopt;
    return data.toLongLong();
}

QString combo_value(const QComboBox *combo) {
    if (!combo) return QString();
    const QVariant data = combo->currentData();
    return data.isValid() ? data.toString() : QString();
}

bool select_combo_value(QComboBox *combo, const QString &value) {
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
