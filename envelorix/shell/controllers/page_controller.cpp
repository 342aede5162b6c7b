/*
 * Gives every controller the window, the services, the editor factory and the sibling controllers,
 * and the shared helpers built on them. Texts come translated from the services, with the given
 * fallback. Every message box goes through the dialog service with APP_NAME as its title.
 * run_off_window hands work to a write job and reports any exception as text. save_or_offer_new
 * turns a vanished record into a yes/no offer. PageController::wire_record_browser hooks up a
 * record list's buttons and rows.
 */
#include "envelorix/shell/controllers/page_controller.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/shell/window_icons.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/dialog_service.h"

#include <QListWidget>
#include <QPushButton>

namespace envelorix {

// The window is the QObject parent, so Qt deletes each controller along with the window.
WindowController::WindowController(EnvelorixApp &window, AppServices &services, EditorFactory &editors,
                               const PageControllers &controllers)
    : QObject(&window), _window(window), _services(services), _editors(editors), _controllers(controllers) {}

WindowController::~WindowController() = default;

QString WindowController::td(const QString &key, const QString &fallback) const { return _services.td(key, fallback); }

QString WindowController::format(const QString &key, const QString &fallback, const FormatArgs &values) const {
    return _services.format(key, fallback, values);
}

void WindowController::show_error(const QString &text) {
    dialog_service().message(&_window, QMessageBox::Critical, APP_NAME, text);
}

void WindowController::show_information(const QString &text) {
    dialog_service().message(&_window, QMessageBox::Information, APP_NAME, text);
}

void WindowController::show_warning(const QString &text) {
    dialog_service().message(&_window, QMessageBox::Warning, APP_NAME, text);
}

void WindowController::refresh_all_pages() { _window.refresh_all(); }

void WindowController::run_off_window(const QString &what, std::function<void()> work,
                                      std::function<void(const QString &error)> done) {
    // Folds any std::exception into its error text, so an empty string means the work succeeded
    // and done gets one plain value either way.
    const auto attempt = [work = std::move(work)]() -> QString {
        try {
            work();
            return QString();
        } catch (const std::exception &error) {
            return error_text(error);
        }
    };
    // No thread to run it on: done here, it is slow but not lost.
    if (!run_write_job(this, what, attempt, done)) done(attempt());
}

void WindowController::need_selection(const char *key, const char *fallback) {
    show_information(td(QLatin1String(key), QString::fromUtf8(fallback)));
}

bool WindowController::ask_yes_no(const QString &title, const QString &message) {
    return dialog_service().question(&_window, title, message, td(QStringLiteral("common.yes"), QStringLiteral("Yes")),
                                     td(QStringLiteral("common.no"), QStringLiteral("No")));
}

bool WindowController::offer_save_as_new(const QString &gone_message) {
    return ask_yes_no(APP_NAME, format(QStringLiteral("question.save_deleted_record_as_new"),
                                       QStringLiteral("{message}\n\nSave it as a new record?"),
                                       {{QStringLiteral("message"), gone_message}}));
}

// Only RecordGoneError is caught: any other exception from either callable reaches the caller.
// False means only that the user declined to save the record as new.
bool WindowController::save_or_offer_new(const std::function<void()> &save, const std::function<void()> &save_as_new) {
    try {
        save();
        return true;
    } catch (const RecordGoneError &gone) {
        if (!offer_save_as_new(gone.message())) return false;
        save_as_new();
        return true;
    }
}

void PageController::wire_record_browser(RecordBrowser *list, std::function<void()> add, std::function<void()> edit,
                                         std::function<void()> detail) {
    give_action_icon(list->add_button, "add", "add");
    give_action_icon(list->edit_button, "edit", "edit");
    connect(list->add_button, &QPushButton::clicked, this, add);
    connect(list->edit_button, &QPushButton::clicked, this, edit);
    connect(list->list_widget, &QListWidget::itemDoubleClicked, this, edit);
    // Only the detail update on a row change runs inside guarded; add and edit are connected
    // directly.
    connect(list->list_widget, &QListWidget::currentRowChanged, this, [this, detail] { guarded(detail); });
}

}  // namespace envelorix
