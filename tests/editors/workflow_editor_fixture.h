#pragma once

// What the workflow editor tests share: a window that owns a translation table, the choice
// lists a main window would hand over, and a dialog service that answers without modal loops.

#include "envelorix/core/json.h"
#include "envelorix/editors/workflow/workflow_editor_inputs.h"
#include "envelorix/editors/workflow/workflow_type_picker.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"
#include "envelorix/lang/translation.h"
#include "envelorix/widgets/dialog_service.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <functional>
#include <memory>

// Stored JSON compared in its stored form, so a failure shows both documents.
#define QCOMPARE_JSON(actual, expected) QCOMPARE(envelorix::to_compact_json(actual), envelorix::to_compact_json(expected))

namespace envelorix::test {

// A scanner that answers at once with what `list` gives (which throws AppError to fail), as
// the window's scanner answers later.
inline ImapFolderScanner answering_scanner(std::function<QStringList(qint64 account)> list) {
    return [list = std::move(list)](qint64 account, QObject *, FolderScanDone done) {
        FolderScan scan;
        try {
            scan.folders = list(account);
        } catch (const std::exception &error) {
            scan.error = QString::fromUtf8(error.what());
        }
        done(scan);
    };
}

class TranslatedWindow : public QWidget, public TranslationOwner, public FormatTranslationOwner {
public:
    explicit TranslatedWindow(const QString &language = QStringLiteral("en"))
        : table(std::make_shared<const TranslationTable>(get_translations(language))) {}
    QString td(const QString &key, const QString &fallback) const override { return td_map(*table, key, fallback); }
    QString _format_translation(const QString &key, const QString &fallback, const FormatArgs &values) const override {
        return format_map_translation(*table, key, fallback, values);
    }
    std::shared_ptr<const TranslationTable> table;
};

// Records message boxes; a picker is answered by `pick` (empty: cancelled).
class ScriptedDialogs : public DialogService {
public:
    ScriptedDialogs() { set_dialog_service(this); }
    ~ScriptedDialogs() override { set_dialog_service(nullptr); }
    int exec(QDialog &dialog) override {
        ++executed;
        if (auto *picker = qobject_cast<WorkflowTypePickerDialog *>(&dialog)) {
            if (pick.isEmpty()) {
                picker->reject();
                return 0;
            }
            picker->choose(pick);
            return picker->result();
        }
        return on_exec ? on_exec(dialog) : 0;
    }
    void message(QWidget *, QMessageBox::Icon, const QString &title, const QString &text) override {
        messages << title + QStringLiteral(": ") + text;
    }
    bool question(QWidget *, const QString &, const QString &, const QString &, const QString &) override { return false; }

    QString pick;
    std::function<int(QDialog &)> on_exec;
    QStringList messages;
    int executed = 0;
};

// Two SMTP accounts (1 has a sender address, 2 too), one IMAP account, two template sets, and
// three address books: 20 with rows, 21 with no rows, 22 without an email column.
inline WorkflowEditorInputs sample_inputs() {
    WorkflowEditorInputs in;
    in.smtp_choices = {{1, QStringLiteral("Sales")}, {2, QStringLiteral("Support")}};
    in.smtp_sender_emails = {{1, QStringLiteral(" sales@example.test ")}, {2, QStringLiteral("support@example.test")}};
    in.has_default_mail_profile_smtp = true;
    in.imap_choices = {{5, QStringLiteral("Inbox")}};
    in.mail_template_choices = {{10, QStringLiteral("Invoice")}, {11, QStringLiteral("Reminder")}};
    in.mail_template_language_choices = {
        {10, {{QStringLiteral("address_book_lang"), QStringLiteral("Address book language (fallback: English (en))")},
              {QStringLiteral("en"), QStringLiteral("English (en)  default")},
              {QStringLiteral("de"), QStringLiteral("German (de)")}}},
        {11, {{QStringLiteral("address_book_lang"), QStringLiteral("Address book language (fallback: English (en))")},
              {QStringLiteral("en"), QStringLiteral("English (en)  default")}}}};
    in.address_book_choices = {{20, QStringLiteral("Customers")}, {21, QStringLiteral("Empty book")},
                               {22, QStringLiteral("Phone list")}};
    in.address_book_columns = {
        {20, {QStringLiteral("customer_id"), QStringLiteral("email"), QStringLiteral("FirstName"), QStringLiteral("cc")}},
        {21, {QStringLiteral("email")}},
        {22, {QStringLiteral("name"), QStringLiteral("phone")}}};
    in.address_book_rows = {
        {20, {Json::parse(R"({"customer_id": "C1", "email": "ann@example.test", "FirstName": "Ann", "cc": ""})"),
              Json::parse(R"({"customer_id": "C2", "email": "bo@example.test", "FirstName": "Bo", "cc": "boss@example.test"})")}},
        {21, {}},
        {22, {Json::parse(R"({"name": "Ann", "phone": "1"})")}}};
    return in;
}

// Presses Next until the summary page, as a user would; fails with the banner when a page refuses.
inline void next_to_summary(BaseWorkflowWizardDialog &editor) {
    // Bounded: pages that lead back to each other would otherwise go round for ever.
    for (int presses = 0; editor._current_page_key() != QLatin1String("summary"); ++presses) {
        QVERIFY2(presses < 50, qPrintable("Next never reached the summary; last page: " + editor._current_page_key()));
        const QString page = editor._current_page_key();
        editor.next_button->click();
        QVERIFY2(editor._current_page_key() != page, qPrintable(page + ": " + editor.error_banner->text()));
    }
}

}  // namespace envelorix::test
