#include "envelorix/constants.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(envelorix::APP_NAME);
    return 0;
}
