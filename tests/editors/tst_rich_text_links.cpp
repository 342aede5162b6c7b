// Links, images and their badges in the rich editor panel.

#include "rich_text_test_dialogs.h"

#include "envelorix/core/utils.h"
#include "envelorix/editors/rich_text/rich_editor_panel.h"
#include "envelorix/editors/rich_text/template_image_dialog.h"
#include "support/temp_data_dir.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

using namespace envelorix;
using envelorix::test::RichTextDialogs;
using envelorix::test::select;
using envelorix::test::TempDataDir;

namespace {

// Encodes a solid square of the given side as PNG in memory. Equal sides give identical bytes and
// so an identical digest, which the expected copy names rely on.
QByteArray png_bytes(int side = 8) {
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(QColor(QStringLiteral("#2a5db0")));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Creates any missing parent folders, then writes the bytes. qFatal aborts the whole run if the
// file cannot be opened or is written short. Returns the absolute path.
QString write_file(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) qFatal("cannot write %s", qPrintable(path));
    return QFileInfo(path).absoluteFilePath();
}

// The first 12 hex characters of the SHA-1 of the bytes. Expected copy names place this after the
// cleaned stem and a hyphen.
QString digest12(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(12));
}

// The format read is that of the character before position, so position 8 in "Visit our site!"
// reads the "u" at index 7. Returns an empty string where that character is not part of a link.
QString href_at(QTextEdit *editor, int position) {
    QTextCursor cursor(editor->document());
    cursor.setPosition(position);
    return cursor.charFormat().isAnchor() ? cursor.charFormat().anchorHref() : QString();
}

// Fills the image dialog and presses OK the way the user does.
// `inspect` sees the dialog as it opened.
RichTextDialogs::Answer choose_image(const QString &path, std::optional<int> width = std::nullopt,
                                     std::function<void(TemplateImageDialog &)> inspect = {}) {
    return [=](QDialog &dialog) {
        // The dialog given here is assumed to be a TemplateImageDialog; the cast is not checked.
        auto &image_dialog = *qobject_cast<TemplateImageDialog *>(&dialog);
        if (inspect) inspect(image_dialog);
        image_dialog.path_edit->setText(path);
        if (width) image_dialog.width_spin->setValue(*width);
        image_dialog.ok_button->click();
        return image_dialog.result();
    };
}

// Hidden files are included so a leftover temporary file in the folder would show up in the
// counts.
QStringList folder_entries(const QString &path) { return QDir(path).entryList(QDir::Files | QDir::Hidden); }

}  // namespace

// Slots with a _data twin run once per row of the table that twin builds.
class RichTextLinksTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void url_rules_data();
    void url_rules();
    void link_is_inserted_with_its_text();
    void refused_entry_reopens_and_cancel_changes_nothing();
    void link_is_edited_and_removed();
    void image_from_disk_is_copied_once();
    void copy_names_data();
    void copy_names();
    void failed_copy_inserts_nothing();
    void edited_image_keeps_width_and_link();
    void new_image_defaults_to_its_own_width_data();
    void new_image_defaults_to_its_own_width();
    void image_dialog_checks_the_path_data();
    void image_dialog_checks_the_path();
    void image_list_data();
    void image_list();
    void badge_targets_data();
    void badge_targets();
    void badges_are_placed_and_cleared();
    void image_badges_keep_off_the_line_before_data();
    void image_badges_keep_off_the_line_before();
    void remote_images_are_never_fetched();
};

// For each entry, _normalize_link_url must give either the URL to store or the message to show. A
// blank entry gives neither.
void RichTextLinksTest::url_rules_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("message");
    const QString spaces = QStringLiteral("Links cannot contain spaces.");
    const QString mailto = QStringLiteral("Enter a valid mailto link like mailto:name@example.com.");
    const QString link = QStringLiteral("Enter a valid link like https://www.example.com.");
    const QString domain = QStringLiteral("Enter a full domain like https://www.example.com, localhost, or an IP address.");
    const QString kinds = QStringLiteral("Supported link types are http, https, ftp, and mailto.");
    QTest::newRow("blank") << QStringLiteral("  ") << QString() << QString();
    QTest::newRow("trimmed host gets https") << QStringLiteral(" www.example.com ")
                                             << QStringLiteral("https://www.example.com") << QString();
    // Any whitespace inside the entry, a tab as well as a space, is refused with the spaces
    // message.
    QTest::newRow("blank inside") << QStringLiteral("www.exa mple.com") << QString() << spaces;
    QTest::newRow("tab inside") << QStringLiteral("a\tb.com") << QString() << spaces;
    // A bare address containing @ becomes a mailto link.
    QTest::newRow("bare address") << QStringLiteral("ann@example.com") << QStringLiteral("mailto:ann@example.com")
                                  << QString();
    QTest::newRow("mailto") << QStringLiteral("mailto:ann@example.com") << QStringLiteral("mailto:ann@example.com")
                            << QString();
    // The scheme's letter case is kept as typed, here and in the HTTPS row below.
    QTest::newRow("MAILTO in capitals") << QStringLiteral("MAILTO:ann@example.com")
                                        << QStringLiteral("MAILTO:ann@example.com") << QString();
    // A mailto link needs a full address: no @ at all, or a domain without a dot, gives the mailto
    // message, whatever the scheme's case.
    QTest::newRow("mailto without address") << QStringLiteral("mailto:ann") << QString() << mailto;
    QTest::newRow("Mailto without address") << QStringLiteral("Mailto:ann@example") << QString() << mailto;
    // localhost and an IP address pass without a dotted domain name; "intranet" in the next row
    // does not.
    QTest::newRow("localhost") << QStringLiteral("localhost:8080/x") << QStringLiteral("https://localhost:8080/x")
                               << QString();
    QTest::newRow("IP address") << QStringLiteral("192.168.1.10") << QStringLiteral("https://192.168.1.10") << QString();
    QTest::newRow("host without dot") << QStringLiteral("intranet") << QString() << domain;
    QTest::newRow("ftp") << QStringLiteral("ftp://files.example.com/a.zip") << QStringLiteral("ftp://files.example.com/a.zip")
                         << QString();
    // Schemes beyond http, https, ftp and mailto are refused, file among them.
    QTest::newRow("file URL") << QStringLiteral("file:///etc/passwd") << QString() << kinds;
    QTest::newRow("scheme in capitals stays") << QStringLiteral("HTTPS://Example.COM/Path")
                                              << QStringLiteral("HTTPS://Example.COM/Path") << QString();
    // A scheme with nothing after it has no host and gets the generic link message.
    QTest::newRow("no host") << QStringLiteral("https://") << QString() << link;
    // The query string is kept unchanged, with no escaping of its ampersand.
    QTest::newRow("query kept") << QStringLiteral("https://example.com/?a=1&b=2")
                                << QStringLiteral("https://example.com/?a=1&b=2") << QString();
}

void RichTextLinksTest::url_rules() {
    QFETCH(QString, entry);
    QFETCH(QString, url);
    QFETCH(QString, message);
    TempDataDir data;
    RichEditorPanel panel;
    const RichEditorPanel::LinkUrlResult result = panel._normalize_link_url(entry);
    QCOMPARE(result.url, url);
    QCOMPARE(result.message, message);
}

// Answers are queued in order. The first goes to the URL prompt, the second to the link text
// prompt, which opens only because nothing is selected.
void RichTextLinksTest::link_is_inserted_with_its_text() {
    TempDataDir data;
    RichTextDialogs dialogs;
    RichEditorPanel panel;
    panel.load_section_html(QStringLiteral("<p>Visit </p>"));
    QTextCursor cursor = panel.editor()->textCursor();
    cursor.movePosition(QTextCursor::End);
    panel.editor()->setTextCursor(cursor);

    dialogs.type(QStringLiteral("example.com"));
    dialogs.type(QStringLiteral("  our site "));
    panel.insert_link_button->click();
    QCOMPARE(dialogs.opened, (QStringList{QStringLiteral("Insert link"), QStringLiteral("Insert link")}));
    QCOMPARE(dialogs.input_labels,
             (QStringList{QStringLiteral("URL (leave empty to remove)"), QStringLiteral("Link text")}));
    // The link text prompt starts with the address as normalized, https added, not as typed.
    QCOMPARE(dialogs.prefilled.at(1), QStringLiteral("https://example.com"));
    QTest::keyClicks(panel.editor(), QStringLiteral("!"));
    // The link text is trimmed before insertion, and the "!" typed afterwards follows it directly.
    QCOMPARE(panel.editor()->toPlainText(), QStringLiteral("Visit our site!"));
    // Position 8 reads the "u" inside "our site". Position 15 reads the "!", which must not carry
    // the link.
    QCOMPARE(href_at(panel.editor(), 8), QStringLiteral("https://example.com"));
    // Text typed right after the link does not join it.
    QCOMPARE(href_at(panel.editor(), 15), QString());
    const QString html = panel._rich_editor_current_html();
    QVERIFY(html.contains(QStringLiteral("<a href=\"https://example.com\">")));
    QVERIFY2(html.contains(QStringLiteral("our site</span></a>")), qPrintable(html));
    // The closing tag of the last link comes before the "!" in the stored HTML, confirming the
    // typed text sits outside the anchor.
    QVERIFY2(html.lastIndexOf(QStringLiteral("</a>")) < html.indexOf(QLatin1Char('!')), qPrintable(html));

    // A blank link text shows the URL itself.
    dialogs.type(QStringLiteral("mailto:ann@example.com"));
    dialogs.type(QStringLiteral("   "));
    panel.insert_link_button->click();
    QVERIFY(panel.editor()->toPlainText().endsWith(QStringLiteral("!mailto:ann@example.com")));
}

// Cancelling either prompt must leave the stored HTML exactly as it was.
void RichTextLinksTest::refused_entry_reopens_and_cancel_changes_nothing() {
    TempDataDir data;
    RichTextDialogs dialogs;
    RichEditorPanel panel;
    panel.load_section_html(QStringLiteral("<p>Some words</p>"));
    const QString untouched = panel._rich_editor_current_html();

    dialogs.cancel();
    panel.insert_link_button->click();
    QCOMPARE(panel._rich_editor_current_html(), untouched);
    dialogs.type(QStringLiteral("example.com"));
    dialogs.cancel();  // the link text
    panel.insert_link_button->click();
    QCOMPARE(panel._rich_editor_current_html(), untouched);

    dialogs.opened.clear();
    dialogs.prefilled.clear();
    // With "words" selected, only the URL prompt opens. All three queued answers go to it in turn,
    // and the third is the first one accepted.
    select(panel.editor(), 5, 10);
    dialogs.type(QStringLiteral("bad link"));
    dialogs.type(QStringLiteral("intranet"));
    dialogs.type(QStringLiteral("words.example.com"));
    panel.insert_link_button->click();
    // Each refused entry shows one message box titled like the prompt: the spaces message first,
    // then the one for the host without a dot.
    QCOMPARE(dialogs.message_titles, (QStringList{QStringLiteral("Insert link"), QStringLiteral("Insert link")}));
    QCOMPARE(dialogs.messages.at(0), QStringLiteral("Links cannot contain spaces."));
    // The dialog comes back holding what was typed.
    QCOMPARE(dialogs.prefilled, (QStringList{QString(), QStringLiteral("bad link"), QStringLiteral("intranet")}));
    // Position 7 reads a letter of "words", which now carries the normalized link. The text itself
    // is unchanged.
    QCOMPARE(href_at(panel.editor(), 7), QStringLiteral("https://words.example.com"));
    QCOMPARE(panel.editor()->toPlainText(), QStringLiteral("Some words"));
}

void RichTextLinksTest::link_is_edited_and_removed() {
    TempDataDir data;
    RichTextDialogs dialogs;
    RichEditorPanel panel;
    panel.load_section_html(
        QStringLiteral("<p>Go <a href=\"https://old.example.com/?a=1&amp;b=2\">home</a> now</p>"));
    // Positions 3 to 7 select "home", the text of the existing link.
    select(panel.editor(), 3, 7);
    dialogs.type(QStringLiteral("new.example.com"));
    panel.insert_link_button->click();
    // The current address is offered as the toolkit holds it, not escaped.
    QCOMPARE(dialogs.prefilled.at(0), QStringLiteral("https://old.example.com/?a=1&b=2"));
    QCOMPARE(href_at(panel.editor(), 5), QStringLiteral("https://new.example.com"));

    // A blank address removes the link from the selection; the text keeps its colour.
    select(panel.editor(), 3, 7);
    dialogs.type(QString());
    panel.insert_link_button->click();
    QCOMPARE(href_at(panel.editor(), 5), QString());
    QTextCursor probe(panel.editor()->document());
    probe.setPosition(5);
    QVERIFY(!probe.charFormat().fontUnderline());
    QCOMPARE(probe.charFormat().foreground().color(), QColor(QStringLiteral("#1a73e8")));
    QVERIFY(!panel._rich_editor_current_html().contains(QStringLiteral("<a ")));

    // Without a selection it is the word under the caret.
    panel.load_section_html(QStringLiteral("<p><a href=\"https://a.example.com\">linked</a> <a href=\"https://b.example.com\">kept</a></p>"));
    // An empty selection inside "linked": the whole link under the caret is removed. The
    // neighbouring link, read through the "e" of "kept" at position 9, stays.
    select(panel.editor(), 2, 2);
    dialogs.type(QStringLiteral(" "));
    panel.insert_link_button->click();
    QCOMPARE(href_at(panel.editor(), 3), QString());
    QCOMPARE(href_at(panel.editor(), 9), QStringLiteral("https://b.example.com"));
}

// The source file lies outside the data folder. Inserting it must copy it once into the template
// images folder under a cleaned, digest-stamped name and store a relative src with the chosen
// width.
void RichTextLinksTest::image_from_disk_is_copied_once() {
    TempDataDir data;
    QTemporaryDir elsewhere;
    const QByteArray bytes = png_bytes();
    const QString source = write_file(elsewhere.filePath(QStringLiteral("My Logo (1).PNG")), bytes);
    // Blanks become underscores, the brackets go, the digest follows a hyphen, and the suffix is
    // lower-cased.
    const QString expected_name = QStringLiteral("My_Logo_1-") + digest12(bytes) + QStringLiteral(".png");
    const QString images = data.file_path(QStringLiteral("resources/template-images"));

    RichTextDialogs dialogs;
    RichEditorPanel panel;
    panel.load_section_html(QStringLiteral("<p>Logo: </p>"));
    QTextCursor cursor = panel.editor()->textCursor();
    cursor.movePosition(QTextCursor::End);
    panel.editor()->setTextCursor(cursor);
    dialogs.answer(choose_image(source, 200));
    panel.insert_image_button->click();

    QCOMPARE(folder_entries(images), QStringList{expected_name});
    QFile copy(QDir(images).filePath(expected_name));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), bytes);
    const QString html = panel._rich_editor_current_html();
    QVERIFY2(html.contains(QStringLiteral("<img src=\"resources/template-images/") + expected_name +
                           QStringLiteral("\" width=\"200\"")),
             qPrintable(html));
    // The collector returns its list as one string in bracketed, quoted form.
    QCOMPARE(envelorix::_collect_template_image_paths({html}),
             QStringLiteral("[\"resources/template-images/") + expected_name + QStringLiteral("\"]"));

    // The same file again, also typed as a file URL, is not copied a second time.
    dialogs.answer(choose_image(QUrl::fromLocalFile(source).toString()));
    panel.insert_image_button->click();
    QCOMPARE(folder_entries(images), QStringList{expected_name});
    QCOMPARE(panel._rich_editor_current_html().count(expected_name), 2);
}

// Expected copy names: a run of disallowed characters becomes one underscore, and one at either
// end is dropped.
void RichTextLinksTest::copy_names_data() {
    QTest::addColumn<QString>("file_name");
    QTest::addColumn<QString>("expected_prefix");
    QTest::addColumn<QString>("expected_suffix");
    // "My Logo (1)" becomes My_Logo_1. " (" turns into one underscore and the trailing ")"
    // disappears.
    QTest::newRow("blanks and brackets") << QStringLiteral("My Logo (1).PNG") << QStringLiteral("My_Logo_1-")
                                         << QStringLiteral(".png");
    // A name without a suffix is given .png.
    QTest::newRow("no suffix") << QStringLiteral("banner") << QStringLiteral("banner-") << QStringLiteral(".png");
    // When no usable character is left of the stem, "item" takes its place.
    QTest::newRow("nothing left of the stem") << QStringLiteral("(( )).gif") << QStringLiteral("item-")
                                              << QStringLiteral(".gif");
    // Leading dots go. The run "üß" in "Grüße" becomes one underscore, giving Gr_e. The inner dot
    // of "v2" is kept, and JPEG is lower-cased.
    QTest::newRow("dots and accents") << QStringLiteral("..Grüße.v2.JPEG") << QStringLiteral("Gr_e.v2-")
                                      << QStringLiteral(".jpeg");
}

void RichTextLinksTest::copy_names() {
    QFETCH(QString, file_name);
    QFETCH(QString, expected_prefix);
    QFETCH(QString, expected_suffix);
    TempDataDir data;
    QTemporaryDir elsewhere;
    const QByteArray bytes = png_bytes(4);
    const QString source = write_file(elsewhere.filePath(file_name), bytes);
    // _stored_template_image_src copies the file and returns the relative src for it.
    // resolve_template_image_path maps that src back to the copy on disk.
    const QString src = envelorix::_stored_template_image_src(source);
    QCOMPARE(src, QStringLiteral("resources/template-images/") + expected_prefix + digest12(bytes) + expected_suffix);
    QFile copy(resolve_template_image_path(src));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), bytes);
    // The copy keeps the source file's modification time.
    QCOMPARE(QFileInfo(copy).lastModified(), QFileInfo(source).lastModified());
    // No temporary file is left beside it.
    QCOMPARE(folder_entries(template_images_dir()).size(), 1);
}

// If the file vanishes between the dialog accepting it and the copy, a message box titled "Insert
// image" with non-empty text is shown, and the document is left as it was.
void RichTextLinksTest::failed_copy_inserts_nothing() {
    TempDataDir data;
    QTemporaryDir elsewhere;
    const QString source = write_file(elsewhere.filePath(QStringLiteral("gone.png")), png_bytes());
    RichTextDialogs dialogs;
    RichEditorPanel panel;
    panel.load_section_html(QStringLiteral("<p>Text</p>"));
    const QString untouched = panel._rich_editor_current_html();
    // The file disappears after the dialog accepted it.
    dialogs.answer([&](QDialog &dialog) {
        // Runs the usual image answer, so the dialog accepts the still existing path, and only
        // then deletes the file.
        const int result = choose_image(source)(dialog);
        QFile::remove(source);
        return result;
    });
    panel.insert_image_button->click();
    QCOMPARE(dialogs.message_titles, QStringList{QStringLiteral("Insert image")});
    QVERIFY(!dialogs.messages.constFirst().isEmpty());
    QCOMPARE(panel._rich_editor_current_html(), untouched);
    QCOMPARE(panel.editor()->toPlainText(), QStringLiteral("Text"));
}

void RichTextLinksTest::edited_image_keeps_width_and_link() {
    TempDataDir data;
    RichTextDialogs dialogs;
    RichEditorPanel panel;
    // A linked image whose src and href both contain an escaped ampersand.
    panel.load_section_html(QStringLiteral(
        "<p>Look <a href=\"https://shop.example.com/?x=1&amp;y=2\"><img src=\"resources/template-images/a&amp;b.png\" "
        "width=\"150\" /></a> here</p>"));
    panel.editor()->resize(600, 300);
    // The one target found for the linked image is of kind image_link, and its start and end give
    // the range to edit.
    const QList<LinkMarkerTextEdit::BadgeTarget> targets = panel.editor()->_link_overlay_targets();
    QCOMPARE(targets.size(), 1);
    QCOMPARE(targets.constFirst().kind, QStringLiteral("image_link"));

    int preset_width = 0;
    QString preset_src;
    dialogs.answer(choose_image(QStringLiteral("https://cdn.example.com/new.png"), std::nullopt,
                                [&](TemplateImageDialog &dialog) {
                                    preset_width = dialog.width_spin->value();
                                    preset_src = dialog.path_edit->text();
                                }));
    // The dialog opens pre-filled with the decoded src and the width of 150 already set. The
    // answer then replaces only the path.
    panel._edit_image_at_range(targets.constFirst().start, targets.constFirst().end);
    QCOMPARE(preset_src, QStringLiteral("resources/template-images/a&b.png"));
    QCOMPARE(preset_width, 150);

    const QString html = panel._rich_editor_current_html();
    // The new remote src keeps the old width, and the image stays inside its link.
    QVERIFY2(html.contains(QStringLiteral("src=\"https://cdn.example.com/new.png\" width=\"150\"")), qPrintable(html));
    QCOMPARE(href_at(panel.editor(), targets.constFirst().start + 1), QStringLiteral("https://shop.example.com/?x=1&y=2"));
    // The image counts as one character in the plain text, the same length as one object
    // replacement character between the two words.
    QCOMPARE(panel.editor()->toPlainText().size(), QStringLiteral("Look \xFFFC here").size());
    // An image given by URL is neither copied nor listed.
    QCOMPARE(envelorix::_collect_template_image_paths({html}), QStringLiteral("[]"));
    QVERIFY(folder_entries(template_images_dir()).isEmpty());
}

// A small logo keeps its size instead of being blown up to the 320 px default; a large
// picture gets the default; a width the user typed wins.
void RichTextLinksTest::new_image_defaults_to_its_own_width_data() {
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("typed");
    QTest::addColumn<int>("width");
    QTest::newRow("small logo") << 200 << 0 << 200;
    QTest::newRow("large picture") << 800 << 0 << 320;
    QTest::newRow("typed width") << 200 << 90 << 90;
}

// The width box always opens at 320. Only the stored width differs by row: min(image width, 320)
// when nothing is typed (200 stays 200, 800 becomes 320), and the typed value otherwise.
void RichTextLinksTest::new_image_defaults_to_its_own_width() {
    QFETCH(int, side);
    QFETCH(int, typed);
    QFETCH(int, width);
    TempDataDir data;
    RichTextDialogs dialogs;
    RichEditorPanel panel;
    panel.load_section_html(QStringLiteral("<p>Logo: </p>"));
    QTextCursor cursor = panel.editor()->textCursor();
    cursor.movePosition(QTextCursor::End);
    panel.editor()->setTextCursor(cursor);
    const QString path = write_file(data.file_path(QStringLiteral("incoming/logo.png")), png_bytes(side));
    int preset = 0;
    dialogs.answer(choose_image(path, typed ? std::optional<int>(typed) : std::nullopt,
                                [&](TemplateImageDialog &dialog) { preset = dialog.width_spin->value(); }));
    // Calls the insert routine directly instead of clicking the toolbar button.
    panel._insert_image();
    QCOMPARE(preset, 320);
    const QString html = panel._rich_editor_current_html();
    QVERIFY2(html.contains(QStringLiteral("width=\"%1\"").arg(width)), qPrintable(html));
}

// Each row gives the dialog an initial path, whether OK accepts it, the message expected, and the
// src it then reports.
void RichTextLinksTest::image_dialog_checks_the_path_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("selected");
    const QString existing = QStringLiteral("Choose an existing image file.");
    // A path of blanks only is refused with its own message.
    QTest::newRow("empty") << QStringLiteral("  ") << false << QStringLiteral("Select an image path before inserting.")
                           << QString();
    // A missing file and a folder are both refused with the same message.
    QTest::newRow("missing file") << QStringLiteral("resources/template-images/none.png") << false << existing << QString();
    QTest::newRow("folder") << QStringLiteral("resources/template-images") << false << existing << QString();
    // A path relative to the data folder is accepted, since here.png is written there before the
    // dialog opens.
    QTest::newRow("relative file") << QStringLiteral("resources/template-images/here.png") << true << QString()
                                   << QStringLiteral("resources/template-images/here.png");
    // A remote URL is accepted without any check for existence.
    QTest::newRow("remote URL unchecked") << QStringLiteral("https://cdn.example.com/x.png") << true << QString()
                                          << QStringLiteral("https://cdn.example.com/x.png");
    // FILEURL and ABSOLUTE are tokens. The test replaces them at run time with a file URL and the
    // absolute path of the written file, because the temporary folder is known only then.
    QTest::newRow("file URL becomes the path") << QStringLiteral("FILEURL") << true << QString()
                                               << QStringLiteral("ABSOLUTE");
}

// Every row also checks the title and the default width of 320 before OK is pressed.
void RichTextLinksTest::image_dialog_checks_the_path() {
    QFETCH(QString, value);
    QFETCH(bool, accepted);
    QFETCH(QString, message);
    QFETCH(QString, selected);
    TempDataDir data;
    const QString absolute = write_file(data.file_path(QStringLiteral("resources/template-images/here.png")), png_bytes());
    value.replace(QStringLiteral("FILEURL"), QUrl::fromLocalFile(absolute).toString());
    selected.replace(QStringLiteral("ABSOLUTE"), absolute);
    RichTextDialogs dialogs;
    TemplateImageDialog dialog(nullptr, value);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Insert image"));
    QCOMPARE(dialog.width_spin->value(), 320);
    dialog.ok_button->click();
    QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
    QCOMPARE(dialogs.messages, message.isEmpty() ? QStringList() : QStringList{message});
    if (accepted) QCOMPARE(dialog.selected_image_src(), selected);

    // Widths outside 32 to 1600 are clamped.
    QCOMPARE(TemplateImageDialog(nullptr, QString(), 5000).selected_width(), 1600);
    QCOMPARE(TemplateImageDialog(nullptr, QString(), 4).selected_width(), 32);
}

// Only images under the template images folder are collected, in first-seen order and each once.
// Tags and attributes match in any case, the src is trimmed, and &amp; is decoded.
void RichTextLinksTest::image_list_data() {
    QTest::addColumn<QStringList>("html_texts");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing") << QStringList{QString(), QStringLiteral("<p>text</p>")} << QStringLiteral("[]");
    // The data, cid, remote and missing-file sources are skipped, as is the empty src. The second
    // b.png is not listed again.
    QTest::newRow("mixed sources in order")
        << QStringList{QStringLiteral("<p><IMG SRC=\" resources/template-images/b.png \" width=\"5\"></p>"),
                       QStringLiteral("<img src=\"data:image/png;base64,AAAA\"><img src=\"cid:logo\">"
                                      "<img src=\"https://cdn.example.com/a.png\"><img src=\"resources/template-images/none.png\">"
                                      "<img src=\"resources/template-images/a.png\"><img src=\"resources/template-images/b.png\">"),
                       QStringLiteral("<img alt=\"x\" src=\"resources/template-images/a&amp;c.png\"><img src=''>")}
        << QStringLiteral("[\"resources/template-images/b.png\", \"resources/template-images/a.png\", "
                          "\"resources/template-images/a&c.png\"]");
    // An absolute path inside the images folder is listed as given, not made relative.
    QTest::newRow("absolute path inside the images folder")
        << QStringList{QStringLiteral("<img src=\"DATA/resources/template-images/a.png\">")}
        << QStringLiteral("[\"DATA/resources/template-images/a.png\"]");
    // A bundled resource path under the template images prefix is listed too, though no file for
    // it is written.
    QTest::newRow("bundled template image")
        << QStringList{QStringLiteral("<img src=\":/assets/template-images/brand_company_logo.png\">")}
        << QStringLiteral("[\":/assets/template-images/brand_company_logo.png\"]");
    // Only template images ever go out with a mail.
    QTest::newRow("files elsewhere are left out")
        << QStringList{QStringLiteral("<img src=\"envelorix.key\"><img src=\"resources/template-images/../../outside.png\">"
                                      "<img src=\"DATA/outside.png\">")}
        << QStringLiteral("[]");
}

void RichTextLinksTest::image_list() {
    QFETCH(QStringList, html_texts);
    QFETCH(QString, expected);
    TempDataDir data;
    for (const char *name : {"resources/template-images/a.png", "resources/template-images/b.png",
                             "resources/template-images/a&c.png", "outside.png", "envelorix.key"})
        write_file(data.file_path(QString::fromLatin1(name)), png_bytes(2));
    // DATA stands for the temporary data folder in both the inputs and the expected list.
    for (QString &html : html_texts) html.replace(QStringLiteral("DATA"), data.path());
    expected.replace(QStringLiteral("DATA"), data.path());
    QCOMPARE(envelorix::_collect_template_image_paths(html_texts), expected);
}

// Each expected target reads kind:href:start-end, and several are joined by semicolons in document
// order.
void RichTextLinksTest::badge_targets_data() {
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("expected");  // kind:href:start-end, in order
    // One target spans the whole link across its formatting change. "a " ends at 2 and "one two"
    // is 7 characters, giving 2-9.
    QTest::newRow("one href across formats")
        << QStringLiteral("<p>a <a href=\"https://x.example\">one <b>two</b></a> b</p>") << "link:https://x.example:2-9";
    // The same address in two paragraphs gives two targets. The paragraph break at position 3 puts
    // the second at 4-7.
    QTest::newRow("same href in two paragraphs")
        << QStringLiteral("<p><a href=\"https://x.example\">one</a></p><p><a href=\"https://x.example\">two</a></p>")
        << "link:https://x.example:0-3;link:https://x.example:4-7";
    // Adjacent links with different addresses split at position 3.
    QTest::newRow("two links side by side")
        << QStringLiteral("<p><a href=\"https://x.example\">one</a><a href=\"https://y.example\">two</a></p>")
        << "link:https://x.example:0-3;link:https://y.example:3-6";
    // An image without a link is of kind image with an empty href; as one character after "a", it
    // spans 1-2.
    QTest::newRow("plain image") << QStringLiteral("<p>a<img src=\"a.png\" width=\"30\"></p>") << "image::1-2";
    QTest::newRow("linked image")
        << QStringLiteral("<p><a href=\"https://x.example\"><img src=\"a.png\" width=\"30\"></a></p>")
        << "image_link:https://x.example:0-1";
    // Only the linked image at 1-2 is expected. The unlinked image before it gets no target of its
    // own here.
    QTest::newRow("unlinked image touching a linked one")
        << QStringLiteral("<p><img src=\"b.png\" width=\"20\"><a href=\"https://x.example\"><img src=\"a.png\" "
                          "width=\"30\"></a></p>")
        << "image_link:https://x.example:1-2";
    // A link whose text holds an image gives only an image_link target for the image at 4-5, and
    // none for the link's words.
    QTest::newRow("link text holding an image")
        << QStringLiteral("<p><a href=\"https://x.example\">see <img src=\"a.png\" width=\"30\"> it</a></p>")
        << "image_link:https://x.example:4-5";
}

void RichTextLinksTest::badge_targets() {
    QFETCH(QString, html);
    QFETCH(QString, expected);
    TempDataDir data;
    RichEditorPanel panel;
    panel.load_section_html(html);
    QStringList found;
    for (const LinkMarkerTextEdit::BadgeTarget &target : panel.editor()->_link_overlay_targets())
        found << QStringLiteral("%1:%2:%3-%4").arg(target.kind, target.href).arg(target.start).arg(target.end);
    QCOMPARE(found.join(QLatin1Char(';')), expected);
}

// The panel is shown and exposed so layout and cursor rectangles are real. Badge placement is
// checked in pixels.
void RichTextLinksTest::badges_are_placed_and_cleared() {
    TempDataDir data;
    RichTextDialogs dialogs;
    RichEditorPanel panel;
    panel.resize(700, 400);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    LinkMarkerTextEdit *editor = panel.editor();
    panel.load_section_html(QStringLiteral(
        "<p>Read <a href=\"https://docs.example.com\">the guide</a> first.</p>"
        "<p><a href=\"https://shop.example.com\"><img src=\"resources/template-images/none.png\" width=\"60\" /></a></p>"));
    // Loading only schedules a badge refresh; QTRY_VERIFY then waits while the event loop runs it.
    QVERIFY(editor->link_overlays_pending());
    QTRY_VERIFY(!editor->link_overlays_pending());
    const QList<QToolButton *> badges = editor->link_overlays();
    // Three badges are expected: one for the text link, then an image badge and a link badge for
    // the linked image.
    QCOMPARE(badges.size(), 3);
    QCOMPARE(badges.at(0)->property("badge_kind").toString(), QStringLiteral("link"));
    QCOMPARE(badges.at(0)->toolTip(), QStringLiteral("https://docs.example.com"));
    // A link's badge sits just after its last character, above its line (the first line
    // too), and leaves the next word free.
    QTextCursor end(editor->document());
    end.setPosition(QStringLiteral("Read the guide").size());
    const QRect line = editor->cursorRect(end);
    // The badge's left edge sits 2 px right of the cursor after "Read the guide". Its bottom may
    // reach at most 1 px below the top of that line.
    QCOMPARE(badges.at(0)->x(), line.left() + 2);
    QVERIFY(badges.at(0)->geometry().bottom() <= line.top() + 1);
    QTextCursor next_word(editor->document());
    next_word.setPosition(QStringLiteral("Read the guide first").size());
    // The rectangle from the line's top down to the start of the next word must stay clear of the
    // badge.
    QVERIFY(!badges.at(0)->geometry().intersects(
        QRect(line.topLeft() + QPoint(0, 1), editor->cursorRect(next_word).bottomLeft())));
    // A linked image: the image badge, then the link badge 2 px to its right.
    QCOMPARE(badges.at(1)->property("badge_kind").toString(), QStringLiteral("image"));
    QCOMPARE(badges.at(2)->property("badge_kind").toString(), QStringLiteral("link"));
    QTextCursor image(editor->document());
    image.setPosition(QStringLiteral("Read the guide first.\n").size());
    // The image badge sits 6 px past the image's right edge, that is the image's left plus its 60
    // px width plus 6. The link badge follows 2 px after the image badge. The image file does not
    // exist, yet the badge uses the width attribute.
    QCOMPARE(badges.at(1)->x(), editor->cursorRect(image).left() + 60 + 6);
    QCOMPARE(badges.at(2)->x(), badges.at(1)->x() + badges.at(1)->width() + 2);
    QCOMPARE(badges.at(2)->toolTip(), QStringLiteral("https://shop.example.com"));

    // The link badge reopens the link editor for exactly that range.
    dialogs.cancel();
    badges.at(0)->click();
    QCOMPARE(dialogs.prefilled, QStringList{QStringLiteral("https://docs.example.com")});
    QCOMPARE(editor->textCursor().selectedText(), QStringLiteral("the guide"));

    // Several requests in one turn give one refresh; clearing removes every badge.
    editor->schedule_link_overlays();
    editor->schedule_link_overlays();
    QTRY_VERIFY(!editor->link_overlays_pending());
    QCOMPARE(editor->link_overlays().size(), 3);
    editor->clear_link_overlays();
    QVERIFY(editor->link_overlays().isEmpty());

    // A link scrolled out of view gets no badge; scrolling asks for a refresh by itself.
    QString long_text = QStringLiteral("<p><a href=\"https://top.example.com\">top</a></p>");
    // Sixty more paragraphs make the document tall enough to scroll, with the only link in the
    // first line.
    for (int i = 0; i < 60; ++i) long_text += QStringLiteral("<p>line %1</p>").arg(i);
    panel.load_section_html(long_text);
    QTRY_COMPARE(editor->link_overlays().size(), 1);
    // Scrolling alone schedules a refresh. Once it runs, the link is off screen and no badge
    // remains.
    editor->verticalScrollBar()->setValue(editor->verticalScrollBar()->maximum());
    QVERIFY(editor->link_overlays_pending());
    QTRY_VERIFY(editor->link_overlays().isEmpty());

    // A view one pixel high shows none.
    editor->setFixedHeight(1 + editor->height() - editor->viewport()->height());
    QTRY_VERIFY(editor->viewport()->height() <= 1);
    editor->update_link_overlays();
    QVERIFY(editor->link_overlays().isEmpty());
}

// The same image, alone, inside a link or after text, expects one badge per image and one more for
// a link.
void RichTextLinksTest::image_badges_keep_off_the_line_before_data() {
    QTest::addColumn<QString>("image");
    QTest::addColumn<int>("badges");
    const QString img = QStringLiteral("<img src=\"resources/template-images/logo.png\" width=\"120\" />");
    QTest::newRow("image") << img << 1;
    QTest::newRow("linked image") << QStringLiteral("<a href=\"https://www.example.com\">%1</a>").arg(img) << 2;
    QTest::newRow("image after text") << QStringLiteral("Logo: %1").arg(img) << 1;
}

// A real 120 × 60 logo is written so the image's line is at least 60 px high. Every badge must
// then lie within that line and clear the full-width line above it.
void RichTextLinksTest::image_badges_keep_off_the_line_before() {
    QFETCH(QString, image);
    QFETCH(int, badges);
    TempDataDir data;
    QImage logo(120, 60, QImage::Format_RGB32);
    logo.fill(QColor(QStringLiteral("#0d6b65")));
    QDir().mkpath(template_images_dir());
    QVERIFY(logo.save(QDir(template_images_dir()).filePath(QStringLiteral("logo.png"))));
    RichEditorPanel panel;
    panel.resize(700, 400);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    LinkMarkerTextEdit *editor = panel.editor();
    panel.load_section_html(QStringLiteral("<p>The line before the image</p><p>%1</p>").arg(image));
    QTRY_COMPARE(editor->link_overlays().size(), badges);
    QTextCursor before(editor->document());
    const QRect before_line = editor->cursorRect(before);
    QTextCursor image_line(editor->document());
    image_line.setPosition(QStringLiteral("The line before the image\n").size());
    const QRect line = editor->cursorRect(image_line);
    QVERIFY2(line.height() >= 60, qPrintable(QStringLiteral("the image's line is %1 px high").arg(line.height())));
    // The line before spans the whole viewport width, so a badge anywhere beside that text still
    // counts as a clash.
    const QRect line_before(0, before_line.top(), editor->viewport()->width(), before_line.height());
    for (QToolButton *badge : editor->link_overlays()) {
        const QRect box = badge->geometry();
        QVERIFY2(!box.intersects(line_before) && box.top() >= line.top() && box.bottom() <= line.bottom(),
                 qPrintable(QStringLiteral("%1 badge at y %2 to %3; the line before spans y %4 to %5, the image's line "
                                           "%6 to %7")
                                .arg(badge->property("badge_kind").toString())
                                .arg(box.top())
                                .arg(box.bottom())
                                .arg(line_before.top())
                                .arg(line_before.bottom())
                                .arg(line.top())
                                .arg(line.bottom())));
    }
}

// A local TCP server listens on a port chosen by the system, and both an image src and a link
// point at it.
void RichTextLinksTest::remote_images_are_never_fetched() {
    TempDataDir data;
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    RichEditorPanel panel;
    panel.resize(500, 300);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.load_section_html(
        QStringLiteral("<p><img src=\"http://127.0.0.1:%1/pixel.png\" width=\"40\"> <a href=\"http://127.0.0.1:%1/\">x</a></p>")
            .arg(server.serverPort()));
    // repaint() paints the viewport at once, so any image load would start now. After 200 ms no
    // connection may have reached the server.
    panel.editor()->viewport()->repaint();
    QTest::qWait(200);
    QVERIFY(!server.hasPendingConnections());
}

// Creates the application object the widgets need and runs every slot of the test class.
QTEST_MAIN(RichTextLinksTest)
#include "tst_rich_text_links.moc"
