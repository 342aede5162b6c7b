/*
 * Test doubles for the window's dialog and editor seams. ScriptedDialogs records each dialog
 * title, message, question and file dialog it is asked for, and takes its answers from the public
 * queues `answers` and `paths` or from the `on_exec` callback. FakeEditors records each editor
 * request as a text line along with the inputs handed over, then returns whatever the test's
 * function for that editor gives. A test fills the queues and functions before the action runs and
 * reads the recorded fields afterwards. When a queue is empty or a function is unset, the result
 * is Rejected, false, an empty path or nullopt.
 */
#pragma once

// Seams of the window for the action tests: a dialog service that records every box and
// answers questions and file dialogs from queues, and an editor factory whose answers the
// test sets per editor while it records what each editor was given.

#include "envelorix/shell/editor_factory.h"
#include "envelorix/widgets/dialog_service.h"

#include <QDialog>
#include <QStringList>
#include <deque>
#include <functional>
#include <vector>

namespace envelorix::test {

// One message box as it was asked for. Entries are kept in `messages` in the order shown, so the
// newest is at the back.
struct ShownMessage {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

class ScriptedDialogs : public DialogService {
public:
    // The title is recorded before the answer is chosen. Without `on_exec`, every dialog returns
    // Rejected, so a test that needs acceptance sets `on_exec`, which also gets the dialog itself
    // to fill in.
    int exec(QDialog &dialog) override {
        titles << dialog.windowTitle();
        return on_exec ? on_exec(dialog) : QDialog::Rejected;
    }
    // Only recorded. A message box needs no scripted answer.
    void message(QWidget *, QMessageBox::Icon icon, const QString &title, const QString &text) override {
        messages.push_back({icon, title, text});
    }
    // Only the question text is kept. Answers are used front first, one per question; with the
    // queue empty, every further question returns false.
    bool question(QWidget *, const QString &, const QString &text, const QString &, const QString &) override {
        questions << text;
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // The "title | filter" line lets a test tell which file dialog was opened and with what
    // filter.
    QString open_file_name(QWidget *, const QString &title, const QString &filter) override {
        file_dialogs << title + QStringLiteral(" | ") + filter;
        return next_path();
    }
    // This dialog uses the same `paths` queue as `open_file_name`, so the queued paths must follow
    // the order in which the action opens its file dialogs, of either kind.
    QString save_file_name(QWidget *, const QString &title, const QString &proposed, const QString &filter) override {
        file_dialogs << title + QStringLiteral(" | ") + proposed + QStringLiteral(" | ") + filter;
        return next_path();
    }

    // Returns an empty QString when no message has been shown yet.
    QString last_text() const { return messages.empty() ? QString() : messages.back().text; }
    // Resets the scripted answers, `on_exec` included, as well as the records, so that nothing
    // scripted for one step is used by the next.
    void clear() {
        titles.clear();
        messages.clear();
        questions.clear();
        answers.clear();
        paths.clear();
        file_dialogs.clear();
        on_exec = nullptr;
    }

    QStringList titles;
    std::vector<ShownMessage> messages;
    QStringList questions;
    // Both queues are read front first. Entries left over stay for the next call, or until
    // `clear()`.
    std::deque<bool> answers;
    std::deque<QString> paths;
    QStringList file_dialogs;
    std::function<int(QDialog &)> on_exec;

private:
    // Returns an empty path once the queue is used up.
    QString next_path() {
        if (paths.empty()) return QString();
        const QString path = paths.front();
        paths.pop_front();
        return path;
    }
};

// Each `edit_` method appends a "kind:detail" line to `requests`, keeps some of its arguments for
// inspection, and returns the result of the matching function, or nullopt when the test set none.
class FakeEditors : public EditorFactory {
public:
    std::optional<ProfileEditorResult> edit_mail_profile(QWidget *, MailProfileRepository &, MailService &,
                                                         const QString &profile_type,
                                                         const std::optional<SMTPAccount> &smtp,
                                                         const std::optional<IMAPAccount> &imap,
                                                         const QString &mode) override {
        // For instance, `profile_type` "smtp" with `mode` "new" is recorded as "profile:smtp:new".
        requests << QStringLiteral("profile:%1:%2").arg(profile_type, mode);
        // The test's function sees the SMTP and IMAP accounts the editor was opened with. The
        // repository and mail service are not used.
        return profile ? profile(smtp, imap) : std::nullopt;
    }
    std::optional<Workflow> edit_workflow(QWidget *, const std::optional<Workflow> &opened,
                                          WorkflowEditorInputs given,
                                          const ImapFolderScanner &scanner) override {
        // A workflow opened for editing is named by its name, and a new one by "new". The opened
        // workflow, its inputs and the scanner are kept so a test can check them or call the
        // scanner itself.
        requests << QStringLiteral("workflow:") + (opened ? opened->name : QStringLiteral("new"));
        workflow_opened = opened;
        inputs = given;
        folder_scanner = scanner;
        return workflow ? workflow(opened) : std::nullopt;
    }
    std::optional<std::vector<MailTemplate>> edit_mail_template(QWidget *, const std::optional<MailTemplate> &opened,
                                                                const std::vector<AddressBook> &books,
                                                                const std::vector<MailTemplate> &,
                                                                const std::vector<SMTPAccount> &) override {
        // Only the address books are kept. The list of templates and the SMTP accounts are
        // ignored.
        requests << QStringLiteral("template:") + (opened ? opened->name : QStringLiteral("new"));
        template_address_books = books;
        return mail_template ? mail_template(opened) : std::nullopt;
    }
    std::optional<EditedAddressBook> edit_address_book(QWidget *, const std::optional<AddressBook> &opened,
                                                 const QStringList &, std::unique_ptr<AddressBookTable> rows) override {
        requests << QStringLiteral("address_book:") + (opened ? opened->name : QStringLiteral("new"));
        address_book_opened = opened;
        // Runs only for an existing book that was handed rows. The recorded copy then carries the
        // handed rows in the book's stored form instead of its old entries.
        if (opened && rows) {
            // The rows read from a CSV file, as the book would store them.
            QStringList keys;
            std::vector<int> columns;
            // Columns are numbered by position, with unreadable `columns_json` read as an empty
            // array. For example, ["email", "name"] gives keys email, name and columns 0, 1.
            for (const Json &column : parse_json_text(opened->columns_json, Json::array())) {
                columns.push_back(int(keys.size()));
                keys << column.get<QString>();
            }
            // Only the recorded copy changes. The test's `address_book` function still receives
            // the book as it was opened.
            address_book_opened->entries_json = rows->entries_json(keys, columns);
        }
        return address_book ? address_book(opened) : std::nullopt;
    }

    // Per-editor answers set by the test. An unset function makes the matching editor return
    // nullopt.
    std::function<std::optional<ProfileEditorResult>(const std::optional<SMTPAccount> &,
                                                     const std::optional<IMAPAccount> &)>
        profile;
    std::function<std::optional<Workflow>(const std::optional<Workflow> &)> workflow;
    std::function<std::optional<std::vector<MailTemplate>>(const std::optional<MailTemplate> &)> mail_template;
    std::function<std::optional<AddressBook>(const std::optional<AddressBook> &)> address_book;

    // One line per editor call, in call order.
    QStringList requests;
    std::optional<Workflow> workflow_opened;
    WorkflowEditorInputs inputs;
    std::vector<AddressBook> template_address_books;  // as the template editor was handed them
    ImapFolderScanner folder_scanner;
    std::optional<AddressBook> address_book_opened;
};

}  // namespace envelorix::test
