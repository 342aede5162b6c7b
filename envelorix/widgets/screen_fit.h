#pragma once

// Window sizes that suit the screen: a window opens at the size it asks for or at the
// screen's free area, whichever is smaller, so its buttons stay on a small display.

#include <QSize>

class QLineEdit;
class QWidget;

namespace envelorix {

// The free area of the screen `widget` opens on (its parent's, else the primary screen),
// less room for the window frame.
QSize available_window_size(const QWidget *widget);

// Resizes the top-level `widget` to `wanted`, bounded by available_window_size().
void resize_within_screen(QWidget *widget, QSize wanted);

// Gives `edit` at least the width its placeholder text needs in its current font, so that a
// layout short of room never cuts the hint.
void keep_placeholder_whole(QLineEdit *edit);

}  // namespace envelorix
