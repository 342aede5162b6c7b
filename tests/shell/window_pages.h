#pragma once

// The window's seam for tests: its pages by key (a page is built when first asked for, as if
// the user had visited it once; the current page stays where it was), its frame controls by
// object name, and the controller of a page for what a control cannot reach.

#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/address_books_controller.h"
#include "envelorix/shell/controllers/history_controller.h"
#include "envelorix/shell/controllers/import_export_controller.h"
#include "envelorix/shell/controllers/profiles_controller.h"
#include "envelorix/shell/controllers/settings_controller.h"
#include "envelorix/shell/controllers/templates_controller.h"
#include "envelorix/shell/controllers/workflows_controller.h"
#include "envelorix/shell/pages/dashboard_page.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/settings_page.h"
#include "envelorix/widgets/help_widgets.h"

#include <QLabel>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

namespace envelorix::test {

inline void build_every_page(EnvelorixApp &window) {
    for (const QString &key : EnvelorixApp::PAGE_KEYS) window.page(key);
}

template <typename Page>
Page *page_of(EnvelorixApp &window, const char *key) {
    return qobject_cast<Page *>(window.page(QLatin1String(key)));
}
inline DashboardPageWidget *start_page(EnvelorixApp &window) { return page_of<DashboardPageWidget>(window, "start"); }
inline MailProfilesManagerWidget *profiles_page(EnvelorixApp &window) {
    return page_of<MailProfilesManagerWidget>(window, "profiles");
}
inline WorkflowsManagerWidget *workflows_page(EnvelorixApp &window) {
    return page_of<WorkflowsManagerWidget>(window, "workflows");
}
inline MailTemplatesManagerWidget *templates_page(EnvelorixApp &window) {
    return page_of<MailTemplatesManagerWidget>(window, "mail_templates");
}
inline AddressBooksManagerWidget *address_books_page(EnvelorixApp &window) {
    return page_of<AddressBooksManagerWidget>(window, "address_books");
}
inline HistoryPageWidget *history_page(EnvelorixApp &window) { return page_of<HistoryPageWidget>(window, "history"); }
inline SettingsPageWidget *settings_page(EnvelorixApp &window) {
    return page_of<SettingsPageWidget>(window, "settings");
}

// The frame: a navigation button by page key (or "about"), the page title, its help button
// and the stack of the pages built so far.
inline QToolButton *nav_button(EnvelorixApp &window, const char *key) {
    return window.findChild<QToolButton *>(QStringLiteral("nav_") + QLatin1String(key));
}
inline QLabel *page_title(EnvelorixApp &window) { return window.findChild<QLabel *>(QStringLiteral("page_title")); }
inline HelpIconButton *page_help_button(EnvelorixApp &window) {
    return window.findChild<HelpIconButton *>(QStringLiteral("page_help_button"));
}
inline QStackedWidget *page_stack(EnvelorixApp &window) {
    return window.findChild<QStackedWidget *>(QStringLiteral("page_stack"));
}

template <typename Controller>
Controller &controller(EnvelorixApp &window) {
    return *window.findChild<Controller *>();
}

// Editors that need every address book read them on a worker: true once the controller's
// editor or dialog was opened (or its read failed).
template <typename Controller>
bool editor_data_read(EnvelorixApp &window, int timeout_ms = 30000) {
    const Controller &owner = controller<Controller>(window);
    return QTest::qWaitFor([&owner] { return !owner.reading(); }, timeout_ms);
}

// Imports read and store their file on a worker: true once the window has taken the outcome.
inline bool finish_import(EnvelorixApp &window, int timeout_ms = 30000) {
    return QTest::qWaitFor([&window] { return !controller<ImportExportController>(window).import_in_flight(); },
                           timeout_ms);
}

// The history page reads its rows on a worker: true once the newest page asked for shows.
inline bool history_shown(EnvelorixApp &window, int timeout_ms = 30000) {
    HistoryPageWidget *page = history_page(window);
    return QTest::qWaitFor([page] { return !page->reading(); }, timeout_ms);
}

// The history's rows and then the count of its range label are shown.
inline bool history_counted(EnvelorixApp &window, int timeout_ms = 30000) {
    HistoryPageWidget *page = history_page(window);
    return QTest::qWaitFor([page] { return !page->reading() && !page->counting(); }, timeout_ms);
}

// The dashboard reads on a worker too: true once the last refresh asked for shows.
inline bool dashboard_shown(EnvelorixApp &window, int timeout_ms = 30000) {
    return QTest::qWaitFor([&window] { return !controller<DashboardController>(window).reading(); }, timeout_ms);
}

}  // namespace envelorix::test
