#include "envelorix/shell/controllers/history_controller.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/utils.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/address_books_controller.h"
#include "envelorix/shell/controllers/profiles_controller.h"
#include "envelorix/shell/controllers/templates_controller.h"
#include "envelorix/shell/controllers/workflows_controller.h"
#include "envelorix/shell/pages/dashboard_page.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/history_table.h"
#include "envelorix/shell/window_icons.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/dialog_service.h"

#include <QComboBox>
#include <QDateEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QTableWidget>
#include <algorithm>

namespace envelorix {

namespace {

// The column of a row's summary: a click there opens the row's details.
constexpr int kDashboardDetailsColumn = 5;
constexpr int kHistoryDetailsColumn = 6;

QVariant optional_id_value(const OptionalId &id) { return id ? QVariant(qlonglong(*id)) : QVariant(); }

OptionalId optional_id_of(const QVariant &value) {
    return value.isValid() ? OptionalId(value.toLongLong()) : std::nullopt;
}

using Choices = std::vector<std::pair<QString, QVariant>>;

// Refills a choice list only when its entries changed, so a refresh leaves an open list alone;
// the entry whose value was current stays current, else the first.
void refill_choices(QComboBox *combo, const Choices &choices) {
    bool same = combo->count() == int(choices.size());
    for (int i = 0; same && i < combo->count(); ++i)
        same = combo->itemText(i) == choices[size_t(i)].first && combo->itemData(i) == choices[size_t(i)].second;
    if (same) return;
    const QVariant current = combo->currentData();
    combo->clear();
    int index = 0;
    for (const auto &[text, value] : choices) {
        if (current.isValid() && value == current && index == 0) index = combo->count();
        combo->addItem(text, value);
    }
    combo->setCurrentIndex(index);
}

}  // namespace

// --- History ----------------------------------------------------------------------------------

QWidget *HistoryController::build_page() {
    _page = new HistoryPageWidget(&_window);
    _page->delete_button->setIcon(ui_icon(QStringLiteral("delete-history"), 18, QStringLiteral("delete")));
    style_action_button(_page->delete_button);
    configure_history_table(_page->history_table, {155, 150, 180, 80, 180, 180, 300});

    connect(_page->day_mode_combo, &QComboBox::currentIndexChanged, this,
            [this] { guarded([this] { _on_filter_changed(); }); });
    connect(_page->day_edit, &QDateEdit::dateChanged, this, [this] { guarded([this] { refresh(); }); });
    for (QComboBox *combo : {_page->workflow_combo, _page->profile_combo, _page->status_combo})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { guarded([this] { refresh(); }); });
    connect(_page, &HistoryPageWidget::page_changed, this, [this] { guarded([this] { refresh(); }); });
    connect(_page->delete_button, &QPushButton::clicked, this, &HistoryController::delete_all_history);
    connect(_page->history_table, &QTableWidget::cellClicked, this, [this](int, int column) {
        if (column == kHistoryDetailsColumn) show_details(_page->current_row());
    });
    return _page;
}

void HistoryController::retranslate_page() {
    if (!_page) return;
    _page->retranslate_ui();
    _page->set_date_locale(interface_locale(_services.app_settings().ui_language));
}

void HistoryController::refresh(const std::optional<QString> &) {
    if (!_page) return;
    Storage &storage = *_services.storage;
    const std::vector<Workflow> workflows = storage.list_workflows();
    const std::vector<MailProfileRecord> profiles = _services.mail_profile_repository->list_profiles();
    _update_filter_choices(workflows, profiles);
    // The store pages through what matches the filters, however old: the page reads and
    // counts on worker jobs, each on its own connection, so the window never waits for it.
    const HistoryFilter filter = _filter();
    const HistoryQuery query = history_query(filter, workflows);
    _page->show_page(
        [store = _services.storage, query, filter, context = history_context(workflows, profiles)](
            const std::optional<HistoryCursor> &start, int size) {
            const HistoryPage page = store->history_search().find_history_page(query, start, size);
            return HistoryPageWidget::PageRows{
                build_history_rows(page.incidents, page.runs, page.events, context, filter), page.next};
        },
        [store = _services.storage, query](const std::optional<HistoryCursor> &start) {
            return store->history_search().count_history(query, start);
        },
        [controller = QPointer<HistoryController>(this)](const QString &message) {
            if (controller) controller->show_error(message);
        });
}

HistoryContext HistoryController::history_context(const std::vector<Workflow> &workflows,
                                                  const std::vector<MailProfileRecord> &profiles) const {
    HistoryContext context;
    context.workflows = workflows_by_id(workflows);
    context.profile_labels = history_profile_label_map(profiles);
    context.translate = _services.translate_fn();
    context.format_translation = _services.format_translation_fn();
    return context;
}

HistoryFilter HistoryController::_filter() const {
    HistoryFilter filter;
    filter.day_mode = _page->day_mode_combo->currentData().toString();
    filter.selected_day = _page->day_edit->date();
    filter.today = QDate::currentDate();
    filter.status_mode = _page->status_combo->currentData().toString();
    filter.workflow_id = optional_id_of(_page->workflow_combo->currentData());
    const QVariantList profile = _page->profile_combo->currentData().toList();
    if (profile.size() == 2) filter.profile = std::pair{optional_id_of(profile[0]), optional_id_of(profile[1])};
    return filter;
}

void HistoryController::_update_filter_choices(const std::vector<Workflow> &workflows,
                                               const std::vector<MailProfileRecord> &profiles) {
    Choices workflow_choices = {{td(QStringLiteral("history.all_workflows"), QStringLiteral("All workflows")), {}}};
    for (const Workflow &workflow : workflows)
        workflow_choices.emplace_back(
            workflow.name.trimmed().isEmpty()
                ? td(QStringLiteral("history.untitled_workflow"), QStringLiteral("Untitled workflow"))
                : single_line_name(workflow.name),
            optional_id_value(workflow.id));
    Choices profile_choices = {{td(QStringLiteral("history.all_profiles"), QStringLiteral("All profiles")), {}}};
    for (const MailProfileRecord &profile : profiles)
        profile_choices.emplace_back(
            single_line_name(profile.profile_name),
            QVariantList{optional_id_value(profile.smtp_account ? profile.smtp_account->id : std::nullopt),
                         optional_id_value(profile.imap_account ? profile.imap_account->id : std::nullopt)});
    // A workflow or profile that is gone falls back to the first entry, without a refresh.
    const QSignalBlocker workflow_blocker(_page->workflow_combo);
    const QSignalBlocker profile_blocker(_page->profile_combo);
    refill_choices(_page->workflow_combo, workflow_choices);
    refill_choices(_page->profile_combo, profile_choices);
}

void HistoryController::_on_filter_changed() {
    _page->day_edit->setEnabled(_page->day_mode_combo->currentData().toString() == QLatin1String("selected"));
    refresh();
}

void HistoryController::show_details(const std::optional<HistoryRow> &row) {
    if (!row || row->details_text.trimmed().isEmpty() || _reading_details) return;
    const auto open = [this](const auto &details) {
        HistoryDetailsDialog dialog(details, &_window);
        dialog_service().exec(dialog);
    };
    static const QString run_prefix = QStringLiteral("run:");
    if (!row->record_key.startsWith(run_prefix)) return open(row->details_text);
    // The row holds the run without its delivery list; the dialog lists every delivery. The
    // list is read, written out and laid out for the dialog on a worker.
    _reading_details = true;
    const qint64 run_id = row->record_key.mid(run_prefix.size()).toLongLong();
    using Details = std::pair<std::shared_ptr<QTextDocument>, QString>;
    const auto read = [store = _services.storage, run_id, fallback = row->details_text,
                       context = history_context({}, {}), window_thread = thread()]() -> Details {
        try {
            const std::optional<WorkflowRun> run = store->get_workflow_run(run_id);
            // A run deleted meanwhile shows what its row knew.
            const QString text = run ? workflow_run_details_text(*run, context) : fallback;
            return {history_details_document(text, window_thread), QString()};
        } catch (const std::exception &error) {
            return {nullptr, error_text(error)};
        }
    };
    const auto deliver = [this, open](const Details &result) {
        _reading_details = false;
        if (!result.first) return show_error(result.second);
        open(result.first);
    };
    if (!run_job(this, read, deliver)) deliver(read());
}

void HistoryController::handle_workflow_badge_action(const QString &action, const QString &value) {
    if (action != QLatin1String("open_workflow_error_history")) return;
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QString text = value.trimmed();
    const QVariant workflow_id = digits.match(text).hasMatch() ? QVariant(text.toLongLong()) : QVariant();
    _window.show_page(QStringLiteral("history"));
    {
        const QSignalBlocker day_blocker(_page->day_mode_combo);
        const QSignalBlocker status_blocker(_page->status_combo);
        const QSignalBlocker workflow_blocker(_page->workflow_combo);
        _page->day_mode_combo->setCurrentIndex(std::max(_page->day_mode_combo->findData(QStringLiteral("all")), 0));
        _page->day_edit->setEnabled(false);
        _page->status_combo->setCurrentIndex(std::max(_page->status_combo->findData(QStringLiteral("errors")), 0));
        const int index = workflow_id.isValid() ? _page->workflow_combo->findData(workflow_id) : 0;
        _page->workflow_combo->setCurrentIndex(std::max(index, 0));
    }
    guarded([this] { refresh(); });
}

void HistoryController::delete_all_history() {
    if (_deleting) return;
    if (!ask_yes_no(APP_NAME,
                    td(QStringLiteral("question.delete_all_history"),
                       QStringLiteral("Delete all history?\n\nThis deletes workflow run history, event logs, mails-sent "
                                      "totals, error counts, and last-run status data."))))
        return;
    _deleting = true;
    _page->delete_button->setEnabled(false);
    run_off_window(td(QStringLiteral("status.deleting_history"), QStringLiteral("Deleting the history...")),
                   [store = _services.storage] { store->retention().delete_history(); },
                   [this](const QString &error) {
                       _deleting = false;
                       _page->delete_button->setEnabled(true);
                       if (!error.isEmpty()) return show_error(error);
                       _controllers.workflows->running_names().clear();
                       guarded([this] { _window.refresh_all(); });
                   });
}

// --- Dashboard --------------------------------------------------------------------------------

QWidget *DashboardController::build_page() {
    _page = new DashboardPageWidget(&_window);
    const std::pair<const char *, const char *> icons[] = {
        {"mail", "nav_mail"}, {"workflow", "nav_workflow"}, {"template", "nav_template"},
        {"address-book", "nav_address_book"}};
    for (size_t i = 0; i < _page->start_buttons.size(); ++i) {
        QPushButton *button = _page->start_buttons[i];
        button->setIcon(ui_icon(QLatin1String(icons[i].first), 24, QLatin1String(icons[i].second)));
        button->setIconSize(QSize(32, 32));
        // Tall enough for the icon and its padding; taller, they would push the latest
        // events below the fold of a small screen.
        button->setMinimumHeight(46);
        button->setStyleSheet(QStringLiteral("text-align: left; padding: 6px 14px; font-weight: 600;"));
    }
    configure_history_table(_page->history_table, {155, 150, 180, 80, 180, 300});

    const PageControllers &all = _controllers;
    connect(_page->start_profiles_button, &QPushButton::clicked, this,
            [&all] { all.profiles->open_wizard(QStringLiteral("both")); });
    connect(_page->start_workflows_button, &QPushButton::clicked, this, [&all] { all.workflows->edit(std::nullopt); });
    connect(_page->start_mail_templates_button, &QPushButton::clicked, this,
            [&all] { all.templates->edit(std::nullopt); });
    connect(_page->start_address_books_button, &QPushButton::clicked, this,
            [&all] { all.address_books->edit(std::nullopt); });
    connect(_page->history_table, &QTableWidget::cellClicked, this, [this](int, int column) {
        if (column == kDashboardDetailsColumn) _controllers.history->show_details(_page->current_row());
    });
    return _page;
}

void DashboardController::retranslate_page() {
    if (_page) _page->retranslate_ui();
}

void DashboardController::refresh(const std::optional<QString> &) {
    if (!_page) return;
    if (_reading) {
        _read_again = true;
        return;
    }
    _reading = true;
    struct Read {
        DashboardContent content;
        QString error;
    };
    const auto read = [store = _services.storage, translate = _services.translate_fn(),
                       format_translation = _services.format_translation_fn()] {
        Read result;
        try {
            result.content = read_dashboard(*store, translate, format_translation);
        } catch (const std::exception &error) {
            result.error = error_text(error);
        }
        return result;
    };
    const auto deliver = [this](const Read &result) {
        _reading = false;
        if (result.error.isEmpty()) _show(result.content);
        if (_read_again) {
            _read_again = false;
            refresh();
        } else if (!result.error.isEmpty()) {
            show_error(result.error);
        }
    };
    // No thread to read on: read here, slow but shown.
    if (!run_job(this, read, deliver)) deliver(read());
}

void DashboardController::_show(const DashboardContent &content) {
    _page->set_metrics(content.metrics);
    _page->set_history_rows(content.rows);
}

}  // namespace envelorix
