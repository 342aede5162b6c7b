#pragma once

// One listing of an IMAP account's folders for a workflow editor, as a worker job. A
// window-modal progress dialog over the editor offers Cancel while the window keeps turning;
// a cancelled listing ends on its own at the mail service's time-out and its answer is dropped.

#include "envelorix/core/models.h"
#include "envelorix/editors/workflow/workflow_editor_inputs.h"
#include "envelorix/lang/translation.h"

#include <QObject>
#include <QPointer>
#include <memory>

class QProgressDialog;
class QWidget;

namespace envelorix {

class MailService;

class ImapFolderScan : public QObject {
    Q_OBJECT
public:
    // Shows the progress over `owner` and returns at once. `done` runs once on this thread,
    // unless `context` is gone by then: with the folder names (trimmed, each once, in
    // alphabetical order), the failure, or the cancel. Without an account it runs at once.
    static ImapFolderScan *start(QWidget *owner, std::shared_ptr<const MailService> service,
                                 const std::optional<IMAPAccount> &account, QObject *context, FolderScanDone done,
                                 const TranslateFn &translate);

    QProgressDialog *progress() const { return _progress; }

private:
    ImapFolderScan(QWidget *owner, QObject *context, FolderScanDone done, const TranslateFn &translate);
    void _end(const FolderScan &scan);

    QPointer<QObject> _context;
    FolderScanDone _done;
    QPointer<QProgressDialog> _progress;
    QString _cancelled_text;
    bool _ended = false;
};

}  // namespace envelorix
