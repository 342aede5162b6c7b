#pragma once

// What the window's first frame needs, made ready as worker jobs while the program starts.

#include "envelorix/core/worker_jobs.h"
#include "envelorix/lang/translation.h"

#include <QString>
#include <future>
#include <memory>
#include <type_traits>

namespace envelorix {

// Runs `work` as a worker job and gives its result, or what it threw, to the one who waits
// for the future: something needed later in the start, made ready meanwhile. Without a
// thread it runs at once. The job is waited for with the others when the program quits.
template <typename Work>
std::future<std::invoke_result_t<Work>> run_ahead(Work work) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Work>()>>(std::move(work));
    auto result = task->get_future();
    if (!WorkerJobs::instance().start(nullptr, [task]() -> JobContinuation {
            (*task)();
            return {};
        }))
        (*task)();
    return result;
}

// Fills the font database (the system's font configuration and every installed font) as a
// worker job while the window is being built: the first text the window measures would
// otherwise wait for it. Call after the application object exists; the job is waited for
// with the others when the program quits. When no thread can be started the window fills
// the database itself, as it would anyway.
void start_font_database_fill();

// Reads the system's font configuration as a worker job: fontconfig's own start, most of what
// filling the font database costs. It needs no application object, so the entry calls this
// first: the configuration is read while the application object connects to the display.
// Nothing where the toolkit does not use fontconfig.
void start_font_configuration_read();

// The translation table of the language the settings file names, read as a worker job from
// the program's start, while the instance lock is taken and the store opened: the window
// needs it first thing.
class TranslationsWarmUp {
public:
    explicit TranslationsWarmUp(const QString &settings_path);
    TranslationsWarmUp(const TranslationsWarmUp &) = delete;
    TranslationsWarmUp &operator=(const TranslationsWarmUp &) = delete;

    // The table of `language_code`, as get_translations gives it: the one read when the
    // settings named that language, else (they were changed meanwhile, or the read failed)
    // read now.
    TranslationTable take(const QString &language_code);

private:
    struct Read {
        QString language;
        TranslationTable table;
    };
    std::future<Read> _read;
};

}  // namespace envelorix
