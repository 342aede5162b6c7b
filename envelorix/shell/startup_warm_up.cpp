#include "envelorix/shell/startup_warm_up.h"

#include <QFontDatabase>
#include <QStringList>

#include <system_error>

namespace envelorix {

StartupWarmUp::StartupWarmUp() {
    try {
        // The font database is guarded by the toolkit for use from any thread: whichever
        // thread asks first fills it, the other finds it filled.
        _threads.emplace_back([] { QFontDatabase::families(); });
    } catch (const std::system_error &) {
        // No thread to spare: the window fills the font database itself, as it would anyway.
    }
}

StartupWarmUp::~StartupWarmUp() {
    for (std::thread &thread : _threads) thread.join();
}

}  // namespace envelorix
