#include "envelorix/shell/app.h"
#include "envelorix/core/constants.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    envelorix::set_default_qt_logging_rules();
    QApplication app(argc, argv);
    QApplication::setApplicationName(envelorix::APP_NAME);
    return envelorix::run_envelorix(app);
}
