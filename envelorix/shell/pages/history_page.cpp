#include "envelorix/shell/pages/history_page.h"

#include "envelorix/lang/translation.h"

#include <QComboBox>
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

struct Choice {
    const char *key;
    const char *english;
    const char *value;
};

constexpr Choice kDayModes[] = {{"history.day_mode_all", "All days", "all"},
                                {"history.day_mode_selected", "Selected day", "selected"},
                                {"history.day_mode_last_7", "Last 7 days", "last_7"},
                                {"history.day_mode_last_30", "Last 30 days", "last_30"}};
constexpr Choice kStatuses[] = {{"history.status_all", "All statuses", "all"},
                                {"history.status_errors", "Errors only", "errors"},
                                {"history.status_warn_error", "Warnings + errors", "warn_error"}};

const std::vector<QString> &history_columns() {
    static const std::vector<QString> columns = {
        QStringLiteral("timestamp"), QStringLiteral("source"),  QStringLiteral("type"),   QStringLiteral("status"),
        QStringLiteral("workflow"),  QStringLiteral("profile"), QStringLiteral("summary")};
    return columns;
}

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
    layout->addLayout(button_row);

    auto *filters = new QHBoxLayout();
    filters->setContentsMargins(0, 0, 0, 0);
    _day_label = new QLabel(this);
    day_mode_combo = new QComboBox(this);
    day_edit = new QDateEdit(QDate::currentDate(), this);
    day_edit->setCalendarPopup(true);
    day_edit->setEnabled(false);
    _workflow_label = new QLabel(this);
    workflow_combo = new QComboBox(this);
    _profile_label = new QLabel(this);
    profile_combo = new QComboBox(this);
    _status_label = new QLabel(this);
    status_combo = new QComboBox(this);
    filters->addWidget(_day_label);
    filters->addWidget(day_mode_combo);
    filters->addWidget(day_edit);
    filters->addWidget(_workflow_label);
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
    set_history_headers(history_table, history_columns());
    refill_choices(day_mode_combo, kDayModes, this);
    refill_choices(status_combo, kStatuses, this);
}

void HistoryPageWidget::set_date_locale(const QLocale &locale) {
    day_edit->setLocale(locale);
    QString format = locale.dateFormat(QLocale::ShortFormat);
    // A two-digit year is easily misread in a filter; show all four.
    if (!format.contains(QLatin1String("yyyy"))) format.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    day_edit->setDisplayFormat(format);
}

void HistoryPageWidget::set_rows(const std::vector<HistoryRow> &rows) {
    const QVariantList filters = _filter_state();
    const bool same_filters = _filled_with == filters;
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

void HistoryPageWidget::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) recolor_history_links(history_table, palette());
}

std::optional<HistoryRow> HistoryPageWidget::current_row() const { return history_row_at(history_table, _rows); }

}  // namespace envelorix
