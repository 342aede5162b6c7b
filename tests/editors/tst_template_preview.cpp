// The template wizard's variable picker and rendered preview.

#include "envelorix/core/utils.h"
#include "envelorix/editors/rich_text/rich_editor_panel.h"
#include "envelorix/editors/template/mail_template_wizard_dialog.h"
#include "mail_setup_dialogs.h"
#include "support/temp_data_dir.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

using namespace envelorix;
using envelorix::test::ScriptedDialogs;
using envelorix::test::TempDataDir;

namespace {

// Checks the template wizard's variable picker, placeholder insertion into each editor tab, the
// delayed preview refresh, the context the preview renders with, and which image sources the
// preview view will load. Each test builds a MailTemplateWizardDialog directly from address books
// and stored templates and reads its widgets back. A scripted dialog service stands in for message
// boxes for the whole class, and a temporary data folder gives the image test a place for local
// files. The helpers make a book with id 5, list a combo's rows in a comparable text form, and
// select or clear that book.
AddressBook book(const QString &columns_json, const QString &entries_json) {
    AddressBook result;
    result.id = 5;
    result.name = QStringLiteral("Customers");
    result.columns_json = columns_json;
    result.entries_json = entries_json;
    return result;
}

// Each item as "text" with " (off)" when it cannot be chosen; separators as "---".
QStringList items(const QComboBox *combo) {
    QStringList result;
    // Item flags are read from the QStandardItemModel behind the combo; group headers report
    // disabled, which produces the " (off)" suffix.
    const auto *model = qobject_cast<const QStandardItemModel *>(combo->model());
    for (int row = 0; row < combo->count(); ++row) {
        // Separators are recognised by the accessible description that QComboBox::insertSeparator
        // gives them.
        if (combo->itemData(row, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator")) {
            result << QStringLiteral("---");
            continue;
        }
        const bool enabled = model->item(row)->flags() & Qt::ItemIsEnabled;
        result << combo->itemText(row) + (enabled ? QString() : QStringLiteral(" (off)"));
    }
    return result;
}

void choose_book(MailTemplateWizardDialog &dialog, bool on) {
    // Index 0 is taken as the "no book" entry; 5 is the id that every record from book() carries.
    dialog.address_book_combo->setCurrentIndex(on ? dialog.address_book_combo->findData(QVariant::fromValue(qint64(5)))
                                                  : 0);
}

// Waits out what construction scheduled, so a spy sees only what the test does; false when
// the scheduled refresh never came.
bool settle(MailTemplateWizardDialog &dialog) {
    // If the timer is idle nothing is pending and the result is true at once. Otherwise it waits
    // up to 2 s for the preview_refreshed that the timer's timeout should bring.
    return !dialog.preview_timer->isActive() ||
           QSignalSpy(&dialog, &MailTemplateWizardDialog::preview_refreshed).wait(2000);
}

}  // namespace

class TemplatePreviewTest : public QObject {
    Q_OBJECT

    TempDataDir data_dir;
    ScriptedDialogs dialogs;

private Q_SLOTS:
    // Message boxes go to the scripted service for the whole class and are unset at the end, so no
    // real dialog can block a test.
    void initTestCase() { set_dialog_service(&dialogs); }
    void cleanupTestCase() { set_dialog_service(nullptr); }

    void picker_lists_book_sender_and_date_variables() {
        // Column names are trimmed and blank ones dropped: " email " is listed as email, and ""
        // gives no row, as the second comparison shows.
        const AddressBook customers = book(R"(["FirstName", " email ", "", "lang_code"])", "[]");
        MailTemplateWizardDialog dialog(std::nullopt, {customers}, {});
        // Group headers are disabled rows, hence " (off)", and their entries are indented by two
        // spaces in the form "key - description".
        const QStringList sender_and_dates{"Sender variables (off)",
                                           "  sender.FirstName - Sender first name",
                                           "  sender.LastName - Sender last name",
                                           "  sender.company - Sender company",
                                           "  sender.phone - Sender phone",
                                           "  sender.website - Sender website",
                                           "---",
                                           "Workflow variables (off)",
                                           "  dd - Day of month",
                                           "  mm - Month number",
                                           "  yyyy - Year"};
        // Without a book, only the sender and workflow date groups follow the prompt.
        QCOMPARE(items(dialog.variable_combo), QStringList{"Choose a variable"} + sender_and_dates);

        // sender.phone is chosen before the book changes, to check that rebuilding the list keeps
        // the selection.
        dialog.variable_combo->setCurrentIndex(dialog.variable_combo->findData(QStringLiteral("sender.phone")));
        choose_book(dialog, true);
        // Book columns form their own group, which comes first and ends with a separator.
        QCOMPARE(items(dialog.variable_combo),
                 (QStringList{"Choose a variable", "Address book variables (off)", "  FirstName - Recipient field",
                              "  email - Recipient field", "  lang_code - Recipient field", "---"} +
                  sender_and_dates));
        QCOMPARE(dialog.variable_combo->currentData().toString(), QStringLiteral("sender.phone"));

        // A book whose column list is not a list offers no book variables.
        MailTemplateWizardDialog broken(std::nullopt, {book(R"({"a": 1})", "[]")}, {});
        choose_book(broken, true);
        QCOMPARE(items(broken.variable_combo), QStringList{"Choose a variable"} + sender_and_dates);
    }

    void placeholder_goes_to_the_current_tab_data() {
        // Tab 0 is the subject, 2 the body, 3 the footer and 4 plain text. The fallback is trimmed
        // and joined with "|" (" Customer " becomes {sender.FirstName|Customer}), and with no
        // variable chosen nothing is inserted.
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<bool>("html_mode");
        QTest::addColumn<QString>("expected");
        QTest::newRow("subject") << 0 << "dd" << "" << false << "Re: {dd}!";
        QTest::newRow("subject with fallback")
            << 0 << "sender.FirstName" << " Customer " << false << "Re: {sender.FirstName|Customer}!";
        QTest::newRow("body design view") << 2 << "sender.company" << "A & B" << false << "Re: {sender.company|A & B}!";
        QTest::newRow("body while its source shows") << 2 << "mm" << "" << true << "Re: {mm}!";
        QTest::newRow("footer") << 3 << "yyyy" << "" << false << "Re: {yyyy}!";
        QTest::newRow("plain text") << 4 << "dd" << "1" << false << "Re: {dd|1}!";
        QTest::newRow("nothing chosen") << 0 << "" << "x" << false << "Re: !";
    }
    void placeholder_goes_to_the_current_tab() {
        QFETCH(int, tab);
        QFETCH(QString, variable);
        QFETCH(QString, fallback);
        QFETCH(bool, html_mode);
        QFETCH(QString, expected);
        MailTemplateWizardDialog dialog(std::nullopt, {}, {});
        dialog.editor_tabs->setCurrentIndex(tab);
        // Rich tabs are RichEditorPanel and the plain tab is a QPlainTextEdit; the text lambda
        // reads whichever cast succeeded.
        auto *panel = qobject_cast<RichEditorPanel *>(dialog.editor_tabs->currentWidget());
        auto *plain = qobject_cast<QPlainTextEdit *>(dialog.editor_tabs->currentWidget());
        auto text = [&] { return panel ? panel->editor()->toPlainText() : plain->toPlainText(); };
        if (panel) {
            panel->load_section_html(QStringLiteral("<p>Re: !</p>"));
            QTextCursor cursor = panel->editor()->textCursor();
            // Position 4 sits between "Re: " and "!", so the placeholder should land there.
            cursor.setPosition(4);
            panel->editor()->setTextCursor(cursor);
            // In HTML mode the source view shows, yet the insertion is still expected in the
            // document text at the same spot.
            if (html_mode) panel->_set_rich_editor_mode(RichEditorPanel::MODE_HTML);
        } else {
            plain->setPlainText(QStringLiteral("Re: !"));
            // End, then one step left, leaves the cursor before the final "!", the same spot as
            // position 4 in the rich tabs.
            plain->moveCursor(QTextCursor::End);
            plain->moveCursor(QTextCursor::Left);
        }
        dialog.variable_combo->setCurrentIndex(variable.isEmpty() ? 0 : dialog.variable_combo->findData(variable));
        dialog.fallback_edit->setText(fallback);
        dialog.insert_placeholder_button->click();
        QCOMPARE(text(), expected);
        // Inserting does not clear the fallback field.
        QCOMPARE(dialog.fallback_edit->text(), fallback);
        // The panel's HTML holds the placeholder with HTML escaping, so "A & B" appears as "A
        // &amp; B".
        if (panel) QVERIFY(panel->_rich_editor_current_html().contains(expected.toHtmlEscaped()));
    }

    void typing_renders_once_after_the_pause() {
        MailTemplateWizardDialog dialog(std::nullopt, {}, {});
        // A refresh scheduled at construction would otherwise be counted by the spy below.
        QVERIFY2(settle(dialog), "the preview refresh scheduled at construction did not come");
        QSignalSpy rendered(&dialog, &MailTemplateWizardDialog::preview_refreshed);
        QTest::keyClicks(dialog.subject_edit, QStringLiteral("Hello"));
        // No render happens while typing; the delay timer gathers all five keystrokes.
        QCOMPARE(rendered.count(), 0);
        QVERIFY(rendered.wait(2000));
        // Waiting two more delays would catch any second refresh still scheduled, so a count of
        // one means exactly one render.
        QTest::qWait(2 * MailTemplateWizardDialog::PREVIEW_DELAY_MS);
        QCOMPARE(rendered.count(), 1);
        QCOMPARE(dialog.rendered_subject_edit->text(), QStringLiteral("Hello"));
    }

    void context_from_dates_and_first_row_data() {
        QTest::addColumn<bool>("with_book");
        QTest::addColumn<QString>("entries_json");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("rendered");
        QTest::addColumn<QString>("source");
        // The expected date is built from the same context the preview uses, so the test holds on
        // any day.
        const Json today = build_datetime_template_context();
        const QString date = QStringLiteral("%1.%2.%3").arg(json_text(today, "dd"), json_text(today, "mm"),
                                                            json_text(today, "yyyy"));
        const QString dates = "{dd}.{mm}.{yyyy}";
        // With no book, {FirstName|Kunde} falls back to Kunde while the dates render as today's
        // dd.mm.yyyy.
        QTest::newRow("no book") << false << "" << dates + " {FirstName|Kunde}" << date + " Kunde"
                                 << "No address book selected. Preview uses empty values.";
        QTest::newRow("book without entries")
            << true << "[]" << "{FirstName|x}" << "x"
            << "Customers is selected, but it has no entries yet. Preview uses empty values.";
        // Unparseable entries are treated like an empty list.
        QTest::newRow("entries not JSON") << true << "[{" << "{FirstName|x}" << "x"
                                          << "Customers is selected, but it has no entries yet. Preview uses empty values.";
        // An empty first row is not skipped in favour of Bob's row; the preview still reports no
        // entries.
        QTest::newRow("empty first row") << true << "[{}, {\"FirstName\": \"Bob\"}]" << "{FirstName|x}" << "x"
                                         << "Customers is selected, but it has no entries yet. Preview uses empty values.";
        // A column named like a date variable replaces it; a spaced name is also reachable
        // by its normalised form; sender variables take their fallback or nothing.
        QTest::newRow("first row")
            << true << R"([{" First Name ": "Ann", "dd": "31"}, {"First Name": "Bob"}])"
            << "{dd}.{mm} {First Name} {first_name} {sender.company|ACME}[{sender.phone}]"
            << QStringLiteral("31.%1 Ann Ann ACME[]").arg(json_text(today, "mm")) << "Using the first row from Customers.";
    }
    // In the first-row case, " First Name " is trimmed and answers both {First Name} and
    // {first_name}, "dd": "31" overrides today's day while mm stays current, and {sender.phone}
    // with no fallback renders empty, giving "31.<mm> Ann Ann ACME[]".
    void context_from_dates_and_first_row() {
        QFETCH(bool, with_book);
        QFETCH(QString, entries_json);
        QFETCH(QString, subject);
        QFETCH(QString, rendered);
        QFETCH(QString, source);
        // Every row uses the same column list; only entries_json changes between rows.
        MailTemplateWizardDialog dialog(std::nullopt, {book(R"(["First Name", "dd"])", entries_json)}, {});
        choose_book(dialog, with_book);
        dialog.subject_edit->setPlainText(subject);
        // The refresh is called directly, so the test does not wait for the timer.
        dialog._refresh_preview();
        QCOMPARE(dialog.rendered_subject_edit->text(), rendered);
        QCOMPARE(dialog.preview_source_label->text(), source);
    }

    void empty_variant_previews_the_default_one() {
        MailTemplate english;
        english.id = 1;
        english.name = QStringLiteral("Set");
        english.is_default_language = true;
        english.subject_template = QStringLiteral("Hello");
        english.body_html = envelorix::_clean_editor_html(QStringLiteral("<p>Body</p>"));
        english.plain_text_template = QStringLiteral("Plain");
        // Only English is stored, so choosing fr opens a new, empty variant whose preview falls
        // back to the default.
        MailTemplateWizardDialog dialog(english, {}, {english});
        dialog.editor_language_combo->setCurrentIndex(dialog.editor_language_combo->findData(QStringLiteral("fr")));
        dialog._refresh_preview();
        QCOMPARE(dialog.subject_edit->toPlainText(), QString());
        QCOMPARE(dialog.rendered_subject_edit->text(), QStringLiteral("Hello"));
        QVERIFY(dialog.preview_html_view->toPlainText().contains(QStringLiteral("Body")));
        QCOMPARE(dialog.preview_text_view->toPlainText(), QStringLiteral("Plain"));

        // With content of its own, the current variant is shown.
        QTest::keyClicks(dialog.subject_edit, QStringLiteral("Bonjour"));
        dialog._refresh_preview();
        QCOMPARE(dialog.rendered_subject_edit->text(), QStringLiteral("Bonjour"));
        // Once the French variant has a subject of its own, its own empty body is previewed
        // instead of the English one.
        QCOMPARE(dialog.preview_html_view->toPlainText(), QString());
    }

    void fallback_typed_in_design_view_shows_once() {
        MailTemplateWizardDialog dialog(std::nullopt, {}, {});
        dialog.editor_tabs->setCurrentWidget(dialog.body_panel);
        // Typed in design view, "&" and "<" are document text that the body stores escaped; the
        // preview must show the fallback once, as plain characters rather than entities.
        QTest::keyClicks(dialog.body_panel->editor(), QStringLiteral("Hi {FirstName|Tom & Jerry <3>}"));
        dialog._refresh_preview();
        QCOMPARE(dialog.preview_html_view->toPlainText().trimmed(), QStringLiteral("Hi Tom & Jerry <3>"));
    }

    void preview_loads_only_local_template_images_data() {
        // DATA, OUTSIDE and OTHER_DIR are placeholders that the test body replaces with real
        // paths; a relative source is resolved against the data folder, as the first row shows.
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("loaded");
        QTest::newRow("template image") << "resources/template-images/logo.png" << true;
        QTest::newRow("absolute path inside the data folder") << "DATA/resources/template-images/logo.png" << true;
        // An http URL must not load, even one that points at the local machine.
        QTest::newRow("remote") << "http://127.0.0.1:9/logo.png" << false;
        QTest::newRow("outside the data folder") << "OUTSIDE" << false;
        QTest::newRow("climbing out") << "../OTHER_DIR/outside.png" << false;
    }
    void preview_loads_only_local_template_images() {
        QFETCH(QString, source);
        QFETCH(bool, loaded);
        // The image is saved exactly where the first row's relative path points.
        QDir(data_dir.path()).mkpath(QStringLiteral("resources/template-images"));
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(Qt::red);
        QVERIFY(image.save(data_dir.file_path(QStringLiteral("resources/template-images/logo.png"))));
        QTemporaryDir outside;
        const QString outside_file = QDir(outside.path()).filePath(QStringLiteral("outside.png"));
        QVERIFY(image.save(outside_file));
        source.replace(QStringLiteral("DATA"), data_dir.path());
        if (source == QLatin1String("OUTSIDE")) source = QUrl::fromLocalFile(outside_file).toString();
        // Both temporary folders share a parent, so "../" reaches the other one.
        source.replace(QStringLiteral("OTHER_DIR"), QFileInfo(outside.path()).fileName());

        MailTemplateWizardDialog dialog(std::nullopt, {}, {});
        // loadResource is called directly; an invalid or null QVariant means the view refused the
        // source.
        const QVariant resource = dialog.preview_html_view->loadResource(QTextDocument::ImageResource, QUrl(source));
        QCOMPARE(resource.isValid() && !resource.isNull(), loaded);
    }
};

QTEST_MAIN(TemplatePreviewTest)
#include "tst_template_preview.moc"
