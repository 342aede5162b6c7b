// Records exported from one installation and imported into another (or back into the same
// one): what the file cannot carry is kept or reported, never silently lost.

#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/services/record_transfer_service.h"
#include "envelorix/store/storage.h"
#include "tests/support/temp_data_dir.h"
#include "tests/support/test_files.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;

namespace {

using test::file_bytes;
using test::write_file_bytes;

// The stored form of an account's password, as the table holds it.
QString stored_password(const QString &table) {
    // Opens the database file read-only, bypassing the storage layer, so the value is the column
    // as written; an empty table gives an empty string.
    SQLite::Database db(database_path().toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT password FROM " + table.toStdString());
    return query.executeStep() ? QString::fromStdString(query.getColumn(0).getString()) : QString();
}

// Fixed byte contents for two template images; after import the files must match them byte for
// byte.
const QByteArray kLogo = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(300, '\x07');
const QByteArray kPhoto = QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(200, '\x03');

}  // namespace

class TransferBetweenInstallationsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void template_set_moves_with_its_images();
    void template_image_names_stay_in_their_folder_data();
    void template_image_names_stay_in_their_folder();
    void workflow_references_that_name_nothing_data();
    void workflow_references_that_name_nothing();
    void profile_reimport_keeps_passwords_data();
    void profile_reimport_keeps_passwords();
};

// A set exported on its own and imported into a fresh data folder after its address book:
// the images travel in the file, and the book's id from the other installation, which names
// nothing here, is dropped with a word in the report.
void TransferBetweenInstallationsTest::template_set_moves_with_its_images() {
    // The export folder lives outside the inner block, so the JSON files survive after the source
    // data folder is gone.
    QTemporaryDir out;
    {
        // The braces end the source installation's TempDataDir before the target opens. Image
        // files found later can only have come through the export file.
        test::TempDataDir source_dir;
        const auto source = source_dir.open_storage();
        // Saving an unused book first gives Customers id 2 in the source. In the target it becomes
        // id 1, so the template's stored book id 2 names nothing there.
        AddressBook old_book;
        old_book.name = "Old";
        source->save_address_book(old_book);
        AddressBook book;
        book.name = "Customers";
        book.id = source->save_address_book(book);
        QCOMPARE(*book.id, qint64(2));
        QVERIFY(write_file_bytes(QDir(template_images_dir()).filePath("logo-0123456789ab.png"), kLogo));
        QVERIFY(QDir(template_images_dir()).mkpath("photos"));
        QVERIFY(write_file_bytes(QDir(template_images_dir()).filePath("photos/team.jpg"), kPhoto));
        MailTemplate en;
        en.name = "Offer";
        en.is_default_language = true;
        en.address_book_id = book.id;
        // This image is listed in image_paths_json; the photo below sits in a subfolder and is
        // only referenced from the body HTML.
        en.image_paths_json = R"(["resources/template-images/logo-0123456789ab.png"])";
        // An image the body shows without listing it goes along too.
        en.body_html = R"(<p>Hello<img src="resources/template-images/photos/team.jpg"></p>)";
        en.id = source->save_mail_template(en);
        // The German variant is a copy with its id cleared, so save_mail_template inserts a second
        // row in the same set.
        MailTemplate de = en;
        de.id.reset();
        de.lang_code = "de";
        de.is_default_language = false;
        source->save_mail_template(de);
        const ManagerTransferService envelope;
        envelope.export_collection(out.filePath("books.json"), "address_books",
                                   RecordTransferService::address_book_export_items({book}));
        // Only the default variant is passed, together with the full stored list; the report's en
        // and de lines show that both variants of the set were exported.
        envelope.export_collection(out.filePath("templates.json"), "mail_templates",
                                   RecordTransferService::template_export_items({en}, source->list_mail_templates()));
    }

    test::TempDataDir target_dir;
    const auto target = target_dir.open_storage();
    const MailProfileRepository profiles(*target);
    const RecordTransferService transfer(*target, profiles);
    const ManagerTransferService envelope;
    ImportReport report;
    // Books are imported first, yet the template's book id 2 is not remapped to the new id 1. It
    // is dropped and reported instead.
    transfer.import_address_books(envelope.import_collection(out.filePath("books.json"), "address_books"), report);
    transfer.import_mail_templates(envelope.import_collection(out.filePath("templates.json"), "mail_templates"),
                                   report);
    const QString dropped = QStringLiteral(": Its address book 2 does not exist here, so it was imported without one.");
    QCOMPARE(report.messages, QStringList({"Created - Customers", "Created - Offer [en]" + dropped,
                                           "Created - Offer [de]" + dropped}));
    // The book got id 1 here, while the templates refer to id 2, so no variant keeps a book.
    QCOMPARE(target->list_address_books().front().id, OptionalId(1));
    for (const MailTemplate &variant : target->list_mail_templates()) QCOMPARE(variant.address_book_id, OptionalId());
    QCOMPARE(file_bytes(QDir(template_images_dir()).filePath("logo-0123456789ab.png")), kLogo);
    QCOMPARE(file_bytes(QDir(template_images_dir()).filePath("photos/team.jpg")), kPhoto);

    // The same file again: the images are already there, the variants are updated.
    ImportReport again;
    // Importing the same file again updates both variants and fails none, so image files already
    // present cause no error.
    transfer.import_mail_templates(envelope.import_collection(out.filePath("templates.json"), "mail_templates"),
                                   again);
    QCOMPARE(again.updated, 2);
    QCOMPARE(again.failed, 0);
}

void TransferBetweenInstallationsTest::template_image_names_stay_in_their_folder_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("stored_as");
    QTest::addColumn<QString>("failure");
    // Every row but the last carries the same valid base64 payload, so only the name decides the
    // outcome. stored_as is the cleaned name relative to the image folder.
    const QByteArray logo = kLogo.toBase64();
    QTest::newRow("plain") << "logo.png" << logo << "logo.png" << QString();
    QTest::newRow("dot segment") << "./logo.png" << logo << "logo.png" << QString();
    // A parent step that stays inside after cleaning is allowed: sub/../logo.png cleans to
    // logo.png.
    QTest::newRow("inner parent") << "sub/../logo.png" << logo << "logo.png" << QString();
    QTest::newRow("parent") << "../escape.png" << logo << QString()
                            << "Template image '../escape.png' lies outside the template image folder.";
    QTest::newRow("deep parent") << "sub/../../escape.png" << logo << QString()
                                 << "Template image 'sub/../../escape.png' lies outside the template image folder.";
    QTest::newRow("absolute") << "/tmp/escape.png" << logo << QString()
                              << "Template image '/tmp/escape.png' lies outside the template image folder.";
    QTest::newRow("backslash") << "..\\escape.png" << logo << QString()
                               << "Template image '..\\escape.png' lies outside the template image folder.";
    // A name that cleans to the folder itself is refused as lying outside it.
    QTest::newRow("the folder itself") << "." << logo << QString()
                                       << "Template image '.' lies outside the template image folder.";
    // outside is a symbolic link made below to a directory beyond the image folder. This name is
    // clean as text but escapes once the link is resolved.
    QTest::newRow("through a link") << "outside/escape.png" << logo << QString()
                                    << "Template image 'outside/escape.png' lies outside the template image folder.";
    QTest::newRow("not base64") << "bad.png" << QByteArray("*not base64*") << QString()
                                << "Template image 'bad.png' does not hold base64 data.";
}

// Names from the file are cleaned, then must still lie inside the template image folder (links
// resolved); a refused image fails its set before anything of it is written.
void TransferBetweenInstallationsTest::template_image_names_stay_in_their_folder() {
    QFETCH(QString, name);
    QFETCH(QByteArray, data);
    QFETCH(QString, stored_as);
    QFETCH(QString, failure);
    test::TempDataDir dir;
    QTemporaryDir elsewhere;
    // The link sits inside the image folder and points at the temporary elsewhere directory, which
    // must stay empty whatever the row.
    QVERIFY(QFile::link(elsewhere.path(), QDir(template_images_dir()).filePath("outside")));
    const auto storage = dir.open_storage();
    const MailProfileRepository profiles(*storage);
    const RecordTransferService transfer(*storage, profiles);
    // One set with a single empty variant object, whose template_images map has one entry: the
    // name under test mapped to the base64 text.
    Json item = {{"name", "Offer"}, {"variants", Json::array({Json::object()})}};
    item["template_images"][name.toStdString()] = data.toStdString();
    ImportReport report;
    transfer.import_mail_templates({item}, report);
    if (failure.isEmpty()) {
        // The empty variant object is imported as the en variant, as the report line shows.
        QCOMPARE(report.messages, QStringList({"Created - Offer [en]"}));
        QCOMPARE(file_bytes(QDir(template_images_dir()).filePath(stored_as)), kLogo);
    } else {
        QCOMPARE(report.messages, QStringList({"Failed - Offer: " + failure}));
        // On refusal no variant is stored at all, so the image check fails the whole set before it
        // is saved.
        QVERIFY(storage->list_mail_templates().empty());
    }
    // These checks hold in every row: nothing reached the linked directory, the data folder's
    // resources directory or /tmp.
    QVERIFY(QDir(elsewhere.path()).isEmpty());
    QVERIFY(!QFile::exists(QDir(dir.path()).filePath("resources/escape.png")));
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/escape.png")));
}

void TransferBetweenInstallationsTest::workflow_references_that_name_nothing_data() {
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("message");
    QTest::newRow("all present") << true << "Created - Invoices";
    QTest::newRow("none present") << false
                                  << "Created - Invoices: Its SMTP account 7 does not exist here. Its IMAP account 8 "
                                     "does not exist here. Its template 9 does not exist here.";
}

// A workflow from another installation keeps its ids; where they name nothing here, the report
// says so instead of a plain "Created".
void TransferBetweenInstallationsTest::workflow_references_that_name_nothing() {
    QFETCH(bool, present);
    QFETCH(QString, message);
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    const MailProfileRepository profiles(*storage);
    // A fresh data folder has no SMTP account, IMAP account or template with id 7, 8 or 9.
    Json item = {{"name", "Invoices"}, {"category", "respond_email"}, {"smtp_account_id", 7}, {"imap_account_id", 8}};
    item["config"]["template"]["template_id"] = 9;
    // This row swaps each id for that of a freshly saved record, so the same import finds
    // everything.
    if (present) {
        SMTPAccount smtp;
        smtp.name = "Out";
        item["smtp_account_id"] = storage->save_smtp_account(smtp);
        IMAPAccount imap;
        imap.name = "In";
        item["imap_account_id"] = storage->save_imap_account(imap);
        MailTemplate variant;
        variant.name = "Offer";
        item["config"]["template"]["template_id"] = storage->save_mail_template(variant);
    }
    ImportReport report;
    // The workflow is created in both rows; missing references only add sentences to the report,
    // in SMTP, IMAP, template order.
    RecordTransferService(*storage, profiles).import_workflows({item}, report);
    QCOMPARE(report.messages, QStringList({message}));
    QCOMPARE(report.created, 1);
    // The stored SMTP id equals the one in the item in both rows, so ids that name nothing are
    // kept, not cleared.
    QCOMPARE(storage->list_workflows().front().smtp_account_id, OptionalId(json_optional_id(item["smtp_account_id"])));
}

void TransferBetweenInstallationsTest::profile_reimport_keeps_passwords_data() {
    QTest::addColumn<QString>("smtp_change");
    QTest::addColumn<QString>("imap_change");
    QTest::addColumn<QString>("smtp_password");
    QTest::addColumn<QString>("imap_password");
    QTest::addColumn<QString>("message");
    QTest::newRow("the same file") << "{}" << "{}" << "smtp-secret" << "imap-secret" << "Updated - Desk";
    QTest::newRow("description changed") << R"({"profile_description": "Front desk"})"
                                         << R"({"profile_description": "Front desk"})" << "smtp-secret"
                                         << "imap-secret" << "Updated - Desk";
    // A host that differs only in case and surrounding blanks counts as the same login, so the
    // password is kept.
    QTest::newRow("host written otherwise") << R"({"host": " SMTP.Example.test "})" << "{}" << "smtp-secret"
                                            << "imap-secret" << "Updated - Desk";
    QTest::newRow("SMTP host changed") << R"({"host": "smtp.other.test"})" << "{}" << QString() << "imap-secret"
                                       << "Updated - Desk: The SMTP password must be entered again in Email Profiles.";
    QTest::newRow("IMAP user changed") << "{}" << R"({"username": "front"})" << "smtp-secret" << QString()
                                       << "Updated - Desk: The IMAP password must be entered again in Email Profiles.";
    // A password carried in the file replaces the stored one and adds no sentence to the report.
    QTest::newRow("the file carries one") << R"({"password": "new-secret"})" << "{}" << "new-secret" << "imap-secret"
                                          << "Updated - Desk";
}

// Files carry no passwords: an update of an account that keeps its login keeps the stored
// password; one whose host or user changed needs it entered again, and the report says so.
void TransferBetweenInstallationsTest::profile_reimport_keeps_passwords() {
    QFETCH(QString, smtp_change);
    QFETCH(QString, imap_change);
    QFETCH(QString, smtp_password);
    QFETCH(QString, imap_password);
    QFETCH(QString, message);
    test::TempDataDir dir;
    const auto storage = dir.open_storage();
    const MailProfileRepository profiles(*storage);
    SMTPAccount smtp;
    smtp.name = "Desk";
    smtp.host = "smtp.example.test";
    smtp.username = "desk";
    smtp.password = "smtp-secret";
    IMAPAccount imap;
    imap.name = "Desk";
    imap.host = "imap.example.test";
    imap.username = "desk";
    imap.password = "imap-secret";
    // Saves both halves as one profile; the report names the profile Desk.
    profiles.save_profile(smtp, imap);
    QTemporaryDir out;
    const ManagerTransferService envelope;
    envelope.export_collection(out.filePath("profiles.json"), "mail_profiles",
                               RecordTransferService::profile_export_items(profiles.list_profiles()));
    // Takes the exported profile back and merges each row's changes into its SMTP and IMAP parts,
    // so only those keys differ from the stored accounts.
    Json item = envelope.import_collection(out.filePath("profiles.json"), "mail_profiles").front();
    item["smtp_account"].update(parse_json_text(smtp_change, {}));
    item["imap_account"].update(parse_json_text(imap_change, {}));

    ImportReport report;
    RecordTransferService(*storage, profiles).import_mail_profiles({item}, report);
    QCOMPARE(report.messages, QStringList({message}));
    // Passwords read through storage come back in clear text; an empty expected value means the
    // password was cleared.
    QCOMPARE(storage->list_smtp_accounts().front().password, smtp_password);
    QCOMPARE(storage->list_imap_accounts().front().password, imap_password);
    // Kept passwords stay enciphered in the store.
    for (const char *table : {"smtp_accounts", "imap_accounts"}) {
        // The raw column must be empty or carry the enc:: prefix, so a kept password is not
        // written back in clear text.
        const QString stored = stored_password(QLatin1String(table));
        QVERIFY2(stored.isEmpty() || stored.startsWith("enc::"), qPrintable(stored));
    }

    // Into a fresh installation the profile comes without its passwords, and the report says so.
    test::TempDataDir fresh_dir;
    const auto fresh = fresh_dir.open_storage();
    const MailProfileRepository fresh_profiles(*fresh);
    ImportReport fresh_report;
    // A fresh installation has no stored passwords to keep, so the unchanged file yields a report
    // asking for both.
    RecordTransferService(*fresh, fresh_profiles)
        .import_mail_profiles(envelope.import_collection(out.filePath("profiles.json"), "mail_profiles"), fresh_report);
    QCOMPARE(fresh_report.messages,
             QStringList({"Created - Desk: The SMTP password must be entered again in Email Profiles. The IMAP "
                          "password must be entered again in Email Profiles."}));
}

QTEST_GUILESS_MAIN(TransferBetweenInstallationsTest)
#include "tst_transfer_between_installations.moc"
