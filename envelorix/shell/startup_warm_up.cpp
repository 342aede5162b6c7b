#include "envelorix/shell/startup_warm_up.h"

#include <QGuiApplication>

#include <fontconfig/fontconfig.h>

#include <system_error>

namespace envelorix {

StartupWarmUp::StartupWarmUp() {
    // Only the X11 and Wayland platforms read their fonts through fontconfig; elsewhere (and
    // on the offscreen platform of the tests) nothing waits for it.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("xcb") && !platform.startsWith(QLatin1String("wayland"))) return;
    try {
        // fontconfig is thread-safe: it keeps the first configuration installed and drops one
        // loaded at the same time, so the toolkit's own call finds the work done or does it.
        _threads.emplace_back([] { FcInit(); });
    } catch (const std::system_error &) {
        // No thread to spare: the toolkit reads the configuration itself, as it would anyway.
    }
}

StartupWarmUp::~StartupWarmUp() {
    for (std::thread &thread : _threads) thread.join();
}

}  // namespace envelorix
