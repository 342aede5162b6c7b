#include "envelorix/shell/app.h"
#include "envelorix/core/constants.h"
#include "envelorix/shell/startup_warm_up.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    envelorix::set_default_qt_logging_rules();
    envelorix::start_font_configuration_read();
    QApplication app(argc, argv);
    QApplication::setApplicationName(envelorix::APP_NAME);
    return envelorix::run_envelorix(app);
}
