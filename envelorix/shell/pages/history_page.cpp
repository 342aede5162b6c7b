/*
 * The history page's filter row, paging control and table, and the reading of one page at a time
 * off the window thread. `show_page` stores a wanted read; `_read_next` runs it through `run_job`.
 * Its callback shows the rows with `set_rows`, then queues a count that `_count_next` runs the
 * same way to complete the range label. Each queue keeps only the newest request. Every result is
 * checked against `_page_state`, so rows or totals for filters or a page the user has left are
 * dropped. `_page_starts` holds the cursor of each page up to the current one; `_step` pushes or
 * pops it and emits `page_changed`, and the window then calls `show_page` again.
 */
#include "envelorix/shell/pages/history_page.h"

#include "envelorix/lang/translation.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/widgets/date_field.h"
#include "envelorix/widgets/elided_text.h"

#include <QComboBox>
#include <utility>
#include <QEvent>
#include <QDate>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

namespace envelorix {

namespace {

// A combo entry: translation key, English fallback, and the value stored as item data that
// `_filter_state` compares.
struct Choice {
    const char *key;
    const char *english;
    const char *value;
};

// Both lists put "all" first, the value `refill_choices` picks when nothing was chosen before.
constexpr Choice kDayModes[] = {{"history.day_mode_all", "All days", "all"},
                                {"history.day_mode_selected", "Selected day", "selected"},
                                {"history.day_mode_last_7", "Last 7 days", "last_7"},
                                {"history.day_mode_last_30", "Last 30 days", "last_30"}};
constexpr Choice kStatuses[] = {{"history.status_all", "All statuses", "all"},
                                {"history.status_errors", "Errors only", "errors"},
                                {"history.status_warn_error", "Warnings + errors", "warn_error"}};

// One key per column of the seven-column table made in the constructor.
const std::vector<QString> &history_columns() {
    static const std::vector<QString> columns = {
        QStringLiteral("timestamp"), QStringLiteral("source"),  QStringLiteral("type"),   QStringLiteral("status"),
        QStringLiteral("workflow"),  QStringLiteral("profile"), QStringLiteral("summary")};
    return columns;
}

// Rebuilds the entries in the current language and keeps the chosen value. Signals are blocked so
// that clearing and re-adding report no filter change. With no earlier choice the "all" entry is
// taken, and a value no longer listed falls back to the first entry.
template <size_t N>
void refill_choices(QComboBox *combo, const Choice (&choices)[N], const HistoryPageWidget *page) {
    const QString previous = combo->currentData().toString();
    const QSignalBlocker blocker(combo);
    combo->clear();
    for (const Choice &choice : choices)
        combo->addItem(page->td(QLatin1String(choice.key), QLatin1String(choice.english)), QLatin1String(choice.value));
    const int index = combo->findData(previous.isEmpty() ? QStringLiteral("all") : previous);
    combo->setCurrentIndex(index < 0 ? 0 : index);
}

}  // namespace

HistoryPageWidget::HistoryPageWidget(QWidget *parent) : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    auto *button_row = new QHBoxLayout();
    delete_button = new QPushButton(this);
    button_row->addWidget(delete_button);
    button_row->addStretch();
    previous_page_button = new QPushButton(this);
    page_label = new QLabel(this);
    // The range text is built from translations and locale numbers, so it is never read as markup.
    page_label->setTextFormat(Qt::PlainText);
    next_page_button = new QPushButton(this);
    button_row->addWidget(previous_page_button);
    button_row->addWidget(page_label);
    button_row->addWidget(next_page_button);
    connect(previous_page_button, &QPushButton::clicked, this, [this] { _step(false); });
    connect(next_page_button, &QPushButton::clicked, this, [this] { _step(true); });
    layout->addLayout(button_row);

    auto *filters = new QHBoxLayout();
    filters->setContentsMargins(0, 0, 0, 0);
    _day_label = new QLabel(this);
    // Choice texts run long in some languages: every box of the row cuts rather than widens.
    day_mode_combo = new ElidingComboBox(this);
    day_edit = new DateField(QDate::currentDate(), this);
    day_edit->setCalendarPopup(true);
    // The date field starts on today and disabled.
    day_edit->setEnabled(false);
    _workflow_label = new QLabel(this);
    // Record names may be long: these two cut their entries rather than widen the window.
    workflow_combo = new ElidingComboBox(this);
    _profile_label = new QLabel(this);
    profile_combo = new ElidingComboBox(this);
    _status_label = new QLabel(this);
    status_combo = new ElidingComboBox(this);
    filters->addWidget(_day_label);
    filters->addWidget(day_mode_combo);
    filters->addWidget(day_edit);
    filters->addWidget(_workflow_label);
    // Workflow and profile share the row's spare width; the other boxes keep their own size.
    filters->addWidget(workflow_combo, 1);
    filters->addWidget(_profile_label);
    filters->addWidget(profile_combo, 1);
    filters->addWidget(_status_label);
    filters->addWidget(status_combo);
    layout->addLayout(filters);

    history_table = new QTableWidget(0, 7, this);
    layout->addWidget(history_table);
    retranslate_ui();
}

QString HistoryPageWidget::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

void HistoryPageWidget::retranslate_ui() {
    delete_button->setText(td(QStringLiteral("history.delete_history"), QStringLiteral("Delete history")));
    _day_label->setText(td(QStringLiteral("history.day"), QStringLiteral("Day")));
    _workflow_label->setText(td(QStringLiteral("history.workflow"), QStringLiteral("Workflow")));
    _profile_label->setText(td(QStringLiteral("history.profile"), QStringLiteral("Profile")));
    _status_label->setText(td(QStringLiteral("history.status"), QStringLiteral("Status")));
    // Each filter is named by its label for screen readers; the day field by the day's label too.
    for (const auto &[label, input] : {std::pair<QLabel *, QWidget *>{_day_label, day_mode_combo},
                                       {_day_label, day_edit},
                                       {_workflow_label, workflow_combo},
                                       {_profile_label, profile_combo},
                                       {_status_label, status_combo}}) {
        // A label has one buddy, the mode box, so the date field gets only the accessible name.
        if (input != day_edit) label->setBuddy(input);
        input->setAccessibleName(label->text());
    }
    set_history_headers(history_table, history_columns());
    refill_choices(day_mode_combo, kDayModes, this);
    refill_choices(status_combo, kStatuses, this);
    previous_page_button->setText(td(QStringLiteral("history.previous_page"), QStringLiteral("Previous page")));
    previous_page_button->setAccessibleName(previous_page_button->text());
    next_page_button->setText(td(QStringLiteral("history.next_page"), QStringLiteral("Next page")));
    next_page_button->setAccessibleName(next_page_button->text());
    // The range label is rebuilt in the new language.
    _show_paging();
}

void HistoryPageWidget::set_date_locale(const QLocale &locale) {
    day_edit->setLocale(locale);
    QString format = locale.dateFormat(QLocale::ShortFormat);
    // A two-digit year is easily misread in a filter; show all four.
    if (!format.contains(QLatin1String("yyyy"))) format.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    day_edit->setDisplayFormat(format);
    _locale = locale;
    // The range numbers are formatted with `_locale`, so the label is redrawn.
    _show_paging();
}

void HistoryPageWidget::set_rows(const std::vector<HistoryRow> &rows) {
    // The page serial is part of the key, so stepping to another page counts as a change even when
    // the filters stay the same.
    const QVariantList filters = _filter_state() << _page_serial;
    const bool same_filters = _filled_with == filters;
    // A default place makes the first row current and scrolls the table to the top.
    const HistoryTablePlace place = same_filters ? history_table_place(history_table, _rows) : HistoryTablePlace();
    _rows = rows;
    _filled_with = filters;
    fill_history_table(history_table, rows, history_columns(),
                       td(QStringLiteral("history.empty"), QStringLiteral("No history yet.")),
                       td(QStringLiteral("history.click_details"), QStringLiteral("Click to open details.")));
    restore_history_table_place(history_table, rows, place, true);
}

QVariantList HistoryPageWidget::_filter_state() const {
    return {day_mode_combo->currentData(), day_edit->date(), workflow_combo->currentData(),
            profile_combo->currentData(), status_combo->currentData()};
}

QVariantList HistoryPageWidget::_page_state() const {
    QVariantList state = _filter_state();
    // `_page_starts` is never empty: it starts as {nullopt}, and `_step` pops only when it holds
    // two or more entries.
    const std::optional<HistoryCursor> &start = _page_starts.back();
    // The first page's start is nullopt and adds nothing, so that page's state is the filter state
    // alone.
    if (start) state << start->stamp << int(start->kind) << start->id;
    return state;
}

void HistoryPageWidget::show_page(ReadPage read, CountRows count, ReadFailed failed) {
    // New filters restart at the first page. The serial bump makes `set_rows` drop the old place.
    if (_paged_with != _filter_state()) {
        _paged_with = _filter_state();
        _page_starts = {std::nullopt};
        _next_start.reset();
        _total.reset();
        _before.reset();
        ++_page_serial;
        _enable_paging();
    }
    // This overwrites any request still waiting, so only the newest one follows the running read.
    _read_wanted = ReadWanted{std::move(read), std::move(count), std::move(failed), _page_starts.back(), _page_state()};
    // While a read runs, its callback calls `_read_next` and picks this request up.
    if (!_reading) _read_next();
}

namespace {

// What a read job hands back: the page, or why there is none.
struct PageRead {
    std::optional<HistoryPageWidget::PageRows> page;
    bool restarted = false;  // the page asked for was empty: these are the first page's rows
    QString error;
};

// Runs on the worker job. An empty later page is read again from the start and marked restarted.
// An exception that is not a std::exception leaves `error` empty, so `failed` is not called.
PageRead read_page(const HistoryPageWidget::ReadPage &read, const std::optional<HistoryCursor> &start, int size) {
    PageRead result;
    try {
        result.page = read(start, size);
        // The entries of a later page are gone (deleted, purged): back to the first.
        if (result.page->rows.empty() && start) {
            result.page = read(std::nullopt, size);
            result.restarted = true;
        }
    } catch (const std::exception &error) {
        result.page.reset();
        result.error = error_text(error);
    } catch (...) {
        result.page.reset();  // the page stays as it was, and the next read may do better
    }
    return result;
}

}  // namespace

void HistoryPageWidget::_read_next() {
    if (!_read_wanted) return;
    _reading = true;
    // The request is taken out before the job starts, so a `show_page` call during the read queues
    // a fresh one.
    ReadWanted wanted = std::move(*_read_wanted);
    _read_wanted.reset();
    const auto show = [this, count = std::move(wanted.count), failed = std::move(wanted.failed),
                       state = std::move(wanted.state)](const PageRead &result) {
        _reading = false;
        // Rows of filters or a page left meanwhile would show under the wrong choice.
        if (state == _page_state()) {
            if (!result.page) {
                if (failed && !result.error.isEmpty()) failed(result.error);
            } else {
                // The cursors go back to the first page. `_page_state` changes with them, so the
                // count queued below carries the new state.
                if (result.restarted) {
                    _page_starts = {std::nullopt};
                    _before.reset();
                    ++_page_serial;
                }
                _next_start = result.page->next;
                _rows_shown = int(result.page->rows.size());
                set_rows(result.page->rows);
                _show_paging();
                // The count gets the current count function and the page's own start, so `_before`
                // and `_total` describe this page.
                _count_wanted = CountWanted{count, _page_starts.back(), _page_state()};
                if (!_counting) _count_next();
            }
        }
        // Runs the newest waiting read, if any.
        _read_next();
    };
    const quint64 job = run_job(
        this, [read = wanted.read, start = wanted.start, size = _page_size] { return read_page(read, start, size); },
        show);
    // No thread to read on: reading here at least shows the page.
    if (job == 0) show(read_page(wanted.read, wanted.start, _page_size));
}

// Forward needs a known next start; backward needs a page before the current one. `_total` is
// kept, since the filters are unchanged. `_before` is cleared, so the label falls back to its
// estimate. The window's following `show_page` keeps the cursors, because `_paged_with` still
// matches.
void HistoryPageWidget::_step(bool forward) {
    if (forward && !_next_start) return;
    if (!forward && _page_starts.size() < 2) return;
    if (forward)
        _page_starts.push_back(_next_start);
    else
        _page_starts.pop_back();
    // Where the page after this one starts is known once it is read.
    _next_start.reset();
    _before.reset();
    ++_page_serial;
    _enable_paging();
    Q_EMIT page_changed();
}

// Same single-slot queue as reads. A failed count leaves the label's earlier total in place.
void HistoryPageWidget::_count_next() {
    if (!_count_wanted) return;
    _counting = true;
    CountWanted wanted = std::move(*_count_wanted);
    _count_wanted.reset();
    const quint64 job = run_job(
        this,
        [count = std::move(wanted.count), start = wanted.start]() -> std::optional<HistoryCount> {
            try {
                return count(start);
            } catch (...) {
                // The range goes without its total; the page's own read reports a broken store.
                return std::nullopt;
            }
        },
        [this, state = std::move(wanted.state)](const std::optional<HistoryCount> &counted) {
            _counting = false;
            // A count for a page or filters the user has left is dropped.
            if (counted && state == _page_state()) {
                _total = counted->total;
                _before = counted->before;
                _show_paging();
            }
            _count_next();
        });
    // Without a worker there is no count, and `counting()` turns false.
    if (job == 0) _counting = false;  // no thread: the range goes without its total
}

// "101–200 of 58,824": until the count returns, the rows before the page are the pages
// stepped through, and the total is left out.
void HistoryPageWidget::_show_paging() {
    _enable_paging();
    // With no rows the label is empty.
    if (_rows_shown == 0) return page_label->clear();
    // For example, a page size of 100 on the third page (three starts) gives 200 before; with 50
    // rows shown the label reads "201–250".
    const qint64 before = _before.value_or(qint64(_page_starts.size() - 1) * _page_size);
    const QString first = _locale.toString(before + 1);
    const QString last = _locale.toString(before + _rows_shown);
    if (!_total) return page_label->setText(first + QChar(0x2013) + last);
    page_label->setText(parent_format_translation(this, QStringLiteral("history.page_range"),
                                                  QString::fromUtf8("{first}\u2013{last} of {total}"),
                                                  {{QStringLiteral("first"), first},
                                                   {QStringLiteral("last"), last},
                                                   {QStringLiteral("total"), _locale.toString(*_total)}}));
}

void HistoryPageWidget::_enable_paging() {
    // Back needs a stored earlier start; forward needs the cursor the last read returned.
    previous_page_button->setEnabled(_page_starts.size() > 1);
    next_page_button->setEnabled(_next_start.has_value());
}

void HistoryPageWidget::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // Link cells are recoloured to match the new palette.
    if (event->type() == QEvent::PaletteChange) recolor_history_links(history_table, palette());
}

std::optional<HistoryRow> HistoryPageWidget::current_row() const { return history_row_at(history_table, _rows); }

}  // namespace envelorix
