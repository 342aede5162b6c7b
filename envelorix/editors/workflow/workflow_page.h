#pragma once

// What every page of the workflow editors is made of: the page widget with its centred column,
// and the small helpers the pages share to show stored values in controls and read them back.

#include "envelorix/core/config_values.h"
#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/editors/check_result.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QFormLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace envelorix {

using PageCheck = std::function<CheckResult()>;

// One page: a frameless scroll area with a centred column, 640 to 840 px wide, kept at the top.
// A page that owns its fields fills them from the record (load), checks them (check) and writes
// them back (apply); the frame calls load once when it adds the page and check on Next.
class WorkflowWizardPage : public QWidget {
    Q_OBJECT
public:
    explicit WorkflowWizardPage(QWidget *parent = nullptr);
    // Appends a form (12 px between rows) to the column.
    QFormLayout *add_form();
    // Lets the column take the page's height, for a page whose content should grow with it.
    void fill_height();

    virtual void load(const Workflow &) {}
    virtual CheckResult check() const { return {}; }
    virtual void apply(Workflow &) const {}

    QVBoxLayout *content_layout = nullptr;

private:
    QHBoxLayout *_centring = nullptr;
    QWidget *_column = nullptr;
};

// Normalises an address list: split at the commas that end an address (not one inside a quoted
// name, a comment or angle brackets), parts trimmed, empty parts dropped, joined by ", ".
QString _split_addresses(const QString &text);

// Stored values as the controls show them; an imported configuration may hold anything, so a
// value of the wrong kind counts as absent.
bool stored_flag(const Json &section, const char *key, bool fallback);
QStringList stored_list(const Json &section, const char *key);
// `fallback` when absent, null, empty or not a number, and also for 0 when `zero_is_absent`.
int stored_int(const Json &section, const char *key, int fallback, bool zero_is_absent);
// Writes `keys` over the section's defaults in `config`.
void write_section(Json &config, const char *section, const Json &keys);

// A row widget: `field` takes the spare width, `side` follows 8 px after it; no margins.
QWidget *field_row(QWidget *parent, QWidget *field, QWidget *side);
std::optional<qint64> combo_id(const QComboBox *combo);
QString combo_value(const QComboBox *combo);
bool select_combo_value(QComboBox *combo, const QString &value);

}  // namespace envelorix
