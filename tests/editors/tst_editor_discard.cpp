// Esc and the window's close button on every editor: a changed editor asks before its
// changes are thrown away (No keeps it open with the changes), an unchanged one closes at once.

#include "envelorix/core/constants.h"
#include "envelorix/editors/address_book/address_book_wizard_dialog.h"
#include "envelorix/editors/profile/mail_profile_wizard.h"
#include "envelorix/editors/profile/profile_pages.h"
#include "envelorix/editors/template/mail_template_wizard_dialog.h"
#include "envelorix/editors/workflow/schedule_workflow_dialog.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/store/storage.h"
#include "tests/editors/workflow_editor_fixture.h"
#include "tests/support/temp_data_dir.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLineEdit>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <memory>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Replaces the app's dialog service for as long as it lives. Each question is recorded as one line
// "title | text | yes/no", so one QStringList compare checks the title, the wording and both
// button labels. It returns answer_yes instead of showing a box, so no modal window blocks the
// test.
class QuestionDialogs : public DialogService {
public:
    // Registering in the constructor means declaring an instance is enough to catch every question
    // asked while it is in scope.
    QuestionDialogs() { set_dialog_service(this); }
    // Unregisters so that nothing asked after this object is gone reaches a destroyed service.
    ~QuestionDialogs() override { set_dialog_service(nullptr); }
    bool question(QWidget *, const QString &title, const QString &text, const QString &yes_label,
                  const QString &no_label) override {
        asked << title + QStringLiteral(" | ") + text + QStringLiteral(" | ") + yes_label + QLatin1Char('/') + no_label;
        // Defaults to false, so every question is answered No until a test sets answer_yes; No is
        // the answer that must keep the editor open.
        return answer_yes;
    }
    QStringList asked;
    bool answer_yes = false;
};

// One editor as the main window opens it, with the field a user types a name into.
struct OpenedEditor {
    // Owns the editor; destroying an OpenedEditor destroys the dialog.
    std::unique_ptr<QDialog> dialog;
    // Non-owning pointer into the dialog, valid only while dialog lives; the tests type into it to
    // mark the editor changed.
    QLineEdit *name = nullptr;
};

// Members initialise in declaration order, and the order matters. The temporary folder must exist
// before open_storage is called, and storage must be set before repository takes *storage. Moving
// repository above storage would dereference an empty pointer.
struct Stores {
    TempDataDir folder;
    std::shared_ptr<Storage> storage = folder.open_storage();
    MailProfileRepository repository{*storage};
    MailService mail_service{english_translate(), english_format_translation()};
};

// Builds the editor for one row of the data table. Template and workflow editors open on a stored
// record, and profile and address book editors open on none. Either way the editor must count as
// unchanged until the test types. Any kind other than the first three takes the workflow branch,
// so the "workflow" row reaches the else.
OpenedEditor open_editor(const QString &kind, Stores &stores, QWidget *window) {
    OpenedEditor opened;
    if (kind == QStringLiteral("profile")) {
        auto dialog = std::make_unique<MailProfileWizardDialog>(stores.repository, stores.mail_service,
                                                                QStringLiteral("both"), std::nullopt, std::nullopt,
                                                                QString(), window);
        opened.name = dialog->basics_page->name_edit;
        opened.dialog = std::move(dialog);
    } else if (kind == QStringLiteral("template")) {
        // A complete stored template, so the editor opens filled in and still reports no change
        // before typing.
        MailTemplate stored;
        stored.id = 4;
        stored.name = QStringLiteral("Invoice");
        stored.is_default_language = true;
        stored.subject_template = QStringLiteral("Your invoice");
        stored.body_html = QStringLiteral("<p>Dear {FirstName},</p>\n<p>see <a href=\"https://example.test\">here</a>.</p>");
        auto dialog = std::make_unique<MailTemplateWizardDialog>(stored, std::vector<AddressBook>{},
                                                                 std::vector<MailTemplate>{stored},
                                                                 std::vector<SMTPAccount>{}, window);
        opened.name = dialog->name_edit;
        opened.dialog = std::move(dialog);
    } else if (kind == QStringLiteral("address book")) {
        auto dialog = std::make_unique<AddressBookWizardDialog>(std::nullopt, QStringList(), window);
        opened.name = dialog->name_edit;
        opened.dialog = std::move(dialog);
    } else {
        // A stored schedule workflow with the category's default config, so the opened editor
        // starts from valid, unchanged data.
        Workflow stored;
        stored.id = 3;
        stored.name = QStringLiteral("Monthly statements");
        stored.category = CATEGORY_SCHEDULE;
        stored.config = default_workflow_config(CATEGORY_SCHEDULE);
        auto dialog = std::make_unique<ScheduleWorkflowDialog>(stored, sample_inputs(), window);
        opened.name = dialog->basics->name_edit;
        opened.dialog = std::move(dialog);
    }
    // Shown before returning, so isVisible() afterwards tells whether the close actually hid it.
    opened.dialog->show();
    return opened;
}

// The key goes to the name field; the field does not consume Esc, so it reaches the dialog's own
// Esc handling, which is the path a user's keypress takes.
void press_escape(const OpenedEditor &editor) { QTest::keyClick(editor.name, Qt::Key_Escape); }

// What the window system does for the title bar's close button.
void press_close_button(const OpenedEditor &editor) {
    // A close event marked spontaneous looks to the dialog like one from the window system, not
    // one from a close() call.
    QCloseEvent event;
    QSpontaneKeyEvent::setSpontaneous(&event);
    // notify delivers it synchronously, so the checks right after the call already see whether the
    // dialog stayed open.
    QApplication::instance()->notify(editor.dialog.get(), &event);
}

}  // namespace

class EditorDiscardTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Four kinds times two ways to close gives eight rows, named e.g. "template, close button".
    void closing_asks_only_when_changed_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("close_button");
        for (const char *kind : {"profile", "template", "address book", "workflow"}) {
            QTest::newRow(QByteArray(kind).append(", Esc").constData()) << QString::fromLatin1(kind) << false;
            QTest::newRow(QByteArray(kind).append(", close button").constData()) << QString::fromLatin1(kind) << true;
        }
    }

    void closing_asks_only_when_changed() {
        QFETCH(QString, kind);
        QFETCH(bool, close_button);
        // Picks the route per row, so the same checks cover both Esc and the title bar button.
        const auto close = [&](const OpenedEditor &editor) {
            if (close_button) press_close_button(editor);
            else press_escape(editor);
        };
        Stores stores;
        TranslatedWindow window;
        // Declared after window and stores, and before the editors below. It is therefore
        // destroyed after each editor and still registered whenever an editor asks.
        QuestionDialogs dialogs;

        // Unchanged: closes at once, nothing asked.
        {
            // Scoped in a block, so this first editor is destroyed before the second one opens.
            const OpenedEditor editor = open_editor(kind, stores, &window);
            close(editor);
            QVERIFY(!editor.dialog->isVisible());
            // Rejected shows that the unchanged close took the cancel path, not acceptance.
            QCOMPARE(editor.dialog->result(), int(QDialog::Rejected));
            QCOMPARE(dialogs.asked, QStringList());
        }

        // Changed: No (the default) keeps the editor open with the change; Yes discards.
        const OpenedEditor editor = open_editor(kind, stores, &window);
        editor.name->setFocus();
        // Appending " 2" to whatever name was loaded makes every kind of editor changed, whether
        // or not it opened with a name.
        QTest::keyClicks(editor.name, QStringLiteral(" 2"));
        // Kept to prove below that answering No leaves the typed text untouched.
        const QString typed = editor.name->text();
        close(editor);
        QCOMPARE(dialogs.asked, QStringList(editor.dialog->windowTitle() +
                                            QStringLiteral(" | Close without saving? Your changes in this editor "
                                                           "will be lost. | Yes/No")));
        QVERIFY(editor.dialog->isVisible());
        QCOMPARE(editor.name->text(), typed);

        // With Yes, the same close now goes through. The count reaching 2 shows the editor asked
        // again instead of remembering the earlier No.
        dialogs.answer_yes = true;
        close(editor);
        QCOMPARE(dialogs.asked.size(), 2);
        QVERIFY(!editor.dialog->isVisible());
        QCOMPARE(editor.dialog->result(), int(QDialog::Rejected));
    }

    // The question is asked in the interface language.
    void question_follows_the_language() {
        Stores stores;
        // A German interface, to check that both the question and its button labels are
        // translated.
        TranslatedWindow window(QStringLiteral("de"));
        QuestionDialogs dialogs;
        const OpenedEditor editor = open_editor(QStringLiteral("address book"), stores, &window);
        QTest::keyClicks(editor.name, QStringLiteral("Kunden"));
        press_escape(editor);
        QCOMPARE(dialogs.asked.size(), 1);
        // Only the end is compared because the title in front depends on the editor. The expected
        // text is fetched through the window's own translation of the key, not written out.
        QVERIFY2(dialogs.asked.front().endsWith(window.td(QStringLiteral("common.discard_changes_question"), {}) +
                                                QStringLiteral(" | Ja/Nein")),
                 qPrintable(dialogs.asked.front()));
    }
};

QTEST_MAIN(EditorDiscardTest)
#include "tst_editor_discard.moc"
