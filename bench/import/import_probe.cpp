// Import probe for bench/import/run.
//   import_probe prepare FILE ROWS   writes an address-book CSV of ROWS rows to FILE
//   import_probe measure DIR FILE    builds the window on the data folder DIR, imports FILE
//                                    through its address-book CSV action and prints, once the
//                                    editor is handed the book: import_ms=..., rows=...,
//                                    rss_before_kb=..., peak_rss_kb=... and longest_block_ms=...
//                                    (the longest gap between ticks of a 5 ms timer on the
//                                    window's thread while the import ran).

#include "envelorix/core/utils.h"
#include "envelorix/shell/app.h"
#include "envelorix/shell/app_services.h"
#include "envelorix/shell/controllers/import_export_controller.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/widgets/dialog_service.h"

#include <QApplication>
#include <QElapsedTimer>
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

// Takes the book the import hands to the editor, and ends the measurement.
class RecordingEditors : public EditorFactory {
public:
    std::function<void(const AddressBook &)> opened;
    std::optional<AddressBook> edit_address_book(QWidget *, const std::optional<AddressBook> &book,
                                                 const QStringList &) override {
        if (book && opened) opened(*book);
        return std::nullopt;
    }
};

int measure(const QString &dir, const QString &file) {
    set_data_dir_override(dir);
    OneFileDialogs dialogs(file);
    set_dialog_service(&dialogs);
    RecordingEditors editors;
    EnvelorixApp window(AppServices::open(), &editors);
    window.refresh_all();
    // A first pass of the event loop, so the window's own start-up is not measured.
    QTimer::singleShot(200, &window, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();

    const qint64 before = rss_kb();
    QElapsedTimer clock;
    QElapsedTimer tick_clock;
    qint64 longest_gap = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longest_gap = std::max(longest_gap, tick_clock.restart());
    });
    qint64 rows = 0;
    qint64 elapsed = 0;
    editors.opened = [&](const AddressBook &book) {
        elapsed = clock.elapsed();
        rows = std::count(book.entries_json.cbegin(), book.entries_json.cend(), QLatin1Char('{'));
        QCoreApplication::exit(0);
    };
    clock.start();
    tick_clock.start();
    ticks.start(5);
    QTimer::singleShot(0, &window, [&window] { window.findChild<ImportExportController *>()->import_address_book_csv(); });
    const int status = QCoreApplication::exec();
    ticks.stop();
    std::printf("import_ms=%lld\nrows=%lld\nrss_before_kb=%lld\npeak_rss_kb=%lld\nlongest_block_ms=%lld\n",
                elapsed, rows, before, peak_rss_kb(), std::max<qint64>(0, longest_gap - 5));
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
