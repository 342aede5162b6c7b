#include "envelorix/shell/pages/dashboard_page.h"

#include "envelorix/lang/translation.h"

#include <QGridLayout>
#include <QEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace envelorix {

namespace {

struct Metric {
    const char *key;
    const char *title_key;
    const char *english;
};

constexpr Metric kMetrics[] = {
    {"mail_profiles", "dashboard.metric_mail_profiles", "Mail profiles"},
    {"workflows", "dashboard.metric_workflows", "Workflows"},
    {"mail_templates", "dashboard.metric_mail_templates", "Mail templates"},
    {"address_books", "dashboard.metric_address_books", "Address books"},
    {"active_workflows", "dashboard.metric_active_workflows", "Active workflows"},
    {"runs_total", "dashboard.metric_runs_total", "Runs total"},
    {"mails_sent_total", "dashboard.metric_mails_sent_total", "Mails sent total"},
    {"errors", "dashboard.metric_errors", "Errors"},
};

// Rows of the latest events that stay in view however short the window is.
constexpr int kVisibleEventRows = 5;

// Never shorter than its header and kVisibleEventRows rows, in whatever font and row height.
class EventsTable : public QTableWidget {
public:
    explicit EventsTable(QWidget *parent) : QTableWidget(0, 6, parent) {}
    QSize minimumSizeHint() const override {
        QSize size = QTableWidget::minimumSizeHint();
        const int rows = kVisibleEventRows * verticalHeader()->defaultSectionSize();
        const int scroll_bar = horizontalScrollBar()->sizeHint().height();
        size.setHeight(std::max(size.height(), horizontalHeader()->sizeHint().height() + rows + scroll_bar + 2 * frameWidth()));
        return size;
    }
};

const std::vector<QString> &dashboard_columns() {
    static const std::vector<QString> columns = {QStringLiteral("timestamp"), QStringLiteral("source"),
                                                 QStringLiteral("type"),      QStringLiteral("status"),
                                                 QStringLiteral("workflow"),  QStringLiteral("summary")};
    return columns;
}

}  // namespace

DashboardPageWidget::DashboardPageWidget(QWidget *parent) : QWidget(parent) {
    // On a short screen (1366×768 at a 1.25× text scale) the buttons, counters and a readable
    // table are taller than the room the window has: the page scrolls instead of making the
    // window taller than the screen or squeezing the table to a row.
    auto *page_layout = new QVBoxLayout(this);
    page_layout->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    scroll->setWidget(content);
    page_layout->addWidget(scroll);
    auto *layout = new QVBoxLayout(content);
    // The page's room goes to the latest events: at 1366×768 and a 1.25× text scale at
    // least five of them show before the page has to be scrolled.
    layout->setContentsMargins(0, 0, 0, 0);
    // The four start tiles stand on the page itself: a frame around them would only take room.
    auto *start_grid = new QGridLayout();
    start_profiles_button = new QPushButton(this);
    start_workflows_button = new QPushButton(this);
    start_mail_templates_button = new QPushButton(this);
    start_address_books_button = new QPushButton(this);
    start_buttons = {start_profiles_button, start_workflows_button, start_mail_templates_button,
                     start_address_books_button};
    for (int i = 0; i < 4; ++i) start_grid->addWidget(start_buttons[size_t(i)], i / 2, i % 2);
    layout->addLayout(start_grid);

    auto *metrics_grid = new QGridLayout();
    int index = 0;
    for (const Metric &metric : kMetrics) {
        auto *box = new QGroupBox(this);
        auto *box_layout = new QVBoxLayout(box);
        box_layout->setContentsMargins(9, 2, 9, 2);  // the number alone: no room to spare
        auto *value = new QLabel(QStringLiteral("0"), box);
        value->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: 600;"));
        box_layout->addWidget(value);
        metric_labels[QLatin1String(metric.key)] = value;
        metric_boxes[QLatin1String(metric.key)] = box;
        metrics_grid->addWidget(box, index / 4, index % 4);
        ++index;
    }
    layout->addLayout(metrics_grid);

    latest_events_box = new QGroupBox(this);
    auto *events_layout = new QVBoxLayout(latest_events_box);
    // The table takes the height the page has left, so it scrolls only when the page is full.
    history_table = new EventsTable(latest_events_box);
    events_layout->addWidget(history_table);
    layout->addWidget(latest_events_box, 1);
    retranslate_ui();
}

QString DashboardPageWidget::td(const QString &key, const QString &fallback) const {
    return parent_td(this, key, fallback);
}

void DashboardPageWidget::retranslate_ui() {
    start_profiles_button->setText(td(QStringLiteral("dashboard.start_profiles"), QStringLiteral("Email Profile Wizard")));
    start_workflows_button->setText(td(QStringLiteral("dashboard.start_workflows"), QStringLiteral("Workflow Wizard")));
    start_mail_templates_button->setText(
        td(QStringLiteral("dashboard.start_templates"), QStringLiteral("Mail Template Wizard")));
    start_address_books_button->setText(
        td(QStringLiteral("dashboard.start_address_books"), QStringLiteral("Address Book Wizard")));
    for (const Metric &metric : kMetrics)
        metric_boxes[QLatin1String(metric.key)]->setTitle(td(QLatin1String(metric.title_key), QLatin1String(metric.english)));
    latest_events_box->setTitle(td(QStringLiteral("dashboard.latest_events"), QStringLiteral("Latest Events")));
    set_history_headers(history_table, dashboard_columns());
}

void DashboardPageWidget::set_metrics(const std::map<QString, QString> &metrics) {
    for (const auto &[key, label] : metric_labels) {
        const auto it = metrics.find(key);
        label->setText(it == metrics.end() ? QStringLiteral("0") : it->second);
    }
}

void DashboardPageWidget::set_history_rows(const std::vector<HistoryRow> &rows) {
    const HistoryTablePlace place = history_table_place(history_table, _rows);
    _rows = rows;
    fill_history_table(history_table, rows, dashboard_columns(),
                       td(QStringLiteral("history.empty"), QStringLiteral("No history yet.")),
                       td(QStringLiteral("history.click_details"), QStringLiteral("Click to open details.")));
    restore_history_table_place(history_table, rows, place, false);
}

void DashboardPageWidget::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) recolor_history_links(history_table, palette());
}

std::optional<HistoryRow> DashboardPageWidget::current_row() const { return history_row_at(history_table, _rows); }

}  // namespace envelorix
