#pragma once

// The workflows page: its list and detail (with run totals summed off the window thread),
// the workflow editors and what is stored from them, the IMAP folder scan they are handed,
// Run now, reset, duplicate and guarded deletes.

#include "envelorix/core/models.h"
#include "envelorix/shell/app_presenters.h"
#include "envelorix/shell/controllers/page_controller.h"
#include "envelorix/shell/editor_factory.h"

#include <QStringList>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace envelorix {

class Storage;
class WorkflowsManagerWidget;

// What the workflow editors are handed of the address books: choices, columns and rows.
struct EditorAddressBooks {
    IdChoices choices;
    std::map<qint64, QStringList> columns;
    std::map<qint64, std::vector<Json>> rows;
};
// Reads and parses every stored book; for a worker thread.
EditorAddressBooks read_editor_address_books(const Storage &storage);

class WorkflowsController : public PageController {
    Q_OBJECT
public:
    using PageController::PageController;

    QWidget *build_page() override;
    void retranslate_page() override;
    // Without a name the current workflow stays current.
    void refresh(const std::optional<QString> &selected = std::nullopt) override;
    std::optional<QString> selected_name() const override;
    RecordBrowser *browser() const override;
    void refresh_detail();

    std::optional<Workflow> selected() const;
    std::vector<Workflow> selected_all() const;
    // The workflows this session started with Run now that have not ended yet.
    RunningNames &running_names() { return _running_names; }
    // A run has ended: no longer running, and what it found kept for the detail.
    void note_run_finished(const QString &name, const QString &summary);
    // A Run now was refused: the workflow is marked running only while a run of it is.
    void note_run_refused(const QString &name);

    // Reads the address books on a worker, then opens the editor.
    void edit(const std::optional<Workflow> &workflow);
    void edit_selected();
    void run_selected();
    void reset_selected();
    void duplicate_selected();
    void delete_selected();

private:
    // Builds the editor inputs from the store and the books read; brings an opened workflow's
    // accounts and template to what the editor offers (in memory only).
    WorkflowEditorInputs _editor_inputs(std::optional<Workflow> &workflow, EditorAddressBooks books) const;
    void _open_editor(const std::optional<Workflow> &workflow, EditorAddressBooks books);
    // Sums the workflow's run totals and reads its newest run on a thread, then shows its
    // detail again if still selected.
    void _read_runs_in_background(qint64 workflow_id);
    // Reset and delete must not race a run that will save the whole workflow when it ends.
    bool _refuse_while_running(const Workflow &workflow);

    WorkflowsManagerWidget *_page = nullptr;
    RunningNames _running_names;
    // The summary of each workflow's last run in this session, by name: an idle run leaves no
    // history entry, yet the detail should tell what it found.
    std::map<QString, QString> _last_run_summaries;
    bool _filling = false;  // the list's own row changes show no detail meanwhile
    // Workflows whose run totals are being summed off the window thread.
    std::set<qint64> _summing_run_totals;
    // The newest run of each workflow as the detail shows it (statistics without their
    // delivery list), by workflow id; read again only when a newer run is stored.
    std::map<qint64, WorkflowRun> _newest_runs;
    OptionalId _detail_workflow_id;  // whose detail the page shows
};

}  // namespace envelorix
