#include "envelorix/shell/startup_warm_up.h"

#include "envelorix/core/utils.h"

#include <QFontDatabase>
#include <QStringList>

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
#include <dlfcn.h>
#endif

namespace envelorix {

namespace {

// The system's font configuration being read: set before the application object exists.
std::shared_future<void> &font_configuration_read() {
    static std::shared_future<void> read;
    return read;
}

}  // namespace

void start_font_configuration_read() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Looked up rather than linked: the toolkit's font database has loaded the library with
    // the toolkit.
    using FontconfigInit = int (*)();
    const auto init = reinterpret_cast<FontconfigInit>(dlsym(RTLD_DEFAULT, "FcInit"));
    if (!init) return;
    font_configuration_read() = run_ahead([init] { init(); }).share();
#endif
}

void start_font_database_fill() {
    // The toolkit guards the font database with a lock of its own: whichever thread asks
    // first fills it, the other finds it filled.
    WorkerJobs::instance().start(nullptr, [configuration = font_configuration_read()]() -> JobContinuation {
        // Asked meanwhile, fontconfig would read its configuration a second time.
        if (configuration.valid()) configuration.wait();
        QFontDatabase::families();
        return {};
    });
}

TranslationsWarmUp::TranslationsWarmUp(const QString &settings_path)
    : _read(run_ahead([settings_path] {
          Read read;
          read.language = load_settings(settings_path).ui_language;
          read.table = get_translations(read.language);
          return read;
      })) {}

TranslationTable TranslationsWarmUp::take(const QString &language_code) {
    if (_read.valid()) {
        try {
            Read read = _read.get();
            if (read.language == language_code) return std::move(read.table);
        } catch (const std::exception &) {
            // Read again below, where a lasting fault shows as it always did.
        }
    }
    return get_translations(language_code);
}

}  // namespace envelorix
