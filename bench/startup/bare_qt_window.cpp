// The floor of bench/startup/run: a bare Qt main window of the program's size, in a program
// linked to Qt alone. Prints shown_epoch_ms=... at the window's first expose, then after 3 s
// of idling idle_rss_kb=..., and quits.

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>
#include <cstdio>

namespace {

qint64 resident_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

class ShownWatcher : public QObject {
public:
    explicit ShownWatcher(QWindow *handle) : _handle(handle) {}
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!_reported && event->type() == QEvent::Expose && watched == _handle) {
            _reported = true;
            std::printf("shown_epoch_ms=%lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
            std::fflush(stdout);
            QTimer::singleShot(3000, qApp, [] {
                std::printf("idle_rss_kb=%lld\n", static_cast<long long>(resident_kb()));
                std::fflush(stdout);
                QApplication::quit();
            });
        }
        return false;
    }

private:
    QWindow *_handle;
    bool _reported = false;
};

}  // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1380, 920);
    window.winId();  // makes the window handle that receives the expose
    ShownWatcher watcher(window.windowHandle());
    app.installEventFilter(&watcher);
    window.show();
    return app.exec();
}
