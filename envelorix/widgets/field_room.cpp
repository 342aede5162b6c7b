#include "envelorix/widgets/field_room.h"

#include <QAbstractSpinBox>
#include <QEvent>
#include <QLineEdit>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QStyleOptionSpinBox>

#include <algorithm>
#include <functional>

namespace envelorix {

namespace {

// Runs `measure` now, whenever the widget is shown (its range and texts set by then) and whenever
// its font or style changes.
class Remeasure : public QObject {
public:
    Remeasure(QWidget *widget, std::function<void()> measure) : QObject(widget), _measure(std::move(measure)) {
        widget->installEventFilter(this);
        _measure();
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
            event->type() == QEvent::Show)
            _measure();
        return false;
    }

private:
    std::function<void()> _measure;
};

// The width a line edit needs to show `text` whole: its frame, margins and the 2 px it keeps
// on each side of its text.
int line_edit_width_for(const QLineEdit &edit, const QString &text) {
    QStyleOptionFrame option;
    option.initFrom(&edit);
    option.lineWidth = edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &edit);
    const QMargins margins = edit.textMargins() + edit.contentsMargins();
    // The style's room for text inside a wide field, and what that field keeps around it.
    option.rect = QRect(0, 0, 1000, edit.sizeHint().height());
    const QRect contents = edit.style()->subElementRect(QStyle::SE_LineEditContents, &option, &edit);
    const int around = option.rect.width() - contents.width();
    return edit.fontMetrics().horizontalAdvance(text) + 4 + margins.left() + margins.right() + around + 1;
}

}  // namespace

void keep_room_for(QLineEdit *edit, const QString &typical) {
    new Remeasure(edit, [edit, typical] { edit->setMinimumWidth(line_edit_width_for(*edit, typical)); });
}

void keep_spin_box_whole(QAbstractSpinBox *spin) {
    new Remeasure(spin, [spin] {
        QString widest = spin->text();
        if (const auto *numbers = qobject_cast<QSpinBox *>(spin))
            for (const int value : {numbers->minimum(), numbers->maximum()}) {
                const QString text = numbers->prefix() + numbers->locale().toString(value) + numbers->suffix();
                if (spin->fontMetrics().horizontalAdvance(text) > spin->fontMetrics().horizontalAdvance(widest)) widest = text;
            }
        // What the style keeps beside the text field of a wide spin box: its frame and buttons.
        QStyleOptionSpinBox option;
        option.initFrom(spin);
        option.rect = QRect(0, 0, 1000, spin->sizeHint().height());
        option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown | QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField;
        option.buttonSymbols = spin->buttonSymbols();
        option.frame = spin->hasFrame();
        const QRect field = spin->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, spin);
        const int width = spin->fontMetrics().horizontalAdvance(widest) + 8 + (option.rect.width() - field.width());
        spin->setMinimumWidth(std::max(width, spin->sizeHint().width()));
    });
}

}  // namespace envelorix
