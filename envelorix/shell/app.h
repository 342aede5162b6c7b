#pragma once

// The program's one main window: the frame (brand row, navigation, page title and help,
// the page stack and the status line), the tray and the close. Each page is built, filled
// and acted on by its controller (envelorix/shell/controllers/); the window builds a page
// when it is first opened and refreshes them all together.

#include "envelorix/lang/translation.h"
#include "envelorix/shell/controllers/page_controller.h"

#include <QMainWindow>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QApplication;
class QLabel;
class QLockFile;
class QStackedWidget;
class QToolButton;

namespace envelorix {

class AppServices;
class EditorFactory;
class HelpIconButton;
class TrayIcon;

// Sets QT_LOGGING_RULES to quiet the Wayland warnings unless the variable exists.
void set_default_qt_logging_rules();
// The single-instance lock in `data_dir`; nothing when another running instance holds it.
// A lock left by an ended process is taken over; a running instance's lock never is. A folder
// where the lock file cannot be written raises an error naming the folder and the reason, in
// the words of `format` (English when none is given).
std::unique_ptr<QLockFile> acquire_instance_lock(const QString &data_dir, const FormatTranslationFn &format = {});
// Everything of the entry after the application object exists: lock, services, window,
// event loop. Returns 1 when another instance runs or the window cannot be built. The engine
// reads received mail with `reader_program` (envelorix-reader).
int run_envelorix(QApplication &app, const QString &reader_program);

// When the window starts its work in the background: the automation loop of its services and
// the dashboard's first read from the store.
enum class BackgroundStart {
    with_window,  // as the window is built
    // Once the window is first on screen (at once when it starts in the background): the
    // first frame is not shared with that work. A window that is never exposed (mapped on
    // another desktop) starts it after BACKGROUND_START_LIMIT_MS all the same.
    once_shown,
};

class EnvelorixApp : public QMainWindow, public TranslationOwner, public FormatTranslationOwner {
    Q_OBJECT
public:
    // Starts the automation loop of `services` and fills the start page, when `start` says.
    // `editor_factory` (not owned) opens the record editors; the plain one when nothing is given.
    explicit EnvelorixApp(std::shared_ptr<AppServices> services, EditorFactory *editor_factory = nullptr,
                          BackgroundStart start = BackgroundStart::with_window);
    ~EnvelorixApp() override;

    static constexpr int BACKGROUND_START_LIMIT_MS = 1000;

    inline static const std::vector<QString> PAGE_KEYS = {
        QStringLiteral("start"),         QStringLiteral("profiles"), QStringLiteral("workflows"),
        QStringLiteral("mail_templates"), QStringLiteral("address_books"), QStringLiteral("history"),
        QStringLiteral("settings")};

    // The pages' widgets find their texts here.
    QString td(const QString &key, const QString &fallback) const override;
    QString _format_translation(const QString &key, const QString &fallback, const FormatArgs &values) const override;

    AppServices &services() const { return *_services; }
    // The page of the key, built the first time it is asked for (wired, in the current
    // language and, once the window stands, filled from the store); nullptr for an unknown key.
    // Only the start page is built with the window; a refresh passes over pages not built yet.
    QWidget *page(const QString &key);
    void show_page(const QString &key);
    QString current_page_key() const { return _current_page_key; }
    // Every page refilled from the store, the current record of each list and the other
    // selected rows and scroll positions kept.
    void refresh_all();
    // Every page refilled; the list of page `key` makes the record titled `selected` current.
    void refresh_pages(const QString &key = QString(), const std::optional<QString> &selected = std::nullopt);
    // The frame and every built page in the current language, then refilled.
    void retranslate_ui();
    // The window's own Quit, also for a signal to end: every dialog still open ends as
    // cancelled, then a real close whatever the close setting; a run in flight ends at its
    // next item first; then the event loop ends.
    void quit_application();
    // After the event loop: waits (bounded) until a run still in flight has ended at its next
    // item, so nothing runs while the process exits.
    void wait_for_background_runs();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _build_ui();
    // The frame and every built page in the current language, not refilled.
    void _retranslate_frame();
    // The automation loop and the start page's read, once.
    void _start_background_work();
    QToolButton *_nav_button(const QString &key, const QString &icon_name, const QString &role);
    void _retranslate_nav_buttons();
    void _apply_theme_overrides();
    void _apply_brand_palette();
    QString _window_title_text() const;
    PageController *_controller(const QString &key) const;
    void _schedule_refresh_all();
    void _show_about_dialog();

    // Tray, background and close (app_background.cpp).
    void _build_tray_icon();
    void _send_window_to_background();
    void _end_open_dialogs();
    void _show_from_background();
    // A real close while a run or a write is in flight: the window stays on screen, disabled,
    // saying what it waits for, and closes once the run has ended and every write is stored.
    void _finish_work_then_close();
    // True while a run or a write keeps the close waiting; updates the status line with it.
    bool _work_in_flight();

    // What the automation thread reports, shown in the status line.
    void _on_workflow_started(const QString &name);
    void _on_workflow_finished(const QString &name, const QString &status, const QString &summary);
    void _on_workflow_run_refused(const QString &name, const QString &message);

    std::shared_ptr<AppServices> _services;
    EditorFactory *_editor_factory = nullptr;
    std::unique_ptr<EditorFactory> _own_editor_factory;
    PageControllers _controllers;  // children of the window

    QLabel *_brand_title_label = nullptr;
    QLabel *_brand_subtitle_label = nullptr;
    QLabel *_page_title = nullptr;
    HelpIconButton *_page_help_button = nullptr;
    QStackedWidget *_stack = nullptr;
    std::map<QString, QToolButton *> _nav_buttons;  // by page key, and "about"
    std::map<QString, QWidget *> _pages;            // the pages built so far, by key
    QString _current_page_key;
    bool _frame_built = false;  // pages built from now on are filled as they are built
    bool _refresh_pending = false;
    bool _restyling = false;  // a palette change re-applies the style sheets, which changes the palette
    bool _background_pending = true;  // the automation loop and the start page's read wait for their start

    std::unique_ptr<TrayIcon> _tray_icon;
    bool _closing_explicitly = false;
    bool _finishing_runs = false;  // a real close waits for the run and the writes in flight
    bool _runs_finished = false;   // ... and they have ended: the close goes through
};

}  // namespace envelorix
