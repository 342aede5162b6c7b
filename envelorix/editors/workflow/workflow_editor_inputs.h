#pragma once

// What the main window hands every workflow editor: ready-made choice lists built from the
// store, and the one outside operation an editor may call, the IMAP folder scanner.

#include "envelorix/core/json.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace envelorix {

// (record id, shown name) in the order the combo lists them.
using IdChoices = std::vector<std::pair<qint64, QString>>;
// (stored value, shown label).
using ValueChoices = std::vector<std::pair<QString, QString>>;
// What a folder scan found: the folder names, or the message for the user when it failed.
struct FolderScan {
    QStringList folders;
    std::optional<QString> error;
};
using FolderScanDone = std::function<void(const FolderScan &scan)>;
// Starts listing the folder names of the IMAP account with the given id and returns; `done`
// runs later on the window thread, or not at all when `context` (the asking editor) is gone.
// The listing never holds the window thread.
using ImapFolderScanner = std::function<void(qint64 account_id, QObject *context, FolderScanDone done)>;

struct WorkflowEditorInputs {
    IdChoices smtp_choices;
    std::map<qint64, QString> smtp_sender_emails;  // empty: no SMTP account exists
    bool has_default_mail_profile_smtp = false;
    IdChoices imap_choices;
    IdChoices mail_template_choices;                               // one per template set
    std::map<qint64, ValueChoices> mail_template_language_choices;  // keyed by template id
    IdChoices address_book_choices;
    std::map<qint64, QStringList> address_book_columns;
    std::map<qint64, std::vector<Json>> address_book_rows;  // rows keyed by column name
    ImapFolderScanner imap_folder_scanner;                  // may be empty: no scans offered
    // Keyed by template id: the placeholders without fallback of the set's variants; the
    // summary names those that nothing the workflow configures can fill.
    std::map<qint64, QStringList> mail_template_placeholders;
    // The names of the other stored workflows: the editor refuses them before it closes.
    QStringList other_workflow_names;
    // The default mail profile's accounts, preselected for a new workflow.
    std::optional<qint64> default_smtp_account_id;
    std::optional<qint64> default_imap_account_id;
};

}  // namespace envelorix
