#include "envelorix/shell/app.h"
#include "envelorix/core/constants.h"
#include "envelorix/shell/quit_signals.h"
#include "envelorix/shell/startup_warm_up.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    // First of all: a signal to end that comes during the start quits the program once its
    // event loop runs, instead of killing it halfway.
    envelorix::QuitSignals::catch_early();
    envelorix::set_default_qt_logging_rules();
    envelorix::start_font_configuration_read();
    QApplication app(argc, argv);
    QApplication::setApplicationName(envelorix::APP_NAME);
    return envelorix::run_envelorix(app);
}
