#pragma once

// The history rows shared by the history page and the dashboard's latest-events table.

#include "envelorix/shell/app_history.h"

#include <QDialog>
#include <QString>
#include <optional>
#include <vector>

class QPlainTextEdit;
class QTableWidget;

namespace envelorix {

// Fills `table` with the rows in the given column order (field names of HistoryRow); an
// empty list shows one "No history yet." row. `empty_text` and `click_tooltip` are translated.
void fill_history_table(QTableWidget *table, const std::vector<HistoryRow> &rows, const std::vector<QString> &columns,
                        const QString &empty_text, const QString &click_tooltip);
// Column headers ("Timestamp", ...) in the language of the table's owning window.
void set_history_headers(QTableWidget *table, const std::vector<QString> &columns);
std::optional<HistoryRow> history_row_at(const QTableWidget *table, const std::vector<HistoryRow> &rows);

// "History Details": the details text of one row, read-only, with a Close button.
class HistoryDetailsDialog : public QDialog {
    Q_OBJECT
public:
    HistoryDetailsDialog(const QString &details_text, QWidget *parent);
    QPlainTextEdit *text_edit = nullptr;
};

}  // namespace envelorix
