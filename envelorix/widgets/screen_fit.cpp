#include "envelorix/widgets/screen_fit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QWidget>

namespace envelorix {

namespace {

// The blank a line edit keeps on each side of its text.
constexpr int kLineEditTextMargin = 2;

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

void keep_placeholder_whole(QLineEdit *edit) {
    // Once now and again whenever the font or the style changes the room the hint needs.
    class Fit : public QObject {
    public:
        explicit Fit(QLineEdit *edit) : QObject(edit) {}
        bool eventFilter(QObject *watched, QEvent *event) override {
            const QEvent::Type type = event->type();
            if (type == QEvent::Polish || type == QEvent::FontChange || type == QEvent::StyleChange)
                fit(static_cast<QLineEdit *>(watched));
            return false;
        }
        static void fit(QLineEdit *edit) {
            QStyleOptionFrame option;
            option.initFrom(edit);
            option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
            const QMargins text = edit->textMargins();
            const QMargins contents = edit->contentsMargins();
            // One more pixel for the caret standing after the text.
            const int width = edit->fontMetrics().horizontalAdvance(edit->placeholderText()) +
                              2 * kLineEditTextMargin + text.left() + text.right() + contents.left() +
                              contents.right() + 1;
            const QSize needed = edit->style()->sizeFromContents(QStyle::CT_LineEdit, &option,
                                                                 QSize(width, edit->sizeHint().height()), edit);
            edit->setMinimumWidth(needed.width());
        }
    };
    edit->installEventFilter(new Fit(edit));
    Fit::fit(edit);
}

}  // namespace envelorix
