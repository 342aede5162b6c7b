// Loaded into a window program with LD_PRELOAD by bench/startup/run: installs the start-up watch
// (startup_watch.h) as the application object is made, so the program's own executable is
// measured unchanged.

#include "startup_watch.h"

#include <QCoreApplication>

namespace {

void install_startup_watch() { qApp->installEventFilter(new envelorix::bench::StartupWatch); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(install_startup_watch)
