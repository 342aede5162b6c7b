#include "envelorix/widgets/wrapping_check_box.h"

#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <functional>

namespace envelorix {

namespace {

constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap | Qt::TextShowMnemonic;

// A button's own policy keeps it at least as wide as its whole text on one line.
void let_wrap(QAbstractButton &button) {
    QSizePolicy policy = button.sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    button.setSizePolicy(policy);
}

// A wrapping button whose height for its width changed lays its row out anew.
void relayout_on_resize(QWidget &widget, const QResizeEvent &event, const std::function<int(int)> &height_for) {
    if (height_for(event.size().width()) != height_for(event.oldSize().width())) widget.updateGeometry();
}

}  // namespace

// What a check box and a radio button share: the indicator at the start of the first line,
// the text beside it wrapped at word boundaries to the width there is.
struct IndicatorText {
    const QAbstractButton &button;
    QStyleOptionButton option;  // as the button's own class fills it
    QStyle::PixelMetric indicator;
    QStyle::PixelMetric spacing;
    QStyle::ControlElement control;
    QSize style_hint;  // the style's own size for the text on one line

    int text_offset() const {
        return button.style()->pixelMetric(indicator, &option, &button) +
               button.style()->pixelMetric(spacing, &option, &button);
    }

    int text_height(int text_width) const {
        if (button.text().isEmpty()) return 0;
        return button.fontMetrics()
            .boundingRect(QRect(0, 0, std::max(1, text_width), 100000), kTextFlags, button.text())
            .height();
    }

    int height_for_width(int width) const {
        return std::max(style_hint.height(), text_height(width - text_offset() - 2) + 4);
    }

    QSize size_hint() const {
        // The whole text on one line, at least as tall as the style's own button.
        QSize size = style_hint;
        const int one_line = text_offset() +
                             button.fontMetrics().boundingRect(QRect(0, 0, 100000, 100000), kTextFlags, button.text()).width() + 2;
        size.setWidth(std::max(size.width(), one_line));
        // Laid out narrower than that: the wrapped text's height, since a form keeps a button
        // of fixed height at the height it asks for, whatever its height for a width.
        if (button.testAttribute(Qt::WA_Resized) && button.width() < size.width())
            size.setHeight(std::max(size.height(), height_for_width(button.width())));
        return size;
    }

    QSize minimum_size_hint(const QSize &one_line) const {
        const int least = text_offset() + button.fontMetrics().averageCharWidth() * WrappingCheckBox::MINIMUM_LINE_CHARACTERS;
        return {std::min(one_line.width(), least), one_line.height()};
    }

    void paint() const {
        QPainter painter(const_cast<QAbstractButton *>(&button));
        QStyleOptionButton o = option;
        const QString shown = o.text;
        // The style draws the indicator alone, in the middle of the first line; the text goes beside it.
        o.text.clear();
        const int line = std::min(button.height(), style_hint.height());
        o.rect.setHeight(line);
        button.style()->drawControl(control, &o, &painter, &button);
        // One line of text stands beside the indicator; more lines start level with it.
        const int height = text_height(button.width() - text_offset() - 2);
        const QRect text_rect(text_offset(), 0, button.width() - text_offset(), std::max(line, height));
        button.style()->drawItemText(&painter, text_rect, kTextFlags, o.palette, button.isEnabled(), shown,
                                     QPalette::WindowText);
        if (button.hasFocus() && !shown.isEmpty()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(&button);
            focus.rect = button.style()->itemTextRect(button.fontMetrics(), text_rect, kTextFlags, button.isEnabled(), shown)
                             .adjusted(-1, 0, 1, 0);
            button.style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, &button);
        }
    }
};

IndicatorText WrappingCheckBox::_text() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    return {*this, option, QStyle::PM_IndicatorWidth, QStyle::PM_CheckBoxLabelSpacing, QStyle::CE_CheckBox,
            QCheckBox::sizeHint()};
}

IndicatorText WrappingRadioButton::_text() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    return {*this, option, QStyle::PM_ExclusiveIndicatorWidth, QStyle::PM_RadioButtonLabelSpacing,
            QStyle::CE_RadioButton, QRadioButton::sizeHint()};
}

WrappingCheckBox::WrappingCheckBox(QWidget *parent) : QCheckBox(parent) { let_wrap(*this); }

WrappingCheckBox::WrappingCheckBox(const QString &text, QWidget *parent) : WrappingCheckBox(parent) { setText(text); }

QSize WrappingCheckBox::sizeHint() const { return _text().size_hint(); }

void WrappingCheckBox::resizeEvent(QResizeEvent *event) {
    QCheckBox::resizeEvent(event);
    relayout_on_resize(*this, *event, [this](int width) { return heightForWidth(width); });
}

QSize WrappingCheckBox::minimumSizeHint() const {
    return _text().minimum_size_hint(QCheckBox::minimumSizeHint());
}

int WrappingCheckBox::heightForWidth(int width) const {
    return _text().height_for_width(width);
}

void WrappingCheckBox::paintEvent(QPaintEvent *) { _text().paint(); }

WrappingRadioButton::WrappingRadioButton(const QString &text, QWidget *parent) : QRadioButton(text, parent) {
    let_wrap(*this);
}

QSize WrappingRadioButton::sizeHint() const { return _text().size_hint(); }

void WrappingRadioButton::resizeEvent(QResizeEvent *event) {
    QRadioButton::resizeEvent(event);
    relayout_on_resize(*this, *event, [this](int width) { return heightForWidth(width); });
}

QSize WrappingRadioButton::minimumSizeHint() const {
    return _text().minimum_size_hint(QRadioButton::minimumSizeHint());
}

int WrappingRadioButton::heightForWidth(int width) const {
    return _text().height_for_width(width);
}

void WrappingRadioButton::paintEvent(QPaintEvent *) { _text().paint(); }

WrappingLabel::WrappingLabel(const QString &text, QWidget *parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

QSize WrappingLabel::sizeHint() const {
    // The whole text on one line; the height for a narrower width comes from the word-wrapping label.
    const QMargins margins = contentsMargins();
    const QRect line = fontMetrics().boundingRect(QRect(0, 0, 100000, 100000), 0, text());
    return {line.width() + 2 * margin() + margins.left() + margins.right(),
            std::max(line.height(), fontMetrics().height()) + 2 * margin() + margins.top() + margins.bottom()};
}

}  // namespace envelorix
