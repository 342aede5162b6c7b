#include "envelorix/shell/pages/history_table.h"

#include <QBrush>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMimeData>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "envelorix/lang/translation.h"
#include "envelorix/core/utils.h"
#include "envelorix/widgets/ui_style.h"
#include "envelorix/widgets/screen_fit.h"

#include <algorithm>
#include <set>

namespace envelorix {

namespace {

QString field(const HistoryRow &row, const QString &name) {
    if (name == QLatin1String("timestamp")) return row.timestamp;
    if (name == QLatin1String("source")) return row.source;
    if (name == QLatin1String("type")) return row.type;
    if (name == QLatin1String("status")) return row.status;
    // Names stored with line breaks (before names were kept on one line) take one line too.
    if (name == QLatin1String("workflow")) return single_line_name(row.workflow);
    if (name == QLatin1String("profile")) return single_line_name(row.profile);
    if (name == QLatin1String("summary")) return single_line_name(row.summary);
    return QString();
}

int row_of(const std::vector<HistoryRow> &rows, const QString &key) {
    if (key.isEmpty()) return -1;
    for (size_t row = 0; row < rows.size(); ++row)
        if (rows[row].record_key == key) return int(row);
    return -1;
}

QString key_at(const std::vector<HistoryRow> &rows, int row) {
    return row >= 0 && row < int(rows.size()) ? rows[size_t(row)].record_key : QString();
}

// Fits the columns on the next turn of the event loop, once for all the changes of a fill.
class ColumnFit : public QObject {
public:
    explicit ColumnFit(QTableView *table) : QObject(table), _table(table) {
        _pending.setSingleShot(true);
        _pending.setInterval(0);
        connect(&_pending, &QTimer::timeout, this, &ColumnFit::fit);
        QHeaderView *header = table->horizontalHeader();
        header->setStretchLastSection(false);
        // The widths set up to now are each column's share of a wide window.
        for (int column = 0; column < header->count(); ++column) _share.push_back(header->sectionSize(column));
        _viewport = table->viewport();
        _viewport->installEventFilter(this);
        table->installEventFilter(this);
        connect(header, &QHeaderView::sectionResized, this, [this](int column) {
            if (_fitting) return;
            // The user's own width stays; the other columns share what is left.
            if (column != _table->horizontalHeader()->count() - 1) _user_set.insert(column);
            _pending.start();
        });
        if (QAbstractItemModel *model = table->model()) {
            const auto later = [this] {
                if (!_fitting) _pending.start();
            };
            connect(model, &QAbstractItemModel::rowsInserted, this, later);
            connect(model, &QAbstractItemModel::rowsRemoved, this, later);
            connect(model, &QAbstractItemModel::dataChanged, this, later);
            connect(model, &QAbstractItemModel::modelReset, this, later);
            connect(model, &QAbstractItemModel::layoutChanged, this, later);
        }
        _pending.start();
    }

    bool eventFilter(QObject *watched, QEvent *event) override {
        // Compared as plain objects, without calling the table: events also come while the
        // table is being destroyed, when it is no longer a table.
        const QEvent::Type type = event->type();
        if ((watched == _viewport && type == QEvent::Resize) ||
            (watched == static_cast<QObject *>(parent()) && (type == QEvent::FontChange || type == QEvent::StyleChange)))
            _pending.start();
        return false;
    }

private:
    // Each column first gets its share or less when its texts need less; the room that frees
    // goes to the columns whose texts are cut, the summary (the last column) first, and what
    // is still left widens the summary. A text that stays cut shows whole in its tooltip.
    void fit() {
        QHeaderView *header = _table->horizontalHeader();
        const int count = header->count();
        if (count == 0) return;
        const int last = count - 1;
        // QTableView hides its override; the base class's public one reaches it.
        auto *view = static_cast<QAbstractItemView *>(_table);
        std::vector<int> wanted(size_t(count), 0), width(size_t(count), 0);
        int room = _table->viewport()->width();
        // Without rows (or with only the one that says there are none) the shares stay.
        bool rows = false;
        for (int row = 0; row < _table->model()->rowCount() && !rows; ++row) rows = _table->columnSpan(row, 0) == 1;
        for (int column = 0; column < count; ++column) {
            if (header->isSectionHidden(column)) continue;
            const size_t c = size_t(column);
            wanted[c] = std::max({view->sizeHintForColumn(column), header->sectionSizeHint(column),
                                  header->minimumSectionSize()});
            if (!rows && c < _share.size()) wanted[c] = std::max(wanted[c], _share[c]);
            const int share = c < _share.size() ? _share[c] : wanted[c];
            width[c] = _user_set.count(column) ? header->sectionSize(column)
                                               : std::max(std::min(wanted[c], share), header->minimumSectionSize());
            room -= width[c];
        }
        std::vector<int> order{last};
        for (int column = 0; column < last; ++column) order.push_back(column);
        for (const int column : order) {
            if (room <= 0) break;
            if (header->isSectionHidden(column) || _user_set.count(column)) continue;
            const int more = std::min(room, wanted[size_t(column)] - width[size_t(column)]);
            if (more <= 0) continue;
            width[size_t(column)] += more;
            room -= more;
        }
        if (room > 0) width[size_t(last)] += room;
        _fitting = true;
        for (int column = 0; column < count; ++column)
            if (!header->isSectionHidden(column) && header->sectionSize(column) != width[size_t(column)])
                header->resizeSection(column, width[size_t(column)]);
        _show_cut_texts_in_tooltips(wanted, width);
        _fitting = false;
    }

    void _show_cut_texts_in_tooltips(const std::vector<int> &wanted, const std::vector<int> &width) {
        QAbstractItemModel *model = _table->model();
        if (!model) return;
        // The blank the view keeps on each side of a cell's text.
        const int margin = 2 * (_table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, _table) + 1);
        for (int column = 0; column < model->columnCount(); ++column) {
            if (size_t(column) >= width.size() || wanted[size_t(column)] <= width[size_t(column)]) continue;
            for (int row = 0; row < model->rowCount(); ++row) {
                const QModelIndex index = model->index(row, column);
                const QString text = index.data(Qt::DisplayRole).toString();
                if (text.isEmpty() || _table->columnSpan(row, column) > 1) continue;
                const QVariant own_font = index.data(Qt::FontRole);
                const QFont font = own_font.isValid() ? own_font.value<QFont>() : _table->font();
                if (QFontMetrics(font).horizontalAdvance(text) + margin <= width[size_t(column)]) continue;
                const QString tip = index.data(Qt::ToolTipRole).toString();
                if (tip.startsWith(text)) continue;
                model->setData(index, tip.isEmpty() ? text : text + QStringLiteral("\n\n") + tip, Qt::ToolTipRole);
            }
        }
    }

    QTableView *_table;
    QObject *_viewport = nullptr;
    QTimer _pending;
    std::vector<int> _share;
    std::set<int> _user_set;
    bool _fitting = false;
};

}  // namespace

void fit_history_columns(QTableView *table) { new ColumnFit(table); }

void fill_history_table(QTableWidget *table, const std::vector<HistoryRow> &rows, const std::vector<QString> &columns,
                        const QString &empty_text, const QString &click_tooltip) {
    table->clearContents();
    table->clearSpans();
    if (rows.empty()) {
        table->setRowCount(1);
        table->setItem(0, 0, new QTableWidgetItem(empty_text));
        for (int column = 1; column < int(columns.size()); ++column) table->setItem(0, column, new QTableWidgetItem());
        // Across the row: the first column is too narrow for the text in some languages.
        if (columns.size() > 1) table->setSpan(0, 0, 1, int(columns.size()));
        return;
    }
    table->setRowCount(int(rows.size()));
    for (int r = 0; r < int(rows.size()); ++r) {
        for (int c = 0; c < int(columns.size()); ++c) {
            auto *item = new QTableWidgetItem(field(rows[r], columns[c]));
            if (columns[c] == QLatin1String("summary") && !rows[r].details_text.trimmed().isEmpty()) {
                QFont font = item->font();
                font.setUnderline(true);
                item->setFont(font);
                item->setForeground(QBrush(history_link_color(table->palette())));
                item->setToolTip(click_tooltip);
                item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            }
            table->setItem(r, c, item);
        }
    }
}

QColor history_link_color(const QPalette &palette) {
    // Readable on both row backgrounds, the alternate rows too (WCAG's 4.5:1 for text).
    return color_with_contrast(readable_text_color(QStringLiteral("#0d6b65"), palette),
                               {palette.color(QPalette::Base), palette.color(QPalette::AlternateBase)},
                               MIN_TEXT_CONTRAST);
}

void recolor_history_links(QTableWidget *table, const QPalette &palette) {
    for (int r = 0; r < table->rowCount(); ++r)
        for (int c = 0; c < table->columnCount(); ++c)
            if (QTableWidgetItem *item = table->item(r, c); item && item->font().underline())
                item->setForeground(QBrush(history_link_color(palette)));
}

HistoryTablePlace history_table_place(const QTableWidget *table, const std::vector<HistoryRow> &rows) {
    HistoryTablePlace place;
    place.current_key = key_at(rows, table->currentRow());
    place.current_column = std::max(table->currentColumn(), 0);
    const int top = table->rowAt(0);
    place.top_key = key_at(rows, top);
    place.top_offset = top < 0 ? 0 : -table->rowViewportPosition(top);
    place.scroll = table->verticalScrollBar()->value();
    return place;
}

void restore_history_table_place(QTableWidget *table, const std::vector<HistoryRow> &rows,
                                 const HistoryTablePlace &place, bool first_row_otherwise) {
    if (rows.empty()) return;
    const int current = row_of(rows, place.current_key);
    if (current >= 0)
        table->setCurrentCell(current, place.current_column);
    else if (first_row_otherwise)
        table->setCurrentCell(0, 0);
    else
        table->setCurrentCell(-1, -1);
    // The scroll range follows the new rows only once the delayed layout has run.
    table->doItemsLayout();
    QScrollBar *scroll = table->verticalScrollBar();
    const int top = row_of(rows, place.top_key);
    if (place.scroll == 0 || top < 0)
        scroll->setValue(place.scroll);
    else
        scroll->setValue(table->verticalHeader()->sectionPosition(top) + place.top_offset);
}

void set_history_headers(QTableWidget *table, const std::vector<QString> &columns) {
    QStringList labels;
    for (const QString &column : columns) {
        QString english = column;
        english[0] = english[0].toUpper();
        labels << parent_td(table, QStringLiteral("history.column_") + column, english);
    }
    table->setHorizontalHeaderLabels(labels);
}

std::optional<HistoryRow> history_row_at(const QTableWidget *table, const std::vector<HistoryRow> &rows) {
    const int row = table->currentRow();
    if (row < 0 || row >= int(rows.size())) return std::nullopt;
    return rows[size_t(row)];
}

namespace {

// The wrapping of the details view, given to its documents before it gets them.
constexpr QTextOption::WrapMode kDetailsWrap = QTextOption::WrapAtWordBoundaryOrAnywhere;

// Copies the selection as the plain text it is. The edit's own copy first makes a formatted
// copy of the selected part of the document: seconds on the window thread for every line of
// a run of 20,000 mails.
class DetailsText : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    QMimeData *createMimeDataFromSelection() const override {
        // The document's plain text has one character for each of its positions.
        const QTextCursor selection = textCursor();
        auto *copied = new QMimeData;
        copied->setText(document()->toPlainText().mid(selection.selectionStart(),
                                                       selection.selectionEnd() - selection.selectionStart()));
        return copied;
    }
};

}  // namespace

std::shared_ptr<QTextDocument> history_details_document(const QString &details_text, QThread *window_thread) {
    auto document = std::make_unique<QTextDocument>();
    document->setDocumentLayout(new QPlainTextDocumentLayout(document.get()));
    QTextOption option = document->defaultTextOption();
    option.setWrapMode(kDetailsWrap);
    document->setDefaultTextOption(option);
    document->setUndoRedoEnabled(false);
    document->setPlainText(details_text);
    // The view lays its document out again whenever its width changes, going through every
    // line, and each line's layout is made on first use: made here, the window thread only
    // clears them.
    for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next()) block.layout();
    document->moveToThread(window_thread);
    return std::shared_ptr<QTextDocument>(document.release(), [](QTextDocument *done) { done->deleteLater(); });
}

HistoryDetailsDialog::HistoryDetailsDialog(const QString &details_text, QWidget *parent) : QDialog(parent) {
    _build();
    text_edit->setPlainText(details_text);
}

HistoryDetailsDialog::HistoryDetailsDialog(std::shared_ptr<QTextDocument> details, QWidget *parent)
    : QDialog(parent), _details(std::move(details)) {
    _build();
    // Built with the program's font; a view with a font of its own shows it in that one.
    if (_details->defaultFont() != text_edit->font()) _details->setDefaultFont(text_edit->font());
    text_edit->setDocument(_details.get());
}

void HistoryDetailsDialog::_build() {
    setModal(true);
    setWindowTitle(parent_td(this, QStringLiteral("history.details_title"), QStringLiteral("History Details")));
    resize_within_screen(this, QSize(820, 620));
    auto *layout = new QVBoxLayout(this);
    text_edit = new DetailsText(this);
    text_edit->setReadOnly(true);
    text_edit->setWordWrapMode(kDetailsWrap);
    // A screen reader names the text by the dialog it fills.
    text_edit->setAccessibleName(windowTitle());
    layout->addWidget(text_edit);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch();
    auto *close_button = new QPushButton(parent_td(this, QStringLiteral("common.close"), QStringLiteral("Close")), this);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);
}

}  // namespace envelorix
