/*
 * Qt Test suite that drives the application window's import and export actions end to end. It
 * covers JSON exports of each record collection and of the full configuration, the
 * full-configuration import with its validation, its restoring of template images and its wait for
 * running workflows, and CSV import and export of address books and sender variables. Each test
 * builds a window over a fresh temporary data folder, seeds the store through the storage service
 * or `fill`, then clicks page buttons. The single ScriptedDialogs instance, installed as dialog
 * service for the whole case, hands out file paths and answers in click order and records every
 * file dialog and message for comparison. Imports run asynchronously, so each click is followed by
 * `test::finish_import` before results are read.
 */
#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/engine/shared/recipient_fields.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/editors/address_book/address_book_table_model.h"
#include "envelorix/editors/address_book/address_book_wizard_dialog.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/settings_page.h"
#include "envelorix/store/storage.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/shell/window_fakes.h"
#include "tests/shell/window_pages.h"
#include "tests/support/folder_workflow.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/temp_data_dir.h"

#include <QDir>
#include <QHeaderView>
#include <QTableView>
#include <QEventLoop>
#include <QFile>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

using namespace envelorix;
using envelorix::test::FakeEditors;
using envelorix::test::ScriptedDialogs;

namespace {

// Reads the whole file and gives empty bytes when it cannot be opened, so a missing export shows
// up as an empty result rather than an error.
QByteArray file_bytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns the path whether or not the write worked, so it can be used inline wherever a dialog
// path is set.
QString write_file(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(bytes);
    return path;
}

// The company value holds a comma and quotes, so a CSV export of it must quote the field and
// double the inner quotes (checked in sender_variables_csv).
Json sender_fields() { return {{"sender.FirstName", "Ann"}, {"sender.company", "Müller, \"Co\""}}; }

// Seeds one store with one record of each kind: an SMTP/IMAP profile pair carrying passwords that
// exports must leave out, an address book, a default-language template and a manual workflow.
// `refresh_all` makes the pages list the new records so tests can select them.
void fill(EnvelorixApp &window) {
    SMTPAccount out;
    out.name = "Office";
    out.host = "smtp.example.test";
    out.password = "smtp-secret";
    // Compared again after refused sender-variable CSV imports to show those left the stored
    // fields untouched.
    out.sender_fields_json = to_compact_json(sender_fields());
    IMAPAccount in;
    in.name = "Office";
    in.host = "imap.example.test";
    in.password = "imap-secret";
    window.services().mail_profile_repository->save_profile(out, in);
    AddressBook book;
    book.name = "Clients";
    // This column order becomes the CSV export header "email,lang_code,note,n".
    book.columns_json = R"(["email", "lang_code", "note", "n"])";
    // The first entry has a multi-line note with quotes and a numeric cell; the second has a null
    // lang_code and lacks note and n, which export as empty cells; the bare string is not an
    // object and does not appear in the CSV export.
    book.entries_json = to_compact_json(Json::array({{{"email", "a@example.test"},
                                                      {"lang_code", "de"},
                                                      {"note", "Zeile 1\nZeile \"2\", ü"},
                                                      {"n", 5}},
                                                     {{"email", "b@example.test"}, {"lang_code", nullptr}},
                                                     "skip me"}));
    window.services().storage->save_address_book(book);
    MailTemplate mail;
    mail.name = "Invoice";
    mail.is_default_language = true;
    mail.subject_template = "Invoice";
    window.services().storage->save_mail_template(mail);
    Workflow workflow;
    workflow.name = "Invoices";
    workflow.config["trigger"]["mode"] = "manual";
    window.services().storage->save_workflow(workflow);
    window.refresh_all();
}

// A full-configuration file with empty lists, changed by `patch`.
QByteArray full_config_file(const Json &patch) {
    // Type "envelorix_full_config" with version 1 is the accepted format; every collection starts
    // empty so a patch only needs the part under test.
    Json payload = {{"type", "envelorix_full_config"}, {"version", 1}, {"settings", Json::object()},
                    {"smtp_accounts", Json::array()},   {"imap_accounts", Json::array()},
                    {"mail_templates", Json::array()},  {"address_books", Json::array()},
                    {"workflows", Json::array()}};
    // `update` replaces whole top-level keys, so a patch such as {"smtp_accounts": [...]} swaps
    // that list and keeps every other key from the base.
    payload.update(patch);
    return to_pretty_json(payload).toUtf8();
}

// The window's full-configuration import of `path`, waited for.
bool import_config(EnvelorixApp &window, ScriptedDialogs &dialogs, const QString &path) {
    // Cleared first so `last_text` and `messages` afterwards belong to this import only.
    dialogs.clear();
    dialogs.paths = {path};
    test::settings_page(window)->import_button->click();
    return test::finish_import(window);
}

void select_all(QListWidget *list) {
    // Selecting every row makes a page's export cover all its records rather than only the current
    // one.
    list->setCurrentRow(0);
    list->selectAll();
}

// Plain file names only, used to see which source files a workflow run has left in its folder.
QStringList files_in(const QString &folder) { return QDir(folder).entryList(QDir::Files); }

// A window on a fresh data folder with every page built, opening its editors through `Editors`.
template <typename Editors>
struct TestWindow {
    // Declared before the window, so the data folder is built before the window opens services
    // over it and is destroyed after the window.
    test::TempDataDir data;
    Editors editors;
    EnvelorixApp window{AppServices::open(nullptr, test::reader_program()), &editors};
    // Every page is built so the `test::*_page` accessors used by the tests find their widgets.
    TestWindow() { test::build_every_page(window); }
};

}  // namespace

class ImportExportTest : public QObject {
    Q_OBJECT

    ScriptedDialogs dialogs;

private Q_SLOTS:
    // Installed once for the whole case; all test functions share `dialogs`, which `init` empties
    // before each one.
    void initTestCase() { set_dialog_service(&dialogs); }
    void cleanupTestCase() { set_dialog_service(nullptr); }
    void init() { dialogs.clear(); }

    // Exports every collection and the full configuration from a filled store, checks no secret
    // leaked, imports the configuration into an empty data folder, checks settings and records,
    // re-exports byte for byte, then re-imports single collections and a file of the wrong
    // collection.
    void export_everything_and_import_into_an_empty_folder() {
        QTemporaryDir out;
        QString source_config;
        {
            test::TempDataDir data;
            FakeEditors editors;
            EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
            test::build_every_page(window);
            fill(window);
            AppSettings settings = window.services().app_settings();
            settings.ui_language = "de";
            window.services().set_app_settings(settings);
            for (QListWidget *list : {test::profiles_page(window)->browser->list_widget, test::workflows_page(window)->browser->list_widget,
                                      test::templates_page(window)->browser->list_widget,
                                      test::address_books_page(window)->browser->list_widget})
                select_all(list);
            // Each export click takes the next path from `dialogs.paths`, so this order must match
            // the order of the five clicks below.
            const QStringList names = {"profiles.json", "templates.json", "books.json", "workflows.json",
                                       "config.json"};
            for (const QString &name : names) dialogs.paths.push_back(out.filePath(name));
            test::profiles_page(window)->export_button->click();
            test::templates_page(window)->export_button->click();
            test::address_books_page(window)->export_button->click();
            test::workflows_page(window)->export_button->click();
            test::settings_page(window)->export_button->click();
            // Each recorded file dialog reads "title | suggested file name | filter".
            QCOMPARE(dialogs.file_dialogs,
                     QStringList({"Export email profiles | mail-profiles.json | JSON Files (*.json)",
                                  "Export templates | mail-templates.json | JSON Files (*.json)",
                                  "Export address books | address-books.json | JSON Files (*.json)",
                                  "Export workflows | workflows.json | JSON Files (*.json)",
                                  "Export full app config | envelorix-config.json | JSON Files (*.json)"}));
            QVERIFY(dialogs.messages.empty());
            for (const QString &name : names) {
                const QByteArray bytes = file_bytes(out.filePath(name));
                QVERIFY2(!bytes.isEmpty(), qPrintable(name));
                // `fill` stored "smtp-secret" and "imap-secret" as passwords; neither word, nor
                // "password" as a key, may appear in any exported file.
                QVERIFY2(!bytes.contains("password") && !bytes.contains("secret"), qPrintable(name));
            }
            // Kept as text to compare with an export made after the import.
            source_config = QString::fromUtf8(file_bytes(out.filePath("config.json")));
        }

        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        QVERIFY(import_config(window, dialogs, out.filePath("config.json")));
        QCOMPARE(dialogs.last_text(),
                 window.td("message.config_import_finished", QString()));
        // The ui_language "de" travels in the file and takes effect, which the translated
        // navigation label then shows.
        QCOMPARE(window.services().app_settings().ui_language, QStringLiteral("de"));
        QCOMPARE(window.td("nav.settings", "Settings"), QStringLiteral("Einstellungen"));
        // The import must leave the automation service running.
        QVERIFY(window.services().automation_service->is_alive());
        QCOMPARE(test::workflows_page(window)->browser->list_widget->count(), 1);
        // Passwords are not exported, so the imported SMTP account has an empty one.
        QCOMPARE(window.services().storage->list_smtp_accounts().front().password, QString());
        // The imported settings are also written to the settings file on disk.
        QCOMPARE(load_settings(settings_path()).ui_language, QStringLiteral("de"));
        // Exported again, the configuration reads the same.
        dialogs.paths = {data.file_path("again.json")};
        test::settings_page(window)->export_button->click();
        // An identical second export shows the import kept every field and id it received.
        QCOMPARE(QString::fromUtf8(file_bytes(data.file_path("again.json"))), source_config);

        // The collections go in again item by item, with a report.
        dialogs.clear();
        // Two paths for two clicks: the workflows import takes the first, the address-book import
        // the second.
        dialogs.paths = {out.filePath("workflows.json"), out.filePath("books.json")};
        test::workflows_page(window)->import_button->click();
        QVERIFY(test::finish_import(window));
        // The closing report names the imported workflow.
        QVERIFY(dialogs.last_text().contains("Invoices"));
        test::address_books_page(window)->import_button->click();
        QVERIFY(test::finish_import(window));
        // Importing the same books file again still leaves a single book in the store.
        QCOMPARE(window.services().storage->list_address_books().size(), size_t(1));
        // A file of another collection fails as a whole.
        dialogs.paths = {out.filePath("books.json")};
        // A books file given to the profiles page is refused with a Critical message, while
        // `finish_import` still reports the import as ended.
        test::profiles_page(window)->import_button->click();
        QVERIFY(test::finish_import(window));
        QCOMPARE(dialogs.messages.back().icon, QMessageBox::Critical);
    }

    // Only workflows keep a book from being deleted, so a template can name a book that is gone.
    // The program's own backup of that state restores whole: the template without the binding,
    // told in the closing message.
    void own_backup_with_a_template_of_a_deleted_book_restores() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        fill(window);
        Storage &storage = *window.services().storage;
        AddressBook gone;
        gone.name = "Leads";
        // The id is kept so the expected closing message can name it.
        const qint64 gone_id = storage.save_address_book(gone);
        // Two language versions of one template are both bound to the book; the expected message
        // below still names 'Welcome' in a single line.
        for (const char *lang : {"en", "de"}) {
            MailTemplate welcome;
            welcome.name = "Welcome";
            welcome.lang_code = lang;
            welcome.is_default_language = QByteArray(lang) == "en";
            welcome.subject_template = "Hello";
            welcome.address_book_id = gone_id;
            storage.save_mail_template(welcome);
        }
        window.refresh_all();
        QListWidget *books = test::address_books_page(window)->browser->list_widget;
        // Found by the start of the item text and made current so the delete button acts on it.
        const QList<QListWidgetItem *> leads = books->findItems("Leads", Qt::MatchStartsWith);
        QCOMPARE(leads.size(), 1);
        books->setCurrentItem(leads.front());
        // The scripted answer confirms the delete prompt.
        dialogs.answers = {true};
        test::address_books_page(window)->delete_selected_button->click();
        // The book is gone although two templates still point at it.
        QVERIFY(!storage.address_book(gone_id));

        dialogs.paths = {data.file_path("backup.json")};
        test::settings_page(window)->export_button->click();
        QVERIFY(dialogs.messages.empty());
        const std::vector<MailTemplate> before = storage.list_mail_templates();
        // The workflow is deleted after the backup, so the single workflow counted after the
        // import comes from the file.
        storage.delete_record(TABLE_WORKFLOWS, *storage.list_workflows().front().id);

        QVERIFY(import_config(window, dialogs, data.file_path("backup.json")));
        QCOMPARE(dialogs.messages.back().icon, QMessageBox::Information);
        QCOMPARE(dialogs.last_text(),
                 window.td("message.config_import_finished", QString()) +
                     QStringLiteral("\n\nMail template 'Welcome': The address book it was bound to (number %1) is not "
                                    "in the file, so it was imported without one.")
                         .arg(gone_id));
        QCOMPARE(storage.list_workflows().size(), size_t(1));
        QCOMPARE(storage.list_address_books().size(), size_t(1));
        const std::vector<MailTemplate> after = storage.list_mail_templates();
        // Templates come back with their ids, languages and subjects as before the import, each
        // without its book binding.
        QCOMPARE(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            QCOMPARE(after[i].id, before[i].id);
            QCOMPARE(after[i].lang_code, before[i].lang_code);
            QCOMPARE(after[i].subject_template, before[i].subject_template);
            QVERIFY(!after[i].address_book_id);
        }
    }

    // Each row pairs a file with the expected text of the single Critical message; an empty text
    // checks only the icon.
    void broken_full_config_changes_nothing_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong version") << QByteArray(R"({"type": "envelorix_full_config", "version": 2})")
                                       << "Unsupported full config backup format.";
        QTest::newRow("number for a list")
            << QByteArray(R"({"type": "envelorix_full_config", "version": 1, "settings": {}, "smtp_accounts": [],
                 "imap_accounts": 3, "mail_templates": [], "address_books": [], "workflows": []})")
            << "Full config import is missing a valid 'imap_accounts' list.";
        QTest::newRow("duplicate names")
            << QByteArray(R"({"type": "envelorix_full_config", "version": 1, "settings": {"ui_language": "de"},
                 "smtp_accounts": [], "imap_accounts": [], "mail_templates": [],
                 "address_books": [{"name": "Same"}, {"name": "same"}], "workflows": []})")
            << "An address book named 'same' already exists.";
        // A parse failure, whose message text is not pinned.
        QTest::newRow("not JSON") << QByteArray("{") << QString();
        // Content no run could use is refused whole, naming the entry and the field.
        QTest::newRow("port 0") << full_config_file({{"smtp_accounts", {{{"name", "S"}, {"port", 0}}}}})
                                << "SMTP account 'S': Field 'port' must be a port number from 1 to 65535.";
        QTest::newRow("port 70000") << full_config_file({{"imap_accounts", {{{"name", "I"}, {"port", 70000}}}}})
                                    << "IMAP account 'I': Field 'port' must be a port number from 1 to 65535.";
        QTest::newRow("entries an object")
            << full_config_file({{"address_books", {{{"name", "B"}, {"entries_json", "{\"a\": 1}"}}}}})
            << "Address book 'B': Field 'entries_json' must hold a JSON list.";
        QTest::newRow("entries broken") << full_config_file({{"address_books", {{{"name", "B"}, {"entries_json", "[{"}}}}})
                                        << "Address book 'B': Field 'entries_json' must hold a JSON list.";
        QTest::newRow("section not an object")
            << full_config_file({{"workflows", {{{"name", "W"}, {"config", {{"schedule", 5}}}}}}})
            << "Workflow 'W': Section 'schedule' of field 'config' must be a JSON object.";
        QTest::newRow("unknown category") << full_config_file({{"workflows", {{{"name", "W"}, {"category", "fax"}}}}})
                                          << "Workflow 'W': Field 'category' names no workflow category: 'fax'.";
        QTest::newRow("setting of the wrong type") << full_config_file({{"settings", {{"auto_start", "yes"}}}})
                                                   << "settings: Field 'auto_start' has a value of the wrong type.";
        // An image path that climbs out of the image folder is refused before anything is written.
        QTest::newRow("image outside its folder")
            << full_config_file({{"template_images", {{"../escape.png", "AAAA"}}}})
            << "Template image '../escape.png' lies outside the template image folder.";
        // A fixture from the source tree with two books sharing id 3.
        QTest::newRow("two books with one id")
            << file_bytes(QStringLiteral(ENVELORIX_SOURCE_DIR "/tests/data/import/full_config_two_books_one_id.json"))
            << "Address book 'Suppliers': Field 'id' repeats the id 3 of an earlier entry.";
    }

    // After a refused import the database and settings files must be byte for byte as before,
    // exactly one Critical message must show and the automation must still run.
    void broken_full_config_changes_nothing() {
        QFETCH(QByteArray, file);
        QFETCH(QString, message);
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        fill(window);
        // The settings file is written as the page saves it.
        QSpinBox *retention = test::settings_page(window)->log_retention_spin;
        // Emitting the current value triggers the page's save path without changing anything.
        Q_EMIT retention->valueChanged(retention->value());
        // Raw snapshots taken before the import; any write to either file shows up as a byte
        // difference.
        const QByteArray database = file_bytes(database_path());
        const QByteArray settings = file_bytes(settings_path());
        QVERIFY(!settings.isEmpty());
        dialogs.paths = {write_file(data.file_path("broken.json"), file)};
        test::settings_page(window)->import_button->click();
        QVERIFY(test::finish_import(window));
        QCOMPARE(dialogs.messages.size(), size_t(1));
        QCOMPARE(dialogs.messages.back().icon, QMessageBox::Critical);
        // Skipped for the "not JSON" row, whose wording is not fixed.
        if (!message.isEmpty()) QCOMPARE(dialogs.last_text(), message);
        QCOMPARE(file_bytes(database_path()), database);
        QCOMPARE(file_bytes(settings_path()), settings);
        QVERIFY(window.services().automation_service->is_alive());
    }

    // Export, import into an empty data folder and export again give the same file: names
    // that differ only in non-ASCII case or by a tab, and a template's inline image, whose
    // bytes travel in the file. A mail from the restored template carries the image; with the
    // image gone, the mail fails naming it.
    void full_config_round_trip_with_images() {
        // The test CA is trusted so the STARTTLS account used below can verify the test server; an
        // empty result means success.
        const QString trust = test::trust_test_ca();
        QVERIFY2(trust.isEmpty(), qPrintable(trust));
        test::SmtpTestServer server;
        const QString started = server.start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        QTemporaryDir out;
        // A PNG signature followed by 300 filler bytes; the content only has to arrive unchanged.
        const QByteArray image = QByteArray("\x89PNG\r\n\x1a\n") + QByteArray(300, '\x07');
        const QString image_name = QStringLiteral("logo-0123456789ab.png");
        {
            test::TempDataDir data;
            FakeEditors editors;
            EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
            test::build_every_page(window);
            QVERIFY(write_file(QDir(template_images_dir()).filePath(image_name), image).size() > 0);
            // Each name becomes both a book and a workflow; all must import, although names
            // differing only in ASCII case ("Same"/"same") are refused as duplicates in
            // broken_full_config_changes_nothing.
            for (const QString &name : {QStringLiteral("Ärzte"), QStringLiteral("ärzte"), QStringLiteral("Sales  Team"),
                                        QStringLiteral("Sales Team")}) {
                AddressBook book;
                book.name = name;
                window.services().storage->save_address_book(book);
                Workflow workflow;
                workflow.name = name;
                window.services().storage->save_workflow(workflow);
            }
            MailTemplate mail;
            mail.name = "Welcome";
            mail.subject_template = "Welcome";
            // The body refers to the image by its relative path, and `image_paths_json` lists it,
            // so the export carries the file's bytes under "template_images".
            mail.body_html = "<p>Hello<img src=\"resources/template-images/" + image_name + "\"></p>";
            mail.image_paths_json = "[\"resources/template-images/" + image_name + "\"]";
            window.services().storage->save_mail_template(mail);
            dialogs.paths = {out.filePath("config.json")};
            test::settings_page(window)->export_button->click();
            QVERIFY(dialogs.messages.empty());
        }
        const QByteArray exported = file_bytes(out.filePath("config.json"));
        QVERIFY(exported.contains("\"template_images\""));

        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        QVERIFY(import_config(window, dialogs, out.filePath("config.json")));
        QCOMPARE(dialogs.last_text(), window.td("message.config_import_finished", QString()));
        // The import wrote the image back into the new data folder with the same bytes.
        const QString restored = QDir(template_images_dir()).filePath(image_name);
        QCOMPARE(file_bytes(restored), image);
        dialogs.paths = {data.file_path("again.json")};
        test::settings_page(window)->export_button->click();
        // Same bytes as the first export, including the embedded image.
        QCOMPARE(file_bytes(data.file_path("again.json")), exported);

        // An account for the server's STARTTLS mode.
        SMTPAccount sender = server.account(QStringLiteral("starttls"));
        sender.name = "Sender";
        sender.sender_email = "office@example.test";
        Workflow workflow;
        workflow.name = "Welcome mail";
        workflow.category = CATEGORY_SCHEDULE;
        workflow.config = default_workflow_config(CATEGORY_SCHEDULE);
        workflow.smtp_account_id = window.services().storage->save_smtp_account(sender);
        // Binds the workflow to the single template, the restored "Welcome".
        workflow.config["template"]["template_id"] = *window.services().storage->list_mail_templates().front().id;
        workflow.config["template"]["body_format"] = "html_only";
        // A single address in the first list, the other three empty.
        const Recipients recipients{{"ann@example.test"}, {}, {}, {}};
        // The engine's template mail over the window's store, as a run would send it.
        test::TestWorkflowService engine(window.services().storage, window.services().logger,
                                         [] { return QStringLiteral("en"); });
        // Calls the engine's template send directly, without starting a workflow run.
        engine._send_template_email(workflow, base_context(), recipients, {});
        const auto mails = server.received();
        QCOMPARE(mails.size(), size_t(1));
        const auto leaves = test::mime_leaves(mails[0].data);
        // Two MIME leaves: the HTML body first, the image second.
        QCOMPARE(leaves.size(), size_t(2));
        QCOMPARE(leaves[1].decoded, image);
        // Drops the first and last characters (the angle brackets of a Content-ID); for "<abc@x>"
        // the HTML must then contain src="cid:abc@x".
        const QString content_id = leaves[1].content_id.mid(1, leaves[1].content_id.size() - 2);
        QVERIFY(QString::fromUtf8(leaves[0].decoded).contains("src=\"cid:" + content_id + "\""));

        // With the restored image deleted the next send throws an AppError naming its path, and
        // the server receives nothing.
        QVERIFY(QFile::remove(restored));
        server.clear();
        QString refusal;
        try {
            engine._send_template_email(workflow, base_context(), recipients, {});
        } catch (const AppError &error) {
            refusal = error.message();
        }
        QCOMPARE(refusal, "The template image 'resources/template-images/" + image_name + "' is missing.");
        QVERIFY(server.received().empty());
    }

    // A cancelled import writes nothing and says nothing; the window's event loop runs on
    // while the file is read.
    void cancelled_csv_import_opens_nothing() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        // 200000 rows keep the reading busy long enough to cancel while it is still in flight.
        QByteArray csv = "email,name,lang_code\r\n";
        for (int row = 0; row < 200000; ++row) csv += "person" + QByteArray::number(row) + "@example.test,Person,de\r\n";
        dialogs.paths = {write_file(data.file_path("people.csv"), csv)};
        test::address_books_page(window)->import_csv_button->click();
        // True straight after the click: the file is read asynchronously, not before `click`
        // returns.
        QVERIFY(test::controller<ImportExportController>(window).import_in_flight());
        auto *progress = window.findChild<QProgressDialog *>();
        QVERIFY(progress);
        // Stands in for pressing the progress box's Cancel button.
        Q_EMIT progress->canceled();
        QVERIFY(test::finish_import(window));
        // No editor request, no message and no stored book.
        QVERIFY(editors.requests.filter("address_book:").isEmpty());
        QVERIFY(dialogs.messages.empty());
        QVERIFY(window.services().storage->list_address_books().empty());
    }

    // A quick import opens the editor with no progress box left over it, also after the
    // time at which a slow import would have shown the box.
    void quick_csv_import_leaves_no_progress_box() {
        TestWindow<FakeEditors> opened;
        auto &[data, editors, window] = opened;
        QStringList boxes_seen;
        // The fake editor runs its own event loop for one second, sampling every 20 ms for visible
        // progress boxes, then returns no book so nothing is stored.
        editors.address_book = [&](const std::optional<AddressBook> &) {
            // The editor's own modal loop, open longer than a slow import waits before its box.
            QEventLoop editor_loop;
            QTimer sample;
            connect(&sample, &QTimer::timeout, &editor_loop, [&] {
                for (auto *box : window.findChildren<QProgressDialog *>())
                    if (box->isVisible()) boxes_seen << box->labelText();
            });
            sample.start(20);
            QTimer::singleShot(1000, &editor_loop, &QEventLoop::quit);
            editor_loop.exec();
            return std::optional<AddressBook>();
        };
        dialogs.paths = {write_file(data.file_path("customers.csv"), "email,name\r\na@example.test,Ann\r\n")};
        test::address_books_page(window)->import_csv_button->click();
        QVERIFY(test::finish_import(window));
        // The editor request is named after the file's base name.
        QCOMPARE(editors.requests.filter("address_book:"), QStringList{"address_book:customers"});
        boxes_seen.removeDuplicates();
        QCOMPARE(boxes_seen, QStringList());
    }

    // A header wider than the bound is refused before any row is read.
    void csv_header_with_too_many_columns_is_refused() {
        TestWindow<FakeEditors> opened;
        auto &[data, editors, window] = opened;
        QByteArray header;
        // 20000 columns "c0,c1,...", twenty times the bound of 1000 named in the refusal.
        for (int column = 0; column < 20000; ++column) header += (column ? ",c" : "c") + QByteArray::number(column);
        // Three identical lines; the refusal depends on the header alone.
        dialogs.paths = {write_file(data.file_path("wide.csv"), header + "\r\n" + header + "\r\n" + header + "\r\n")};
        test::address_books_page(window)->import_csv_button->click();
        QVERIFY(test::finish_import(window));
        QCOMPARE(dialogs.last_text(), QStringLiteral("Could not import CSV.\n\nThe CSV header has 20000 columns; at most "
                                                     "1000 are supported."));
        QVERIFY(editors.requests.filter("address_book:").isEmpty());
    }

    // Cancel ends the reading whatever the shape of the file, and an import asked for right
    // after it starts once the cancelled one has ended.
    void import_after_a_cancel_starts_data() {
        // Three shapes that each keep the reading busy: 3000 rows of 1000 columns (exactly the
        // header bound), one quoted field of 30 << 20 = 31457280 bytes, and 10 << 20 = 10485760
        // commas on one row, giving over ten million empty fields beyond a two-column header.
        QTest::addColumn<QByteArray>("csv");
        QByteArray header = "email";
        for (int column = 1; column < 1000; ++column) header += ",c" + QByteArray::number(column);
        QByteArray row = "a@example.test";
        for (int column = 1; column < 1000; ++column) row += ",value " + QByteArray::number(column);
        QByteArray wide = header + "\r\n";
        for (int line = 0; line < 3000; ++line) wide += row + "\r\n";
        QTest::newRow("many wide rows") << wide;
        QTest::newRow("one quoted field of 30 MB")
            << "email,note\r\na@example.test,\"" + QByteArray(30 << 20, 'x') + "\"\r\n";
        QByteArray many_fields = "email,name\r\na@example.test";
        many_fields += QByteArray(10 << 20, ',');
        QTest::newRow("ten million fields beyond the header") << many_fields + "\r\n";
    }
    void import_after_a_cancel_starts() {
        QFETCH(QByteArray, csv);
        TestWindow<FakeEditors> opened;
        auto &[data, editors, window] = opened;
        const QString big = write_file(data.file_path("big.csv"), csv);
        const QString small = write_file(data.file_path("small.csv"), "email,name\r\nb@example.test,Bo\r\n");

        // The big import starts, is cancelled at once, and the small import is asked for right
        // away, before the cancelled reading can have ended.
        dialogs.paths = {big};
        test::address_books_page(window)->import_csv_button->click();
        auto *progress = window.findChild<QProgressDialog *>();
        QVERIFY(progress);
        Q_EMIT progress->canceled();
        dialogs.paths = {small};
        test::address_books_page(window)->import_csv_button->click();
        // Waits up to 30 s for an editor request; on failure the last dialog text is printed.
        QVERIFY2(QTest::qWaitFor([&] { return !editors.requests.filter("address_book:").isEmpty(); }, 30000),
                 qPrintable(dialogs.last_text()));
        // Only the small file reaches the editor.
        QCOMPARE(editors.requests.filter("address_book:"), QStringList{"address_book:small"});
        QVERIFY(test::finish_import(window));
        QVERIFY(dialogs.messages.empty());
    }

    // The whole way of a CSV file: read, shown in the real editor, one cell changed,
    // Finish, stored. The entries are written out after the editor has closed, and the
    // stored text is the one the editor itself gives (moved columns, trimmed and
    // non-ASCII cells, a blank row left out).
    void csv_import_through_the_editor_is_stored() {
        TestWindow<EditorFactory> opened;
        auto &[data, editors, window] = opened;
        // 3000 rows whose language is written "German"; the stored entries hold "de".
        QByteArray csv = "customer_id,email,lang_code\r\n";
        for (int row = 0; row < 3000; ++row)
            csv += "C" + QByteArray::number(row) + ",p" + QByteArray::number(row) + "@example.test,German\r\n";
        // A row whose first cell has surrounding spaces trimmed (expected customer_id "Zoë"), a
        // quoted email with a comma and doubled quotes, then an empty row.
        csv += " Zo\xc3\xab \xc2\xa0,\"a,\"\"b\"\"@example.test\",fr\r\n,,\r\n";
        dialogs.paths = {write_file(data.file_path("people.csv"), csv)};
        int shown_rows = -1;
        QString editor_text;
        // Stands in for the real editor's `exec`, acting on the live dialog and accepting it.
        dialogs.on_exec = [&](QDialog &dialog) {
            auto &editor = dynamic_cast<AddressBookWizardDialog &>(dialog);
            // 3002 shown rows: 3000 generated, the Zoë row and the empty row; the stored book
            // keeps 3001, leaving the empty row out.
            shown_rows = editor.model->rowCount();
            // Row 1, column 1 is the email of the second generated row.
            editor.model->setData(editor.model->index(1, 1), QStringLiteral("changed@example.test"), Qt::EditRole);
            // Moves customer_id from the first to the last visual place; stored entries follow the
            // visual order, so keys read email, lang_code, customer_id.
            editor.table->horizontalHeader()->moveSection(0, 2);
            // Taken before `accept`; the stored text must equal exactly this.
            editor_text = editor.value().entries_json;
            editor.accept();
            return editor.result();
        };
        test::address_books_page(window)->import_csv_button->click();
        QVERIFY(test::finish_import(window));
        QCOMPARE(shown_rows, 3002);
        AddressBooksController &books = test::controller<AddressBooksController>(window);
        // The book is saved after the editor has closed, so the test waits for the controller's
        // save to end.
        QVERIFY(QTest::qWaitFor([&] { return !books.saving(); }, 30000));
        QCOMPARE(dialogs.last_text(), QString());
        const std::vector<AddressBook> stored = window.services().storage->list_address_books();
        QCOMPARE(stored.size(), size_t(1));
        QCOMPARE(stored.front().name, QStringLiteral("people"));
        QCOMPARE(stored.front().entries_json, editor_text);
        const Json entries = parse_json_text(stored.front().entries_json, Json());
        QCOMPARE(int(entries.size()), 3001);
        QCOMPARE(QString::fromStdString(entries[1].dump()),
                 QStringLiteral(R"({"email":"changed@example.test","lang_code":"de","customer_id":"C1"})"));
        QVERIFY(entries[3000] ==
                Json({{"email", "a,\"b\"@example.test"}, {"lang_code", "fr"}, {"customer_id", "Zo\u00eb"}}));
        QCOMPARE(test::address_books_page(window)->browser->list_widget->count(), 1);
    }

    // A stored book opened from its page: read and parsed on a worker, shown in the real
    // editor in its stored column order, non-text cells as text, a missing required column
    // added empty. A book deleted since the page showed it opens nothing.
    void stored_book_opens_in_the_editor() {
        TestWindow<EditorFactory> opened;
        auto &[data, editors, window] = opened;
        AddressBook book;
        book.name = QStringLiteral("Clients");
        // Entries hold a number, a stray string and a boolean; the expected cells show 7 and True
        // as text, the string skipped, and lang_code appended after the stored columns with "en"
        // in each row.
        book.columns_json = QStringLiteral(R"(["customer_id", "email"])");
        book.entries_json = QStringLiteral(R"([{"email": "a@example.test", "customer_id": 7}, "stray",)"
                                           R"( {"customer_id": true, "other": "x"}])");
        window.services().storage->save_address_book(book);
        window.refresh_all();
        QListWidget *list = test::address_books_page(window)->browser->list_widget;
        list->setCurrentRow(0);
        QStringList cells;
        dialogs.on_exec = [&](QDialog &dialog) {
            auto &editor = dynamic_cast<AddressBookWizardDialog &>(dialog);
            for (int row = 0; row < editor.model->rowCount(); ++row)
                for (int column = 0; column < editor.model->columnCount(); ++column)
                    cells << editor.model->headers()[column] + QLatin1Char('=') +
                                 editor.model->index(row, column).data(Qt::EditRole).toString();
            // Rejected, so nothing is saved.
            return int(QDialog::Rejected);
        };
        test::address_books_page(window)->browser->edit_button->click();
        QVERIFY(test::editor_data_read<AddressBooksController>(window));
        QCOMPARE(cells, QStringList({"customer_id=7", "email=a@example.test", "lang_code=en", "customer_id=True",
                                     "email=", "lang_code=en"}));
        QCOMPARE(dialogs.last_text(), QString());

        cells.clear();
        // Deleted behind the page's back while it still lists the book; editing then opens nothing
        // and the list refreshes to empty.
        window.services().storage->delete_record(TABLE_ADDRESS_BOOKS, *window.services().storage->list_address_books()[0].id);
        test::address_books_page(window)->browser->edit_button->click();
        QVERIFY(test::editor_data_read<AddressBooksController>(window));
        QVERIFY(cells.isEmpty());
        QCOMPARE(list->count(), 0);
    }

    // A full-configuration import while a run is under way. The import stops the loop and
    // waits, off the window thread, for the run to end: a run pausing between two files ends
    // at its next item and the records are replaced; a run still busy when the wait is over
    // leaves every record as it was.
    void full_config_import_waits_for_a_running_workflow_data() {
        // Columns: the recipient of the run's mails, the pause between files, how long the import
        // waits for runs, and whether the records end up replaced.
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<int>("pause_ms");
        QTest::addColumn<int>("wait_ms");
        QTest::addColumn<bool>("replaced");
        // A ten-minute pause against a two-minute wait: stopped, the run ends at its next item, so
        // the import goes on.
        QTest::newRow("run ends at its next item") << QStringLiteral("client@example.test") << 600000 << 120000 << true;
        // The server holds mail to this recipient, so after the 200 ms wait the run is still busy
        // and the import gives up.
        QTest::newRow("run still sending when the wait is over")
            << test::SmtpTestServer::SLOW_RECIPIENT << 0 << 200 << false;
    }

    void full_config_import_waits_for_a_running_workflow() {
        QFETCH(QString, recipient);
        QFETCH(int, pause_ms);
        QFETCH(int, wait_ms);
        QFETCH(bool, replaced);
        test::SmtpTestServer server;
        const QString started = server.start();
        QVERIFY2(started.isEmpty(), qPrintable(started));
        test::TempDataDir data;
        QTemporaryDir files;
        const QString source = files.filePath(QStringLiteral("in"));
        QVERIFY(QDir().mkpath(source));
        // Two settled files for the folder workflow to mail one by one.
        QVERIFY(test::write_settled_files(source, {QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
        // Saved before the window opens, so the window's automation starts the run itself.
        const qint64 workflow_id = test::save_folder_workflow(*data.open_storage(), server.account(QStringLiteral("plain")),
                                                              source, recipient, pause_ms);
        // One book with id 4 and no workflows: a successful import removes the "Files" workflow
        // and adds "Imported".
        const QString config_path = write_file(
            data.file_path("config.json"),
            full_config_file({{"address_books", Json::array({{{"id", 4}, {"name", "Imported"}}})}}));

        FakeEditors editors;
        auto services = AppServices::open(nullptr, test::reader_program());
        // Set before the window is built so the import uses this wait.
        services->import_wait_for_runs_ms = wait_ms;
        EnvelorixApp window(services, &editors);
        test::build_every_page(window);
        AutomationService &automation = *window.services().automation_service;
        // The first file is in the server's hands (slow) or sent and moved (pausing).
        QVERIFY(QTest::qWaitFor([&] { return automation.runs_in_flight() && !server.received().empty(); }, 30000));

        bool saw_waiting = false;
        QTimer watcher;
        // Polled every 10 ms on the window thread; the label is only seen if the window's event
        // loop keeps turning during the wait.
        connect(&watcher, &QTimer::timeout, this, [&] {
            // Seen from the window thread while the import waits: its event loop turns.
            if (auto *progress = window.findChild<QProgressDialog *>())
                if (progress->labelText() == QStringLiteral("Waiting for running workflows to finish..."))
                    saw_waiting = true;
        });
        watcher.start(10);
        dialogs.clear();
        dialogs.paths = {config_path};
        test::settings_page(window)->import_button->click();
        QVERIFY(test::finish_import(window, 60000));
        watcher.stop();
        if (replaced) {
            QCOMPARE(dialogs.last_text(), window.td("message.config_import_finished", QString()));
            QCOMPARE(window.services().storage->list_workflows().size(), size_t(0));
            QCOMPARE(window.services().storage->list_address_books().front().name, QStringLiteral("Imported"));
            // The run ended at its pause: one mail, the second file left for later.
            QCOMPARE(int(server.received().size()), 1);
            // a.txt was sent and moved away; b.txt waits for a later run.
            QCOMPARE(files_in(source), QStringList{QStringLiteral("b.txt")});
        } else {
            QVERIFY(saw_waiting);
            QCOMPARE(dialogs.last_text(), QStringLiteral("Workflows are still running. Import the configuration "
                                                         "again when they have finished."));
            QCOMPARE(window.services().storage->list_workflows().front().name, QStringLiteral("Files"));
            QVERIFY(window.services().storage->list_address_books().empty());
            // The automation runs again once the run in flight has ended: its loop lives on.
            QTRY_VERIFY_WITH_TIMEOUT(!automation.is_running(workflow_id), 60000);
            QVERIFY(!automation.wait_until_idle(1000));
            QVERIFY(automation.is_alive());
        }
        // Stopped and drained so the test ends without a run in flight.
        automation.stop();
        QVERIFY(automation.wait_until_idle(30000));
        // The run's record is stored either way.
        QVERIFY(!window.services().storage->list_workflow_runs(10).empty());
    }

    void full_config_settings_not_written() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        // A folder takes the settings file's path so the settings cannot be written.
        QFile::remove(settings_path());
        QVERIFY(QDir().mkpath(settings_path()));  // a folder where the file must go
        const QByteArray payload = R"({"type": "envelorix_full_config", "version": 1,
            "settings": {"ui_language": "fr"}, "smtp_accounts": [], "imap_accounts": [], "mail_templates": [],
            "address_books": [{"id": 4, "name": "Imported"}], "workflows": []})";
        dialogs.paths = {write_file(data.file_path("config.json"), payload)};
        test::settings_page(window)->import_button->click();
        QVERIFY(test::finish_import(window));
        // The records are imported but the settings are not applied: ui_language stays "en" and
        // the page lists the new book.
        QVERIFY(dialogs.last_text().startsWith("The records were imported, but the settings were not saved:\n\n"));
        QCOMPARE(window.services().storage->list_address_books().front().name, QStringLiteral("Imported"));
        QCOMPARE(window.services().app_settings().ui_language, QStringLiteral("en"));
        QCOMPARE(test::address_books_page(window)->browser->list_widget->count(), 1);
    }

    void sender_variables_csv() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        fill(window);
        // Selects the "Office" profile whose sender fields are exported.
        test::profiles_page(window)->browser->list_widget->setCurrentRow(0);

        dialogs.paths = {data.file_path("out.csv")};
        test::profiles_page(window)->export_csv_button->click();
        QCOMPARE(dialogs.file_dialogs.back(),
                 QStringLiteral("Export sender variables CSV | Office-sender-vars.csv | CSV Files (*.csv)"));
        // Known columns FirstName, LastName, company, phone and website are all written; the
        // missing ones stay empty cells after the stored ones, and the company cell is quoted with
        // doubled quotes.
        QCOMPARE(QString::fromUtf8(file_bytes(data.file_path("out.csv"))),
                 QString::fromUtf8("FirstName,company,LastName,phone,website\r\nAnn,\"Müller, \"\"Co\"\"\",,,\r\n"));

        // Refusals for two rows, no rows, and a header missing company and website.
        const std::pair<QByteArray, QString> refusals[] = {
            {"FirstName,LastName,company,phone,website\nA,B,C,D,E\nF,G,H,I,J\n",
             "The CSV file contains 2 rows. Sender variables import supports exactly 1 row."},
            {"FirstName,LastName,company,phone,website\n", "The CSV file must contain one sender variables row."},
            {"FirstName,LastName,phone\nA,B,C\n",
             "Could not import CSV.\n\nCSV header is missing required columns: company, website."},
        };
        for (const auto &[bytes, message] : refusals) {
            dialogs.paths = {write_file(data.file_path("bad.csv"), bytes)};
            test::profiles_page(window)->import_csv_button->click();
            QVERIFY(test::finish_import(window));
            QCOMPARE(dialogs.last_text(), message);
        }
        // After the three refusals the stored sender fields are unchanged.
        QCOMPARE(window.services().storage->list_smtp_accounts().front().sender_fields_json,
                 to_compact_json(sender_fields()));

        // A byte-order mark and header names in other letter case; they map to the known names,
        // and the unknown "Extra" is kept as "sender.Extra", giving 6 columns.
        dialogs.paths = {write_file(data.file_path("in.csv"),
                                    "\xEF\xBB\xBF" "firstname,LASTNAME,Company,phone,website,Extra\r\nBo,Li,ACME,1,w,x\r\n")};
        test::profiles_page(window)->import_csv_button->click();
        QVERIFY(test::finish_import(window));
        QCOMPARE(dialogs.last_text(), QStringLiteral("Sender variables import finished.\n\nImported rows: 1\nColumns: 6"));
        const Json expected = {{"sender.FirstName", "Bo"}, {"sender.LastName", "Li"}, {"sender.company", "ACME"},
                               {"sender.phone", "1"},      {"sender.website", "w"},    {"sender.Extra", "x"}};
        // Stored as pretty JSON on both the SMTP and the IMAP account of the profile, while the
        // password is kept.
        QCOMPARE(window.services().storage->list_smtp_accounts().front().sender_fields_json, to_pretty_json(expected));
        QCOMPARE(window.services().storage->list_imap_accounts().front().sender_fields_json, to_pretty_json(expected));
        QCOMPARE(window.services().storage->list_smtp_accounts().front().password, QStringLiteral("smtp-secret"));
    }

    void address_book_csv_export() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(AppServices::open(nullptr, test::reader_program()), &editors);
        test::build_every_page(window);
        fill(window);
        test::address_books_page(window)->browser->list_widget->setCurrentRow(0);
        dialogs.paths = {data.file_path("book.csv")};
        test::address_books_page(window)->export_csv_button->click();
        QCOMPARE(dialogs.file_dialogs.back(), QStringLiteral("Export address book CSV | Clients.csv | CSV Files (*.csv)"));
        // The multi-line note is quoted with doubled quotes, the null and missing cells are empty,
        // and the bare string entry is left out.
        QCOMPARE(QString::fromUtf8(file_bytes(data.file_path("book.csv"))),
                 QString::fromUtf8("email,lang_code,note,n\r\na@example.test,de,\"Zeile 1\nZeile \"\"2\"\", ü\",5\r\n"
                                   "b@example.test,,,\r\n"));

        AddressBook empty;
        empty.name = "Empty";
        empty.columns_json = "[]";
        window.services().storage->save_address_book(empty);
        // Refreshing with the new book's name makes the next export act on "Empty", which has no
        // columns and is refused.
        test::controller<AddressBooksController>(window).refresh(QStringLiteral("Empty"));
        test::address_books_page(window)->export_csv_button->click();
        QCOMPARE(dialogs.last_text(), QStringLiteral("This address book has no header fields to export."));
    }
};

// Creates the application object and runs every private slot in order; the moc include is needed
// because the Q_OBJECT class lives in this source file.
QTEST_MAIN(ImportExportTest)
#include "tst_import_export.moc"
