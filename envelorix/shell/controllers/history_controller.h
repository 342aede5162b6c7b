#pragma once

// The history page and the dashboard: the history's filters and rows, the details of a
// row, the delete of all history, and the dashboard's counters, latest events and quick
// actions.

#include "envelorix/shell/app_history.h"
#include "envelorix/shell/controllers/page_controller.h"

#include <vector>

namespace envelorix {

class DashboardPageWidget;
class HistoryPageWidget;

class HistoryController : public PageController {
    Q_OBJECT
public:
    using PageController::PageController;

    QWidget *build_page() override;
    void retranslate_page() override;
    void refresh(const std::optional<QString> &selected = std::nullopt) override;

    // The badge of a workflow's errors: the history on that workflow's errors of all days;
    // the profile choice stays.
    void handle_workflow_badge_action(const QString &action, const QString &value);
    // After one question: every run, event and error of the history, and the workflows'
    // counters and last-run states. The pages refresh once it is done.
    void delete_all_history();
    HistoryContext history_context(const std::vector<Workflow> &workflows,
                                   const std::vector<MailProfileRecord> &profiles) const;
    // The details dialog of a row, when it has details. A run's details list every delivery
    // of the run: they are read and written out on a worker, and the dialog opens after.
    void show_details(const std::optional<HistoryRow> &row);
    bool reading_details() const { return _reading_details; }

private:
    void _update_filter_choices(const std::vector<Workflow> &workflows, const std::vector<MailProfileRecord> &profiles);
    void _on_filter_changed();
    HistoryFilter _filter() const;

    HistoryPageWidget *_page = nullptr;
    bool _deleting = false;  // the delete of all history runs on a worker
    bool _reading_details = false;
};

class DashboardController : public PageController {
    Q_OBJECT
public:
    using PageController::PageController;

    QWidget *build_page() override;
    void retranslate_page() override;
    // Reads on a worker and shows what it read when it comes; a refresh asked meanwhile reads
    // again once that one is shown.
    void refresh(const std::optional<QString> &selected = std::nullopt) override;
    bool reading() const { return _reading; }

private:
    void _show(const DashboardContent &content);

    DashboardPageWidget *_page = nullptr;
    bool _reading = false;
    bool _read_again = false;
};

}  // namespace envelorix
