// The sender-variables page of the mail profile wizard: loading the stored row, the exact
// stored form in the columns' visual order, and adding, renaming and removing fields.

#include "envelorix/editors/profile/sender_variables_page.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/store/storage.h"
#include "tests/editors/profile_wizard_support.h"
#include "tests/support/temp_data_dir.h"

#include <QHeaderView>
#include <QTableWidget>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// The written form of the five built-in fields with empty values: "sender."-prefixed keys, one per
// line, two-space indent. Every fallback case below expects exactly this.
const QString FIVE_EMPTY = QStringLiteral(
    "{\n  \"sender.FirstName\": \"\",\n  \"sender.LastName\": \"\",\n  \"sender.company\": \"\",\n"
    "  \"sender.phone\": \"\",\n  \"sender.website\": \"\"\n}");

// Finds the logical column by field name and sets the cell in the table's single row.
void set_value(DefaultsOptionsPage &page, const QString &field, const QString &value) {
    const int column = int(page.field_names().indexOf(field));
    page.table->item(0, column)->setText(value);
}

}  // namespace

class ProfileSenderVariablesTest : public QObject {
    Q_OBJECT

    AnsweringDialogs _dialogs;

private Q_SLOTS:
    void initTestCase() { set_dialog_service(&_dialogs); }
    void cleanupTestCase() { set_dialog_service(nullptr); }
    void init() { _dialogs.reset(); }

    // Empty, unparsable and non-object text all fall back to the five built-ins with empty values.
    void stored_text_loads_built_ins_first_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("columns");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("written");
        const QStringList builtins = DefaultsOptionsPage::DEFAULT_SENDER_COLUMNS();
        QTest::newRow("new profile") << QString() << builtins << QStringList{"", "", "", "", ""} << FIVE_EMPTY;
        QTest::newRow("not JSON") << "{broken" << builtins << QStringList{"", "", "", "", ""} << FIVE_EMPTY;
        QTest::newRow("JSON but not an object") << R"(["sender.company"])" << builtins
                                                << QStringList{"", "", "", "", ""} << FIVE_EMPTY;
        // Built-in keys fill their own columns, and other keys follow in stored order. The
        // "sender." prefix and surrounding spaces are stripped, so " sender. zeta " becomes
        // "zeta". "sender." alone leaves no name and is dropped. The number 3 shows as "3" and
        // null as "". Writing adds the prefix back to each key.
        QTest::newRow("extras behind the built-ins in stored order")
            << R"({"callback_url": "Y", "sender.company": "X", " sender. zeta ": 3, "sender.": "dropped", "alpha": null})"
            << (builtins + QStringList{"callback_url", "zeta", "alpha"})
            << QStringList{"", "", "X", "", "", "Y", "3", ""}
            << QStringLiteral("{\n  \"sender.FirstName\": \"\",\n  \"sender.LastName\": \"\",\n  \"sender.company\": "
                              "\"X\",\n  \"sender.phone\": \"\",\n  \"sender.website\": \"\",\n  "
                              "\"sender.callback_url\": \"Y\",\n  \"sender.zeta\": \"3\",\n  \"sender.alpha\": \"\"\n}");
        // Cells show values as stored; only the written form trims them, so "  Zoë " becomes "Zoë"
        // and "   " becomes "".
        QTest::newRow("values trimmed, non-ASCII kept")
            << R"({"sender.FirstName": "  Zoë ", "sender.phone": "   "})" << builtins
            << QStringList{"  Zoë ", "", "", "   ", ""}
            << QStringLiteral("{\n  \"sender.FirstName\": \"Zoë\",\n  \"sender.LastName\": \"\",\n  \"sender.company\": "
                              "\"\",\n  \"sender.phone\": \"\",\n  \"sender.website\": \"\"\n}");
    }
    void stored_text_loads_built_ins_first() {
        QFETCH(QString, stored);
        QFETCH(QStringList, columns);
        QFETCH(QStringList, values);
        QFETCH(QString, written);
        DefaultsOptionsPage page(nullptr);
        page.set_sender_fields(stored);
        QCOMPARE(page.field_names(), columns);
        QStringList shown;
        // Reads row 0 in logical column order, the order field_names uses.
        for (int column = 0; column < page.table->columnCount(); ++column) shown << page.table->item(0, column)->text();
        QCOMPARE(shown, values);
        QCOMPARE(page.table->rowCount(), 1);
        QCOMPARE(page.selected_column(), 0);
        // Every column, built-in or extra, gets a width of at least 160.
        for (int column = 0; column < page.table->columnCount(); ++column) QVERIFY(page.table->columnWidth(column) >= 160);
        QCOMPARE(page.sender_fields_json(), written);
    }

    void visual_order_is_stored_and_built_ins_return_to_their_place() {
        DefaultsOptionsPage page(nullptr);
        page.set_sender_fields(QStringLiteral(R"({"sender.website": "w", "callback_url": "c"})"));
        QHeaderView *header = page.table->horizontalHeader();
        // Moves logical column 4 (website) to visual position 0. selected_column reports 4
        // afterwards, so the selection follows the moved column.
        header->moveSection(header->visualIndex(4), 0);  // drag website to the front
        QCOMPARE(page.selected_column(), 4);
        // The written keys follow the visual order, so website comes first.
        const QString stored = page.sender_fields_json();
        QVERIFY2(stored.startsWith(QStringLiteral("{\n  \"sender.website\": \"w\",\n  \"sender.FirstName\"")),
                 qPrintable(stored));

        DefaultsOptionsPage reopened(nullptr);
        // Reopening puts built-ins back in their fixed place: stored order only decides the order
        // of the extras.
        reopened.set_sender_fields(stored);
        QCOMPARE(reopened.field_names(), DefaultsOptionsPage::DEFAULT_SENDER_COLUMNS() + QStringList{"callback_url"});
        QCOMPARE(reopened.table->horizontalHeader()->visualIndex(0), 0);
    }

    void adding_fields() {
        DefaultsOptionsPage page(nullptr);
        // One answer is used per prompt, in order. " company " trims to an existing built-in and
        // is refused with a message. " Company " differs in case and is added as "Company".
        // nullopt (cancel) and "   " (blank) add nothing and show no message.
        _dialogs.text_answers = {QStringLiteral(" company "), QStringLiteral(" Company "), std::nullopt,
                                 QStringLiteral("   ")};
        page.add_button->click();
        QCOMPARE(_dialogs.message_texts(), QStringList{"That sender field already exists."});
        QCOMPARE(_dialogs.messages.front().title, QStringLiteral("Mail Profile Wizard"));
        page.add_button->click();
        page.add_button->click();
        page.add_button->click();
        QCOMPARE(_dialogs.prompts, QStringList(4, QStringLiteral("Add sender field")));
        QCOMPARE(page.field_names(), DefaultsOptionsPage::DEFAULT_SENDER_COLUMNS() + QStringList{"Company"});
        // The new field becomes both the selected and the current column.
        QCOMPARE(page.selected_column(), 5);
        QCOMPARE(page.table->currentColumn(), 5);
        set_value(page, QStringLiteral("Company"), QStringLiteral("ACME"));
        // A new field's value is written last, under the "sender." prefix.
        QVERIFY(page.sender_fields_json().endsWith(QStringLiteral("\"sender.Company\": \"ACME\"\n}")));
    }

    void renaming_and_removing_fields() {
        DefaultsOptionsPage page(nullptr);
        page.set_sender_fields(QStringLiteral(R"({"callback_url": "c", "region": "r"})"));
        // Built-ins refuse both.
        page.select_column(0);
        page.rename_button->click();
        page.remove_button->click();
        QCOMPARE(_dialogs.message_texts(), (QStringList{"The FirstName sender field is built in and cannot be renamed.",
                                                        "The FirstName sender field is built in and cannot be removed."}));
        QVERIFY(_dialogs.prompts.isEmpty());

        // After a reorder, renaming to another field's name is refused; to its own name accepted.
        QHeaderView *header = page.table->horizontalHeader();
        // Drags region (logical 6) to the front; the selection follows it.
        header->moveSection(header->visualIndex(6), 0);
        QCOMPARE(page.selected_column(), 6);
        _dialogs.reset();
        // "callback_url" belongs to another field and is refused. " region " trims to the field's
        // own name and is accepted without change. "area" finally renames it. Each prompt is
        // prefilled with "region", showing the accepted same-name rename left it unchanged.
        _dialogs.text_answers = {QStringLiteral("callback_url"), QStringLiteral(" region "), QStringLiteral("area")};
        page.rename_button->click();
        QCOMPARE(_dialogs.message_texts(), QStringList{"That sender field already exists."});
        page.rename_button->click();
        page.rename_button->click();
        QCOMPARE(_dialogs.prefills, (QStringList{"region", "region", "region"}));
        QCOMPARE(page.field_names().at(6), QStringLiteral("area"));
        QCOMPARE(page.selected_column(), 6);
        // The renamed field keeps its visual first place and its value "r".
        QVERIFY(page.sender_fields_json().startsWith(QStringLiteral("{\n  \"sender.area\": \"r\",")));

        // Removing the last column selects the new last one; removing another keeps the index.
        page.remove_button->click();
        // Removing the selected last column (area) selects callback_url, the new last one, at 5.
        QCOMPARE(page.field_names(), DefaultsOptionsPage::DEFAULT_SENDER_COLUMNS() + QStringList{"callback_url"});
        QCOMPARE(page.selected_column(), 5);
        page.select_column(5);
        page.remove_button->click();
        QCOMPARE(page.field_names(), DefaultsOptionsPage::DEFAULT_SENDER_COLUMNS());
        // Removing column 5 leaves only the built-ins and selects the last of them.
        QCOMPARE(page.selected_column(), 4);
        QCOMPARE(page.sender_fields_json(), FIVE_EMPTY);
    }

    // A profile stored with only an IMAP account carries the sender row; the wizard must write
    // that row into both accounts.
    void wizard_stores_the_row_in_both_records() {
        ProfileStore store;
        MailProfileRepository &repository = store.repository;
        MailService service{english_translate(), english_format_translation()};
        IMAPAccount imap;
        imap.name = QStringLiteral("Inbox");
        imap.host = QStringLiteral("imap.example.test");
        imap.username = QStringLiteral("in@example.test");
        imap.sender_fields_json = QStringLiteral(R"({"sender.company": "X", "callback_url": "Y"})");
        repository.save_profile(std::nullopt, imap);
        const auto stored = repository.list_profiles().front().imap_account;

        // Loaded from the stored incoming account, since the profile has no outgoing one.
        MailProfileWizardDialog dialog(repository, service, QStringLiteral("both"), std::nullopt, stored);
        set_value(*dialog.defaults_page, QStringLiteral("phone"), QStringLiteral(" 555 "));
        // The phone value " 555 " is written trimmed, and the stored callback_url extra keeps its
        // place after the built-ins.
        const MailProfileResult result = dialog.profile_result();
        const QString expected = QStringLiteral(
            "{\n  \"sender.FirstName\": \"\",\n  \"sender.LastName\": \"\",\n  \"sender.company\": \"X\",\n"
            "  \"sender.phone\": \"555\",\n  \"sender.website\": \"\",\n  \"sender.callback_url\": \"Y\"\n}");
        // Both results hold the same text: the "both" wizard produces an SMTP record even though
        // the stored profile had none.
        QCOMPARE(result.smtp->sender_fields_json, expected);
        QCOMPARE(result.imap->sender_fields_json, expected);
    }
};

QTEST_MAIN(ProfileSenderVariablesTest)
#include "tst_profile_sender_variables.moc"
