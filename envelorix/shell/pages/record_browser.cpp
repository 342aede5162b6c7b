/*
 * Shows records as a list on the left and the chosen record's details on the right: a title, a
 * hint, a status line, badges, action buttons and a read-only body. set_records fills the list and
 * a map from row index to record, and the selection queries read back through that map.
 * remember_selection and restore_selection carry the selection across a refill by matching titles.
 * The row delegate draws each row's whole text wrapped to the list's width, and row_lines repeats
 * the same layout to report which lines a row shows in full. The constructor ends by calling
 * retranslate_ui, which also resets the count and the detail pane.
 */
#include "envelorix/shell/pages/record_browser.h"

#include "envelorix/core/utils.h"
#include "envelorix/lang/translation.h"
#include "envelorix/widgets/elided_text.h"
#include "envelorix/widgets/ui_style.h"

#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QApplication>
#include <QPainter>

#include <cmath>
#include <QVBoxLayout>

namespace envelorix {

namespace {

// What a row keeps beside its text: its title and the colour its entry asked for.
constexpr int kTitleRole = Qt::UserRole;
// Kept so changeEvent can work out the row's text colour again against a new palette.
constexpr int kColorRole = Qt::UserRole + 1;

// restore_selection compares titles through this key, so " Alpha " and "alpha" match; a blank
// title gives an empty key, which is never matched.
QString title_key(const QString &title) { return title.trimmed().toLower(); }

// The list's rows: a row's margin, border and padding (the style sheet below).
constexpr int kRowMarginV = 2;
constexpr int kRowBorder = 1;
constexpr int kRowPaddingH = 10;
constexpr int kRowPaddingV = 8;
// Sum of border and padding on each side horizontally: 1 + 10 = 11. The style sheet's horizontal
// margin is 0px, so no margin is added here.
constexpr int kRowBoxH = kRowBorder + kRowPaddingH;
// Vertically the 2px margin counts as well: 2 + 1 + 8 = 11 on each of the top and bottom edges.
constexpr int kRowBoxV = kRowMarginV + kRowBorder + kRowPaddingV;

// A row's text (the record's name, then its detail line) laid out at `width`, each line
// wrapped where it is too long. The line heights are those of the glyphs laid out, so a name
// in a script the list's font lacks, set in a taller fallback font, gets the room it is
// drawn in; a row sized from the font's own line height would cut it.
qreal lay_out_row_text(QTextLayout &layout, int width) {
    QTextOption option;
    // A word longer than the width still breaks, anywhere inside it, so no line is wider than
    // `width`.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal height = 0;
    layout.beginLayout();
    // Each new line takes the text the earlier lines left; the loop ends when the text is used up
    // and createLine returns an invalid line.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // When the viewport is narrower than the two boxes together, `width` is zero or less; the
        // line width is kept at least 1 pixel.
        line.setLineWidth(std::max(1, width));
        // The lines are stacked top to bottom, so the total returned is the sum of the heights of
        // the glyphs actually laid out.
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

// The text a row shows, its lines apart as a text layout takes them.
QString row_text(const QModelIndex &index) {
    // QTextLayout breaks a line at QChar::LineSeparator, so the name and its detail line start on
    // lines of their own.
    return index.data(Qt::DisplayRole).toString().replace(QLatin1Char('\n'), QChar::LineSeparator);
}

// Draws each row's whole text at the list's width, as tall as its lines need, never cut
// to "…": a long status line in some languages, or a name in another script, would
// otherwise be cut or scrolled to sideways.
class RecordRowDelegate : public QStyledItemDelegate {
public:
    // The list is kept so the row size follows its viewport's current width.
    explicit RecordRowDelegate(QListWidget *list) : QStyledItemDelegate(list), _list(list) {}

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        const int width = _list->viewport()->width();
        QTextLayout layout(row_text(index), option.font);
        // The text gets the row's width minus 11 on each side.
        const qreal height = lay_out_row_text(layout, width - 2 * kRowBoxH);
        // Example: two lines of 17px in a 300px viewport give a row 300 wide and 17 + 17 + 2 * 11
        // = 56 high.
        return {width, static_cast<int>(std::ceil(height)) + 2 * kRowBoxV};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        QStyleOptionViewItem box(option);
        initStyleOption(&box, index);
        // White matches the selected rows' colour in the style sheet. Otherwise the text takes the
        // palette's Text colour, which initStyleOption sets from the item's own foreground when it
        // has one.
        const QColor pen = (box.state & QStyle::State_Selected) ? QColor(QStringLiteral("#ffffff"))
                                                                : box.palette.color(QPalette::Text);
        // The style sheet draws the row's background, border and selection; the text is ours.
        box.text.clear();
        const QWidget *widget = option.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        // With its text cleared, the item control paints only the background, border and selection
        // state.
        style->drawControl(QStyle::CE_ItemViewItem, &box, painter, widget);
        const QRect text = text_rect(option.rect);
        QTextLayout layout(row_text(index), box.font);
        lay_out_row_text(layout, text.width());
        painter->save();
        // The clip keeps any line that runs past the row's text area from drawing over the next
        // row.
        painter->setClipRect(text);
        painter->setPen(pen);
        layout.draw(painter, text.topLeft());
        painter->restore();
    }

    // Used by both paint and row_lines, so the lines reported are the ones drawn.
    static QRect text_rect(const QRect &row) { return row.adjusted(kRowBoxH, kRowBoxV, -kRowBoxH, -kRowBoxV); }

private:
    QListWidget *_list;
};

}  // namespace

// An unknown or empty tone gets the grey set.
ToneColors tone_colors(const QString &tone) {
    if (tone == QLatin1String("success")) return {"#1f7a1f", "#1f7a1f", "#e9f7ec"};
    if (tone == QLatin1String("warning")) return {"#946200", "#946200", "#fff6dc"};
    if (tone == QLatin1String("error")) return {"#a12622", "#a12622", "#fde7e9"};
    if (tone == QLatin1String("info")) return {"#165996", "#165996", "#e8f2ff"};
    return {"#555555", "#555555", "#f1f3f4"};
}

// The heading and subtitle labels are created only for texts that are not blank, so either can
// stay null. retranslate_ui checks for that.
RecordBrowser::RecordBrowser(const QString &heading_title_, const QString &subtitle_, const QString &add_label_,
                             QWidget *parent, const QString &list_title_, const QString &detail_title_)
    : QWidget(parent), add_label(add_label_), list_title(list_title_), heading_title(heading_title_),
      subtitle_text(subtitle_), detail_title_text(detail_title_) {
    auto *layout = new QVBoxLayout(this);

    auto *header = new QVBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(6);
    if (!heading_title.trimmed().isEmpty()) {
        heading = new QLabel(this);
        heading->setTextFormat(Qt::PlainText);
        heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
        header->addWidget(heading);
    }
    if (!subtitle_text.trimmed().isEmpty()) {
        subtitle = new QLabel(this);
        subtitle->setTextFormat(Qt::PlainText);
        subtitle->setWordWrap(true);
        header->addWidget(subtitle);
    }
    // The add button comes first and a stretch closes the row. add_extra_button inserts before
    // that stretch.
    extra_buttons = new QHBoxLayout();
    add_button = new QPushButton(this);
    extra_buttons->addWidget(add_button);
    extra_buttons->addStretch();
    header->addLayout(extra_buttons);
    layout->addLayout(header);

    auto *body = new QHBoxLayout();
    left_group = new QGroupBox(this);
    auto *left_layout = new QVBoxLayout(left_group);
    list_widget = new QListWidget(left_group);
    // Several rows can be selected at once; selected_records returns all of them.
    list_widget->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_widget->setStyleSheet(QStringLiteral(
        "QListWidget { background: palette(base); border: 1px solid palette(mid); border-radius: 8px; padding: 4px; }"
        "QListWidget::item { background: transparent; border: 1px solid transparent; border-radius: 6px;"
        " padding: 8px 10px; margin: 2px 0px; }"
        "QListWidget::item:selected, QListWidget::item:selected:active, QListWidget::item:selected:!active"
        " { background: #315f7c; color: #ffffff; border-color: #274e67; }"));
    list_widget->setWordWrap(true);
    // Adjust lays the items out again when the list is resized, so sizeHint is asked again with
    // the new width.
    list_widget->setResizeMode(QListView::Adjust);
    // Rows are always laid out at the viewport's width, so there is nothing to scroll to sideways.
    list_widget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_widget->setItemDelegate(new RecordRowDelegate(list_widget));
    left_layout->addWidget(list_widget);
    item_count_label = new QLabel(left_group);
    left_layout->addWidget(item_count_label);
    // The list pane and the detail pane share the width 2 to 3.
    body->addWidget(left_group, 2);

    right_group = new QGroupBox(this);
    auto *right_layout = new QVBoxLayout(right_group);
    auto *title_row = new QHBoxLayout();
    // A record's name may be longer than the pane is wide.
    detail_title = new ElidedLabel(right_group);
    detail_title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    title_row->addWidget(detail_title);
    title_row->addStretch();
    detail_badges = new QHBoxLayout();
    title_row->addLayout(detail_badges);
    right_layout->addLayout(title_row);
    detail_hint = new QLabel(right_group);
    detail_hint->setTextFormat(Qt::PlainText);
    detail_hint->setWordWrap(true);
    right_layout->addWidget(detail_hint);
    detail_status = new QLabel(right_group);
    detail_status->setTextFormat(Qt::PlainText);
    detail_status->hide();
    right_layout->addWidget(detail_status);
    action_row = new QHBoxLayout();
    edit_button = new QPushButton(right_group);
    delete_button = new QPushButton(right_group);
    action_row->addWidget(edit_button);
    action_row->addWidget(delete_button);
    action_row->addStretch();
    right_layout->addLayout(action_row);
    detail_text = new QPlainTextEdit(right_group);
    detail_text->setReadOnly(true);
    right_layout->addWidget(detail_text);
    body->addWidget(right_group, 3);
    layout->addLayout(body);

    retranslate_ui();
}

QString RecordBrowser::td(const QString &key, const QString &fallback) const { return parent_td(this, key, fallback); }

QString RecordBrowser::_format_translation(const QString &key, const QString &fallback,
                                           const FormatArgs &values) const {
    return parent_format_translation(this, key, fallback, values);
}

// Besides setting the texts, this shows a count of 0 and the empty detail pane. A caller that
// retranslates while records are shown has to fill them in again.
void RecordBrowser::retranslate_ui() {
    if (heading) heading->setText(heading_title);
    if (subtitle) subtitle->setText(subtitle_text);
    add_button->setText(add_label);
    left_group->setTitle(list_title.isEmpty() ? td(QStringLiteral("browser.saved_items"), QStringLiteral("Saved items"))
                                              : list_title);
    right_group->setTitle(detail_title_text.isEmpty() ? td(QStringLiteral("browser.details"), QStringLiteral("Details"))
                                                      : detail_title_text);
    edit_button->setText(td(QStringLiteral("common.edit"), QStringLiteral("Edit")));
    delete_button->setText(td(QStringLiteral("common.delete"), QStringLiteral("Delete")));
    _set_count(0);
    clear_detail(td(QStringLiteral("browser.choose_item"), QStringLiteral("Choose an item on the left to inspect or edit it.")));
}

QPushButton *RecordBrowser::add_extra_button(const QString &label) {
    auto *button = new QPushButton(label, this);
    // Before the trailing stretch: after the add button and the earlier extra buttons.
    extra_buttons->insertWidget(extra_buttons->count() - 1, button);
    return button;
}

QPushButton *RecordBrowser::add_detail_button(const QString &label) {
    auto *button = new QPushButton(label, right_group);
    // Goes before the action row's trailing stretch, after Edit, Delete and the detail buttons
    // added earlier.
    action_row->insertWidget(action_row->count() - 1, button);
    return button;
}

void RecordBrowser::set_badge_click_handler(BadgeClickHandler handler) { _badge_click_handler = std::move(handler); }

void RecordBrowser::_set_count(int count) {
    // The {count|item|items} form lets the translation pick the singular or the plural from the
    // count.
    item_count_label->setText(_format_translation(QStringLiteral("browser.item_count"), QStringLiteral("{count} {count|item|items}"),
                                                  {{QStringLiteral("count"), QString::number(count)}}));
}

// Replaces every row and the whole row-to-record map, then makes the first row current when there
// is one.
void RecordBrowser::set_records(const std::vector<BrowserEntry> &entries) {
    list_widget->clear();
    _records.clear();
    int row = 0;
    for (const BrowserEntry &entry : entries) {
        auto *item = new QListWidgetItem();
        // A name stored with line breaks still takes one line; the tooltip shows the whole item.
        const QString title = single_line_name(entry.title);
        item->setText(entry.subtitle.isEmpty() ? title : title + QLatin1Char('\n') + entry.subtitle);
        item->setToolTip(item->text());
        item->setData(kTitleRole, entry.title);
        // A colour is stored and applied only when Qt accepts it as a colour name; other values
        // leave the row in the default text colour.
        if (!entry.color.isEmpty() && QColor::isValidColorName(entry.color)) {
            item->setData(kColorRole, entry.color);
            item->setForeground(readable_text_color(entry.color, palette()));
        }
        // Keys are row indices in the order of `entries`, so a row's index is its entry's position
        // in the vector.
        _records[row] = entry.record;
        // The map is filled before the row exists, so the current-row signal finds its record.
        list_widget->addItem(item);
        ++row;
    }
    _set_count(static_cast<int>(entries.size()));
    if (!entries.empty()) list_widget->setCurrentRow(0);
}

QStringList RecordBrowser::row_lines(int row) const {
    QStringList lines;
    const QListWidgetItem *item = list_widget->item(row);
    if (!item) return lines;
    const QModelIndex index = list_widget->model()->index(row, 0);
    // Returns the row's text split into the lines it is drawn in, keeping only those lines that
    // fit wholly inside the row's text area at its current width.
    const QRect text = RecordRowDelegate::text_rect(list_widget->visualItemRect(item));
    QTextLayout layout(row_text(index), list_widget->font());
    lay_out_row_text(layout, text.width());
    const QString whole = layout.text();
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        // A line the row's text rect does not hold wholly is not seen whole.
        if (line.y() + line.height() > text.height() + 1) break;
        lines << whole.mid(line.textStart(), line.textLength());
    }
    return lines;
}

std::optional<BrowserRecord> RecordBrowser::selected_record() const {
    const int row = list_widget->currentRow();
    const auto it = _records.find(row);
    // No current row (-1), or a row with no record in the map, gives nullopt.
    if (row < 0 || it == _records.end()) return std::nullopt;
    return it->second;
}

std::vector<BrowserRecord> RecordBrowser::selected_records() const {
    std::vector<int> rows;
    // selectedItems comes in no particular row order. Sorting first makes the records come out in
    // list order, and unique drops repeated rows.
    for (const QListWidgetItem *item : list_widget->selectedItems()) rows.push_back(list_widget->row(item));
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::vector<BrowserRecord> records;
    for (int row : rows)
        if (const auto it = _records.find(row); it != _records.end()) records.push_back(it->second);
    // With nothing selected, the current row alone counts as the selection.
    if (rows.empty())
        if (auto current = selected_record()) records.push_back(*current);
    return records;
}

RecordBrowser::SelectionMemory RecordBrowser::remember_selection() const {
    SelectionMemory memory;
    for (const QListWidgetItem *item : list_widget->selectedItems())
        memory.selected_titles << item->data(kTitleRole).toString();
    memory.scroll = list_widget->verticalScrollBar()->value();
    return memory;
}

void RecordBrowser::restore_selection(const SelectionMemory &memory) {
    QSet<QString> titles;
    for (const QString &title : memory.selected_titles) titles.insert(title_key(title));
    // A blank title would become an empty key; removing it keeps rows with blank titles from being
    // selected.
    titles.remove(QString());
    for (int row = 0; row < list_widget->count(); ++row) {
        QListWidgetItem *item = list_widget->item(row);
        // The current row is selected already; selecting it again would fix it in the selection,
        // and a later programmatic change of the current row would then add to it.
        if (!item->isSelected() && titles.contains(title_key(item->data(kTitleRole).toString())))
            item->setSelected(true);
    }
    // The raw scroll value is restored; the scroll bar clamps it to its range if the list is now
    // shorter.
    list_widget->verticalScrollBar()->setValue(memory.scroll);
}

void RecordBrowser::set_detail_status(const QString &text, const QString &tone) {
    // The tone is kept even when the status is hidden, so a later palette change styles the line
    // with it.
    _status_tone = tone;
    if (text.trimmed().isEmpty()) {
        detail_status->clear();
        detail_status->hide();
        return;
    }
    detail_status->setText(text);
    _style_status_line();
    detail_status->show();
}

void RecordBrowser::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // Only a palette change needs this work: the colours below are worked out from the palette.
    if (event->type() != QEvent::PaletteChange) return;
    for (int row = 0; row < list_widget->count(); ++row) {
        QListWidgetItem *item = list_widget->item(row);
        const QString color = item->data(kColorRole).toString();
        // Rows whose entry gave no valid colour have an empty value here and keep the default
        // colour.
        if (!color.isEmpty()) item->setForeground(readable_text_color(color, palette()));
    }
    _style_status_line();
}

void RecordBrowser::_style_status_line() {
    detail_status->setStyleSheet(
        QStringLiteral("color: %1; font-weight: bold; background: transparent; border: none; padding: 0px;")
            .arg(readable_text_color(tone_colors(_status_tone).status, palette()).name()));
}

void RecordBrowser::set_detail_badges(const std::vector<DetailBadge> &badges) {
    // Removes every layout item. Each widget is hidden at once, since deleteLater removes it only
    // on a later turn of the event loop.
    while (QLayoutItem *item = detail_badges->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (const DetailBadge &badge : badges) {
        const QString text = badge.text.trimmed();
        // A badge whose text is blank is not shown, even when it has an icon.
        if (text.isEmpty()) continue;
        // With no icon, trimming drops the leading space.
        const QString label = (badge.icon + QLatin1Char(' ') + text).trimmed();
        const ToneColors colors = tone_colors(badge.tone);
        const QString style = QStringLiteral("font-weight: bold; color: %1; background: %2; border: 1px solid %1; "
                                             "border-radius: 6px; padding: 3px 8px;")
                                  .arg(colors.badge_text, colors.badge_background);
        QWidget *widget = nullptr;
        const QString action = badge.action.trimmed();
        if (!action.isEmpty()) {
            auto *button = new QPushButton(label, right_group);
            button->setFlat(true);
            button->setCursor(Qt::PointingHandCursor);
            const QString value = badge.action_value;
            // The action and value are captured by copy. The handler is looked up at click time,
            // so it may be set after the badges are made; with none set, a click does nothing.
            connect(button, &QPushButton::clicked, this, [this, action, value] {
                if (_badge_click_handler) _badge_click_handler(action, value);
            });
            widget = button;
        } else {
            auto *plain = new QLabel(label, right_group);
            plain->setTextFormat(Qt::PlainText);
            widget = plain;
        }
        widget->setToolTip(badge.tooltip);
        widget->setStyleSheet(style);
        detail_badges->addWidget(widget);
    }
}

void RecordBrowser::clear_detail(const QString &hint) {
    // The body is left empty; status and badges take the defaults of set_detail, so the pane shows
    // only the title and the hint.
    set_detail(td(QStringLiteral("browser.no_selection"), QStringLiteral("No selection")), hint, QString());
}

void RecordBrowser::set_detail(const QString &title, const QString &hint, const QString &body,
                               const QString &status_text, const QString &status_tone,
                               const std::vector<DetailBadge> &badges) {
    detail_title->set_full_text(title);
    detail_hint->setText(hint);
    // Runs before the badges are rebuilt; a blank status text hides the status line.
    set_detail_status(status_text, status_tone);
    set_detail_badges(badges);
    detail_text->setPlainText(body);
}

}  // namespace envelorix
