// A floor of bench/startup/run: a bare Qt main window of the program's size, in a program
// linked to Qt alone (watched through startup_watch, preloaded).

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1380, 920);
    window.show();
    return app.exec();
}
