#include "envelorix/widgets/screen_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace envelorix {

namespace {

// Room for the title bar and the borders the window manager adds around the window.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 48;

}  // namespace

QSize available_window_size(const QWidget *widget) {
    const QWidget *parent = widget ? widget->parentWidget() : nullptr;
    QScreen *screen = parent ? parent->screen() : (widget ? widget->screen() : nullptr);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const QSize free = screen->availableGeometry().size();
    return QSize(std::max(1, free.width() - kFrameWidth), std::max(1, free.height() - kFrameHeight));
}

void resize_within_screen(QWidget *widget, QSize wanted) {
    widget->resize(wanted.boundedTo(available_window_size(widget)));
}

}  // namespace envelorix
