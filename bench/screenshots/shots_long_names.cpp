// A data folder whose every name is 100 characters long (profile, template, address book,
// workflows, folders), and the pictures that show how the window copes with it beyond its
// pages: the history's filter with its list open, and a long message in the status bar.

#include "envelorix/core/utils.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/storage.h"
#include "shot_support.h"

#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QStatusBar>

using namespace envelorix;

void fill_long_named_sample(const QString &dir) {
    set_data_dir_override(dir);
    Storage storage(database_path(), CredentialCrypto::for_installation(cipher_key_path()));
    test::store_long_named_records(storage);
}

void shoot_long_names(EnvelorixApp &window, const QString &out_dir, int &index) {
    const auto file = [&](const QString &name) {
        return QDir(out_dir).filePath(QStringLiteral("%1-%2.png").arg(index++, 2, 10, QLatin1Char('0')).arg(name));
    };
    // The history's workflow filter on its longest entry, its list open: a grab of the screen,
    // since the open list is a window of its own.
    window.show_page(QStringLiteral("history"));
    auto *history = qobject_cast<HistoryPageWidget *>(window.page(QStringLiteral("history")));
    QTest::qWaitFor([history] { return !history->reading(); }, 10000);
    history->workflow_combo->setCurrentIndex(history->workflow_combo->count() - 1);
    QTest::qWaitFor([history] { return !history->reading(); }, 10000);
    history->workflow_combo->showPopup();
    QTest::qWait(300);
    const QString popup = file(QStringLiteral("history-filter-open"));
    if (!QGuiApplication::primaryScreen()->grabWindow(0).save(popup)) std::fprintf(stderr, "could not write %s\n", qPrintable(popup));
    else std::printf("%s\n", qPrintable(popup));
    history->workflow_combo->hidePopup();
    history->workflow_combo->setCurrentIndex(0);
    // A message longer than the status bar is wide, on the page the user goes back to.
    window.show_page(QStringLiteral("start"));
    window.statusBar()->showMessage(test::long_name(QStringLiteral("Running Workflow send_folder")) + QStringLiteral(": ") +
                                    test::long_name(QStringLiteral("Checked the folder")) + QStringLiteral(" - ") +
                                    test::long_name(QStringLiteral("nothing new")));
    save_shot(window, file(QStringLiteral("status-bar-long-message")));
    window.statusBar()->clearMessage();
}
