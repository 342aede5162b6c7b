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
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "envelorix/lang/translation.h"
#include "envelorix/widgets/ui_style.h"
#include "envelorix/widgets/screen_fit.h"

#include <algorithm>

namespace envelorix {

namespace {

QString field(const HistoryRow &row, const QString &name) {
    if (name == QLatin1String("timestamp")) return row.timestamp;
    if (name == QLatin1String("source")) return row.source;
    if (name == QLatin1String("type")) return row.type;
    if (name == QLatin1String("status")) return row.status;
    if (name == QLatin1String("workflow")) return row.workflow;
    if (name == QLatin1String("profile")) return row.profile;
    if (name == QLatin1String("summary")) return row.summary;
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

// Fits the last column on the next turn of the event loop, once for all the changes of a fill.
class LastColumnFit : public QObject {
public:
    explicit LastColumnFit(QTableView *table) : QObject(table), _table(table) {
        _pending.setSingleShot(true);
        _pending.setInterval(0);
        connect(&_pending, &QTimer::timeout, this, &LastColumnFit::fit);
        table->horizontalHeader()->setStretchLastSection(false);
        _viewport = table->viewport();
        _viewport->installEventFilter(this);
        table->installEventFilter(this);
        connect(table->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column) {
            if (column != _table->horizontalHeader()->count() - 1) _pending.start();
        });
        if (QAbstractItemModel *model = table->model()) {
            const auto later = [this] { _pending.start(); };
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
    void fit() {
        QHeaderView *header = _table->horizontalHeader();
        const int last = header->count() - 1;
        if (last < 0) return;
        int others = 0;
        for (int column = 0; column < last; ++column)
            if (!header->isSectionHidden(column)) others += header->sectionSize(column);
        const int room = _table->viewport()->width() - others;
        // QTableView hides its override; the base class's public one reaches it.
        const int text = std::max(static_cast<QAbstractItemView *>(_table)->sizeHintForColumn(last),
                                  header->sectionSizeHint(last));
        header->resizeSection(last, std::max({room, text, header->minimumSectionSize()}));
    }

    QTableView *_table;
    QObject *_viewport = nullptr;
    QTimer _pending;
};

}  // namespace

void keep_last_column_readable(QTableView *table) { new LastColumnFit(table); }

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
    return readable_text_color(QStringLiteral("#0d6b65"), palette);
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
    layout->addWidget(text_edit);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch();
    auto *close_button = new QPushButton(parent_td(this, QStringLiteral("common.close"), QStringLiteral("Close")), this);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);
}

}  // namespace envelorix
