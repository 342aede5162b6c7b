#pragma once

#include "envelorix/shell/pages/history_table.h"

#include <QVariantList>
#include <QLocale>
#include <QWidget>
#include <optional>
#include <vector>

class QComboBox;
class QDateEdit;
class QLabel;
class QPushButton;
class QTableWidget;

namespace envelorix {

// The history page: the filters, the "Delete history" button and the table of rows the
// window builds.
class HistoryPageWidget : public QWidget {
    Q_OBJECT
public:
    explicit HistoryPageWidget(QWidget *parent = nullptr);
    QString td(const QString &key, const QString &fallback) const;
    void retranslate_ui();
    // Shows the day filter's date in the words and order of the interface language.
    void set_date_locale(const QLocale &locale);
    // Shows the rows. With the filters as they were at the last fill (a refresh after a run),
    // the selected record and the place in the table are kept; after a change of the filters
    // the first row is current and the table starts at the top.
    void set_rows(const std::vector<HistoryRow> &rows);
    std::optional<HistoryRow> current_row() const;

    QPushButton *delete_button = nullptr;
    QComboBox *day_mode_combo = nullptr;
    QDateEdit *day_edit = nullptr;
    QComboBox *workflow_combo = nullptr;
    QComboBox *profile_combo = nullptr;
    QComboBox *status_combo = nullptr;
    QTableWidget *history_table = nullptr;

protected:
    void changeEvent(QEvent *event) override;

private:
    // The chosen day mode, date, workflow, profile and status, as one comparable list.
    QVariantList _filter_state() const;

    QLabel *_day_label = nullptr;
    QLabel *_workflow_label = nullptr;
    QLabel *_profile_label = nullptr;
    QLabel *_status_label = nullptr;
    std::vector<HistoryRow> _rows;
    std::optional<QVariantList> _filled_with;
};

}  // namespace envelorix
