#pragma once

// What every controller of the window shares: the window it serves, the services, the editors, its
// sibling controllers, and the boxes an action shows. A controller builds its page when the
// window first opens it, fills it on a refresh and owns the actions of its buttons.

#include "envelorix/core/errors.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/lang/translation.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <type_traits>

class QWidget;

namespace envelorix {

class AddressBooksController;
class AppServices;
class DashboardController;
class EditorFactory;
class EnvelorixApp;
class HistoryController;
class ImportExportController;
class ProfilesController;
class RecordBrowser;
class SettingsController;
class TemplatesController;
class WorkflowsController;

// The window's controllers, for the actions that reach another page (an import opens the
// address-book editor, a badge opens the history).
struct PageControllers {
    DashboardController *dashboard = nullptr;
    ProfilesController *profiles = nullptr;
    WorkflowsController *workflows = nullptr;
    TemplatesController *templates = nullptr;
    AddressBooksController *address_books = nullptr;
    HistoryController *history = nullptr;
    SettingsController *settings = nullptr;
    ImportExportController *import_export = nullptr;
};

// A child of the window that owns a share of its actions.
class WindowController : public QObject {
    Q_OBJECT
public:
    WindowController(EnvelorixApp &window, AppServices &services, EditorFactory &editors,
                     const PageControllers &controllers);
    ~WindowController() override;

    QString td(const QString &key, const QString &fallback) const;
    QString format(const QString &key, const QString &fallback, const FormatArgs &values) const;
    // Boxes of an action, titled with the program's name and owned by the window.
    void show_error(const QString &text);
    void show_information(const QString &text);
    void show_warning(const QString &text);
    void need_selection(const char *key, const char *fallback);
    bool ask_yes_no(const QString &title, const QString &message);
    // Runs `save`, an editor's result stored. When its record was deleted while the editor was
    // open, says so and offers to save it as a new record, which `save_as_new` does. False when
    // nothing was saved.
    bool save_or_offer_new(const std::function<void()> &save, const std::function<void()> &save_as_new);
    // The offer of save_or_offer_new, for a save that ran on a worker: true to save as new.
    bool offer_save_as_new(const QString &gone_message);
    // Every page refilled, the current records kept.
    void refresh_all_pages();
    // An editor's or a dialog's data is being read (read_then_open).
    bool reading() const { return _reading; }

protected:
    // Runs a user action or a refresh; an error ends in a critical box.
    template <typename Action>
    void guarded(Action &&action) {
        try {
            action();
        } catch (const std::exception &error) {
            show_error(error_text(error));
        }
    }

    // Runs `work`, a write, on a worker job: store work that grows with the history (a delete of
    // much of it) must not hold the window. `what` names it while a quit waits for it. `done`
    // follows on the window thread with the error's text, empty when the work went well; not at
    // all when the controller is gone by then.
    void run_off_window(const QString &what, std::function<void()> work,
                        std::function<void(const QString &error)> done);

    // Reads with `read` on a worker job what an editor or a dialog needs that grows with the
    // user's data (every address book), then calls `open` with it on the window thread, as a
    // guarded action. Asked again before the read has ended, it does nothing; a read that
    // fails ends in a critical box.
    template <typename Read, typename Open>
    void read_then_open(Read read, Open open) {
        if (_reading) return;
        struct Outcome {
            std::optional<std::invoke_result_t<Read>> result;
            QString error;
        };
        const auto attempt = [read = std::move(read)]() -> Outcome {
            Outcome outcome;
            try {
                outcome.result.emplace(read());
            } catch (const std::exception &error) {
                outcome.error = error_text(error);
            }
            return outcome;
        };
        const auto deliver = [this, open = std::move(open)](Outcome outcome) {
            _reading = false;
            if (!outcome.result) return show_error(outcome.error);
            guarded([&] { open(std::move(*outcome.result)); });
        };
        _reading = true;
        // No thread to run it on: read here, slowly.
        if (!run_job(this, attempt, deliver)) deliver(attempt());
    }

    EnvelorixApp &_window;
    AppServices &_services;
    EditorFactory &_editors;
    const PageControllers &_controllers;

private:
    bool _reading = false;
};

// The controller of one page of the window.
class PageController : public WindowController {
    Q_OBJECT
public:
    using WindowController::WindowController;

    // Builds and wires the page; called once, the first time the page is opened.
    virtual QWidget *build_page() = 0;
    virtual void retranslate_page() = 0;
    // Fills the page from the store, the record named `selected` current; a page not built
    // yet is passed over.
    virtual void refresh(const std::optional<QString> &selected = std::nullopt) = 0;
    // The title of the current record, for a refresh that keeps it.
    virtual std::optional<QString> selected_name() const { return std::nullopt; }
    virtual RecordBrowser *browser() const { return nullptr; }

protected:
    // The browser of a record page: the icons of Add and Edit; Add opens the editor on a new
    // record; Edit and a double click the current one; a change of the current row shows its
    // detail.
    void wire_record_browser(RecordBrowser *list, std::function<void()> add, std::function<void()> edit,
                             std::function<void()> detail);
};

}  // namespace envelorix
