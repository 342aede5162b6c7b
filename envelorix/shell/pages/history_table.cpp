#include "envelorix/shell/pages/history_table.h"

#include <QBrush>
#include <QFont>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "envelorix/lang/translation.h"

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

}  // namespace

void fill_history_table(QTableWidget *table, const std::vector<HistoryRow> &rows, const std::vector<QString> &columns,
                        const QString &empty_text, const QString &click_tooltip) {
    table->clearContents();
    if (rows.empty()) {
        table->setRowCount(1);
        table->setItem(0, 0, new QTableWidgetItem(empty_text));
        for (int column = 1; column < int(columns.size()); ++column) table->setItem(0, column, new QTableWidgetItem());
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
                item->setForeground(QBrush(QColor(QStringLiteral("#0d6b65"))));
                item->setToolTip(click_tooltip);
                item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            }
            table->setItem(r, c, item);
        }
    }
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

HistoryDetailsDialog::HistoryDetailsDialog(const QString &details_text, QWidget *parent) : QDialog(parent) {
    setModal(true);
    setWindowTitle(parent_td(this, QStringLiteral("history.details_title"), QStringLiteral("History Details")));
    resize(820, 620);
    auto *layout = new QVBoxLayout(this);
    text_edit = new QPlainTextEdit(this);
    text_edit->setReadOnly(true);
    text_edit->setPlainText(details_text);
    layout->addWidget(text_edit);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch();
    auto *close_button = new QPushButton(parent_td(this, QStringLiteral("common.close"), QStringLiteral("Close")), this);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);
}

}  // namespace envelorix
