// The rich editor panel: cleaning, the two views kept in step, and the toolbar.

#include "rich_text_test_dialogs.h"

#include "envelorix/editors/rich_text/rich_editor_panel.h"
#include "support/temp_data_dir.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>

using namespace envelorix;
using envelorix::test::RichTextDialogs;
using envelorix::test::select;
using envelorix::test::TempDataDir;

namespace {

// Returns the index of text in the editor's plain text, or -1 when it is absent. Callers add an
// offset to it, so a missing anchor text gives a position shifted from -1 rather than a failure
// here.
int find_text(QTextEdit *editor, const QString &text) { return int(editor->toPlainText().indexOf(text)); }

}  // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills a table, and the slot of
// the same name without that suffix runs once per row, reading the columns with QFETCH.
class RichTextPanelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleaning_data();
    void cleaning();
    void prepared_design_html_data();
    void prepared_design_html();
    void loaded_section_reads_back_as_stored();
    void design_changes_rewrite_source_and_ask_for_preview();
    void html_mode_leads_until_read();
    void undo_and_redo_follow_the_document_after_a_blocked_load();
    void toolbar_shows_format_at_probe_data();
    void toolbar_shows_format_at_probe();
    void bold_toggles_by_weight_data();
    void bold_toggles_by_weight();
    void change_without_selection_waits_for_typed_text();
    void background_colour_dialog_treats_no_brush_as_transparent();
    void font_list_groups_safe_and_local_fonts();
    void toolbar_controls_are_named_for_assistive_tools();
    void saved_html_reads_back_the_same();
    void keyboard_shortcuts_format_like_the_buttons();
};

// Each row pairs raw editor HTML with the exact string _clean_editor_html must return for it. The
// rows cover the document frame, style blocks, white backgrounds, empty paragraphs and empty
// elements.
void RichTextPanelTest::cleaning_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("expected");

    // An empty QTextDocument's own toHtml() export still carries a full frame with head and style.
    // Cleaning must reduce all of it to an empty string, so an untouched editor stores nothing.
    QTextDocument empty;
    QTest::newRow("toolkit export of an empty document") << empty.toHtml() << QString();
    QTest::newRow("missing or blank") << QStringLiteral("  \n ") << QString();
    // Doctype, head, meta, title and a body with its own style attribute are all dropped, in any
    // letter case. Only the trimmed inner content survives.
    QTest::newRow("document frame")
        << QStringLiteral("<!doctype html><HTML><head><meta charset=\"utf-8\"><title>t</title></head>"
                          "<BODY style=\"font-family:'Arial';\">\n<p>A</p>\n</Body></html>")
        << QStringLiteral("<p>A</p>");
    // A style block written by the user is kept word for word. Only a block matching the toolkit's
    // export, as in the next row, is removed.
    QTest::newRow("own style block stays")
        << QStringLiteral("<style>p { color: red; }</style><p>A</p>")
        << QStringLiteral("<style>p { color: red; }</style><p>A</p>");
    QTest::newRow("toolkit style block goes")
        << QStringLiteral("<style type=\"text/css\">\nP, LI { white-space: pre-wrap; }\nhr { height: 1px; }\n"
                          "li.unchecked::marker { content: \"\\2610\"; }\nli.checked::marker { content: \"\\2612\"; }\n"
                          "</style><p>A</p>")
        << QStringLiteral("<p>A</p>");
    // Only the six-digit white background is stripped, whatever its case or spacing. Its removal
    // leaves the leading space of the remaining style intact. The three-digit #fff form in the
    // second paragraph is left as it is.
    QTest::newRow("white backgrounds")
        << QStringLiteral("<p style=\"background-color: #FFFFFF ; color:red\">A</p><p style=\"background-color:#fff;\">B</p>")
        << QStringLiteral("<p style=\" color:red\">A</p><p style=\"background-color:#fff;\">B</p>");
    // A blank line typed between paragraphs is the only gap between them: it stays.
    QTest::newRow("empty paragraph of the toolkit between paragraphs")
        << QStringLiteral("<p>A</p>\n<p style=\"-qt-paragraph-type:empty; margin-top:0px;\"><br /></p>\n<p>B</p>")
        << QStringLiteral("<p>A</p>\n<p style=\"-qt-paragraph-type:empty; margin-top:0px;\"><br /></p>\n<p>B</p>");
    // Empty toolkit paragraphs at either end are trimmed away, including one written in upper-case
    // tags with no br inside.
    QTest::newRow("empty paragraphs of the toolkit before and after the text")
        << QStringLiteral("<p style=\"-qt-paragraph-type:empty;\"><br /></p>\n<p>A</p>\n"
                          "<p style=\"-qt-paragraph-type:empty;\"><br /></p><P STYLE=\"-qt-paragraph-type:empty;\"></P>")
        << QStringLiteral("<p>A</p>");
    // When nothing but empty toolkit paragraphs remains, the result is an empty string rather than
    // a bare fragment.
    QTest::newRow("only empty paragraphs of the toolkit")
        << QStringLiteral("<p style=\"-qt-paragraph-type:empty;\"><br /></p>\n<p style=\"-qt-paragraph-type:empty;\"></p>")
        << QString();
    // Elements holding only blanks, a non-breaking space (named or numeric) or a br are removed,
    // whatever their attributes or letter case.
    QTest::newRow("empty elements")
        << QStringLiteral("<P class=\"x\"> &nbsp;<br> </P><span>&#160;</span><div><BR/></div><p>A</p>")
        << QStringLiteral("<p>A</p>");
    // Cleaning runs once, not until nothing changes. The empty p inside the div is removed, but
    // the div left empty by that removal stays.
    QTest::newRow("one pass only") << QStringLiteral("<div><p> </p></div>") << QStringLiteral("<div></div>");
    // Input with nothing to remove is only trimmed of surrounding whitespace.
    QTest::newRow("nothing to clean") << QStringLiteral("  Hello <b>you</b>\n") << QStringLiteral("Hello <b>you</b>");
}

// Besides the exact match, every row must be free of body and meta tags in any case. This catches
// a row whose expected text was itself written wrongly.
void RichTextPanelTest::cleaning() {
    QFETCH(QString, html);
    QFETCH(QString, expected);
    const QString cleaned = envelorix::_clean_editor_html(html);
    QCOMPARE(cleaned, expected);
    QVERIFY(!cleaned.contains(QStringLiteral("<body"), Qt::CaseInsensitive));
    QVERIFY(!cleaned.contains(QStringLiteral("<meta"), Qt::CaseInsensitive));
}

// _prepare_editor_html gives the design view its starting HTML. Text is trimmed and wrapped in a
// div carrying the default family at 12pt. Empty input, or only an empty paragraph, gives an empty
// string, so the view starts empty instead of holding a styled wrapper.
void RichTextPanelTest::prepared_design_html_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("only an empty paragraph") << QStringLiteral("<p><br></p>") << QString();
    QTest::newRow("text") << QStringLiteral(" <p>A</p> ")
                          << QStringLiteral("<div style=\"font-family:'Arial'; font-size:12pt;\"><p>A</p></div>");
}

void RichTextPanelTest::prepared_design_html() {
    QFETCH(QString, html);
    QFETCH(QString, expected);
    QCOMPARE(envelorix::_prepare_editor_html(html), expected);
}

// Loading stored HTML and reading it back straight away must give the stored text unchanged, not
// the toolkit's re-export of it.
void RichTextPanelTest::loaded_section_reads_back_as_stored() {
    TempDataDir data;
    RichEditorPanel panel;
    // Not the toolkit's own form: a re-export would differ in every tag.
    const QString stored = QStringLiteral("<p>Dear {FirstName|Customer},</p>\n<p>see <b>this</b>.</p>");
    QSignalSpy preview(&panel, &RichEditorPanel::preview_requested);
    panel.load_section_html(stored);
    // The reader returns the loaded string itself, and the HTML source view shows the same text.
    QCOMPARE(panel._rich_editor_current_html(), stored);
    QCOMPARE(panel.source->toPlainText(), stored);
    // The brace placeholder survives as plain text in the design view, and the paragraph break
    // becomes a newline.
    QCOMPARE(panel.editor()->toPlainText(), QStringLiteral("Dear {FirstName|Customer},\nsee this."));
    // After a load the caret sits at the very start of the document.
    QCOMPARE(panel.editor()->textCursor().position(), 0);
    // The document's base URL is the temporary data folder with a trailing slash. Relative image
    // sources such as resources/template-images/... therefore resolve inside that folder.
    QVERIFY(panel.editor()->document()->baseUrl().isLocalFile());
    QCOMPARE(panel.editor()->document()->baseUrl().toLocalFile(), data.path() + QLatin1Char('/'));

    // Switching views without editing keeps it; so does reading after a switch back.
    panel.mode_combo->setCurrentIndex(panel.mode_combo->findData(RichEditorPanel::MODE_HTML));
    // Page 1 of the stack is the HTML source page; page 0 is the design view, as checked in
    // html_mode_leads_until_read.
    QCOMPARE(panel.stack->currentIndex(), 1);
    QVERIFY(panel._rich_editor_current_html().contains(QStringLiteral("see ")));
    QVERIFY(!panel._rich_editor_current_html().contains(QStringLiteral("<body")));
}

// A change made in the design view must re-export into the source view and emit preview_requested
// at least once.
void RichTextPanelTest::design_changes_rewrite_source_and_ask_for_preview() {
    TempDataDir data;
    RichEditorPanel panel;
    panel.load_section_html(QStringLiteral("<p>One</p>"));
    QSignalSpy preview(&panel, &RichEditorPanel::preview_requested);
    QTextCursor cursor = panel.editor()->textCursor();
    cursor.movePosition(QTextCursor::End);
    // Blank lines typed between paragraphs reach the stored form; those after the text do not.
    cursor.insertText(QStringLiteral("\n\n\nTwo\n\n"));
    QVERIFY(preview.count() >= 1);
    const QString html = panel._rich_editor_current_html();
    QCOMPARE(html, panel.source->toPlainText());
    QVERIFY(html.contains(QStringLiteral(">One</p>")));
    QVERIFY(html.endsWith(QStringLiteral(">Two</p>")));
    QCOMPARE(html.count(QStringLiteral("-qt-paragraph-type:empty")), 2);
    // The white background the toolkit writes on export must be gone from what is stored.
    QVERIFY(!html.contains(QStringLiteral("background-color:#ffffff"), Qt::CaseInsensitive));
    QCOMPARE(html.count(QStringLiteral("<p ")), 4);
}

// Two panels share one parent, as they would in the wizard. While one is in HTML mode, its source
// is what is read, and the design view lags until a sync.
void RichTextPanelTest::html_mode_leads_until_read() {
    TempDataDir data;
    QWidget wizard;
    auto *panel = new RichEditorPanel(&wizard);
    auto *other = new RichEditorPanel(&wizard);
    panel->load_section_html(QStringLiteral("<p>Old</p>"));
    other->load_section_html(QStringLiteral("<p>Other</p>"));
    panel->mode_combo->setCurrentIndex(panel->mode_combo->findData(RichEditorPanel::MODE_HTML));

    QSignalSpy preview(panel, &RichEditorPanel::preview_requested);
    panel->source->setPlainText(QStringLiteral("<p>New <i>text</i></p>"));
    // Editing the source emits preview_requested but leaves the design view with its old text.
    QVERIFY(preview.count() >= 1);
    QCOMPARE(panel->editor()->toPlainText(), QStringLiteral("Old"));
    // The text typed in HTML mode is kept as typed, cleaned on reading.
    QCOMPARE(panel->_rich_editor_current_html(), QStringLiteral("<p>New <i>text</i></p>"));

    // The static sync walks the panels under the given parent and rebuilds a design view from its
    // source. The second panel, still in design mode, keeps its own text.
    RichEditorPanel::_sync_all_rich_editors_from_source(&wizard);
    QCOMPARE(panel->editor()->toPlainText(), QStringLiteral("New text"));
    QCOMPARE(panel->source->toPlainText(), QStringLiteral("<p>New <i>text</i></p>"));
    QCOMPARE(other->_rich_editor_current_html(), QStringLiteral("<p>Other</p>"));

    // A blank source comes back as an empty design view, not an empty wrapper.
    panel->source->setPlainText(QStringLiteral("   "));
    // Switching back to design with only blanks in the source gives an empty document, and reading
    // gives an empty string, in line with _prepare_editor_html returning nothing for blank input.
    panel->mode_combo->setCurrentIndex(panel->mode_combo->findData(RichEditorPanel::MODE_DESIGN));
    QCOMPARE(panel->stack->currentIndex(), 0);
    QVERIFY(panel->editor()->document()->isEmpty());
    QCOMPARE(panel->_rich_editor_current_html(), QString());
}

// Both buttons start disabled. Typing enables undo. An HTML round trip then reloads the design
// view, which clears its history. The buttons must end up disabled even though the editor's
// signals were blocked during that reload, so the panel cannot rely on those signals alone to
// update them.
void RichTextPanelTest::undo_and_redo_follow_the_document_after_a_blocked_load() {
    TempDataDir data;
    RichEditorPanel panel;
    QVERIFY(!panel.undo_button->isEnabled());
    QVERIFY(!panel.redo_button->isEnabled());
    panel.editor()->textCursor().insertText(QStringLiteral("typed"));
    QVERIFY(panel.undo_button->isEnabled());
    panel.mode_combo->setCurrentIndex(panel.mode_combo->findData(RichEditorPanel::MODE_HTML));
    panel.mode_combo->setCurrentIndex(panel.mode_combo->findData(RichEditorPanel::MODE_DESIGN));
    // The reload cleared the history while the editor's signals were blocked.
    QVERIFY(!panel.editor()->document()->isUndoAvailable());
    QVERIFY(!panel.undo_button->isEnabled());
    QVERIFY(!panel.redo_button->isEnabled());
}

// Each row loads HTML, places a selection or caret, and lists what the toolbar must show there.
// The alignment column names the checked buttons; an empty string means none is checked.
void RichTextPanelTest::toolbar_shows_format_at_probe_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("anchor_text");  // the selection or caret starts before this text...
    QTest::addColumn<int>("anchor_offset");
    QTest::addColumn<int>("position_offset");  // ...and ends this many characters after the anchor
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("italic");
    QTest::addColumn<QString>("alignment");  // checked alignment buttons: l, c, r

    QTest::newRow("plain text") << QStringLiteral("<p>plain</p>") << "plain" << 2 << 0 << "Arial" << 12 << false
                                << false << "l";
    // 24px is expected to show as 18pt, that is 24 × 0.75.
    QTest::newRow("pixels") << QStringLiteral("<p><span style=\"font-size:24px\">pixels</span></p>") << "pixels" << 2
                            << 0 << "Arial" << 18 << false << false << "l";
    // 10.5pt is expected to show as 10: half goes to the even neighbour rather than up.
    QTest::newRow("half goes to even") << QStringLiteral("<p><span style=\"font-size:10.5pt\">half</span></p>") << "half"
                                       << 2 << 0 << "Arial" << 10 << false << false << "l";
    // Sizes are expected to be clamped to the box's range: 60pt shows as 48, and 6pt in the next
    // row shows as 8.
    QTest::newRow("too large") << QStringLiteral("<p><span style=\"font-size:60pt\">large</span></p>") << "large" << 2
                               << 0 << "Arial" << 48 << false << false << "l";
    QTest::newRow("too small") << QStringLiteral("<p><span style=\"font-size:6pt\">small</span></p>") << "small" << 2
                               << 0 << "Arial" << 8 << false << false << "l";
    // Bold is shown only from weight 700 up, so 600 leaves the button unchecked.
    QTest::newRow("weight 600 is not bold")
        << QStringLiteral("<p><span style=\"font-weight:600\">semi</span></p>") << "semi" << 2 << 0 << "Arial" << 12
        << false << false << "l";
    QTest::newRow("weight 700 is bold") << QStringLiteral("<p><b>bold</b></p>") << "bold" << 2 << 0 << "Arial" << 12
                                        << true << false << "l";
    // A family the font list does not offer shows the default family instead.
    QTest::newRow("unknown family shows Arial")
        << QStringLiteral("<p><span style=\"font-family:'No Such Font Here'\">odd</span></p>") << "odd" << 2 << 0
        << "Arial" << 12 << false << false << "l";
    QTest::newRow("safe family") << QStringLiteral("<p><span style=\"font-family:'Georgia'\">serif</span></p>")
                                 << "serif" << 2 << 0 << "Georgia" << 12 << false << false << "l";
    QTest::newRow("centred") << QStringLiteral("<p align=\"center\">mid</p>") << "mid" << 1 << 0 << "Arial" << 12
                             << false << false << "c";
    QTest::newRow("right") << QStringLiteral("<p align=\"right\">end</p>") << "end" << 1 << 0 << "Arial" << 12 << false
                           << false << "r";
    // Justified text matches none of the three alignment buttons, so all stay unchecked.
    QTest::newRow("justified checks none") << QStringLiteral("<p align=\"justify\">just</p>") << "just" << 1 << 0
                                           << "Arial" << 12 << false << false << "";
    // The caret in an empty paragraph shows the next paragraph with text...
    QTest::newRow("empty paragraph shows next")
        << QStringLiteral("<p><i>first</i></p><p></p><p><b>next</b></p>") << "first" << 6 << 0 << "Arial" << 12 << true
        << false << "l";
    // ...or the previous one when none follows.
    QTest::newRow("empty last paragraph shows previous")
        << QStringLiteral("<p><i>first</i></p><p></p>") << "first" << 6 << 0 << "Arial" << 12 << false << true << "l";
    // A forward selection ending at the start of a paragraph shows its text before the break.
    QTest::newRow("forward selection to paragraph start")
        << QStringLiteral("<p><i>one</i></p><p><b>two</b></p>") << "one" << 0 << 4 << "Arial" << 12 << false << true
        << "l";
    // The anchor is at the end of "two", index 4 + 3 = 7. The position is 7 - 7 = 0, so the caret
    // sits at the start. The italic of "one" is expected rather than the bold of "two".
    QTest::newRow("backward selection") << QStringLiteral("<p><i>one</i> <b>two</b></p>") << "two" << 3 << -7 << "Arial"
                                        << 12 << false << true << "l";
}

void RichTextPanelTest::toolbar_shows_format_at_probe() {
    QFETCH(QString, html);
    QFETCH(QString, anchor_text);
    QFETCH(int, anchor_offset);
    QFETCH(int, position_offset);
    QFETCH(QString, family);
    QFETCH(int, size);
    QFETCH(bool, bold);
    QFETCH(bool, italic);
    QFETCH(QString, alignment);

    TempDataDir data;
    RichEditorPanel panel;
    panel.load_section_html(html);
    // The anchor is counted from where anchor_text begins in the plain text; position_offset is
    // then added to the anchor, not to the text start.
    const int anchor = find_text(panel.editor(), anchor_text) + anchor_offset;
    select(panel.editor(), anchor, anchor + position_offset);
    const QTextCursor before = panel.editor()->textCursor();
    const QString text_before = panel.editor()->toHtml();
    // Called directly so the toolbar reflects this exact selection without waiting for a queued
    // refresh.
    panel._sync_toolbar_from_editor();

    QCOMPARE(panel.font_combo->currentData().toString(), family);
    QCOMPARE(panel.size_spin->value(), size);
    QCOMPARE(panel.bold_button->isChecked(), bold);
    QCOMPARE(panel.italic_button->isChecked(), italic);
    QCOMPARE(panel.align_left_button->isChecked(), alignment.contains(QLatin1Char('l')));
    QCOMPARE(panel.align_center_button->isChecked(), alignment.contains(QLatin1Char('c')));
    QCOMPARE(panel.align_right_button->isChecked(), alignment.contains(QLatin1Char('r')));
    // Reading the format changes neither the text nor the caret.
    QCOMPARE(panel.editor()->toHtml(), text_before);
    QCOMPARE(panel.editor()->textCursor().anchor(), before.anchor());
    QCOMPARE(panel.editor()->textCursor().position(), before.position());
}

// Bold toggles by weight: anything below 700, including 600, becomes 700, and 700 or above,
// including 900, becomes 400.
void RichTextPanelTest::bold_toggles_by_weight_data() {
    QTest::addColumn<int>("weight");
    QTest::addColumn<int>("expected");
    QTest::newRow("normal") << 400 << 700;
    QTest::newRow("600 is below bold") << 600 << 700;
    QTest::newRow("bold") << 700 << 400;
    QTest::newRow("black") << 900 << 400;
}

void RichTextPanelTest::bold_toggles_by_weight() {
    QFETCH(int, weight);
    QFETCH(int, expected);
    TempDataDir data;
    RichEditorPanel panel;
    panel.load_section_html(QStringLiteral("<p><span style=\"font-weight:%1\">word</span></p>").arg(weight));
    select(panel.editor(), 0, 4);
    panel.bold_button->click();
    // QTextCursor::charFormat reads the character before the cursor, so position 2 reads the
    // second letter of "word", inside the selection just formatted.
    QTextCursor probe(panel.editor()->document());
    probe.setPosition(2);
    QCOMPARE(probe.charFormat().fontWeight(), expected);
    QCOMPARE(panel.editor()->toPlainText(), QStringLiteral("word"));
}

// With only a caret, a toolbar change sets the format for text still to be typed. It leaves the
// stored HTML untouched until something is typed.
void RichTextPanelTest::change_without_selection_waits_for_typed_text() {
    TempDataDir data;
    RichEditorPanel panel;
    panel.load_section_html(QStringLiteral("<p>before</p>"));
    QTextCursor cursor = panel.editor()->textCursor();
    cursor.movePosition(QTextCursor::End);
    panel.editor()->setTextCursor(cursor);
    const QString untouched = panel._rich_editor_current_html();
    panel.bold_button->click();
    panel.size_spin->setValue(20);
    QCOMPARE(panel._rich_editor_current_html(), untouched);
    // Lets any queued toolbar refresh run. The buttons must still show the pending bold and size
    // afterwards instead of falling back to the format under the caret.
    QCoreApplication::processEvents();
    // The toolbar keeps showing what will be typed.
    QVERIFY(panel.bold_button->isChecked());
    QCOMPARE(panel.size_spin->value(), 20);
    QTest::keyClicks(panel.editor(), QStringLiteral(" after"));
    QTextCursor probe(panel.editor()->document());
    // Position 3 reads a letter of "before", which stays normal. The end reads the last typed
    // letter, which carries both bold and 20pt.
    probe.setPosition(3);
    QCOMPARE(probe.charFormat().fontWeight(), int(QFont::Normal));
    probe.movePosition(QTextCursor::End);
    QCOMPARE(probe.charFormat().fontWeight(), int(QFont::Bold));
    QCOMPARE(probe.charFormat().fontPointSize(), 20.0);
}

void RichTextPanelTest::background_colour_dialog_treats_no_brush_as_transparent() {
    TempDataDir data;
    RichTextDialogs dialogs;
    RichEditorPanel panel;
    panel.load_section_html(QStringLiteral("<p>paint me</p>"));
    select(panel.editor(), 0, 5);
    dialogs.pick_color(QColor(255, 255, 0));
    panel.fill_color_button->click();
    QCOMPARE(dialogs.opened, QStringList{QStringLiteral("Background color")});
    // Text with no background brush is offered a starting colour with alpha 0, not an opaque
    // colour.
    QCOMPARE(dialogs.color_starts.constFirst().alpha(), 0);
    QTextCursor probe(panel.editor()->document());
    probe.setPosition(2);
    QCOMPARE(probe.charFormat().background().color(), QColor(255, 255, 0));
    panel._sync_toolbar_from_editor();

    // The colour is offered again as it is, and alpha 0 takes the background away.
    dialogs.pick_color(QColor(0, 0, 255, 0));
    panel.fill_color_button->click();
    // The second dialog starts from the yellow just applied. Picking a colour with alpha 0 then
    // clears the brush, so no background-color remains in the stored HTML.
    QCOMPARE(dialogs.color_starts.at(1), QColor(255, 255, 0));
    QCOMPARE(probe.charFormat().background().style(), Qt::NoBrush);
    QVERIFY(!panel._rich_editor_current_html().contains(QStringLiteral("background-color")));

    // A cancelled dialog changes nothing; a text colour is merged.
    const QString before = panel._rich_editor_current_html();
    // A cancelled text colour dialog must leave the HTML byte for byte as it was. The next pick is
    // merged into the selection's format.
    dialogs.cancel();
    panel.text_color_button->click();
    QCOMPARE(panel._rich_editor_current_html(), before);
    dialogs.pick_color(QColor(QStringLiteral("#c00000")));
    panel.text_color_button->click();
    QCOMPARE(probe.charFormat().foreground().color(), QColor(QStringLiteral("#c00000")));
    QVERIFY(panel._rich_editor_current_html().contains(QStringLiteral("#c00000")));
}

void RichTextPanelTest::font_list_groups_safe_and_local_fonts() {
    // _font_choice_combo is given the installed family names, including one in lower case, and the
    // two heading texts.
    QScopedPointer<QComboBox> only_safe(envelorix::_font_choice_combo(
        {QStringLiteral("arial"), QStringLiteral("Georgia")}, QStringLiteral("Safe"), QStringLiteral("Local")));
    // The expected count is written as a sum of five parts totalling 12. The last item's text is
    // indented by two spaces.
    QCOMPARE(only_safe->count(), 1 + 8 + 1 + 1 + 1);
    QCOMPARE(only_safe->itemText(only_safe->count() - 1), QStringLiteral("  Arial"));
    // Index 0 is a heading, so the first real entry at index 1 is the one selected.
    QCOMPARE(only_safe->currentIndex(), 1);

    QScopedPointer<QComboBox> combo(envelorix::_font_choice_combo(
        {QStringLiteral("zeta"), QStringLiteral("Zeta Sans"), QStringLiteral("Verdana"), QStringLiteral("alpha")},
        QStringLiteral("Safe"), QStringLiteral("Local")));
    QStringList local;
    // Collects the family name stored as item data for every entry after the second heading.
    for (int i = combo->findText(QStringLiteral("Local")) + 1; i < combo->count(); ++i) local << combo->itemData(i).toString();
    // The safe family in the input is left out of this group. The rest are ordered by plain
    // character codes, upper case before lower, so "Zeta Sans" precedes "alpha".
    QCOMPARE(local, (QStringList{QStringLiteral("Zeta Sans"), QStringLiteral("alpha"), QStringLiteral("zeta")}));
    auto *model = qobject_cast<QStandardItemModel *>(combo->model());
    // Both headings are disabled model items, so they cannot be picked from the list.
    QVERIFY(!model->item(0)->isEnabled());
    QVERIFY(!model->item(combo->findText(QStringLiteral("Local")))->isEnabled());

    // Choosing a heading does nothing; choosing a family merges it.
    TempDataDir data;
    RichEditorPanel panel;
    panel.load_section_html(QStringLiteral("<p>font</p>"));
    select(panel.editor(), 0, 4);
    const QString before = panel._rich_editor_current_html();
    // Setting the current index to a heading in code must still leave the text unchanged. Choosing
    // a real family merges it into the selection.
    panel.font_combo->setCurrentIndex(0);
    QCOMPARE(panel._rich_editor_current_html(), before);
    panel.font_combo->setCurrentIndex(panel.font_combo->findData(QStringLiteral("Courier New")));
    QVERIFY(panel._rich_editor_current_html().contains(QStringLiteral("Courier New")));
}

// The font list, the size box and the mode list have no visible label: their tooltips
// name them, for the eye and for a screen reader alike.
void RichTextPanelTest::toolbar_controls_are_named_for_assistive_tools() {
    TempDataDir data;
    RichEditorPanel panel;
    QCOMPARE(panel.font_combo->accessibleName(), QStringLiteral("Font"));
    QCOMPARE(panel.size_spin->accessibleName(), QStringLiteral("Font size"));
    QCOMPARE(panel.mode_combo->accessibleName(), QStringLiteral("Editor mode"));
    QStringList unnamed;
    // Every combo box, spin box and tool button among the panel's descendants must have an
    // accessible name. The class names of any without one are collected so a failure lists them.
    for (QWidget *control : panel.findChildren<QWidget *>()) {
        const bool is_control = qobject_cast<QComboBox *>(control) || qobject_cast<QAbstractSpinBox *>(control) ||
                                qobject_cast<QToolButton *>(control);
        if (is_control && control->accessibleName().isEmpty()) unnamed << control->metaObject()->className();
    }
    QCOMPARE(unnamed, QStringList());
}

// What the user typed (paragraphs, a blank line between them, a link, bold text, an image)
// is stored, loaded into another editor as the wizard does on reopening, and exported
// again: the second save equals the first.
void RichTextPanelTest::saved_html_reads_back_the_same() {
    // The text is typed key by key, as a user would. This builds the editor's own HTML instead of
    // loading prepared markup.
    TempDataDir data;
    RichEditorPanel first;
    first.editor()->setFocus();
    QTest::keyClicks(first.editor(), QStringLiteral("Dear customer,"));
    QTest::keyClick(first.editor(), Qt::Key_Return);
    QTest::keyClick(first.editor(), Qt::Key_Return);
    QTest::keyClicks(first.editor(), QStringLiteral("see "));
    QTextCursor cursor = first.editor()->textCursor();
    // The link text is inserted with the format _link_format builds for that address.
    cursor.insertText(QStringLiteral("our shop"), envelorix::_link_format(QStringLiteral("https://shop.example.test")));
    first.editor()->setTextCursor(cursor);
    // Without this reset, the text typed next would continue in the link's format and join the
    // link.
    first._reset_post_link_typing_state();
    QTest::keyClicks(first.editor(), QStringLiteral(" now."));
    QTest::keyClick(first.editor(), Qt::Key_Return);
    QTest::keyClick(first.editor(), Qt::Key_Return);
    // Ctrl+B with nothing selected sets bold for the text typed after it.
    QTest::keyClick(first.editor(), Qt::Key_B, Qt::ControlModifier);
    QTest::keyClicks(first.editor(), QStringLiteral("Thanks"));
    const QString stored = first._rich_editor_current_html();
    // The two Return pairs each leave one empty paragraph between texts, and both are stored.
    QCOMPARE(stored.count(QStringLiteral("-qt-paragraph-type:empty")), 2);

    RichEditorPanel second;
    second.load_section_html(stored);
    // Each empty paragraph reads back as a blank line between the texts.
    QCOMPARE(second.editor()->toPlainText(), QStringLiteral("Dear customer,\n\nsee our shop now.\n\nThanks"));
    QCOMPARE(second._rich_editor_current_html(), stored);
    // The editor's own export of the reloaded text (what the next change stores) is the same.
    second._sync_rich_editor_to_source();
    QCOMPARE(second._rich_editor_current_html(), stored);
    // And so is the round through the HTML view.
    second.mode_combo->setCurrentIndex(second.mode_combo->findData(RichEditorPanel::MODE_HTML));
    second.mode_combo->setCurrentIndex(second.mode_combo->findData(RichEditorPanel::MODE_DESIGN));
    second._sync_rich_editor_to_source();
    QCOMPARE(second._rich_editor_current_html(), stored);
}

void RichTextPanelTest::keyboard_shortcuts_format_like_the_buttons() {
    TempDataDir data;
    RichEditorPanel panel;
    panel.load_section_html(QStringLiteral("<p>Hello</p>"));
    panel.editor()->selectAll();
    // Reads the format at position 2, that is of the second letter of "Hello", from a fresh cursor
    // so the editor's own selection is not moved.
    const auto format = [&] {
        QTextCursor cursor(panel.editor()->document());
        cursor.setPosition(2);
        return cursor.charFormat();
    };
    // The selection covers all of "Hello", so each shortcut formats the whole word. The second
    // Ctrl+B toggles the weight back to normal.
    QTest::keyClick(panel.editor(), Qt::Key_B, Qt::ControlModifier);
    QCOMPARE(format().fontWeight(), int(QFont::Bold));
    QTest::keyClick(panel.editor(), Qt::Key_I, Qt::ControlModifier);
    QVERIFY(format().fontItalic());
    QTest::keyClick(panel.editor(), Qt::Key_U, Qt::ControlModifier);
    QVERIFY(format().fontUnderline());
    QVERIFY(panel._rich_editor_current_html().contains(QStringLiteral("font-weight:700")));
    QTest::keyClick(panel.editor(), Qt::Key_B, Qt::ControlModifier);
    QCOMPARE(format().fontWeight(), int(QFont::Normal));
    QCOMPARE(panel.editor()->toPlainText(), QStringLiteral("Hello"));
}

// Creates the application object the widgets need and runs every slot of the test class.
QTEST_MAIN(RichTextPanelTest)
#include "tst_rich_text.moc"
