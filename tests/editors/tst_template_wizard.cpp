// The mail template wizard: the set's variants from setup to Finish, presets, checks and
// the language bar.

#include "envelorix/editors/rich_text/rich_editor_panel.h"
#include "envelorix/editors/template/mail_template_wizard_dialog.h"
#include "envelorix/widgets/help_widgets.h"
#include "mail_setup_dialogs.h"
#include "support/temp_data_dir.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>

using namespace envelorix;
using envelorix::test::ScriptedDialogs;
using envelorix::test::TempDataDir;

namespace {

// Walks the mail template wizard's two pages, setup and then edit and preview, and checks the
// variant list that values() returns after Finish. A set is several MailTemplate records that
// share a name, one per language code, with one flagged as default. The dialog is built from an
// optional current record, the address books and all stored records, which feed the duplicate-name
// check and the set's variants. Message boxes and questions go to a scripted service that is reset
// before each test, so tests read its recorded texts and set its answer. The helpers build records
// and books, switch the editor language, move to page two and type into the body.
MailTemplate variant(qint64 id, const QString &name, const QString &lang, bool is_default, const QString &subject,
                     const QString &body) {
    MailTemplate record;
    record.id = id;
    record.name = name;
    record.lang_code = lang;
    record.is_default_language = is_default;
    record.subject_template = subject;
    // The body goes through the editor's cleaner, so a stored record equals what the editor gives
    // back, which the round-trip test depends on; an empty body stays empty.
    record.body_html = body.isEmpty() ? QString() : envelorix::_clean_editor_html(body);
    // The plain text is derived from the subject: "S" gives "Text S", and no subject gives no
    // plain text.
    record.plain_text_template = subject.isEmpty() ? QString() : QStringLiteral("Text ") + subject;
    return record;
}

AddressBook address_book(qint64 id, const QString &name) {
    AddressBook book;
    book.id = id;
    book.name = name;
    book.columns_json = QStringLiteral(R"(["FirstName", "email", "lang_code"])");
    // One entry with lang_code "en" gives the preview a first row.
    book.entries_json = QStringLiteral(R"([{"FirstName": "Ann", "email": "ann@x.test", "lang_code": "en"}])");
    return book;
}

QStringList codes(const std::vector<MailTemplate> &records) {
    QStringList result;
    for (const MailTemplate &record : records) result << record.lang_code;
    return result;
}

void switch_language(MailTemplateWizardDialog &dialog, const QString &code) {
    // Language items carry the code as item data, so findData("de") selects German whatever its
    // shown label.
    dialog.editor_language_combo->setCurrentIndex(dialog.editor_language_combo->findData(code));
}

void go_to_editor(MailTemplateWizardDialog &dialog) {
    dialog.next_button->click();
    // Index 1 is the editor page; if validation keeps the dialog on setup, the check ends this
    // helper.
    QCOMPARE(dialog.pages->currentIndex(), 1);
}

void type_body(MailTemplateWizardDialog &dialog, const QString &text) {
    dialog.editor_tabs->setCurrentWidget(dialog.body_panel);
    // Moving to the end first makes the typed text follow whatever the body already holds.
    dialog.body_panel->editor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(dialog.body_panel->editor(), text);
}

// A main window in German, so the parent walk has a table to find.
class GermanWindow : public QWidget, public TranslationOwner, public FormatTranslationOwner {
public:
    QString td(const QString &key, const QString &fallback) const override { return td_map(table, key, fallback); }
    QString _format_translation(const QString &key, const QString &fallback, const FormatArgs &values) const override {
        return format_map_translation(table, key, fallback, values);
    }
    // The German table is loaded once per window, and the tests compare the dialog's texts with
    // lookups in this same table.
    TranslationTable table = get_translations(QStringLiteral("de"));
};

}  // namespace

class TemplateWizardTest : public QObject {
    Q_OBJECT

    TempDataDir data_dir;
    ScriptedDialogs dialogs;

private Q_SLOTS:
    // Message boxes go to the scripted service for the whole class, and reset() clears recorded
    // texts and answers before each test.
    void initTestCase() { set_dialog_service(&dialogs); }
    void cleanupTestCase() { set_dialog_service(nullptr); }
    void init() { dialogs.reset(); }

    void new_set_from_setup_to_records() {
        const std::vector<MailTemplate> stored{variant(1, "Invoice", "en", true, "Inv", "<p>x</p>")};
        // One stored set named Invoice gives the name check something to clash with.
        MailTemplateWizardDialog dialog(std::nullopt, {address_book(4, "Customers"), AddressBook{}}, stored);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Mail Template Wizard"));
        QCOMPARE(dialog.size(), QSize(1460, 940));
        QCOMPARE(dialog.pages->currentIndex(), 0);
        QCOMPARE(dialog.step_title_label->text(), QStringLiteral("Template Setup"));
        QCOMPARE(dialog.step_label->text(), QStringLiteral("Step 1 of 2"));
        QVERIFY(!dialog.back_button->isEnabled());
        QVERIFY(!dialog.finish_button->isEnabled());
        QVERIFY(!dialog.next_button->isHidden());
        QCOMPARE(dialog.name_edit->text(), QString());
        QCOMPARE(dialog.default_language_combo->currentText(), QStringLiteral("English (en)"));
        QCOMPARE(dialog.address_book_combo->currentText(), QStringLiteral("No address book"));
        QCOMPARE(dialog.address_book_combo->count(), 2);  // the book without id is left out
        QCOMPARE(dialog.preset_combo->currentText(), QStringLiteral("Choose a preset"));
        // The editor's language list marks the default with two spaces and "default".
        QCOMPARE(dialog.editor_language_combo->currentText(), QStringLiteral("English (en)  default"));
        QCOMPARE(dialog.language_badge->text(), QStringLiteral("Default language"));
        QVERIFY(!dialog.delete_requested);

        // Next checks the name: blank, then the name of another set in any case.
        dialog.next_button->click();
        // Each failed check adds one message, sets the same text as the field's tooltip, and draws
        // a red outline.
        QCOMPARE(dialogs.messages, QStringList{"Template name is required."});
        QCOMPARE(dialog.name_edit->toolTip(), QStringLiteral("Template name is required."));
        QVERIFY(dialog.name_edit->styleSheet().contains("#c0392b"));
        // The name is trimmed and compared without case, so "  INVOICE " clashes with the stored
        // Invoice.
        dialog.name_edit->setText(QStringLiteral("  INVOICE "));
        dialog.next_button->click();
        QCOMPARE(dialogs.messages.value(1), QStringLiteral("A template set with this name already exists."));
        QCOMPARE(dialog.pages->currentIndex(), 0);

        dialog.name_edit->setText(QStringLiteral(" Reminder "));
        // Index 1 is Customers with id 4, since the book without an id is not listed.
        dialog.address_book_combo->setCurrentIndex(1);
        go_to_editor(dialog);
        // Passing the check removes the outline again.
        QCOMPARE(dialog.name_edit->styleSheet(), QString());
        QCOMPARE(dialog.step_title_label->text(), QStringLiteral("Edit and Preview"));
        QCOMPARE(dialog.step_label->text(), QStringLiteral("Step 2 of 2"));
        QCOMPARE(dialog.step_help_button->_title, QStringLiteral("Edit and Preview"));
        QVERIFY(dialog.step_help_button->_help_text.startsWith(QStringLiteral("Editor\n\n")));
        QVERIFY(dialog.back_button->isEnabled());
        QVERIFY(dialog.next_button->isHidden());

        // Finish without content names both missing parts and outlines their editors.
        dialog.finish_button->click();
        // Both missing parts are reported in one message, one per line.
        QCOMPARE(dialogs.messages.value(2), QStringLiteral("Enter a subject for the default language template.\n"
                                                           "Enter body content for the default language template."));
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        const QString body_sheet = dialog.body_panel->editor()->styleSheet();
        QVERIFY(body_sheet.contains("#c0392b"));
        QVERIFY(body_sheet.contains("padding"));  // the editor keeps its own look under the outline

        // The subject gets leading spaces, a line break from Return, and trailing spaces; the
        // record keeps the inner newline and trims the ends, giving "Payment due\nsoon".
        QTest::keyClicks(dialog.subject_edit, QStringLiteral("  Payment due"));
        QTest::keyClick(dialog.subject_edit, Qt::Key_Return);
        QTest::keyClicks(dialog.subject_edit, QStringLiteral("soon  "));
        type_body(dialog, QStringLiteral("Please pay."));
        dialog.finish_button->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.body_panel->editor()->styleSheet().contains("#c0392b"));
        const std::vector<MailTemplate> records = dialog.values();
        QCOMPARE(records.size(), size_t(1));
        const MailTemplate &record = records.front();
        // A new record has no id until storage saves it.
        QVERIFY(!record.id);
        QCOMPARE(record.name, QStringLiteral("Reminder"));
        QCOMPARE(record.lang_code, QStringLiteral("en"));
        QVERIFY(record.is_default_language);
        QCOMPARE(record.address_book_id, OptionalId(4));
        QCOMPARE(record.subject_template, QStringLiteral("Payment due\nsoon"));
        QVERIFY(record.body_html.contains(QStringLiteral("Please pay.")));
        // The body is returned already cleaned, so cleaning it again changes nothing.
        QCOMPARE(record.body_html, envelorix::_clean_editor_html(record.body_html));
        // No images were inserted, so the image list is an empty JSON array.
        QCOMPARE(record.image_paths_json, QStringLiteral("[]"));
    }

    void stored_set_comes_back_unchanged() {
        MailTemplate german = variant(11, "Newsletter", "de", true, "Hallo {FirstName|Kunde}",
                                      "<p>Guten <b>Tag</b> &amp; willkommen</p>");
        // The heading, the footer link, the sample key and the disabled flag are set away from
        // their defaults, so the JSON comparison shows any field the dialog drops or alters.
        german.heading_html = envelorix::_clean_editor_html("<p style=\"text-align:center\">Kopf</p>");
        german.address_book_id = 4;
        german.sample_lookup_key = "customer_id";
        german.enabled = false;
        MailTemplate english = variant(12, "Newsletter", "en", false, "Hello", "<p>Hello <i>all</i></p>");
        english.signature_html = envelorix::_clean_editor_html("<p>Footer <a href=\"https://example.com\">link</a></p>");
        english.address_book_id = 4;
        // Other is stored too but belongs to another set, and it must not come back.
        const std::vector<MailTemplate> stored{german, english, variant(20, "Other", "en", true, "O", "<p>o</p>")};

        MailTemplateWizardDialog dialog(german, {address_book(4, "Customers")}, stored);
        QCOMPARE(dialog.name_edit->text(), QStringLiteral("Newsletter"));
        QCOMPARE(dialog.default_language_combo->currentText(), QStringLiteral("German (de)"));
        QCOMPARE(dialog.address_book_combo->currentText(), QStringLiteral("Customers"));
        go_to_editor(dialog);
        QCOMPARE(dialog.editor_language_combo->currentText(), QStringLiteral("German (de)  default"));
        QCOMPARE(dialog.language_badge->text(), QStringLiteral("Default language"));
        QCOMPARE(dialog.subject_edit->toPlainText(), german.subject_template);

        switch_language(dialog, "en");
        QCOMPARE(dialog.current_editor_language(), QStringLiteral("en"));
        // A non-default variant names the default language it falls back to.
        QCOMPARE(dialog.language_badge->text(), QStringLiteral("Fallback: German (de)"));
        QCOMPARE(dialog.subject_edit->toPlainText(), QStringLiteral("Hello"));
        // Only the default carries the suffix, and English is listed first although German is the
        // default.
        QCOMPARE(dialog.editor_language_combo->itemText(0), QStringLiteral("English (en)"));

        dialog.finish_button->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const std::vector<MailTemplate> records = dialog.values();
        // Records come back in the editor's language order, en before de, not with the default
        // first.
        QCOMPARE(codes(records), (QStringList{"en", "de"}));
        QCOMPARE(to_compact_json(records[0].to_dict()), to_compact_json(english.to_dict()));
        QCOMPARE(to_compact_json(records[1].to_dict()), to_compact_json(german.to_dict()));
    }

    void new_variants_kept_only_with_content() {
        const std::vector<MailTemplate> stored{variant(1, "Set", "en", true, "S", "<p>b</p>"),
                                               variant(2, "Set", "de", false, "D", "<p>d</p>")};
        MailTemplateWizardDialog dialog(stored[0], {}, stored);
        go_to_editor(dialog);
        // French and Italian are opened; only Italian gets content.
        switch_language(dialog, "fr");
        // Opening fr shows the fallback badge; fr gets no content, so it must not be returned.
        QCOMPARE(dialog.language_badge->text(), QStringLiteral("Fallback: English (en)"));
        switch_language(dialog, "it");
        QTest::keyClicks(dialog.subject_edit, QStringLiteral("Ciao"));
        // A subject without body is named with the variant's code.
        dialog.finish_button->click();
        QCOMPARE(dialogs.messages, QStringList{"Enter body content for it."});
        // The body editor carries the same message as its tooltip.
        QCOMPARE(dialog.body_panel->editor()->toolTip(), QStringLiteral("Enter body content for it."));
        type_body(dialog, QStringLiteral("Testo"));
        // The stored German variant is emptied: it is returned empty, not dropped.
        switch_language(dialog, "de");
        dialog.subject_edit->clear();
        // Subject, body and plain text are all cleared, so the stored German variant has nothing
        // left.
        dialog.body_panel->load_section_html(QString());
        dialog.plain_text_edit->clear();
        dialog.finish_button->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const std::vector<MailTemplate> records = dialog.values();
        // fr, opened but never filled, is left out; de keeps its id 2 with empty fields.
        QCOMPARE(codes(records), (QStringList{"en", "de", "it"}));
        QCOMPARE(records[1].id, OptionalId(2));
        QCOMPARE(records[1].subject_template, QString());
        QCOMPARE(records[1].body_html, QString());
        QVERIFY(!records[2].id);
        QVERIFY(!records[2].is_default_language);
        // The new Italian variant takes the set's name and is not the default.
        QCOMPARE(records[2].name, QStringLiteral("Set"));
    }

    void default_language_rules_data() {
        // stored_default decides which stored variant is flagged; a non-empty choose_default is
        // selected in the setup combo before Finish; flagged is the code expected as default.
        QTest::addColumn<QString>("stored_default");
        QTest::addColumn<QString>("choose_default");
        QTest::addColumn<QString>("combo_text");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("returned");
        QTest::addColumn<QString>("flagged");
        // A default outside the interface languages is kept, listed after them.
        QTest::newRow("other code kept as default") << "nl" << "" << "nl" << "" << QStringList{"en", "nl"} << "nl";
        // fr has no variant, so Finish refuses and no records are checked.
        QTest::newRow("another default without its variant")
            << "en" << "fr" << "French (fr)" << "The default language variant is missing." << QStringList() << "";
        QTest::newRow("back from the other code to English")
            << "nl" << "en" << "English (en)" << "" << QStringList{"en", "nl"} << "en";
    }
    void default_language_rules() {
        QFETCH(QString, stored_default);
        QFETCH(QString, choose_default);
        QFETCH(QString, combo_text);
        QFETCH(QString, message);
        QFETCH(QStringList, returned);
        QFETCH(QString, flagged);
        std::vector<MailTemplate> stored{variant(1, "Set", "en", stored_default == "en", "S", "<p>b</p>"),
                                         variant(2, "Set", "NL", stored_default == "nl", "N", "<p>n</p>")};
        MailTemplateWizardDialog dialog(stored[0], {}, stored);
        if (!choose_default.isEmpty())
            dialog.default_language_combo->setCurrentIndex(dialog.default_language_combo->findData(choose_default));
        QCOMPARE(dialog.default_language_combo->currentText(), combo_text);
        go_to_editor(dialog);
        // The extra code is listed last among the editor's languages.
        QCOMPARE(dialog.editor_language_combo->itemText(dialog.editor_language_combo->count() - 1),
                 flagged == "nl" ? QStringLiteral("nl  default") : QStringLiteral("nl"));
        dialog.finish_button->click();
        QCOMPARE(dialogs.messages, message.isEmpty() ? QStringList() : QStringList{message});
        if (!message.isEmpty()) {
            // The refusal text is also set as the combo's tooltip; the test ends there, leaving
            // values() unchecked.
            QCOMPARE(dialog.default_language_combo->toolTip(), message);
            return;
        }
        const std::vector<MailTemplate> records = dialog.values();
        QCOMPARE(codes(records), returned);
        // Exactly the flagged code is the default in every returned record.
        for (const MailTemplate &record : records) QCOMPARE(record.is_default_language, record.lang_code == flagged);
    }

    void presets_data() {
        // returned counts records: 8 when a preset fills every language, and 1 when a refusal or
        // the empty preset leaves only the default.
        QTest::addColumn<QString>("preset");
        QTest::addColumn<bool>("with_content");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("question");
        QTest::addColumn<int>("returned");
        // The question mentions replacing only when the editor already has content, except for the
        // empty preset, which always asks plainly.
        const QString replace = "Apply this preset and replace the current content across template languages?";
        const QString plain = "Apply this preset across template languages?";
        QTest::newRow("newsletter over content") << "newsletter" << true << true << replace << 8;
        QTest::newRow("newsletter on an empty set") << "newsletter" << false << true << plain << 8;
        QTest::newRow("answered no") << "invoice" << true << false << replace << 1;
        // Blank new variants are not kept; the default one is.
        QTest::newRow("empty always asks plainly") << "empty" << true << true << plain << 1;
    }
    void presets() {
        QFETCH(QString, preset);
        QFETCH(bool, with_content);
        QFETCH(bool, answer);
        QFETCH(QString, question);
        QFETCH(int, returned);
        MailTemplateWizardDialog dialog(std::nullopt, {}, {});
        dialog.name_edit->setText(QStringLiteral("Set"));
        go_to_editor(dialog);
        // Typing into the plain-text tab is enough to count as existing content.
        if (with_content) QTest::keyClicks(dialog.plain_text_edit, QStringLiteral("mine"));
        dialog.preset_combo->setCurrentIndex(dialog.preset_combo->findData(preset));
        // The scripted service answers the Yes/No question with this value.
        dialogs.answer_yes = answer;
        dialog.apply_preset_button->click();
        QCOMPARE(dialogs.questions, QStringList{question});
        QCOMPARE(dialogs.question_titles, QStringList{"Mail Template Wizard"});
        QCOMPARE(dialogs.button_labels, (QStringList{"Yes", "No"}));
        const std::vector<MailTemplate> records = dialog.values();
        QCOMPARE(int(records.size()), returned);
        if (!answer) {
            // Answering No leaves the typed content in the single record.
            QCOMPARE(records.front().plain_text_template, QStringLiteral("mine"));
            return;
        }
        const TemplatePreset *chosen = nullptr;
        // The preset is looked up by key in the built-in list, so the expected texts come from the
        // same source the dialog offers.
        for (const TemplatePreset &candidate : DEFAULT_TEMPLATE_PRESETS())
            if (candidate.key == preset) chosen = &candidate;
        for (const MailTemplate &record : records) {
            // Each record is compared with the preset's text for that record's own language.
            const PresetContent content = preset_content_for_language(*chosen, record.lang_code);
            QCOMPARE(record.subject_template, content.subject);
            // Languages never opened carry the HTML as the editor would have cleaned it.
            QCOMPARE(record.body_html, envelorix::_clean_editor_html(content.body_html));
            QCOMPARE(record.signature_html, envelorix::_clean_editor_html(content.signature_html));
            QCOMPARE(record.plain_text_template, content.plain_text);
        }
        // The editor shows the first returned record.
        QCOMPARE(dialog.plain_text_edit->toPlainText(), records.front().plain_text_template);
        if (returned == 8) QCOMPARE(codes(records), (QStringList{"en", "de", "es", "fr", "it", "pt", "pl", "ru"}));
    }

    void preset_must_be_chosen() {
        MailTemplateWizardDialog dialog(std::nullopt, {}, {});
        dialog.apply_preset_button->click();
        QCOMPARE(dialogs.messages, QStringList{"Choose a template preset first."});
        // With no preset chosen, an information message appears and no question is asked.
        QCOMPARE(dialogs.icons.value(0), QMessageBox::Information);
        QVERIFY(dialogs.questions.isEmpty());
    }

    void missing_address_book_is_dropped() {
        MailTemplate stored = variant(1, "Set", "en", true, "S", "<p>b</p>");
        stored.address_book_id = 99;
        // Book 99 is not among the given books, so it is shown as no book and cleared on Finish.
        MailTemplateWizardDialog dialog(stored, {address_book(4, "Customers")}, {stored});
        QCOMPARE(dialog.address_book_combo->currentText(), QStringLiteral("No address book"));
        go_to_editor(dialog);
        dialog.finish_button->click();
        QVERIFY(!dialog.values().front().address_book_id);
    }

    void texts_come_from_the_window() {
        GermanWindow window;
        // The German window is passed as the parent, and the dialog is expected to take its texts
        // from it.
        MailTemplateWizardDialog dialog(std::nullopt, {}, {}, {}, &window);
        QCOMPARE(dialog.windowTitle(), td_map(window.table, "mail_template.window_title", ""));
        // This only holds if the German table has its own text for the title.
        QVERIFY(dialog.windowTitle() != QStringLiteral("Mail Template Wizard"));
        QCOMPARE(dialog.step_label->text(),
                 format_map_translation(window.table, "common.step_of_total", "", {{"current", "1"}, {"total", "2"}}));
        // The language is named in the window's language too.
        QCOMPARE(dialog.editor_language_combo->currentText(),
                 td_map(window.table, "language.en", "") + QStringLiteral(" (en)") +
                     td_map(window.table, "common.default_suffix", ""));
        QCOMPARE(dialog.default_language_combo->itemText(dialog.default_language_combo->findData(QStringLiteral("de"))),
                 td_map(window.table, "language.de", "") + QStringLiteral(" (de)"));
    }

    // Next by keyboard hands its focus to Finish, never to Cancel, so Enter on the editor
    // page cannot throw the set away.
    void enter_after_next_keeps_the_set() {
        MailTemplateWizardDialog dialog(std::nullopt, {}, {});
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        // The window has to be truly active for keyboard focus to move between buttons.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        dialog.name_edit->setText(QStringLiteral("Set"));
        dialog.next_button->setFocus();
        // Space on a focused button clicks it, as keyboard use would.
        QTest::keyClick(dialog.next_button, Qt::Key_Space);
        QCOMPARE(dialog.pages->currentIndex(), 1);
        QCOMPARE(QApplication::focusWidget(), dialog.finish_button);
        // Return goes to Finish, which cannot accept an empty set, so the dialog stays open.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(dialog.isVisible());
    }

    void back_clears_checks_and_returns_to_setup() {
        MailTemplateWizardDialog dialog(std::nullopt, {}, {});
        dialog.name_edit->setText(QStringLiteral("Set"));
        go_to_editor(dialog);
        dialog.finish_button->click();
        // A failed Finish on an empty set outlines the subject, which Back is then expected to
        // undo.
        QVERIFY(dialog.subject_edit->styleSheet().contains("#c0392b"));
        dialog.back_button->click();
        QCOMPARE(dialog.pages->currentIndex(), 0);
        // Back removes the outline and the tooltip left by the failed checks.
        QCOMPARE(dialog.subject_edit->styleSheet(), QString());
        QCOMPARE(dialog.subject_edit->toolTip(), QString());
        QCOMPARE(dialog.step_label->text(), QStringLiteral("Step 1 of 2"));
    }
};

QTEST_MAIN(TemplateWizardTest)
#include "tst_template_wizard.moc"
