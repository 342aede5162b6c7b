#pragma once

#include "envelorix/shell/pages/history_table.h"

#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <vector>

class QGroupBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace envelorix {

// The start page: four quick-start buttons, eight counters and the latest history entries.
class DashboardPageWidget : public QWidget {
    Q_OBJECT
public:
    explicit DashboardPageWidget(QWidget *parent = nullptr);
    QString td(const QString &key, const QString &fallback) const;
    void retranslate_ui();
    void set_metrics(const std::map<QString, QString> &metrics);
    // Shows the rows; the selected record and the place in the table are kept.
    void set_history_rows(const std::vector<HistoryRow> &rows);
    std::optional<HistoryRow> current_row() const;

    QPushButton *start_profiles_button = nullptr;
    QPushButton *start_workflows_button = nullptr;
    QPushButton *start_mail_templates_button = nullptr;
    QPushButton *start_address_books_button = nullptr;
    std::vector<QPushButton *> start_buttons;
    std::map<QString, QLabel *> metric_labels;
    std::map<QString, QGroupBox *> metric_boxes;
    QGroupBox *latest_events_box = nullptr;
    QTableWidget *history_table = nullptr;

protected:
    void changeEvent(QEvent *event) override;

private:
    std::vector<HistoryRow> _rows;
};

}  // namespace envelorix
