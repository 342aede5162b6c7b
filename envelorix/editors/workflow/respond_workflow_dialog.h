#pragma once

// The Respond to Emails editor: the folders of one mailbox that are read, three matching rules on
// incoming mail, one response per matching mail and what happens to the handled mail. Its two own
// pages are in respond_pages.h; the editor keeps the rules that span them: how the insert controls
// follow the address book, recipient mode and action, and the checks (respond_workflow_checks.cpp).

#include "envelorix/editors/workflow/respond_pages.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"

namespace envelorix {

class RespondEmailWorkflowDialog : public BaseWorkflowWizardDialog {
    Q_OBJECT
public:
    RespondEmailWorkflowDialog(const std::optional<Workflow> &workflow, WorkflowEditorInputs inputs,
                               QWidget *parent = nullptr);

    QString _sender_rule_help() const;
    QString _subject_rule_help() const;
    QString _body_rule_help() const;
    void _populate_mailbox_address_book_columns();
    void _on_respond_address_book_changed();
    void _update_mailbox_insert_ui();
    void _update_respond_recipient_ui();

    CheckResult _validate_source_step() const;
    FieldErrors _validate_rule_columns() const;
    CheckResult _validate_mail() const;
    QString _summary_text() const override;
    Workflow value() const override;

    RespondSourcePage *source_page = nullptr;
    RespondReplyPage *reply_page = nullptr;

protected:
    void _build_pages() override;

private:
    bool _address_book_mode() const;
    QString _rule_label(const LineEditWithButton *rule) const;
};

}  // namespace envelorix
