#pragma once

// What bench/startup/run reads from the program and from the bare Qt window alike: at the
// first expose of the main window shown_epoch_ms=..., then after 3 s of idling
// idle_rss_kb=..., and the application quits. Header-only and Qt alone, so the bare window
// links nothing else.

#include "bench/support/process_memory.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>
#include <cstdio>

namespace envelorix::bench {

class ShownWatcher : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!_reported && event->type() == QEvent::Expose && is_main_window(watched)) {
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
    // Expose events reach the window handle, not the widget.
    static bool is_main_window(QObject *watched) {
        auto *handle = qobject_cast<QWindow *>(watched);
        if (!handle) return false;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (qobject_cast<QMainWindow *>(widget) && widget->windowHandle() == handle) return true;
        return false;
    }

    bool _reported = false;
};

}  // namespace envelorix::bench
