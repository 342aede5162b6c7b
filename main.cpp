#include "envelorix/shell/app.h"
#include "envelorix/core/constants.h"
#include "envelorix/shell/quit_signals.h"
#include "envelorix/shell/startup_warm_up.h"

#include <QApplication>
#include <QDir>

#include <signal.h>

int main(int argc, char *argv[]) {
    // First of all: a signal to end that comes during the start quits the program once its
    // event loop runs, instead of killing it halfway.
    envelorix::QuitSignals::catch_early();
    // A reader that ended leaves its pipe closed: writing to it fails instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    envelorix::set_default_qt_logging_rules();
    envelorix::start_font_configuration_read();
    QApplication app(argc, argv);
    QApplication::setApplicationName(envelorix::APP_NAME);
    // The reader of received mail lies beside the executable (in a macOS bundle, beside it in
    // Contents/MacOS).
    const QString reader = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("envelorix-reader"));
    return envelorix::run_envelorix(app, reader);
}
