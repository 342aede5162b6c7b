/*
 * Lists an IMAP account's folders on a worker, behind a busy progress dialog that the user can
 * cancel. start handles the no-account case at once; otherwise it creates a scan object owned by
 * `owner` and runs list_folders as a job. The job's answer and the cancel both end in _end, and
 * the `_ended` flag lets only the first of them through. _end hides the dialog, schedules both
 * objects for deletion and calls `done` only while `context` is still alive.
 */
#include "envelorix/shell/imap_folder_scan.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/services/mail_service.h"

#include <QProgressDialog>
#include <QWidget>
#include <algorithm>

namespace envelorix {

namespace {

// A failure from the mail service becomes the error text, and `folders` stays as gathered when it
// was thrown. The sort is case-insensitive and stable, so "Sent", "archive", "INBOX" become
// "archive", "INBOX", "Sent".
FolderScan list_folders(const MailService &service, const IMAPAccount &account) {
    FolderScan scan;
    try {
        for (const QString &name : service.list_imap_folders(account)) {
            const QString trimmed = name.trimmed();
            // Duplicates are compared after trimming and case-sensitively: " Inbox" and "Inbox"
            // give one entry, but "inbox" and "Inbox" give two.
            if (!trimmed.isEmpty() && !scan.folders.contains(trimmed)) scan.folders << trimmed;
        }
    } catch (const std::exception &failure) {
        scan.error = error_text(failure);
    } catch (...) {
        scan.error = QStringLiteral("Unknown error");
    }
    std::stable_sort(scan.folders.begin(), scan.folders.end(),
                     [](const QString &a, const QString &b) { return unicode_lower(a) < unicode_lower(b); });
    return scan;
}

}  // namespace

ImapFolderScan *ImapFolderScan::start(QWidget *owner, std::shared_ptr<const MailService> service,
                                      const std::optional<IMAPAccount> &account, QObject *context,
                                      FolderScanDone done, const TranslateFn &translate) {
    // With no account, `done` runs synchronously with the error and no dialog or job exists, so
    // callers get nullptr back.
    if (!account) {
        done(FolderScan{{},
                        translate(QStringLiteral("error.choose_imap_before_scan"),
                                  QStringLiteral("Choose an IMAP account before scanning folders."))});
        return nullptr;
    }
    auto *scan = new ImapFolderScan(owner, context, std::move(done), translate);
    // The worker lambda holds its own shared pointer to the service and a copy of the account, so
    // it does not depend on the caller's objects outliving it.
    run_job(
        scan, [service = std::move(service), account = *account] { return list_folders(*service, account); },
        [scan](const FolderScan &result) { scan->_end(result); });
    return scan;
}

ImapFolderScan::ImapFolderScan(QWidget *owner, QObject *context, FolderScanDone done, const TranslateFn &translate)
    : QObject(owner),
      _context(context),
      _done(std::move(done)),
      _cancelled_text(translate(QStringLiteral("error.folder_scan_cancelled"),
                                QStringLiteral("The folder scan was cancelled."))) {
    // A range of 0 to 0 makes the dialog a busy indicator with no percentage, and a minimum
    // duration of 0 shows it at once.
    _progress = new QProgressDialog(
        translate(QStringLiteral("workflow.scanning_imap_folders"), QStringLiteral("Scanning IMAP folders...")),
        translate(QStringLiteral("common.cancel"), QStringLiteral("Cancel")), 0, 0, owner);
    _progress->setWindowTitle(APP_NAME);
    _progress->setWindowModality(Qt::WindowModal);
    _progress->setMinimumDuration(0);
    _progress->setAutoClose(false);
    _progress->setAutoReset(false);
    // Cancel and Escape share one handler, and _end's flag makes a second call harmless.
    const auto cancel = [this] { _end(FolderScan{{}, _cancelled_text}); };
    connect(_progress, &QProgressDialog::canceled, this, cancel);
    // Escape rejects the dialog without the canceled signal.
    connect(_progress, &QDialog::rejected, this, cancel);
    _progress->show();
}

void ImapFolderScan::_end(const FolderScan &scan) {
    // The job's answer, the canceled signal and the rejected signal can all arrive, so only the
    // first one counts.
    if (_ended) return;
    _ended = true;
    if (_progress) {
        _progress->hide();
        _progress->deleteLater();
    }
    // The job's answer after a cancel finds this object gone and is dropped.
    deleteLater();
    // `_context` is a QPointer and is null once the context object is destroyed, in which case the
    // result is dropped silently.
    if (_context && _done) _done(scan);
}

}  // namespace envelorix
