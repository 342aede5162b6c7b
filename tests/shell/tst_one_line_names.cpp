// Names stored with line breaks and tabs, as the previous release and a direct import could
// keep them: every choice box of the window and of the editors opened from it shows each
// name on one line.

#include "envelorix/core/utils.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/store/storage.h"
#include "tests/shell/window_fakes.h"
#include "tests/shell/window_pages.h"
#include "tests/support/temp_data_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QComboBox>
#include <QFile>
#include <QDialog>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <cstring>

using namespace envelorix;
using namespace envelorix::test;

namespace {

bool breaks_line(const QString &text) { return single_line_name(text) != text; }

// Entries of the choice boxes inside `widget` that break a line, and how many entries there are.
QStringList broken_entries(const QWidget &widget, const QString &where, int &entries) {
    QStringList found;
    for (const QComboBox *combo : widget.findChildren<QComboBox *>()) {
        for (int i = 0; i < combo->count(); ++i) {
            ++entries;
            if (breaks_line(combo->itemText(i)))
                found << QStringLiteral("%1: '%2' in %3").arg(where, combo->itemText(i), combo->accessibleName());
        }
    }
    return found;
}

}  // namespace

class OneLineNamesTest : public QObject {
    Q_OBJECT

    ScriptedDialogs dialogs;

private Q_SLOTS:
    void initTestCase() { set_dialog_service(&dialogs); }
    void cleanupTestCase() { set_dialog_service(nullptr); }

    void every_choice_box_shows_names_on_one_line() {
        TempDataDir data;
        EnvelorixApp window(AppServices::open());
        build_every_page(window);
        Storage &storage = *window.services().storage;
        SMTPAccount out;
        out.name = QStringLiteral("Office mail");
        out.host = QStringLiteral("smtp.example.test");
        out.sender_email = QStringLiteral("office@example.test");
        out.is_default = true;
        IMAPAccount in;
        in.name = out.name;
        in.host = QStringLiteral("imap.example.test");
        window.services().mail_profile_repository->save_profile(out, in);
        const qint64 smtp_id = *storage.list_smtp_accounts().front().id;
        const qint64 imap_id = *storage.list_imap_accounts().front().id;
        AddressBook book;
        book.name = QStringLiteral("Customer list");
        book.columns_json = QStringLiteral(R"(["email", "customer_id"])");
        const qint64 book_id = storage.save_address_book(book);
        MailTemplate letter;
        letter.name = QStringLiteral("Invoice letter");
        letter.is_default_language = true;
        letter.address_book_id = book_id;
        const qint64 template_id = storage.save_mail_template(letter);
        QStringList workflow_names;
        for (const QString &category : {CATEGORY_SEND_FOLDER, CATEGORY_RESPOND_EMAIL, CATEGORY_SCHEDULE,
                                        CATEGORY_BACKUP_ARCHIVE}) {
            Workflow workflow;
            workflow.name = QStringLiteral("Night ") + category;
            workflow.category = category;
            workflow.smtp_account_id = smtp_id;
            workflow.imap_account_id = imap_id;
            workflow.config = default_workflow_config(category);
            workflow.config["template"]["template_id"] = template_id;
            workflow.config["recipients"]["address_book_id"] = book_id;
            storage.save_workflow(workflow);
            workflow_names << workflow.name;
        }
        // As the previous release kept them: the store of today takes names on one line.
        {
            SQLite::Database db(QFile::encodeName(data.file_path(QStringLiteral("envelorix.db"))).toStdString(),
                                SQLite::OPEN_READWRITE);
            for (const char *table : {"smtp_accounts", "imap_accounts", "address_books", "mail_templates", "workflows"}) {
                SQLite::Statement update(db, std::string("UPDATE ") + table + " SET name = replace(name, ' ', ?)");
                update.bind(1, std::string(std::strcmp(table, "workflows") == 0 ? "\n" : "\t\r\n"));
                update.exec();
            }
        }
        QVERIFY2(breaks_line(storage.list_workflows().front().name), "the names break lines");
        window.refresh_all();

        QStringList found;
        int entries = 0;
        window.show_page(QStringLiteral("history"));
        QVERIFY(history_shown(window));
        found << broken_entries(window, QStringLiteral("main window"), entries);

        // Each editor as the window opens it, looked at instead of run.
        dialogs.on_exec = [&](QDialog &dialog) {
            found << broken_entries(dialog, dialog.windowTitle(), entries);
            return int(QDialog::Rejected);
        };
        window.show_page(QStringLiteral("workflows"));
        QListWidget *workflows = workflows_page(window)->browser->list_widget;
        QCOMPARE(workflows->count(), int(workflow_names.size()));
        for (int row = 0; row < workflows->count(); ++row) {
            workflows->setCurrentRow(row);
            workflows_page(window)->browser->edit_button->click();
            QVERIFY(editor_data_read<WorkflowsController>(window));
        }
        window.show_page(QStringLiteral("mail_templates"));
        templates_page(window)->browser->list_widget->setCurrentRow(0);
        templates_page(window)->browser->edit_button->click();
        QVERIFY(editor_data_read<TemplatesController>(window));
        QCOMPARE(dialogs.titles.size(), qsizetype(workflow_names.size() + 1));
        dialogs.on_exec = nullptr;

        QVERIFY2(entries > 20, qPrintable(QStringLiteral("only %1 entries").arg(entries)));
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
        window.close();
    }
};

QTEST_MAIN(OneLineNamesTest)
#include "tst_one_line_names.moc"
