// Import probe for bench/import/run.
//   import_probe prepare FILE ROWS   writes an address-book CSV of ROWS rows to FILE
//   import_probe measure DIR FILE    builds the window on the data folder DIR and imports FILE
//                                    through its address-book CSV action into the real editor
//                                    (the one the window opens); once the editor shows its
//                                    rows it scrolls through them, changes one cell and
//                                    presses Finish, and waits until the book is stored. It
//                                    prints shown_ms=... (pressing Import CSV to the rows
//                                    shown), stored_ms=..., rows=... (rows stored),
//                                    rss_before_kb=..., peak_rss_kb=... and longest_block_ms=...
//                                    (the longest gap between ticks of a 5 ms timer on the
//                                    window's thread over all of it); then it opens the stored
//                                    book again from its page and prints reopen_ms=... (the
//                                    click to the editor showing its rows) and reopen_block_ms=...;
//                                    last it presses New on the workflows page and on the mail
//                                    templates page (each page opened a tick before), both
//                                    editors needing every address book, and prints
//                                    workflow_editor_ms=..., workflow_editor_block_ms=...,
//                                    template_editor_ms=... and template_editor_block_ms=...
//                                    (the click to the editor on screen, the longest gap) and
//                                    editors_peak_rss_kb=... (the peak up to there).

#include "envelorix/core/utils.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/core/json_stream.h"
#include "envelorix/editors/address_book/address_book_table_model.h"
#include "envelorix/editors/address_book/address_book_wizard_dialog.h"
#include "envelorix/editors/template/mail_template_wizard_dialog.h"
#include "envelorix/editors/workflow/workflow_type_picker.h"
#include "envelorix/shell/controllers/address_books_controller.h"
#include "envelorix/shell/controllers/import_export_controller.h"
#include "envelorix/shell/controllers/templates_controller.h"
#include "envelorix/shell/controllers/workflows_controller.h"
#include "envelorix/shell/pages/record_browser.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/dialog_service.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QElapsedTimer>
#include <QPointer>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <sys/resource.h>

using namespace envelorix;

namespace {

int prepare(const QString &path, int rows) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write("customer_id,email,FirstName,LastName,company,lang_code,note\r\n");
    static const char *const languages[] = {"en", "de", "fr", "it"};
    for (int row = 0; row < rows; ++row) {
        const QByteArray number = QByteArray::number(row);
        file.write("C" + number + ",person" + number + "@example.test,Anna " + number + ",Müller,\"Müller, Söhne & Co\"," +
                   languages[row % 4] + ",\"Says \"\"hi\"\", twice\"\r\n");
    }
    return 0;
}

qint64 rss_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLongLong();
    return 0;
}

qint64 peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class OneFileDialogs : public DialogService {
public:
    explicit OneFileDialogs(QString path) : _path(std::move(path)) {}
    QString open_file_name(QWidget *, const QString &, const QString &) override { return _path; }
    void message(QWidget *, QMessageBox::Icon, const QString &, const QString &text) override {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
        QCoreApplication::exit(1);
    }

private:
    QString _path;
};

int measure(const QString &dir, const QString &file) {
    set_data_dir_override(dir);
    OneFileDialogs dialogs(file);
    set_dialog_service(&dialogs);
    EnvelorixApp window(AppServices::open());
    window.refresh_all();
    // A first pass of the event loop, so the window's own start-up is not measured.
    QTimer::singleShot(200, &window, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();

    const qint64 before = rss_kb();
    QElapsedTimer clock;
    QElapsedTimer tick_clock;
    qint64 longest_gap = 0;
    qint64 shown_ms = -1;
    qint64 stored_ms = -1;
    bool finished = false;
    QPointer<AddressBookWizardDialog> editor;
    QElapsedTimer reopen_clock;
    qint64 reopen_gap = 0;
    qint64 reopen_ms = -1;
    qint64 reopen_peak = 0;
    qint64 import_peak = 0;
    int scroll_step = 0;
    // The editors opened from their pages' New buttons after the reopen, in this order.
    struct EditorOpening {
        const char *page;
        PageController *controller;
        std::function<bool(QWidget *)> is_editor;
        bool page_shown = false;
        bool clicked = false;
        QElapsedTimer clock;
        qint64 ms = -1;
        qint64 block = 0;
    };
    EditorOpening openings[] = {
        {"workflows", window.findChild<WorkflowsController *>(), [](QWidget *modal) { return qobject_cast<WorkflowTypePickerDialog *>(modal) != nullptr; }},
        {"mail_templates", window.findChild<TemplatesController *>(), [](QWidget *modal) { return qobject_cast<MailTemplateWizardDialog *>(modal) != nullptr; }},
    };
    auto *books = window.findChild<AddressBooksController *>();
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 gap = tick_clock.restart();
        if (stored_ms < 0) longest_gap = std::max(longest_gap, gap);
        if (shown_ms < 0) {
            // The editor counts as showing its rows once it is on screen with them.
            editor = qobject_cast<AddressBookWizardDialog *>(QApplication::activeModalWidget());
            if (editor && editor->isVisible() && editor->model->rowCount() > 0) shown_ms = clock.elapsed();
            return;
        }
        if (editor && scroll_step < 40) {
            // Through the whole book in 20 steps and back, one step every other tick.
            if (++scroll_step % 2) return;
            QScrollBar *bar = editor->table->verticalScrollBar();
            const int step = scroll_step / 2;
            bar->setValue(bar->maximum() * (step <= 10 ? step : 20 - step) / 10);
            return;
        }
        if (editor && !finished) {
            finished = true;
            const QModelIndex index = editor->model->index(editor->model->rowCount() / 2, 1);
            editor->table->setCurrentIndex(index);
            editor->model->setData(index, QStringLiteral("changed@example.test"), Qt::EditRole);
            editor->button_box->button(QDialogButtonBox::Save)->click();
            return;
        }
        if (finished && !books->saving() && stored_ms < 0) {
            stored_ms = clock.elapsed();
            import_peak = peak_rss_kb();
            // The stored book opened again from its page, as a user would to edit it.
            reopen_gap = 0;
            reopen_clock.start();
            QTimer::singleShot(0, books, [&window] {
                window.show_page(QStringLiteral("address_books"));
                window.findChild<AddressBooksController *>()->browser()->edit_button->click();
            });
            return;
        }
        if (stored_ms >= 0 && reopen_ms < 0) {
            reopen_gap = std::max(reopen_gap, gap);
            auto *reopened = qobject_cast<AddressBookWizardDialog *>(QApplication::activeModalWidget());
            if (reopened && reopened->isVisible() && reopened->model->rowCount() > 0) {
                reopen_ms = reopen_clock.elapsed();
                reopen_peak = peak_rss_kb();
                reopened->reject();
            }
            return;
        }
        if (reopen_ms < 0) return;  // the book is still being stored
        for (EditorOpening &opening : openings) {
            if (opening.ms >= 0) continue;
            QWidget *modal = QApplication::activeModalWidget();
            if (!opening.page_shown) {
                if (modal) return;
                opening.page_shown = true;
                window.show_page(QLatin1String(opening.page));
                return;
            }
            if (!opening.clicked) {
                opening.clicked = true;
                opening.clock.start();
                opening.controller->browser()->add_button->click();
                return;
            }
            opening.block = std::max(opening.block, gap);
            if (modal && modal->isVisible() && opening.is_editor(modal)) {
                opening.ms = opening.clock.elapsed();
                qobject_cast<QDialog *>(modal)->reject();
            }
            return;
        }
        if (!QApplication::activeModalWidget()) QCoreApplication::exit(0);
    });
    clock.start();
    tick_clock.start();
    ticks.start(5);
    QTimer::singleShot(0, &window, [&window] { window.findChild<ImportExportController *>()->import_address_book_csv(); });
    const int status = QCoreApplication::exec();
    ticks.stop();
    const qint64 editors_peak = peak_rss_kb();
    const std::vector<AddressBook> summaries = window.services().storage->list_address_book_summaries();
    const qint64 rows = summaries.empty() ? 0 : summaries.front().entry_count.value_or(0);
    std::printf("shown_ms=%lld\nstored_ms=%lld\nrows=%lld\nrss_before_kb=%lld\npeak_rss_kb=%lld\nlongest_block_ms=%lld\n"
                "reopen_ms=%lld\nreopen_block_ms=%lld\nreopen_peak_rss_kb=%lld\n",
                shown_ms, stored_ms, rows, before, import_peak, std::max<qint64>(0, longest_gap - 5), reopen_ms,
                std::max<qint64>(0, reopen_gap - 5), reopen_peak);
    std::printf("workflow_editor_ms=%lld\nworkflow_editor_block_ms=%lld\ntemplate_editor_ms=%lld\n"
                "template_editor_block_ms=%lld\neditors_peak_rss_kb=%lld\n",
                openings[0].ms, std::max<qint64>(0, openings[0].block - 5), openings[1].ms,
                std::max<qint64>(0, openings[1].block - 5), editors_peak);
    set_dialog_service(nullptr);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && QByteArray(argv[1]) == "prepare") return prepare(QString::fromLocal8Bit(argv[2]), atoi(argv[3]));
    if (argc == 4 && QByteArray(argv[1]) == "measure") {
        QApplication app(argc, argv);
        return measure(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    std::fprintf(stderr, "usage: import_probe prepare FILE ROWS | measure DIR FILE\n");
    return 2;
}
