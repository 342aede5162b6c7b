#include "envelorix/core/utils.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/settings_page.h"
#include "envelorix/store/storage.h"
#include "tests/shell/window_fakes.h"
#include "tests/shell/window_pages.h"
#include "tests/support/temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;
using envelorix::test::FakeEditors;
using envelorix::test::ScriptedDialogs;

namespace {

QByteArray file_bytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString write_file(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(bytes);
    return path;
}

Json sender_fields() { return {{"sender.FirstName", "Ann"}, {"sender.company", "Müller, \"Co\""}}; }

void fill(EnvelorixApp &window) {
    SMTPAccount out;
    out.name = "Office";
    out.host = "smtp.example.test";
    out.password = "smtp-secret";
    out.sender_fields_json = to_compact_json(sender_fields());
    IMAPAccount in;
    in.name = "Office";
    in.host = "imap.example.test";
    in.password = "imap-secret";
    window.mail_profile_repository->save_profile(out, in);
    AddressBook book;
    book.name = "Clients";
    book.columns_json = R"(["email", "lang_code", "note", "n"])";
    book.entries_json = to_compact_json(Json::array({{{"email", "a@example.test"},
                                                      {"lang_code", "de"},
                                                      {"note", "Zeile 1\nZeile \"2\", ü"},
                                                      {"n", 5}},
                                                     {{"email", "b@example.test"}, {"lang_code", nullptr}},
                                                     "skip me"}));
    window.storage->save_address_book(book);
    MailTemplate mail;
    mail.name = "Invoice";
    mail.is_default_language = true;
    mail.subject_template = "Invoice";
    window.storage->save_mail_template(mail);
    Workflow workflow;
    workflow.name = "Invoices";
    workflow.config["trigger"]["mode"] = "manual";
    window.storage->save_workflow(workflow);
    window.refresh_all();
}

void select_all(QListWidget *list) {
    list->setCurrentRow(0);
    list->selectAll();
}

}  // namespace

class ImportExportTest : public QObject {
    Q_OBJECT

    ScriptedDialogs dialogs;

private Q_SLOTS:
    void initTestCase() { set_dialog_service(&dialogs); }
    void cleanupTestCase() { set_dialog_service(nullptr); }
    void init() { dialogs.clear(); }

    void export_everything_and_import_into_an_empty_folder() {
        QTemporaryDir out;
        QString source_config;
        {
            test::TempDataDir data;
            FakeEditors editors;
            EnvelorixApp window(&editors);
            test::build_every_page(window);
            fill(window);
            AppSettings settings = window.app_settings();
            settings.ui_language = "de";
            window.set_app_settings(settings);
            for (QListWidget *list : {window.profiles_browser->list_widget, window.workflows_browser->list_widget,
                                      window.mail_templates_browser->list_widget,
                                      window.address_books_browser->list_widget})
                select_all(list);
            const QStringList names = {"profiles.json", "templates.json", "books.json", "workflows.json",
                                       "config.json"};
            for (const QString &name : names) dialogs.paths.push_back(out.filePath(name));
            window.export_profile_button->click();
            window.export_mail_template_button->click();
            window.export_address_book_button->click();
            window.export_workflow_button->click();
            window.settings_page->export_button->click();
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
                QVERIFY2(!bytes.contains("password") && !bytes.contains("secret"), qPrintable(name));
            }
            source_config = QString::fromUtf8(file_bytes(out.filePath("config.json")));
        }

        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(&editors);
        test::build_every_page(window);
        dialogs.clear();
        dialogs.paths = {out.filePath("config.json")};
        window.settings_page->import_button->click();
        QCOMPARE(dialogs.last_text(),
                 window.td("message.config_import_finished", QString()));
        QCOMPARE(window.app_settings().ui_language, QStringLiteral("de"));
        QCOMPARE(window.td("nav.settings", "Settings"), QStringLiteral("Einstellungen"));
        QVERIFY(window.automation_service->is_alive());
        QCOMPARE(window.workflows_browser->list_widget->count(), 1);
        QCOMPARE(window.storage->list_smtp_accounts().front().password, QString());
        QCOMPARE(load_settings(settings_path()).ui_language, QStringLiteral("de"));
        // Exported again, the configuration reads the same.
        dialogs.paths = {data.file_path("again.json")};
        window.settings_page->export_button->click();
        QCOMPARE(QString::fromUtf8(file_bytes(data.file_path("again.json"))), source_config);

        // The collections go in again item by item, with a report.
        dialogs.clear();
        dialogs.paths = {out.filePath("workflows.json"), out.filePath("books.json")};
        window.import_workflow_button->click();
        QVERIFY(dialogs.last_text().contains("Invoices"));
        window.import_address_book_button->click();
        QCOMPARE(window.storage->list_address_books().size(), size_t(1));
        // A file of another collection fails as a whole.
        dialogs.paths = {out.filePath("books.json")};
        window.import_profile_button->click();
        QCOMPARE(dialogs.messages.back().icon, QMessageBox::Critical);
    }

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
        QTest::newRow("not JSON") << QByteArray("{") << QString();
    }

    void broken_full_config_changes_nothing() {
        QFETCH(QByteArray, file);
        QFETCH(QString, message);
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(&editors);
        test::build_every_page(window);
        fill(window);
        window._save_settings_from_page();
        const QByteArray database = file_bytes(database_path());
        const QByteArray settings = file_bytes(settings_path());
        QVERIFY(!settings.isEmpty());
        dialogs.paths = {write_file(data.file_path("broken.json"), file)};
        window.settings_page->import_button->click();
        QCOMPARE(dialogs.messages.size(), size_t(1));
        QCOMPARE(dialogs.messages.back().icon, QMessageBox::Critical);
        if (!message.isEmpty()) QCOMPARE(dialogs.last_text(), message);
        QCOMPARE(file_bytes(database_path()), database);
        QCOMPARE(file_bytes(settings_path()), settings);
        QVERIFY(window.automation_service->is_alive());
    }

    void full_config_settings_not_written() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(&editors);
        test::build_every_page(window);
        QFile::remove(settings_path());
        QVERIFY(QDir().mkpath(settings_path()));  // a folder where the file must go
        const QByteArray payload = R"({"type": "envelorix_full_config", "version": 1,
            "settings": {"ui_language": "fr"}, "smtp_accounts": [], "imap_accounts": [], "mail_templates": [],
            "address_books": [{"id": 4, "name": "Imported"}], "workflows": []})";
        dialogs.paths = {write_file(data.file_path("config.json"), payload)};
        window.settings_page->import_button->click();
        QVERIFY(dialogs.last_text().startsWith("The records were imported, but the settings were not saved:\n\n"));
        QCOMPARE(window.storage->list_address_books().front().name, QStringLiteral("Imported"));
        QCOMPARE(window.app_settings().ui_language, QStringLiteral("en"));
        QCOMPARE(window.address_books_browser->list_widget->count(), 1);
    }

    void sender_variables_csv() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(&editors);
        test::build_every_page(window);
        fill(window);
        window.profiles_browser->list_widget->setCurrentRow(0);

        dialogs.paths = {data.file_path("out.csv")};
        window.export_profile_csv_button->click();
        QCOMPARE(dialogs.file_dialogs.back(),
                 QStringLiteral("Export sender variables CSV | Office-sender-vars.csv | CSV Files (*.csv)"));
        QCOMPARE(QString::fromUtf8(file_bytes(data.file_path("out.csv"))),
                 QString::fromUtf8("FirstName,company,LastName,phone,website\r\nAnn,\"Müller, \"\"Co\"\"\",,,\r\n"));

        const std::pair<QByteArray, QString> refusals[] = {
            {"FirstName,LastName,company,phone,website\nA,B,C,D,E\nF,G,H,I,J\n",
             "The CSV file contains 2 rows. Sender variables import supports exactly 1 row."},
            {"FirstName,LastName,company,phone,website\n", "The CSV file must contain one sender variables row."},
            {"FirstName,LastName,phone\nA,B,C\n",
             "Could not import CSV.\n\nCSV header is missing required columns: company, website."},
        };
        for (const auto &[bytes, message] : refusals) {
            dialogs.paths = {write_file(data.file_path("bad.csv"), bytes)};
            window.import_profile_csv_button->click();
            QCOMPARE(dialogs.last_text(), message);
        }
        QCOMPARE(window.storage->list_smtp_accounts().front().sender_fields_json,
                 to_compact_json(sender_fields()));

        dialogs.paths = {write_file(data.file_path("in.csv"),
                                    "\xEF\xBB\xBF" "firstname,LASTNAME,Company,phone,website,Extra\r\nBo,Li,ACME,1,w,x\r\n")};
        window.import_profile_csv_button->click();
        QCOMPARE(dialogs.last_text(), QStringLiteral("Sender variables import finished.\n\nImported rows: 1\nColumns: 6"));
        const Json expected = {{"sender.FirstName", "Bo"}, {"sender.LastName", "Li"}, {"sender.company", "ACME"},
                               {"sender.phone", "1"},      {"sender.website", "w"},    {"sender.Extra", "x"}};
        QCOMPARE(window.storage->list_smtp_accounts().front().sender_fields_json, to_pretty_json(expected));
        QCOMPARE(window.storage->list_imap_accounts().front().sender_fields_json, to_pretty_json(expected));
        QCOMPARE(window.storage->list_smtp_accounts().front().password, QStringLiteral("smtp-secret"));
    }

    void address_book_csv_export() {
        test::TempDataDir data;
        FakeEditors editors;
        EnvelorixApp window(&editors);
        test::build_every_page(window);
        fill(window);
        window.address_books_browser->list_widget->setCurrentRow(0);
        dialogs.paths = {data.file_path("book.csv")};
        window.export_address_book_csv_button->click();
        QCOMPARE(dialogs.file_dialogs.back(), QStringLiteral("Export address book CSV | Clients.csv | CSV Files (*.csv)"));
        QCOMPARE(QString::fromUtf8(file_bytes(data.file_path("book.csv"))),
                 QString::fromUtf8("email,lang_code,note,n\r\na@example.test,de,\"Zeile 1\nZeile \"\"2\"\", ü\",5\r\n"
                                   "b@example.test,,,\r\n"));

        AddressBook empty;
        empty.name = "Empty";
        empty.columns_json = "[]";
        window.storage->save_address_book(empty);
        window.refresh_address_books(QStringLiteral("Empty"));
        window.export_address_book_csv_button->click();
        QCOMPARE(dialogs.last_text(), QStringLiteral("This address book has no header fields to export."));
    }
};

QTEST_MAIN(ImportExportTest)
#include "tst_import_export.moc"
