// The floor of bench/startup/run: a bare Qt main window of the program's size, in a program
// linked to Qt alone, watched the way the program is.

#include "shown_watcher.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    envelorix::bench::ShownWatcher watcher;
    app.installEventFilter(&watcher);
    QMainWindow window;
    window.resize(1380, 920);
    window.show();
    return app.exec();
}
