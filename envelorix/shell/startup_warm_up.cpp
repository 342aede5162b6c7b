#include "envelorix/shell/startup_warm_up.h"

#include "envelorix/core/worker_jobs.h"

#include <QFontDatabase>
#include <QStringList>

namespace envelorix {

void start_font_database_fill() {
    // The toolkit guards the font database with a lock of its own: whichever thread asks
    // first fills it, the other finds it filled.
    WorkerJobs::instance().start(nullptr, []() -> JobContinuation {
        QFontDatabase::families();
        return {};
    });
}

}  // namespace envelorix
