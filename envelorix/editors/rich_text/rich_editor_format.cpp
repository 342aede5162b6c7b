// The toolbar: fonts, sizes, weights, colours, alignment, and reading the format back.

#include "envelorix/editors/rich_text/rich_editor_panel.h"

#include "envelorix/widgets/dialog_service.h"

#include <QColorDialog>
#include <QComboBox>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cmath>

namespace envelorix {

namespace {

// Carried by the two headings of the font list instead of a family name.
const QString kHeadingMarker = QStringLiteral("\x01heading");

bool is_break(QChar ch) {
    return ch == QLatin1Char('\n') || ch == QLatin1Char('\r') || ch == QChar::ParagraphSeparator;
}

// Moves left while the position sits on a break, but never below floor. For example, position 10
// on a separator with text at 9 and floor 7 gives 9. A position that already holds text, or equals
// floor, comes back unchanged.
int step_back_over_breaks(const QTextDocument *document, int position, int floor) {
    while (position > floor && is_break(document->characterAt(position))) --position;
    return position;
}

// Only white space counts as blank too, so a line of spaces is skipped just like an empty one.
bool block_is_blank(const QTextBlock &block) { return block.text().trimmed().isEmpty(); }

// The size given in CSS of the HTML, in points: the last px or pt size found.
double css_font_points(const QString &html) {
    // A number with optional decimals followed by px or pt, in any case. Other units such as em or
    // % never match, so they add nothing.
    static const QRegularExpression rx(QStringLiteral("font-size\\s*:\\s*([0-9]+(?:\\.[0-9]+)?)\\s*(px|pt)"),
                                       QRegularExpression::CaseInsensitiveOption);
    double points = 0;
    QRegularExpressionMatchIterator it = rx.globalMatch(html);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const double value = match.captured(1).toDouble();
        // Pixels convert at 0.75 points each, so "font-size:16px" gives 12, while "11pt" stays 11.
        // Each later match overwrites the earlier value.
        points = match.captured(2).compare(QStringLiteral("px"), Qt::CaseInsensitive) == 0 ? value * 0.75 : value;
    }
    // 0 when no size was found, which the caller reads as "still unknown".
    return points;
}

// The colour dialog with an alpha channel; nothing when cancelled.
std::optional<QColor> ask_color(QWidget *parent, const QString &title, const QColor &start) {
    QColorDialog dialog(parent);
    dialog.setOption(QColorDialog::ShowAlphaChannel);
    dialog.setCurrentColor(start);
    dialog.setWindowTitle(title);
    // Any result other than Accepted returns before the colour is read.
    if (dialog_service().exec(dialog) != QDialog::Accepted) return std::nullopt;
    const QColor chosen = dialog.currentColor();
    // An invalid colour is handled like a cancel, so callers never merge an invalid brush.
    if (!chosen.isValid()) return std::nullopt;
    return chosen;
}

}  // namespace

// --- Font list -------------------------------------------------------------------------------

QComboBox *_font_choice_combo(const QStringList &families, const QString &safe_heading,
                                               const QString &local_heading, QWidget *parent) {
    // The combo holds a disabled heading, the safe fonts indented by two spaces, a separator, a
    // second heading and the local families. Item data holds the bare family name, so the indent
    // never reaches a format.
    auto *combo = new QComboBox(parent);
    // If the model is not a QStandardItemModel, the headings stay enabled. They still carry the
    // marker, which _apply_selected_font ignores.
    auto *model = qobject_cast<QStandardItemModel *>(combo->model());
    const auto add_heading = [&](const QString &text) {
        combo->addItem(text, kHeadingMarker);
        // The heading was just appended, so count() - 1 is its row.
        if (model) model->item(combo->count() - 1)->setEnabled(false);
    };
    add_heading(safe_heading);
    QStringList safe_lower;
    for (const QString &family : RichEditorPanel::SAFE_EMAIL_FONTS) {
        combo->addItem(QStringLiteral("  ") + family, family);
        // Lower-case copies let the local list drop a safe font whatever its case.
        safe_lower.append(family.toLower());
    }
    combo->insertSeparator(combo->count());
    add_heading(local_heading);
    QStringList local;
    for (const QString &family : families) {
        // Drops families already under the safe heading (compared without case) and exact repeats
        // within families.
        if (!safe_lower.contains(family.toLower()) && !local.contains(family)) local.append(family);
    }
    std::sort(local.begin(), local.end());
    // The local section always shows at least one entry.
    if (local.isEmpty()) local.append(RichEditorPanel::DEFAULT_EMAIL_FONT);
    for (const QString &family : local) combo->addItem(QStringLiteral("  ") + family, family);
    // Selects the first item whose data is the default font. findData returns -1 when there is
    // none, which leaves nothing selected.
    combo->setCurrentIndex(combo->findData(RichEditorPanel::DEFAULT_EMAIL_FONT));
    return combo;
}

// --- Applying formats --------------------------------------------------------------------------

void RichEditorPanel::_merge_char_format(const QTextCharFormat &format) {
    // With a selection, the format goes onto the selected text. Without one, it joins the editor's
    // typing format, so the next typed text gets it and the word at the caret does not.
    QTextCursor cursor = _editor->textCursor();
    if (cursor.hasSelection()) cursor.mergeCharFormat(format);
    else _editor->mergeCurrentCharFormat(format);
}

void RichEditorPanel::_apply_selected_font() {
    const QString family = font_combo->currentData().toString();
    // Separators carry no data and headings carry the marker; choosing either leaves the text
    // alone.
    if (family.isEmpty() || family == kHeadingMarker) return;
    QTextCharFormat format;
    format.setFontFamilies(QStringList{family});
    _merge_char_format(format);
}

void RichEditorPanel::_apply_font_size(int points) {
    QTextCharFormat format;
    format.setFontPointSize(points);
    _merge_char_format(format);
}

void RichEditorPanel::_toggle_weight(int weight) {
    QTextCharFormat format;
    // At or above the requested weight it falls back to Normal, otherwise it takes that weight.
    // For example, with Bold asked for, current 700 becomes Normal and current 400 becomes 700.
    // Only the caret's format decides, even for a mixed selection.
    format.setFontWeight(_editor->currentCharFormat().fontWeight() >= weight ? int(QFont::Normal) : weight);
    _merge_char_format(format);
}

void RichEditorPanel::_toggle_italic() {
    QTextCharFormat format;
    // The caret's format decides the new state for the whole selection, as with weight and
    // underline.
    format.setFontItalic(!_editor->currentCharFormat().fontItalic());
    _merge_char_format(format);
}

void RichEditorPanel::_toggle_underline() {
    QTextCharFormat format;
    format.setFontUnderline(!_editor->currentCharFormat().fontUnderline());
    _merge_char_format(format);
}

void RichEditorPanel::_choose_text_color() {
    // Text without its own foreground brush reports an invalid colour, so the dialog starts from
    // the toolbar icon colour instead.
    QColor start = _editor->currentCharFormat().foreground().color();
    if (!start.isValid()) start = TOOLBAR_ICON_COLOR;
    const std::optional<QColor> chosen =
        ask_color(this, td(QStringLiteral("mail_template.text_color"), QStringLiteral("Text color")), start);
    if (!chosen) return;
    QTextCharFormat format;
    format.setForeground(*chosen);
    _merge_char_format(format);
}

void RichEditorPanel::_choose_fill_color() {
    // Text without a background brush reports opaque black; it has no background at all.
    const QBrush current = _editor->currentCharFormat().background();
    QColor start = current.style() == Qt::NoBrush ? QColor(0, 0, 0, 0) : current.color();
    if (!start.isValid()) start = QColor(0, 0, 0, 0);
    const std::optional<QColor> chosen =
        ask_color(this, td(QStringLiteral("mail_template.background_color"), QStringLiteral("Background color")), start);
    if (!chosen) return;
    QTextCharFormat format;
    // A fully transparent choice clears the brush instead of storing an invisible colour. This
    // matches how the start colour and the snapshot read a missing background.
    format.setBackground(chosen->alpha() == 0 ? QBrush(Qt::NoBrush) : QBrush(*chosen));
    _merge_char_format(format);
}

void RichEditorPanel::_set_alignment(Qt::Alignment alignment) {
    _editor->setAlignment(alignment);
    // Alignment is a block format, not a character one, so the alignment buttons are refreshed
    // from here.
    _request_toolbar_sync();
}

// --- Reading the format back -----------------------------------------------------------------

void RichEditorPanel::_request_toolbar_sync() {
    // A zero-delay single shot runs the sync after the current event, once the editor has applied
    // the change. Because it is bound to _editor, the call is dropped if the editor is destroyed
    // first.
    QTimer::singleShot(0, _editor, [this] { _sync_toolbar_from_editor(); });
}

// Chooses where the toolbar reads its format: the last real character of a selection, or a nearby
// block with text when the caret sits in a blank one.
QTextCursor RichEditorPanel::_selection_probe_cursor() const {
    const QTextDocument *document = _editor->document();
    const QTextCursor caret = _editor->textCursor();
    int position = caret.position();
    // Without a selection, floor equals position, so stepping back over breaks cannot move it.
    int floor = position;
    if (caret.hasSelection()) {
        floor = caret.selectionStart();
        // A forward selection: the character before the caret is its last one.
        if (caret.position() > caret.anchor()) position = std::max(floor, position - 1);
        // A selection ending on breaks reads its last text character. For example, 5..12 with a
        // separator at 11: position - 1 gives 11, then stepping back gives 10.
        position = step_back_over_breaks(document, position, floor);
    }
    const QTextBlock block = document->findBlock(position);
    // A blank block shows no useful format, so the probe moves to the next block with text, else
    // the nearest earlier one. When every block is blank it stays put.
    if (block.isValid() && block_is_blank(block)) {
        int target = -1;
        for (QTextBlock next = block.next(); next.isValid(); next = next.next()) {
            if (!block_is_blank(next)) {
                target = next.position();
                break;
            }
        }
        if (target < 0) {
            for (QTextBlock previous = block.previous(); previous.isValid(); previous = previous.previous()) {
                if (!block_is_blank(previous)) {
                    target = previous.position();
                    break;
                }
            }
        }
        if (target >= 0) position = target;
    }
    // After a jump forward the probe may sit on a break again. Stepping back still stops at floor.
    position = step_back_over_breaks(document, position, floor);
    // A fresh cursor with no selection, so charFormat() reads the character before the position.
    QTextCursor probe(_editor->document());
    probe.setPosition(position);
    return probe;
}

RichEditorPanel::FormatSnapshot RichEditorPanel::_editor_format_snapshot() {
    const QTextCursor caret = _editor->textCursor();
    const QTextCursor probe = _selection_probe_cursor();
    // At the caret itself the editor's typing format counts: a toolbar change without a
    // selection waits there for the next typed text.
    const bool at_caret = probe.position() == caret.position() && probe.anchor() == caret.anchor();
    // Elsewhere the probe character's own format is used.
    const QTextCharFormat format = at_caret ? _editor->currentCharFormat() : probe.charFormat();
    const QFont font = format.font();

    FormatSnapshot snapshot;
    const QStringList families = format.fontFamilies().toStringList();
    // The first explicit family wins, then the QFont's family, then the default font.
    snapshot.font_family = !families.isEmpty() && !families.first().isEmpty() ? families.first() : font.family();
    if (snapshot.font_family.isEmpty()) snapshot.font_family = DEFAULT_EMAIL_FONT;
    snapshot.font_size = format.fontPointSize();
    // pointSizeF() is not positive for fonts sized in pixels, which leads on to the CSS fallback.
    if (snapshot.font_size <= 0) snapshot.font_size = font.pointSizeF();
    if (snapshot.font_size <= 0) {
        // Selects one character after the probe, so the exported fragment has something to carry
        // its CSS size. A "16px" found there gives 12.
        QTextCursor next = probe;
        next.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
        snapshot.font_size = css_font_points(_selection_html(next));
    }
    if (snapshot.font_size <= 0) snapshot.font_size = DEFAULT_EMAIL_FONT_SIZE;
    snapshot.font_weight = format.fontWeight();
    snapshot.italic = format.fontItalic();
    snapshot.underline = format.fontUnderline();
    snapshot.alignment = probe.blockFormat().alignment();
    snapshot.text_color = format.foreground().color();
    // A missing background maps to transparent black, the same convention _choose_fill_color uses.
    snapshot.fill_color = format.background().style() == Qt::NoBrush ? QColor(0, 0, 0, 0) : format.background().color();
    return snapshot;
}

void RichEditorPanel::_sync_toolbar_from_editor() {
    const FormatSnapshot snapshot = _editor_format_snapshot();
    {
        // The blockers stop these value changes from firing the handlers that would merge formats
        // back into the text.
        const QSignalBlocker blocker(font_combo);
        int index = font_combo->findData(snapshot.font_family);
        // A family the list lacks, such as one not installed, shows the default entry.
        if (index < 0) index = font_combo->findData(DEFAULT_EMAIL_FONT);
        font_combo->setCurrentIndex(index);
    }
    {
        const QSignalBlocker blocker(size_spin);
        // Ties go to the even neighbour (10.5 shows 10).
        size_spin->setValue(std::clamp(int(std::nearbyint(snapshot.font_size)), 8, 48));
    }
    const auto set_checked = [](QToolButton *button, bool checked) {
        const QSignalBlocker blocker(button);
        button->setChecked(checked);
    };
    set_checked(bold_button, snapshot.font_weight >= QFont::Bold);
    set_checked(italic_button, snapshot.italic);
    set_checked(underline_button, snapshot.underline);
    set_checked(align_left_button, snapshot.alignment.testFlag(Qt::AlignLeft));
    set_checked(align_center_button, snapshot.alignment.testFlag(Qt::AlignHCenter));
    set_checked(align_right_button, snapshot.alignment.testFlag(Qt::AlignRight));
    text_color_button->setIcon(_toolbar_icon(QStringLiteral("text_color"), snapshot.text_color));
    // An invalid or transparent fill passes an invalid QColor, so the icon's bar is drawn in the
    // plain icon colour.
    const bool no_fill = !snapshot.fill_color.isValid() || snapshot.fill_color.alpha() == 0;
    fill_color_button->setIcon(_toolbar_icon(QStringLiteral("fill_color"), no_fill ? QColor() : snapshot.fill_color));
}

// --- Icons -----------------------------------------------------------------------------------

QIcon _toolbar_icon(const QString &name, const QColor &accent) {
    // Draws an 18x18 icon by name with a 2 px pen. Unknown names give a transparent, empty pixmap.
    QPixmap pixmap(18, 18);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(RichEditorPanel::TOOLBAR_ICON_COLOR, 2));
    // An invalid accent falls back to the icon colour.
    const QColor fill = accent.isValid() ? accent : RichEditorPanel::TOOLBAR_ICON_COLOR;
    // Four strokes at y 4, 8, 12 and 16. start_of maps each stroke's length to its x start.
    const auto lines = [&](const int (&lengths)[4], auto start_of) {
        const int ys[4] = {4, 8, 12, 16};
        for (int i = 0; i < 4; ++i) painter.drawLine(start_of(lengths[i]), ys[i], start_of(lengths[i]) + lengths[i], ys[i]);
    };
    if (name == QStringLiteral("text_color")) {
        QFont font(RichEditorPanel::DEFAULT_EMAIL_FONT);
        font.setPointSize(11);
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(QRect(0, 0, 18, 18), Qt::AlignCenter, QStringLiteral("A"));
        painter.fillRect(QRect(4, 14, 10, 2), fill);
    } else if (name == QStringLiteral("fill_color")) {
        painter.drawRect(QRect(4, 3, 10, 8));
        painter.fillRect(QRect(5, 12, 8, 2), fill);
    } else if (name == QStringLiteral("align_left")) {
        lines({10, 12, 10, 12}, [](int) { return 3; });
    } else if (name == QStringLiteral("align_center")) {
        // Centred strokes: length 14 runs from 2 to 16, and length 10 from 4 to 14.
        lines({10, 14, 10, 14}, [](int length) { return (18 - length) / 2; });
    } else if (name == QStringLiteral("align_right")) {
        // Every stroke ends at x 15; for example, length 12 starts at 3.
        lines({10, 12, 10, 12}, [](int length) { return 15 - length; });
    } else if (name == QStringLiteral("link")) {
        // Angles are in sixteenths of a degree, so 180 * 16 is a half circle. The two opposite
        // halves and the joining line draw a chain link.
        painter.drawArc(QRect(2, 6, 8, 6), 0, 180 * 16);
        painter.drawArc(QRect(8, 6, 8, 6), 180 * 16, 180 * 16);
        painter.drawLine(7, 9, 11, 9);
    } else if (name == QStringLiteral("image")) {
        painter.drawRect(QRect(2, 3, 14, 11));
        painter.drawEllipse(QRect(5, 5, 2, 2));
        const QPoint points[] = {{4, 12}, {8, 8}, {11, 11}, {14, 7}};
        painter.drawPolyline(points, 4);
    }
    // Drawing must be finished before the pixmap is turned into the icon.
    painter.end();
    return QIcon(pixmap);
}

}  // namespace envelorix
