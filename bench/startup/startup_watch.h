#pragma once

// What bench/startup/run reads from every window it starts, the program's own executable and
// the floors alike: at the first expose of the main window shown_epoch_ms=...; when the
// program's start page first paints its latest-events table with rows in it (the history read
// and shown; "No history yet." is a row too) filled_epoch_ms=...; then, once the window has
// idled for 3 s (and a start page, when there is one, is filled), idle_rss_kb=... and the
// application quits. Qt alone: the start page is known by its class name.

#include "bench/support/process_memory.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QMainWindow>
#include <QTableWidget>
#include <QTimer>
#include <QWindow>
#include <cstdio>

namespace envelorix::bench {

class StartupWatch : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!_shown && event->type() == QEvent::Expose && is_main_window(watched)) {
            _shown = true;
            print("shown_epoch_ms", QDateTime::currentMSecsSinceEpoch());
            QTimer::singleShot(3000, this, [this] {
                _idled = true;
                finish_when_ready();
            });
        }
        if (!_filled && event->type() == QEvent::Paint && is_filled_start_page_table(watched)) {
            _filled = true;
            print("filled_epoch_ms", QDateTime::currentMSecsSinceEpoch());
            finish_when_ready();
        }
        return false;
    }

private:
    static void print(const char *what, qint64 value) {
        std::printf("%s=%lld\n", what, static_cast<long long>(value));
        std::fflush(stdout);
    }

    void finish_when_ready() {
        if (!_idled || _finished) return;
        if (!_filled && start_page_table()) return;  // the program's start page is not filled yet
        _finished = true;
        print("idle_rss_kb", resident_kb());
        QApplication::quit();
    }

    // Expose events reach the window handle, not the widget.
    static bool is_main_window(QObject *watched) {
        auto *handle = qobject_cast<QWindow *>(watched);
        if (!handle) return false;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (qobject_cast<QMainWindow *>(widget) && widget->windowHandle() == handle) return true;
        return false;
    }

    static QTableWidget *start_page_table() {
        for (QWidget *widget : QApplication::topLevelWidgets())
            for (QWidget *page : widget->findChildren<QWidget *>())
                if (page->inherits("envelorix::DashboardPageWidget")) return page->findChild<QTableWidget *>();
        return nullptr;
    }

    // The table paints in its viewport.
    static bool is_filled_start_page_table(QObject *watched) {
        auto *viewport = qobject_cast<QWidget *>(watched);
        auto *table = viewport ? qobject_cast<QTableWidget *>(viewport->parent()) : nullptr;
        if (!table || table->viewport() != viewport || table->rowCount() == 0) return false;
        for (QObject *up = table->parent(); up; up = up->parent())
            if (up->inherits("envelorix::DashboardPageWidget")) return true;
        return false;
    }

    bool _shown = false;
    bool _filled = false;
    bool _idled = false;
    bool _finished = false;
};

}  // namespace envelorix::bench
