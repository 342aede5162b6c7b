#pragma once

// The history rows shared by the history page and the dashboard's latest-events table.

#include "envelorix/shell/app_history.h"

#include <QColor>
#include <QDialog>
#include <QPalette>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

class QPlainTextEdit;
class QTableView;
class QTableWidget;
class QTextDocument;
class QThread;

namespace envelorix {

// Fills `table` with the rows in the given column order (field names of HistoryRow); an
// empty list shows one "No history yet." row. `empty_text` and `click_tooltip` are translated.
void fill_history_table(QTableWidget *table, const std::vector<HistoryRow> &rows, const std::vector<QString> &columns,
                        const QString &empty_text, const QString &click_tooltip);
// Column headers ("Timestamp", ...) in the language of the table's owning window.
void set_history_headers(QTableWidget *table, const std::vector<QString> &columns);
std::optional<HistoryRow> history_row_at(const QTableWidget *table, const std::vector<HistoryRow> &rows);
// The colour of the summary links (#0d6b65, lighter on a dark palette); the table's links
// take it again after a change of the palette.
QColor history_link_color(const QPalette &palette);
void recolor_history_links(QTableWidget *table, const QPalette &palette);

// Shares the table's width among its columns: a column whose texts need less than the width
// it was set up with gives the rest to the columns whose texts are cut, the last one (the
// summary) first; the summary takes what is left over. A text that still does not fit shows
// whole in its tooltip, so no column has to be scrolled to sideways to be read. Follows new
// rows, a resize of the table and the widths the user gives columns.
void fit_history_columns(QTableView *table);

// Where a reader is in the table: the record of the current row and its column, the record of
// the topmost visible row and how far that row is scrolled past the top.
struct HistoryTablePlace {
    QString current_key;
    int current_column = 0;
    QString top_key;
    int top_offset = 0;
    int scroll = 0;
};
HistoryTablePlace history_table_place(const QTableWidget *table, const std::vector<HistoryRow> &rows);
// After a refill: the row of the remembered record becomes current again (else the first row
// when `first_row_otherwise`), and the remembered top row stays where it was on screen;
// a table scrolled to the very top stays there, so the newest rows come into view.
void restore_history_table_place(QTableWidget *table, const std::vector<HistoryRow> &rows,
                                 const HistoryTablePlace &place, bool first_row_otherwise);

// The details text of a row ready for the dialog, built on any thread: a run's details list
// every delivery, 120,000 lines for a run of 20,000 mails, too many to lay out on the window
// thread. It is handed to `window_thread` and used only there after; when the last holder
// lets go, that thread's event loop deletes it, in a turn of its own.
std::shared_ptr<QTextDocument> history_details_document(const QString &details_text, QThread *window_thread);

// "History Details": the details text of one row, read-only, with a Close button.
class HistoryDetailsDialog : public QDialog {
    Q_OBJECT
public:
    HistoryDetailsDialog(const QString &details_text, QWidget *parent);
    // A document from history_details_document, shown as it is.
    HistoryDetailsDialog(std::shared_ptr<QTextDocument> details, QWidget *parent);
    QPlainTextEdit *text_edit = nullptr;

private:
    void _build();
    std::shared_ptr<QTextDocument> _details;
};

}  // namespace envelorix
