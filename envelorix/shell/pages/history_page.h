#pragma once

#include "envelorix/shell/pages/history_table.h"
#include "envelorix/store/storage.h"

#include <QVariantList>
#include <QLocale>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

class QComboBox;
class QDateEdit;
class QLabel;
class QPushButton;
class QTableWidget;

namespace envelorix {

// The history page: the filters, the "Delete history" button, the paging control and the
// table of rows the window builds.
class HistoryPageWidget : public QWidget {
    Q_OBJECT
public:
    // The rows of one page as the window reads them, and where the following page starts.
    struct PageRows {
        std::vector<HistoryRow> rows;
        std::optional<HistoryCursor> next;
    };
    // Both run on a worker job: they use nothing that lives on the window thread.
    using ReadPage = std::function<PageRows(const std::optional<HistoryCursor> &start, int size)>;
    using CountRows = std::function<HistoryCount(const std::optional<HistoryCursor> &start)>;
    // Told on the window thread why a page could not be read.
    using ReadFailed = std::function<void(const QString &message)>;

    explicit HistoryPageWidget(QWidget *parent = nullptr);
    QString td(const QString &key, const QString &fallback) const;
    void retranslate_ui();
    // Shows the day filter's date in the words and order of the interface language.
    void set_date_locale(const QLocale &locale);
    // Shows the rows. With the filters and the page as they were at the last fill (a refresh
    // after a run), the selected record and the place in the table are kept; after a change
    // of either the first row is current and the table starts at the top.
    void set_rows(const std::vector<HistoryRow> &rows);
    std::optional<HistoryRow> current_row() const;

    // Reads and shows the page the user is on: the same page while the filters stay as they
    // were (a refresh after a run), else the first; the first as well when the page is now
    // empty. `read` runs on a worker job, since a filter that matches little may read much of
    // a large history; the table keeps its rows until the new ones come. While a read runs,
    // later ones wait and only the newest of them follows, and rows read for filters or a page
    // the user has left meanwhile are dropped. `count` follows each shown page the same way
    // and fills in the range label when it returns.
    void show_page(ReadPage read, CountRows count, ReadFailed failed);
    // True until the rows of the newest page asked for are shown (or failed).
    bool reading() const { return _reading || _read_wanted.has_value(); }
    // True until the range label has the total of the page shown (or its count failed).
    bool counting() const { return _counting || _count_wanted.has_value(); }
    int page_size() const { return _page_size; }
    void set_page_size(int size) { _page_size = std::max(size, 1); }

    QPushButton *previous_page_button = nullptr;
    QPushButton *next_page_button = nullptr;
    QLabel *page_label = nullptr;

    QPushButton *delete_button = nullptr;
    QComboBox *day_mode_combo = nullptr;
    QDateEdit *day_edit = nullptr;
    QComboBox *workflow_combo = nullptr;
    QComboBox *profile_combo = nullptr;
    QComboBox *status_combo = nullptr;
    QTableWidget *history_table = nullptr;

Q_SIGNALS:
    // The user stepped to another page: the window reads it with `show_page`.
    void page_changed();

protected:
    void changeEvent(QEvent *event) override;

private:
    // The chosen day mode, date, workflow, profile and status, as one comparable list.
    QVariantList _filter_state() const;
    // The filters and the page's start, to tell whether a count still describes the page.
    QVariantList _page_state() const;
    void _step(bool forward);
    void _read_next();
    void _count_next();
    void _show_paging();
    void _enable_paging();

    QLabel *_day_label = nullptr;
    QLabel *_workflow_label = nullptr;
    QLabel *_profile_label = nullptr;
    QLabel *_status_label = nullptr;
    std::vector<HistoryRow> _rows;
    std::optional<QVariantList> _filled_with;

    int _page_size = 100;
    // Where each page from the first to the current one starts (the first at the newest).
    std::vector<std::optional<HistoryCursor>> _page_starts{std::nullopt};
    std::optional<HistoryCursor> _next_start;
    std::optional<QVariantList> _paged_with;
    int _page_serial = 0;  // changes with every step, so that the table starts at the top
    int _rows_shown = 0;
    std::optional<qint64> _total;   // of the current filters, once counted
    std::optional<qint64> _before;  // entries before the current page, once counted
    struct CountWanted {
        CountRows count;
        std::optional<HistoryCursor> start;
        QVariantList state;
    };
    std::optional<CountWanted> _count_wanted;
    bool _counting = false;
    struct ReadWanted {
        ReadPage read;
        CountRows count;
        ReadFailed failed;
        std::optional<HistoryCursor> start;
        QVariantList state;
    };
    std::optional<ReadWanted> _read_wanted;
    bool _reading = false;
    QLocale _locale;
};

}  // namespace envelorix
