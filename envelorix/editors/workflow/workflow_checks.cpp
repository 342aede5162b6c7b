// The page checks the editors share. The address, placeholder and address-book rules come from
// the one module that the engine's checks before a run use as well.

#include "envelorix/editors/workflow/workflow_wizard_base.h"

#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/services/workflow_config_rules.h"

#include <QComboBox>
#include <QLineEdit>

namespace envelorix {

namespace rules = workflow_rules;

namespace {

QString text_of(const LineEditWithButton *field) { return field ? field->text() : QString(); }

}  // namespace

CheckResult BaseWorkflowWizardDialog::_validate_mail() {
    const bool book_mode = combo_value(recipient_mode_combo) == QLatin1String("address_book") &&
                           combo_id(basics->address_book_combo).has_value();
    CheckResult result;
    result.field_errors.merge(_validate_recipient_inputs(true, book_mode));
    if (book_mode) result.field_errors.merge(_validate_recipient_placeholder_columns());
    return result;
}

namespace {

std::vector<rules::RecipientField> recipient_fields(const BaseWorkflowWizardDialog &dialog) {
    auto label = [&dialog](const char *key, const char *fallback) {
        return dialog.td(QString::fromLatin1(key), QString::fromLatin1(fallback));
    };
    return {
        {QStringLiteral("recipient_to"), text_of(dialog.to_edit),
         label("workflow.address_book_field_used_in_to", "The address-book field used in To"), true},
        {QStringLiteral("recipient_cc"), text_of(dialog.cc_edit),
         label("workflow.address_book_field_used_in_cc", "The address-book field used in CC"), false},
        {QStringLiteral("recipient_bcc"), text_of(dialog.bcc_edit),
         label("workflow.address_book_field_used_in_bcc", "The address-book field used in BCC"), false},
        {QStringLiteral("recipient_reply_to"), text_of(dialog.reply_to_edit),
         label("workflow.address_book_field_used_in_reply_to", "The address-book field used in Reply-To"), false},
    };
}

FieldErrors one_error(const QString &key, const QString &message) {
    FieldErrors errors;
    errors.set(key, message);
    return errors;
}

}  // namespace

FieldErrors BaseWorkflowWizardDialog::_validate_recipient_inputs(bool require_to, bool allow_placeholders) const {
    QStringList allowed;
    if (allow_placeholders) {
        if (const auto id = combo_id(basics->address_book_combo)) {
            auto it = address_book_columns.find(*id);
            if (it != address_book_columns.end()) allowed = it->second;
        }
    }
    const auto failure = rules::check_recipient_inputs(recipient_fields(*this), require_to, allow_placeholders, allowed);
    if (!failure) return {};
    return one_error(failure->field, failure->message.text([this](const QString &key, const QString &fallback,
                                                                  const FormatArgs &values) { return ft(key, fallback, values); }));
}

FieldErrors BaseWorkflowWizardDialog::_validate_recipient_placeholder_columns() const {
    const auto failure = rules::check_recipient_placeholder_columns(recipient_fields(*this), basics->selected_address_book_rows());
    if (!failure) return {};
    return one_error(failure->field, ft(failure->message.key, failure->message.fallback, failure->message.values));
}

}  // namespace envelorix
