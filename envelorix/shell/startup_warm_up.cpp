#include "envelorix/shell/startup_warm_up.h"

#include <QFontDatabase>
#include <QStringList>

#include <system_error>

namespace envelorix {

std::jthread start_font_database_fill() {
    try {
        // The toolkit guards the font database with a lock of its own: whichever thread asks
        // first fills it, the other finds it filled.
        return std::jthread([] { QFontDatabase::families(); });
    } catch (const std::system_error &) {
        return {};
    }
}

}  // namespace envelorix
