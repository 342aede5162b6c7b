// The step dialog frame, the category picker and the factory, driven offscreen.

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/editors/workflow/schedule_workflow_dialog.h"
#include "envelorix/editors/workflow/workflow_field_widgets.h"
#include "envelorix/editors/workflow/workflow_source_page.h"
#include "envelorix/editors/workflow/workflow_type_picker.h"
#include "envelorix/editors/workflow/workflow_wizard.h"
#include "envelorix/editors/workflow/workflow_wizard_base.h"
#include "envelorix/widgets/help_widgets.h"
#include "tests/editors/workflow_editor_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// A page with the manual-run switch over one bound field, and three fields the checks name.
class FrameSourcePage : public WorkflowSourcePage {
public:
    // Builds the manual-run toggle first, then four rows through the frame's _add_row, and binds
    // bound last, once it has its row. The manual_run_toggle test expects bound to be hidden and
    // disabled whenever manual_run_only() is true, and both states to flip when the check box
    // toggles.
    FrameSourcePage(BaseWorkflowWizardDialog &frame, QWidget *parent) : WorkflowSourcePage(frame, parent) {
        QFormLayout *form = add_form();
        build_manual_run_toggle(form, QStringLiteral("Run help"));
        first = new QLineEdit(this);
        // Empty text and an "Insert" button; the banner test expects error outlines and tooltips
        // on its inner edit, never on this outer widget.
        second = new LineEditWithButton(QString(), QStringLiteral("Insert"), this);
        // Its custom_edit stays hidden here, yet an error under the "types" key must still outline
        // it.
        types = new ExtensionSelector(QString(), this);
        bound = new QLineEdit(this);
        frame._add_row(form, QStringLiteral("First"), first, QString());
        frame._add_row(form, QStringLiteral("Second"), second, QString());
        frame._add_row(form, QStringLiteral("Types"), types, QString());
        frame._add_row(form, QStringLiteral("Bound"), bound, QString());
        bind_manual_run_container(bound);
    }
    // Every field is created with this page as parent, so Qt deletes them with the page;
    // FrameEditor copies these pointers right after constructing the page.
    QLineEdit *first = nullptr;
    LineEditWithButton *second = nullptr;
    ExtensionSelector *types = nullptr;
    QWidget *bound = nullptr;
};

// A small editor on the frame: the shared basics page, a page whose check the test scripts,
// a page without check, and the summary.
class FrameEditor : public BaseWorkflowWizardDialog {
public:
    // _build_frame runs in this derived constructor's body, where virtual calls already reach
    // FrameEditor's overrides such as _build_pages. The tests rely on all four pages existing as
    // soon as the constructor returns.
    FrameEditor(const std::optional<Workflow> &given, const WorkflowEditorInputs &given_inputs, QWidget *parent = nullptr)
        : BaseWorkflowWizardDialog(CATEGORY_SEND_FOLDER, given, given_inputs, parent) {
        _build_frame();
    }
    // As value_keeps_identity_not_run_memory checks, _base_value trims the name and keeps id,
    // enabled, last run and status. It sets an account that is not among the choices to nullopt
    // and drops "runtime" and unknown config keys.
    Workflow value() const override { return _base_value(); }

    // Read by page two's validator on every Next, so a test can swap it between steps; left empty,
    // the page passes with an empty CheckResult.
    std::function<CheckResult()> second_check;
    // Null until _build_pages runs; all four field pointers below alias the widgets owned by
    // source_page.
    FrameSourcePage *source_page = nullptr;
    QLineEdit *first = nullptr;
    LineEditWithButton *second = nullptr;
    ExtensionSelector *types = nullptr;
    QWidget *bound = nullptr;

protected:
    // The order of these calls is the step order: basics, two, three, summary, which gives the
    // "Step 1 of 4" through "Step 4 of 4" labels. The "basics" and "summary" keys come from the
    // helper calls.
    void _build_pages() override {
        _add_basics_page(QStringLiteral("Basics help"), {});
        // Parented to page_stack, so the stacked widget owns the page once _add_page adds it.
        source_page = new FrameSourcePage(*this, page_stack);
        // Empty help text: on this page the header help button is hidden.
        _add_page(source_page, QStringLiteral("two"), QStringLiteral("Second"), QString());
        first = source_page->first;
        second = source_page->second;
        types = source_page->types;
        bound = source_page->bound;
        // Registered keys tie CheckResult field errors to widgets: an error under a key outlines
        // that widget, or its inner control, and sets the tooltip. A key with no registered
        // widget, such as "nowhere", only adds its message to the banner.
        _register_field(QStringLiteral("first"), first);
        _register_field(QStringLiteral("second"), second);
        _register_field(QStringLiteral("types"), types);
        // Keyed by page key, so only a Next from page "two" runs it. The lambda captures this,
        // which is safe because the map belongs to this editor.
        _validators[QStringLiteral("two")] = [this] { return second_check ? second_check() : CheckResult{}; };
        // No validator is registered for "three", so Next leaves it without a check and hides any
        // banner left from before.
        _add_page(QStringLiteral("three"), QStringLiteral("Third"), QStringLiteral("Third help"));
        // Added last so that the summary is the final step; its text is rebuilt each time the page
        // is entered.
        _build_summary_page();
    }
};

// General messages go in first, then field errors in the given order, which is the order the
// banner lists them. For example, {"General"} with nowhere, second and first gives "General\nNo
// widget\nSecond bad\nFirst bad".
CheckResult errors(std::initializer_list<std::pair<const char *, const char *>> entries, QStringList messages = {}) {
    CheckResult result;
    result.messages = messages;
    for (const auto &[key, message] : entries) result.field_errors.set(QString::fromLatin1(key), QString::fromLatin1(message));
    return result;
}

// The SMTP account defaults to 1, which the value test expects to survive because sample_inputs
// offers it as a choice; a nullopt argument leaves the workflow without an account.
Workflow named(const QString &name, std::optional<qint64> smtp = 1) {
    Workflow workflow;
    workflow.name = name;
    workflow.smtp_account_id = smtp;
    workflow.config["template"]["template_id"] = 10;
    return workflow;
}

// Shown and holding the keyboard focus, as a dialog the user works in.
bool shown_active(QWidget &editor) {
    // hasFocus checks and key clicks only work on the active window, so the caller's QVERIFY fails
    // early if the platform does not activate the editor within qWaitForWindowActive's timeout.
    editor.show();
    QApplication::setActiveWindow(&editor);
    return QTest::qWaitForWindowActive(&editor);
}

}  // namespace

// Each slot builds its own editor. TranslatedWindow supplies the parent whose texts the titles
// come from. ScriptedDialogs records message boxes and executions, answers the type picker with
// its pick, and lets on_exec choose exec results.
class WorkflowFrameTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void navigation_header_and_step_label() {
        TranslatedWindow window;
        FrameEditor editor(named(QStringLiteral("Nightly")), sample_inputs(), &window);
        QCOMPARE(editor.windowTitle(), QStringLiteral("Send from Folder Wizard"));
        QCOMPARE(editor.step_label->text(), QStringLiteral("Step 1 of 4"));
        QCOMPARE(editor.header_title_label->text(), QStringLiteral("Workflow Basics"));
        QVERIFY(!editor.back_button->isEnabled());
        QVERIFY(!editor.next_button->isHidden());
        QVERIFY(!editor.finish_button->isEnabled());
        QVERIFY(!editor.header_help_button->isHidden());
        QCOMPARE(editor.header_help_button->_help_text, QStringLiteral("Basics help"));

        // Passes the basics check because "Nightly" is not blank and second_check is empty.
        editor._go_next();
        QCOMPARE(editor._current_page_key(), QStringLiteral("two"));
        QVERIFY(editor.header_help_button->isHidden());  // a page without help hides the button
        editor._go_next();
        editor._go_next();
        QCOMPARE(editor._current_page_key(), QStringLiteral("summary"));
        QCOMPARE(editor.step_label->text(), QStringLiteral("Step 4 of 4"));
        QVERIFY(editor.next_button->isHidden());
        QVERIFY(editor.finish_button->isEnabled());
        editor._go_next();  // never past the last page
        QCOMPARE(editor._current_page_key(), QStringLiteral("summary"));

        // The summary shows the form as it is when the page is entered.
        QVERIFY(editor.summary_page->summary_text->toPlainText().startsWith(QStringLiteral("Workflow name: Nightly\n")));
        editor._go_back();
        // Leading and trailing blanks are trimmed in the summary, so "  Renamed " shows as
        // "Renamed" once the page is re-entered.
        editor.basics->name_edit->setText(QStringLiteral("  Renamed "));
        editor._go_next();
        QVERIFY(editor.summary_page->summary_text->toPlainText().startsWith(QStringLiteral("Workflow name: Renamed\n")));
    }

    // Keyboard only: Next (Space) to the summary, then Enter finishes; it used to land on
    // Cancel, which Next handed its focus to, and threw the whole setup away.
    void enter_on_the_last_step_finishes() {
        TranslatedWindow window;
        FrameEditor editor(named(QStringLiteral("Nightly")), sample_inputs(), &window);
        QVERIFY(shown_active(editor));
        editor.next_button->setFocus();
        // Space clicks the focused Next button each round; the 50-press cap turns a Next that
        // stops advancing into a failure instead of an endless loop.
        for (int presses = 0; editor._current_page_key() != QLatin1String("summary"); ++presses) {
            QVERIFY2(presses < 50, qPrintable("Space on Next never reached the summary; last page: " +
                                               editor._current_page_key()));
            QTest::keyClick(editor.next_button, Qt::Key_Space);
        }
        // When Next hides itself on the summary, focus must move to Finish, so that Return
        // finishes and the dialog is accepted.
        QCOMPARE(QApplication::focusWidget(), editor.finish_button);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(editor.result(), int(QDialog::Accepted));
    }

    void banner_outlines_and_focus() {
        TranslatedWindow window;
        FrameEditor editor(named(QStringLiteral("Nightly")), sample_inputs(), &window);
        QVERIFY(shown_active(editor));
        editor._go_next();
        QCOMPARE(editor._current_page_key(), QStringLiteral("two"));

        // A first key without a widget: banner only, and no field takes the focus.
        editor.second_check = [] { return errors({{"nowhere", "No widget"}, {"second", "Second bad"}, {"first", "First bad"}}, {"General"}); };
        // Clears the focus left over from earlier so that the check below can prove the failed
        // Next gave focus to no field.
        editor.first->clearFocus();
        // The failing check keeps the editor on page two; the banner, outlines and tooltips come
        // from that one result.
        editor._go_next();
        QCOMPARE(editor._current_page_key(), QStringLiteral("two"));
        QVERIFY(editor.error_banner->isVisible());
        QCOMPARE(editor.error_banner->text(), QStringLiteral("General\nNo widget\nSecond bad\nFirst bad"));
        // The inner edit gets ERROR_STYLE and its own message as tooltip.
        QCOMPARE(editor.second->edit->styleSheet(), BaseWorkflowWizardDialog::ERROR_STYLE);
        QCOMPARE(editor.second->edit->toolTip(), QStringLiteral("Second bad"));
        QVERIFY(editor.second->styleSheet().isEmpty());  // the inner control is outlined, not the frame
        QCOMPARE(editor.first->styleSheet(), BaseWorkflowWizardDialog::ERROR_STYLE);
        QVERIFY(!editor.first->hasFocus() && !editor.second->edit->hasFocus());

        // The first registered key takes the focus; a fixed field loses its outline.
        editor.second_check = [] { return errors({{"second", "Second bad"}, {"first", "First bad"}}); };
        // The first entry now names a registered widget, so it takes the focus; QTRY_VERIFY polls
        // because the focus may arrive after _go_next returns.
        editor._go_next();
        QTRY_VERIFY(editor.second->edit->hasFocus());
        editor.second_check = [] { return errors({{"first", "First bad"}}); };
        editor._go_next();
        // Each check clears the outlines of every field first, so "second", which is absent from
        // the new result, loses its style while "first" keeps it.
        QVERIFY(editor.second->edit->styleSheet().isEmpty());
        QCOMPARE(editor.first->styleSheet(), BaseWorkflowWizardDialog::ERROR_STYLE);
        QTRY_VERIFY(editor.first->hasFocus());

        // A hidden Other box of the extension selector still takes the outline.
        editor.second_check = [] { return errors({{"types", "Types bad"}}); };
        editor._go_next();
        // The Other box is still hidden, yet it carries the outline, so the error shows once the
        // box appears.
        QVERIFY(editor.types->custom_edit->isHidden());
        QCOMPARE(editor.types->custom_edit->styleSheet(), BaseWorkflowWizardDialog::ERROR_STYLE);

        // Back runs no check and clears everything.
        editor._go_back();
        // Besides hiding the banner, Back removes the styles and tooltips that the last check set.
        QVERIFY(editor.error_banner->isHidden());
        QVERIFY(editor.types->custom_edit->styleSheet().isEmpty() && editor.types->custom_edit->toolTip().isEmpty());

        // A page without check moves on and clears a banner left from before.
        editor._go_next();
        editor.second_check = {};
        // A general message with no field errors stands for a banner left over from an earlier
        // check; passing page two must hide it.
        editor._show_errors({QStringLiteral("left over")}, {});
        editor._go_next();
        QCOMPARE(editor._current_page_key(), QStringLiteral("three"));
        QVERIFY(editor.error_banner->isHidden());
    }

    // On a page before the last, accept() acts as Next, runs the page check and leaves result() at
    // 0. On the summary it checks the name again and reports problems through the message dialog,
    // prefixed with the window title.
    void finish_acts_as_next_and_needs_a_name() {
        ScriptedDialogs dialogs;
        TranslatedWindow window;
        // Two blanks trim to an empty name, so the basics check refuses it.
        FrameEditor editor(named(QStringLiteral("  ")), sample_inputs(), &window);
        editor.accept();  // on the basics page: the basics check refuses the blank name
        QCOMPARE(editor._current_page_key(), QStringLiteral("basics"));
        QCOMPARE(editor.error_banner->text(), QStringLiteral("Workflow name is required."));
        editor.basics->name_edit->setText(QStringLiteral("Nightly"));
        editor.accept();
        QCOMPARE(editor._current_page_key(), QStringLiteral("two"));
        QCOMPARE(editor.result(), 0);
        editor._go_next();
        editor._go_next();
        // The basics page was passed with a good name, so only the final check on accept catches
        // this blank one, through dialogs.messages rather than the banner.
        editor.basics->name_edit->setText(QStringLiteral(" "));
        editor.accept();
        QCOMPARE(dialogs.messages, QStringList({"Send from Folder Wizard: Enter a workflow name."}));
        QCOMPARE(editor.result(), 0);
        editor.basics->name_edit->setText(QStringLiteral("Nightly"));
        editor.accept();
        QCOMPARE(editor.result(), int(QDialog::Accepted));
    }

    // Another workflow's name, in any case and with blanks around it, keeps the editor open with
    // everything typed; the workflow's own stored name is not another's.
    void finish_refuses_a_taken_name() {
        // The name check trims the input and ignores case, but the message quotes the trimmed
        // text, "nightly", and the field keeps " nightly " untouched. "Morning", the workflow's
        // own stored name, is absent from other_workflow_names, so it is accepted.
        ScriptedDialogs dialogs;
        TranslatedWindow window;
        WorkflowEditorInputs inputs = sample_inputs();
        inputs.other_workflow_names = {QStringLiteral("Nightly"), QStringLiteral("Weekly")};
        FrameEditor editor(named(QStringLiteral("Morning")), inputs, &window);
        editor.basics->name_edit->setText(QStringLiteral(" nightly "));
        editor._go_next();
        editor._go_next();
        editor._go_next();
        QCOMPARE(editor._current_page_key(), QStringLiteral("summary"));
        editor.finish_button->click();
        QCOMPARE(dialogs.messages, QStringList({"Send from Folder Wizard: A workflow named 'nightly' already exists."}));
        QCOMPARE(editor.result(), 0);
        QCOMPARE(editor._current_page_key(), QStringLiteral("summary"));
        QCOMPARE(editor.basics->name_edit->text(), QStringLiteral(" nightly "));
        editor.basics->name_edit->setText(QStringLiteral("Morning"));
        editor.finish_button->click();
        QCOMPARE(editor.result(), int(QDialog::Accepted));
    }

    // The editor hands back no run memory: the store keeps what runs wrote, also while it was open.
    void value_keeps_identity_not_run_memory() {
        // The blanks around " Nightly " must be trimmed in value(), while id, enabled and the
        // last-run fields pass through unchanged.
        Workflow stored = named(QStringLiteral(" Nightly "));
        stored.id = 7;
        stored.enabled = false;
        stored.imap_account_id = 99;  // an account since deleted
        stored.last_run_at = QStringLiteral("2026-01-02 03:04:05");
        stored.last_status = QStringLiteral("error");
        // The test expects "runtime" and the unknown "custom" key to be dropped, and the
        // extraction regex to come back as an empty string.
        stored.config["runtime"] = Json::parse(R"({"processed_files": {"a": "sent"}})");
        stored.config["extraction"]["regex"] = "kept?";
        stored.config["custom"] = "dropped";
        // No parent window: value() is read straight away, without showing the dialog.
        FrameEditor editor(stored, sample_inputs());
        const Workflow out = editor.value();
        QCOMPARE(out.id, std::optional<qint64>(7));
        QCOMPARE(out.name, QStringLiteral("Nightly"));
        QVERIFY(!out.enabled);
        QCOMPARE(out.category, CATEGORY_SEND_FOLDER);
        QCOMPARE(out.smtp_account_id, std::optional<qint64>(1));
        QCOMPARE(out.imap_account_id, std::nullopt);  // not among the choices: "None"
        QCOMPARE(out.last_run_at, stored.last_run_at);
        QCOMPARE(out.last_status, QStringLiteral("error"));
        QVERIFY(!out.config.contains("runtime"));
        QCOMPARE_JSON(out.config["extraction"]["regex"], Json(""));
        QVERIFY(!out.config.contains("custom"));
        QCOMPARE_JSON(editor.value().config, out.config);  // no side effects

        // A configuration that is not an object opens with the defaults and is not carried over.
        stored.config = Json("broken");
        FrameEditor broken(stored, sample_inputs());
        QCOMPARE_JSON(broken.value().config, default_workflow_config(CATEGORY_SEND_FOLDER));
    }

    void choice_combos() {
        FrameEditor editor(std::nullopt, sample_inputs());
        // Index 0 is the none label, then the choices follow; sample_inputs has two SMTP choices,
        // so count is 3. Id 2 selects "Support", while an unknown id such as 3, or nullopt, falls
        // back to index 0, for which combo_id gives nullopt.
        QComboBox *combo = editor._choice_combo(editor.smtp_choices, 2, QStringLiteral("None"));
        QCOMPARE(combo->count(), 3);
        QCOMPARE(combo->itemText(0), QStringLiteral("None"));
        QCOMPARE(combo->currentText(), QStringLiteral("Support"));
        QCOMPARE(combo_id(combo), std::optional<qint64>(2));
        QCOMPARE(editor._choice_combo(editor.smtp_choices, 3, QStringLiteral("None"))->currentIndex(), 0);
        QCOMPARE(editor._choice_combo(editor.smtp_choices, std::nullopt, QStringLiteral("None"))->currentIndex(), 0);
        QCOMPARE(combo_id(editor._choice_combo(editor.smtp_choices, 3, QStringLiteral("None"))), std::nullopt);
    }

    // Per these rows, an absent or empty mode counts as manual, "manual" matches in any case, and
    // blanks are not trimmed, so " manual" is not manual.
    void manual_run_toggle_data() {
        QTest::addColumn<QString>("mode");  // "<absent>" leaves the key out
        QTest::addColumn<bool>("manual");
        QTest::newRow("absent") << "<absent>" << true;
        QTest::newRow("empty") << "" << true;
        QTest::newRow("upper case") << "MANUAL" << true;
        QTest::newRow("padded is not manual") << " manual" << false;
        QTest::newRow("schedule") << "schedule" << false;
        QTest::newRow("poll") << "poll" << false;
    }
    void manual_run_toggle() {
        QFETCH(QString, mode);
        QFETCH(bool, manual);
        Workflow workflow = named(QStringLiteral("x"));
        // Erasing the key, rather than storing an empty string, is what separates the "absent" row
        // from the "empty" row.
        if (mode == QLatin1String("<absent>")) workflow.config["trigger"].erase("mode");
        else workflow.config["trigger"]["mode"] = mode.toStdString();
        FrameEditor editor(workflow, sample_inputs());
        QCOMPARE(editor.source_page->manual_run_only(), manual);
        QCOMPARE(editor.bound->isHidden(), manual);
        QCOMPARE(editor.bound->isEnabled(), !manual);
        // Toggling the check box must invert both the visibility and the enabled state of bound.
        editor.source_page->manual_run_only_check->toggle();
        QCOMPARE(editor.bound->isHidden(), !manual);
        QCOMPARE(editor.bound->isEnabled(), manual);
    }

    // Only commas separate parts; each part is trimmed, empty parts are dropped and the rest are
    // joined with ", ", so a semicolon list stays one part.
    void split_addresses_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("stray commas") << " a@x.io,, b@x.io , " << "a@x.io, b@x.io";
        QTest::newRow("semicolons stay one part") << "a@x.io; b@x.io" << "a@x.io; b@x.io";
        QTest::newRow("blanks only") << "   " << "";
    }
    void split_addresses() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(_split_addresses(text), expected);
    }

    void picker_cards() {
        // German texts; titles are compared against window.td, not literal strings, so the test
        // does not depend on the wording of the translation.
        TranslatedWindow window(QStringLiteral("de"));
        WorkflowTypePickerDialog picker(&window);
        QCOMPARE(picker.cards.size(), std::size_t(4));
        QCOMPARE(picker.cards[0]->accessibleName(), window.td(QStringLiteral("workflow.category_send_folder"), {}));
        QCOMPARE(picker.windowTitle(), window.td(QStringLiteral("workflow.window_title"), {}));
        QVERIFY(!picker.selected_category);
        // Clicking a card both records its category and accepts the picker; card 3 is the backup
        // archive category.
        picker.cards[3]->click();
        QCOMPARE(picker.selected_category, std::optional<QString>(CATEGORY_BACKUP_ARCHIVE));
        QCOMPARE(picker.result(), int(QDialog::Accepted));

        // The icon is drawn in the card's colour inside a transparent square.
        const QImage icon = WorkflowTypePickerDialog::tinted_icon(QStringLiteral("schedule"), QStringLiteral("#0d6b65")).toImage();
        QCOMPARE(icon.size(), QSize(52, 52));
        QCOMPARE(icon.pixelColor(1, 1).alpha(), 0);
        bool tinted = false;
        for (int y = 9; y < 43 && !tinted; ++y)
            for (int x = 9; x < 43 && !tinted; ++x) {
                const QColor c = icon.pixelColor(x, y);
                tinted = c.alpha() == 255 && c.rgb() == QColor(QStringLiteral("#0d6b65")).rgb();
            }
        QVERIFY(tinted);
        // An unknown icon name still yields an image, with a transparent centre at 26,26, rather
        // than an error.
        QCOMPARE(WorkflowTypePickerDialog::tinted_icon(QStringLiteral("no-such-icon"), QStringLiteral("#000")).toImage().pixelColor(26, 26).alpha(), 0);
    }

    // A new workflow starts on the default profile's accounts instead of "None".
    void new_workflow_preselects_the_default_accounts() {
        ScriptedDialogs dialogs;
        TranslatedWindow window;
        WorkflowEditorInputs in = sample_inputs();
        // Answers the type picker that open_workflow_editor shows for a new workflow.
        dialogs.pick = CATEGORY_SCHEDULE;
        QCOMPARE(open_workflow_editor(std::nullopt, in, &window)->editor()->basics->smtp_combo->currentText(),
                 QStringLiteral("None"));
        // With default accounts set, a new workflow's combo starts on id 2, "Support", and value()
        // returns 2.
        in.default_smtp_account_id = 2;
        in.default_imap_account_id = 5;
        const auto created = open_workflow_editor(std::nullopt, in, &window);
        QCOMPARE(created->editor()->basics->smtp_combo->currentText(), QStringLiteral("Support"));
        QCOMPARE(created->value().smtp_account_id, std::optional<qint64>(2));
        // An opened workflow keeps its own choice.
        Workflow stored = named(QStringLiteral("Stored"), 1);
        stored.category = CATEGORY_SCHEDULE;
        // The stored workflow keeps account 1 even though the default is now 2.
        QCOMPARE(open_workflow_editor(stored, in, &window)->value().smtp_account_id, std::optional<qint64>(1));
    }

    void factory_picks_the_editor() {
        ScriptedDialogs dialogs;
        TranslatedWindow window;
        const WorkflowEditorInputs in = sample_inputs();
        // Passes the inputs field by field to the WorkflowWizardDialog factory; each call may show
        // the type picker through ScriptedDialogs.
        auto open = [&](const std::optional<Workflow> &workflow) {
            return WorkflowWizardDialog(workflow, in.smtp_choices, in.smtp_sender_emails, in.has_default_mail_profile_smtp,
                                        in.imap_choices, in.mail_template_choices, in.mail_template_language_choices,
                                        in.address_book_choices, in.address_book_columns, in.address_book_rows,
                                        in.imap_folder_scanner, &window);
        };

        // Cancelled picker: nothing to run, and asking for a value fails.
        auto cancelled = open(std::nullopt);
        // The picker ran once and was cancelled: there is no editor, exec returns 0 and value()
        // throws AppError.
        QCOMPARE(dialogs.executed, 1);
        QVERIFY(!cancelled->editor());
        QCOMPARE(cancelled->exec(), 0);
        QVERIFY_THROWS_EXCEPTION(AppError, cancelled->value());

        // A new workflow: the picked category's editor with its defaults and an empty name.
        dialogs.pick = CATEGORY_SCHEDULE;
        auto created = open(std::nullopt);
        QVERIFY(qobject_cast<ScheduleWorkflowDialog *>(created->editor()));
        QCOMPARE(created->editor()->windowTitle(), QStringLiteral("Send on Schedule Wizard"));
        QVERIFY(created->editor()->basics->name_edit->text().isEmpty());
        // A new workflow has no id until it is stored.
        QCOMPARE(created->value().id, std::nullopt);

        // A stored workflow without category keeps its id, name and account, not its configuration.
        Workflow stored = named(QStringLiteral("Imported"), 2);
        stored.id = 9;
        stored.category.clear();
        stored.config["schedule"]["time_of_day"] = "18:00";
        // Without a category, the picker runs again and its pick, still the schedule category,
        // decides the editor. Id, name and account carry over, but the schedule time is replaced
        // by the category default "09:00".
        auto reopened = open(stored);
        QCOMPARE(reopened->editor()->basics->name_edit->text(), QStringLiteral("Imported"));
        const Workflow out = reopened->value();
        QCOMPARE(out.id, std::optional<qint64>(9));
        QCOMPARE(out.smtp_account_id, std::optional<qint64>(2));
        QCOMPARE_JSON(out.config["schedule"]["time_of_day"], Json("09:00"));

        // A stored workflow of a known category opens its editor without the picker; exec runs
        // through the dialog service.
        stored.category = CATEGORY_SCHEDULE;
        // exec returns 1 only when the dialog service is handed a ScheduleWorkflowDialog, which
        // proves direct->exec runs the picked editor through the service.
        dialogs.on_exec = [](QDialog &dialog) { return qobject_cast<ScheduleWorkflowDialog *>(&dialog) ? 1 : 0; };
        const int before = dialogs.executed;
        auto direct = open(stored);
        // An unchanged count shows that a known category skips the picker.
        QCOMPARE(dialogs.executed, before);
        QCOMPARE(direct->exec(), 1);

        stored.category = QStringLiteral("fax_out");
        try {
            // An unknown category throws AppError, whose message names the category.
            open(stored);
            QFAIL("an unknown category opened an editor");
        } catch (const AppError &error) {
            QVERIFY(error.message().contains(QStringLiteral("fax_out")));
        }
    }
};

// QTEST_MAIN supplies main with a QApplication, which widgets need; the moc include is required
// because the Q_OBJECT test class is declared in this source file.
QTEST_MAIN(WorkflowFrameTest)
#include "tst_workflow_frame.moc"
