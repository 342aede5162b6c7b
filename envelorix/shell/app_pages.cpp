/*
 * Rebuilds the main window's pages from the store and the mail profile repository: the four record
 * browsers (profiles, workflows, mail templates, address books), the dashboard, the history page
 * and the settings page. refresh_all records the current names and row selections, calls
 * _refresh_pages in a fixed order, and then restores the selections. Each record refresh rebuilds
 * its entries, reselects a row by title and then draws the detail for the current row. Each page
 * refresh first checks its page or manager pointer and returns early while it is null. Workflow
 * run totals over a long history are summed in a worker job, and _summing_run_totals allows only
 * one such job per workflow id. Workflow start and finish handlers update the running set, the
 * last run summaries and the status bar, and combine bursts of finishes into one deferred
 * refresh_all.
 */
#include "envelorix/shell/app.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/core/utils.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/shell/pages/about_dialog.h"
#include "envelorix/shell/pages/dashboard_page.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/settings_page.h"
#include "envelorix/shell/pages/tray_icon.h"
#include "envelorix/widgets/ui_style.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLockFile>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSvgRenderer>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace envelorix {

// Each selection is read before any page is refilled, because the refills replace the list entries
// and move the current rows.
void EnvelorixApp::refresh_all() {
    const auto profile = _selected_profile();
    const auto workflow = _selected_workflow();
    const auto mail_template = _selected_mail_template();
    const auto address_book = _selected_address_book();
    // The current rows are found again by name below; the other selected rows and the scroll
    // positions are put back after the refill.
    std::vector<std::pair<RecordBrowser *, RecordBrowser::SelectionMemory>> selections;
    // Only browsers that exist are remembered; a page that has not been built contributes nothing,
    // and its refresh returns early.
    for (RecordBrowser *browser : {profiles_browser, workflows_browser, mail_templates_browser, address_books_browser})
        if (browser) selections.emplace_back(browser, browser->remember_selection());
    // Only a name is passed down, so a row is found again after the refill even if its position
    // changed. If nothing was selected, nullopt is passed, and that refresh reselects nothing by
    // name.
    _refresh_pages(profile ? std::optional<QString>(profile->profile_name) : std::nullopt,
                   workflow ? std::optional<QString>(workflow->name) : std::nullopt,
                   mail_template ? std::optional<QString>(mail_template->name) : std::nullopt,
                   address_book ? std::optional<QString>(address_book->name) : std::nullopt);
    // This restore runs after every refill, so it acts on the final entries and is not undone by a
    // later page refresh.
    for (const auto &[browser, memory] : selections) browser->restore_selection(memory);
}

void EnvelorixApp::_refresh_pages(const std::optional<QString> &profile, const std::optional<QString> &workflow,
                                  const std::optional<QString> &mail_template,
                                  const std::optional<QString> &address_book) {
    // The order is fixed: dashboard, the four record pages, history, then settings. Each call
    // reads the store again and does not depend on the ones before it.
    refresh_start();
    refresh_profiles(profile);
    refresh_workflows(workflow);
    refresh_mail_templates(mail_template);
    refresh_address_books(address_book);
    refresh_history();
    refresh_settings_page();
}

void EnvelorixApp::_schedule_refresh_all() {
    // Repeated calls before the timer fires are combined into one refresh. For example, three
    // workflows finishing in the same event loop pass schedule a single refresh_all.
    if (_refresh_pending) return;
    _refresh_pending = true;
    // A zero-delay single shot runs after the current event has been handled, and it is bound to
    // this, so it does not fire once the window is destroyed.
    QTimer::singleShot(0, this, [this] {
        // The flag is cleared before the refresh runs, so a refresh that schedules another one
        // queues a new pass instead of being dropped.
        _refresh_pending = false;
        _guarded([this] { refresh_all(); });
    });
}

bool EnvelorixApp::_select_browser_entry_by_title(QListWidget *list_widget, const std::vector<BrowserEntry> &entries,
                                                  const std::optional<QString> &remembered_title) {
    // Returns false without touching the list when there is no name or only a blank one, so the
    // list keeps whatever row the refill left current.
    if (!remembered_title) return false;
    const QString probe = remembered_title->trimmed().toLower();
    if (probe.isEmpty()) return false;
    for (size_t row = 0; row < entries.size(); ++row) {
        // The match ignores case and surrounding spaces, and the first match wins. For example, "
        // Weekly Report " selects the entry titled "weekly report".
        if (entries[row].title.trimmed().toLower() == probe) {
            list_widget->setCurrentRow(int(row));
            return true;
        }
    }
    return false;
}

// --- Record pages ---------------------------------------------------------------------------

// Every refresh passes over a page that is not built yet: it is filled when first opened.

void EnvelorixApp::refresh_profiles(const std::optional<QString> &selected_profile_name) {
    if (!mail_profiles_manager) return;
    std::vector<BrowserEntry> entries;
    // The list order comes from list_profiles, and rows are matched by index in the selection
    // helper, so entries must stay in the same order as the list widget.
    for (const MailProfileRecord &profile : mail_profile_repository->list_profiles())
        entries.push_back(profile_browser_entry(profile, _translate_fn()));
    mail_profiles_manager->set_profiles(entries);
    // The detail is drawn after the selection so it shows the reselected profile, not the row the
    // refill left current.
    _select_browser_entry_by_title(profiles_browser->list_widget, entries, selected_profile_name);
    refresh_profiles_detail();
}

void EnvelorixApp::refresh_workflows(const std::optional<QString> &selected_workflow_name) {
    if (!workflows_manager) return;
    std::optional<QString> name = selected_workflow_name;
    // When the caller gives no name, the workflow that is current before the refill is kept. This
    // lets a direct call from elsewhere preserve the selection.
    if (!name)
        if (const auto current = _selected_workflow()) name = current->name;
    std::vector<BrowserEntry> entries;
    // The set of running workflow names is passed in so each entry can show whether its workflow
    // is running.
    for (const Workflow &workflow : storage->list_workflows())
        entries.push_back(workflow_browser_entry(workflow, _running_workflow_names, _translate_fn()));
    // The refill and the selection move the current row; the detail is shown once, after them.
    _filling_workflows = true;
    // refresh_workflows_detail returns early while the flag is set, so row changes made by the
    // refill and the reselection do not redraw the detail with partial data.
    try {
        workflows_manager->set_workflows(entries);
        _select_browser_entry_by_title(workflows_browser->list_widget, entries, name);
    } catch (...) {
        // The flag is reset before rethrowing. If it stayed set, every later workflow detail
        // refresh would return early.
        _filling_workflows = false;
        throw;
    }
    _filling_workflows = false;
    refresh_workflows_detail();
}

void EnvelorixApp::refresh_mail_templates(const std::optional<QString> &selected_template_name) {
    if (!mail_templates_manager) return;
    // Unlike the other pages, the entries are built in one call from the whole template list,
    // which lets variants of one template be grouped together.
    const std::vector<BrowserEntry> entries = template_browser_entries(storage->list_mail_templates(), _translate_fn());
    mail_templates_manager->set_templates(entries);
    _select_browser_entry_by_title(mail_templates_browser->list_widget, entries, selected_template_name);
    refresh_mail_templates_detail();
}

void EnvelorixApp::refresh_address_books(const std::optional<QString> &selected_address_book_name) {
    if (!address_books_manager) return;
    std::vector<BrowserEntry> entries;
    for (const AddressBook &book : storage->list_address_books())
        entries.push_back(address_book_browser_entry(book, _translate_fn()));
    address_books_manager->set_address_books(entries);
    _select_browser_entry_by_title(address_books_browser->list_widget, entries, selected_address_book_name);
    refresh_address_books_detail();
}

void EnvelorixApp::refresh_profiles_detail() {
    if (!mail_profiles_manager) return;
    const auto profile = _selected_profile();
    // With no current profile the detail is cleared, so an earlier profile's detail never stays on
    // screen.
    if (!profile) return mail_profiles_manager->clear_profile_detail();
    mail_profiles_manager->show_profile_detail(profile_detail_view(*profile, _translate_fn()));
}

void EnvelorixApp::refresh_workflows_detail() {
    if (!workflows_manager || _filling_workflows) return;
    const auto workflow = _selected_workflow();
    if (!workflow) return workflows_manager->clear_workflow_detail();
    // The "-" defaults remain when no profile owns the workflow's account, or when the workflow
    // has no account id.
    std::map<QString, QString> labels = {{QStringLiteral("smtp"), QStringLiteral("-")},
                                         {QStringLiteral("imap"), QStringLiteral("-")}};
    for (const MailProfileRecord &profile : mail_profile_repository->list_profiles()) {
        // A profile matches only when it has an account with an id equal to the workflow's. If
        // several profiles match, the last one in the list sets the label.
        if (profile.smtp_account && profile.smtp_account->id && profile.smtp_account->id == workflow->smtp_account_id)
            labels[QStringLiteral("smtp")] =
                profile.profile_name.isEmpty()
                    ? _format_translation(QStringLiteral("profile.smtp_account_fallback"),
                                          QStringLiteral("SMTP account {id}"),
                                          {{QStringLiteral("id"), QString::number(*profile.smtp_account->id)}})
                    : profile.profile_name;
        if (profile.imap_account && profile.imap_account->id && profile.imap_account->id == workflow->imap_account_id)
            labels[QStringLiteral("imap")] =
                profile.profile_name.isEmpty()
                    ? _format_translation(QStringLiteral("profile.imap_account_fallback"),
                                          QStringLiteral("IMAP account {id}"),
                                          {{QStringLiteral("id"), QString::number(*profile.imap_account->id)}})
                    : profile.profile_name;
    }
    // Totals counted by the store and the newest run. The store keeps the totals it summed, so
    // after the first time only new runs are added; a sum over more runs than the window
    // thread may take is made on a thread, and the detail waits for it.
    constexpr qint64 kRunsSummedOnWindow = 5000;
    // A workflow without an id keeps these default-built totals and has no newest run.
    WorkflowRunTotals totals;
    std::optional<WorkflowRun> newest;
    if (workflow->id) {
        // While a background sum for this id is running, the store is not asked again.
        // workflow_run_totals_within returns no value when the window-thread limit cannot give the
        // totals, and that case also goes to the background.
        const std::optional<WorkflowRunTotals> summed =
            _summing_run_totals.count(*workflow->id)
                ? std::nullopt
                : storage->workflow_run_totals_within(*workflow->id, kRunsSummedOnWindow);
        if (!summed) {
            // The detail is cleared rather than left showing another workflow's totals while the
            // sum runs. It is redrawn when the job ends.
            workflows_manager->clear_workflow_detail();
            return _sum_run_totals_in_background(*workflow->id);
        }
        totals = *summed;
        // Only one run is requested, and the first one returned is used as the newest.
        if (std::vector<WorkflowRun> runs = storage->list_workflow_runs(1, workflow->id); !runs.empty())
            newest = std::move(runs.front());
    }
    // Summaries are keyed by workflow name, because _on_workflow_finished stores them by the name
    // it receives.
    const auto last_summary = _last_run_summaries.find(workflow->name);
    workflows_manager->show_workflow_detail(workflow_detail_view(
        *workflow, totals, newest, _running_workflow_names, _translate_fn(), _format_translation_fn(), labels,
        last_summary == _last_run_summaries.end() ? std::nullopt : std::optional<QString>(last_summary->second)));
}

void EnvelorixApp::_sum_run_totals_in_background(qint64 workflow_id) {
    // A failed insert means a job for this id is already running, so at most one sum per workflow
    // runs at a time.
    if (!_summing_run_totals.insert(workflow_id).second) return;
    // A sum over a long history leaves the window thread; the window refreshes when it is kept.
    WorkerJobs::instance().start(this, [this, store = storage, workflow_id]() -> JobContinuation {
        // Errors are turned into text inside the job and reported by the continuation, instead of
        // escaping from the worker.
        std::optional<QString> failure;
        try {
            store->workflow_run_totals(workflow_id);  // kept by the store for the detail
        } catch (const std::exception &error) {
            failure = error_text(error);
        }
        return [this, workflow_id, failure] {
            // The id is erased first, on both success and failure, so a later detail refresh can
            // query the store or start a new sum.
            _summing_run_totals.erase(workflow_id);
            if (failure) return _show_error(*failure);
            // The detail is redrawn only if the same workflow is still selected. If the user moved
            // to another workflow, its detail is left as it is.
            const auto selected = _selected_workflow();
            if (selected && selected->id == workflow_id) _guarded([this] { refresh_workflows_detail(); });
        };
    });
}

void EnvelorixApp::refresh_mail_templates_detail() {
    if (!mail_templates_manager) return;
    const auto mail_template = _selected_mail_template();
    if (!mail_template) return mail_templates_manager->clear_template_detail();
    // The dependencies are computed from every variant in the template's set, not just the
    // selected one, across all stored workflows.
    const std::vector<MailTemplate> variants = _mail_template_variants(mail_template);
    const QStringList dependencies =
        template_set_dependencies(variants, storage->list_workflows(), _translate_fn());
    mail_templates_manager->show_template_detail(
        template_detail_view(*mail_template, variants, dependencies, _translate_fn()));
}

void EnvelorixApp::refresh_address_books_detail() {
    if (!address_books_manager) return;
    const auto book = _selected_address_book();
    if (!book) return address_books_manager->clear_address_book_detail();
    // A book without an id has not been stored yet, so no workflow can refer to it and the list is
    // empty.
    const QStringList dependencies = book->id ? _workflow_dependencies_for_address_book(*book->id) : QStringList();
    address_books_manager->show_address_book_detail(address_book_detail_view(*book, dependencies, _translate_fn()));
}

namespace {

// Ten rows per kind are loaded for the dashboard table, and the table keeps at most ten rows in
// total.
constexpr int kDashboardKindRows = 10;
// Number of newest history entries per kind that the dashboard counters cover.
constexpr int kDashboardHistoryWindow = 1000;

// An absent id becomes an invalid QVariant. The "All" filter entries use this invalid value, and
// optional_id_of turns it back into nullopt.
QVariant optional_id_value(const OptionalId &id) { return id ? QVariant(qlonglong(*id)) : QVariant(); }

OptionalId optional_id_of(const QVariant &value) {
    // An invalid value maps back to nullopt, and a valid one is read as a 64-bit id, so the pair
    // round-trips an OptionalId.
    return value.isValid() ? OptionalId(value.toLongLong()) : std::nullopt;
}

}  // namespace

void EnvelorixApp::refresh_start() {
    if (!start_page) return;
    const std::vector<MailProfileRecord> profiles = mail_profile_repository->list_profiles();
    const std::vector<Workflow> workflows = storage->list_workflows();
    // The counters look at the newest 1000 entries of each kind, counted by the store; only
    // the ten newest of each kind are loaded, for the table.
    start_page->set_metrics(dashboard_snapshot(profiles, workflows, storage->list_mail_templates(),
                                               storage->list_address_books(),
                                               storage->recent_history_totals(kDashboardHistoryWindow)));
    // Each kind gives up to ten rows, so up to thirty rows are merged here before the cut below.
    std::vector<HistoryRow> rows = build_history_rows(
        storage->list_error_incidents(kDashboardKindRows), storage->list_workflow_runs(kDashboardKindRows),
        storage->list_events(kDashboardKindRows), _history_context(workflows, profiles));
    // Keeps only the first ten rows in the order build_history_rows returns them.
    if (rows.size() > size_t(kDashboardKindRows)) rows.resize(kDashboardKindRows);
    start_page->set_history_rows(rows);
}

void EnvelorixApp::refresh_history() {
    if (!history_page) return;
    const std::vector<Workflow> workflows = storage->list_workflows();
    const std::vector<MailProfileRecord> profiles = mail_profile_repository->list_profiles();
    // The filter choices are refilled first, so _history_filter reads combo entries that match the
    // current workflows and profiles.
    _update_history_filter_choices(workflows, profiles);
    // The store pages through what matches the filters, however old; the page counts it on a thread.
    const HistoryFilter filter = _history_filter();
    const HistoryQuery query = history_query(filter, workflows);
    const HistoryContext context = _history_context(workflows, profiles);
    history_page->show_page(
        [&](const std::optional<HistoryCursor> &start, int size) {
            const HistoryPage page = storage->find_history_page(query, start, size);
            return HistoryPageWidget::PageRows{
                build_history_rows(page.incidents, page.runs, page.events, context, filter), page.next};
        },
        [store = storage, query](const std::optional<HistoryCursor> &start) { return store->count_history(query, start); });
}

HistoryContext EnvelorixApp::_history_context(const std::vector<Workflow> &workflows,
                                              const std::vector<MailProfileRecord> &profiles) const {
    HistoryContext context;
    context.workflows = workflows_by_id(workflows);
    context.profile_labels = history_profile_label_map(profiles);
    context.translate = _translate_fn();
    context.format_translation = _format_translation_fn();
    return context;
}

HistoryFilter EnvelorixApp::_history_filter() const {
    HistoryFilter filter;
    // Both mode combos keep their mode key as item data, so the filter does not depend on the
    // translated text.
    filter.day_mode = history_page->day_mode_combo->currentData().toString();
    filter.selected_day = history_page->day_edit->date();
    filter.today = QDate::currentDate();
    filter.status_mode = history_page->status_combo->currentData().toString();
    // The "All workflows" entry carries an invalid value, so it yields nullopt and no workflow
    // filter.
    filter.workflow_id = optional_id_of(history_page->workflow_combo->currentData());
    const QVariantList profile = history_page->profile_combo->currentData().toList();
    // Profile entries carry a two-item list of SMTP and IMAP account ids. "All profiles" carries
    // an invalid value, its list is empty, and filter.profile stays unset.
    if (profile.size() == 2) filter.profile = std::pair{optional_id_of(profile[0]), optional_id_of(profile[1])};
    return filter;
}

namespace {

using Choices = std::vector<std::pair<QString, QVariant>>;

// Refills a choice list only when its entries changed, so a refresh leaves an open list alone;
// the entry whose value was current stays current, else the first.
void refill_choices(QComboBox *combo, const Choices &choices) {
    // Both the text and the item data must match entry by entry. A rename, or a different id under
    // the same name, counts as a change.
    bool same = combo->count() == int(choices.size());
    for (int i = 0; same && i < combo->count(); ++i)
        same = combo->itemText(i) == choices[size_t(i)].first && combo->itemData(i) == choices[size_t(i)].second;
    if (same) return;
    // The current value is saved before clear(), because clearing the combo resets its current
    // entry.
    const QVariant current = combo->currentData();
    combo->clear();
    int index = 0;
    for (const auto &[text, value] : choices) {
        // The first entry with the saved value becomes current. For example, with value 7 current
        // and new data [invalid, 3, 7], index becomes 2. If 7 is gone, index stays 0. An invalid
        // current value always leads to 0.
        if (current.isValid() && value == current && index == 0) index = combo->count();
        combo->addItem(text, value);
    }
    combo->setCurrentIndex(index);
}

}  // namespace

void EnvelorixApp::_update_history_filter_choices(const std::vector<Workflow> &workflows,
                                                  const std::vector<MailProfileRecord> &profiles) {
    // Workflow and profile choices begin with an entry whose value is invalid, so selecting it
    // means no filter.
    Choices workflow_choices = {{td(QStringLiteral("history.all_workflows"), QStringLiteral("All workflows")), {}}};
    for (const Workflow &workflow : workflows)
        workflow_choices.emplace_back(
            workflow.name.trimmed().isEmpty()
                ? td(QStringLiteral("history.untitled_workflow"), QStringLiteral("Untitled workflow"))
                : workflow.name,
            optional_id_value(workflow.id));
    Choices profile_choices = {{td(QStringLiteral("history.all_profiles"), QStringLiteral("All profiles")), {}}};
    for (const MailProfileRecord &profile : profiles)
        profile_choices.emplace_back(
            profile.profile_name,
            QVariantList{optional_id_value(profile.smtp_account ? profile.smtp_account->id : std::nullopt),
                         optional_id_value(profile.imap_account ? profile.imap_account->id : std::nullopt)});
    // A workflow or profile that is gone falls back to the first entry, without a refresh.
    const QSignalBlocker workflow_blocker(history_page->workflow_combo);
    const QSignalBlocker profile_blocker(history_page->profile_combo);
    refill_choices(history_page->workflow_combo, workflow_choices);
    refill_choices(history_page->profile_combo, profile_choices);
}

void EnvelorixApp::_on_history_filter_changed() {
    // The date picker is enabled only in the "selected" day mode. In other modes its date is still
    // read into the filter but left inactive.
    history_page->day_edit->setEnabled(history_page->day_mode_combo->currentData().toString() ==
                                       QLatin1String("selected"));
    refresh_history();
}

void EnvelorixApp::_configure_history_table(QTableWidget *table, const std::vector<int> &widths) {
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setAlternatingRowColors(true);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideNone);
    table->horizontalHeader()->setTextElideMode(Qt::ElideNone);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->verticalHeader()->setVisible(false);
    // Rows are a fixed 24 pixels high and columns at least 90 pixels wide. Columns can be resized
    // by the user.
    table->verticalHeader()->setDefaultSectionSize(24);
    table->horizontalHeader()->setMinimumSectionSize(90);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // The widths suit a font in which the first column's time stamp fits; a larger font
    // widens every column alike, so the time stamp keeps its seconds. The last column, the
    // summary, takes the remaining width.
    const int timestamp_width =
        QFontMetrics(table->font()).horizontalAdvance(timestamp_string(QDateTime(QDate(2028, 12, 28), QTime(20, 58, 58)))) +
        24;
    // The scale is never below 1, so a small font never narrows the columns. For example, widths
    // starting at 150 with a measured 194 give a scale of about 1.29, and a 200 column becomes
    // 258.
    const double scale = widths.empty() || widths.front() <= 0 ? 1.0 : std::max(1.0, timestamp_width / double(widths.front()));
    // The last column is never sized here because it stretches. A negative width leaves that
    // column at its default.
    for (int column = 0; column + 1 < table->columnCount() && column < int(widths.size()); ++column)
        if (widths[size_t(column)] >= 0) table->setColumnWidth(column, int(widths[size_t(column)] * scale));
    table->horizontalHeader()->setStretchLastSection(true);
}

void EnvelorixApp::_open_history_details_from_cell(bool from_dashboard, int, int column) {
    // Only the column given here opens details: index 5 on the dashboard table and index 6 on the
    // history table. The row argument is ignored, and the current row is used instead.
    if (column != (from_dashboard ? 5 : 6)) return;
    _open_history_details(from_dashboard);
}

void EnvelorixApp::_open_history_details(bool from_dashboard) {
    // Returns when the page the request came from has not been built.
    if (!(from_dashboard ? static_cast<QWidget *>(start_page) : history_page)) return;
    const std::optional<HistoryRow> row = from_dashboard ? start_page->current_row() : history_page->current_row();
    // Nothing opens when there is no current row or its details text is blank.
    if (!row || row->details_text.trimmed().isEmpty()) return;
    HistoryDetailsDialog dialog(row->details_text, this);
    dialog_service().exec(dialog);
}

void EnvelorixApp::refresh_settings_page() {
    if (!settings_page) return;
    // The flag is set only while apply_settings runs and is cleared right after it.
    _updating_settings_page = true;
    settings_page->apply_settings(app_settings());
    _updating_settings_page = false;
}

std::vector<MailTemplate> EnvelorixApp::_mail_template_variants(const std::optional<MailTemplate> &mail_template) const {
    if (!mail_template) return {};
    // Returns the selected template together with its other variants, found in the full stored
    // template list. Nothing selected gives an empty list.
    return template_set_variants(*mail_template, storage->list_mail_templates());
}

QStringList EnvelorixApp::_mail_template_set_dependencies(const std::optional<MailTemplate> &mail_template) const {
    return template_set_dependencies(_mail_template_variants(mail_template), storage->list_workflows(),
                                     _translate_fn());
}

QStringList EnvelorixApp::_workflow_dependencies_for_address_book(qint64 address_book_id) const {
    return address_book_dependencies(address_book_id, storage->list_workflows(), _translate_fn());
}

QStringList EnvelorixApp::_workflow_dependencies_for_profile(const MailProfileRecord &profile) const {
    return profile_dependencies(profile, storage->list_workflows(), _translate_fn());
}

Json EnvelorixApp::_mail_template_preview_context(const std::optional<MailTemplate> &mail_template) const {
    // The preview context is built from the selected template, which may be absent, and every
    // stored address book.
    return template_preview_context(mail_template, storage->list_address_books());
}

// A page not built yet has nothing selected.
std::optional<MailProfileRecord> EnvelorixApp::_selected_profile() const {
    return mail_profiles_manager ? mail_profiles_manager->selected_profile() : std::nullopt;
}
std::vector<MailProfileRecord> EnvelorixApp::_selected_profiles() const {
    return mail_profiles_manager ? mail_profiles_manager->selected_profiles() : std::vector<MailProfileRecord>();
}
std::optional<Workflow> EnvelorixApp::_selected_workflow() const {
    return workflows_manager ? workflows_manager->selected_workflow() : std::nullopt;
}
std::vector<Workflow> EnvelorixApp::_selected_workflows() const {
    return workflows_manager ? workflows_manager->selected_workflows() : std::vector<Workflow>();
}
std::optional<MailTemplate> EnvelorixApp::_selected_mail_template() const {
    return mail_templates_manager ? mail_templates_manager->selected_template() : std::nullopt;
}
std::vector<MailTemplate> EnvelorixApp::_selected_mail_templates() const {
    return mail_templates_manager ? mail_templates_manager->selected_templates() : std::vector<MailTemplate>();
}
std::optional<AddressBook> EnvelorixApp::_selected_address_book() const {
    return address_books_manager ? address_books_manager->selected_address_book() : std::nullopt;
}
std::vector<AddressBook> EnvelorixApp::_selected_address_books() const {
    return address_books_manager ? address_books_manager->selected_address_books() : std::vector<AddressBook>();
}

QString EnvelorixApp::_translated_status_label(const QString &status) const {
    return translated_status_label(status, _translate_fn());
}
QString EnvelorixApp::_translated_category_label(const QString &category) const {
    return translated_category_label_or_dash(category, _translate_fn());
}
QString EnvelorixApp::_translated_event_type_label(const QString &event_type) const {
    return translated_event_type_label(event_type, _translate_fn());
}

// --- Automation -----------------------------------------------------------------------------

void EnvelorixApp::_on_workflow_started(const QString &name) {
    // While _finishing_runs is set the status bar keeps its own message, so start messages are not
    // shown.
    if (_finishing_runs) return;  // the status bar says why the window waits
    status_bar->showMessage(_format_translation(QStringLiteral("status.running_workflow"),
                                                QStringLiteral("Running {name}"), {{QStringLiteral("name"), name}}));
}

void EnvelorixApp::_on_workflow_finished(const QString &name, const QString &status, const QString &summary) {
    // The running set and the last summary are updated before the _finishing_runs check, so they
    // stay correct even when nothing is shown.
    _running_workflow_names.erase(name);
    if (!summary.trimmed().isEmpty()) _last_run_summaries[name] = summary.trimmed();
    if (_finishing_runs) return;
    // For example, workflow "Weekly" finishing with a status and the summary "3 sent" shows
    // "Weekly: <translated status> - 3 sent".
    QString message = _format_translation(QStringLiteral("status.workflow_finished"), QStringLiteral("{name}: {status}"),
                                          {{QStringLiteral("name"), name},
                                           {QStringLiteral("status"), _translated_status_label(status)}});
    // What the run found, so a run that sent nothing still says why.
    if (!summary.trimmed().isEmpty()) message += QStringLiteral(" - ") + summary.trimmed();
    // The message is cleared from the status bar after 5000 ms.
    status_bar->showMessage(message, 5000);
    // Several runs ending together refresh the pages once.
    _schedule_refresh_all();
}

void EnvelorixApp::_on_workflow_run_refused(const QString &, const QString &message) {
    // The workflow name in the first argument is not used. Only the message is shown, in an
    // information dialog titled with the application name.
    dialog_service().message(this, QMessageBox::Information, APP_NAME, message);
}
}  // namespace envelorix
