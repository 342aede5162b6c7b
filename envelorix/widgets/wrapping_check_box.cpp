#include "envelorix/widgets/wrapping_check_box.h"

#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>

namespace envelorix {

namespace {

constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap | Qt::TextShowMnemonic;

}  // namespace

WrappingCheckBox::WrappingCheckBox(QWidget *parent) : QCheckBox(parent) {
    QSizePolicy policy = sizePolicy();
    // A check box's own policy keeps it at least as wide as its whole text on one line.
    policy.setHorizontalPolicy(QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

WrappingCheckBox::WrappingCheckBox(const QString &text, QWidget *parent) : WrappingCheckBox(parent) { setText(text); }

int WrappingCheckBox::_text_offset() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    return style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, this) +
           style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, this);
}

int WrappingCheckBox::_text_height(int text_width) const {
    if (text().isEmpty()) return 0;
    return fontMetrics().boundingRect(QRect(0, 0, std::max(1, text_width), 100000), kTextFlags, text()).height();
}

QSize WrappingCheckBox::sizeHint() const {
    // The whole text on one line, at least as tall as the style's own box.
    QSize size = QCheckBox::sizeHint();
    const int one_line = _text_offset() + fontMetrics().boundingRect(QRect(0, 0, 100000, 100000), kTextFlags, text()).width() + 2;
    size.setWidth(std::max(size.width(), one_line));
    // Laid out narrower than that: the wrapped text's height, since a form keeps a check box
    // of fixed height at the height it asks for, whatever its height for a width.
    if (testAttribute(Qt::WA_Resized) && width() < size.width()) size.setHeight(std::max(size.height(), heightForWidth(width())));
    return size;
}

void WrappingCheckBox::resizeEvent(QResizeEvent *event) {
    QCheckBox::resizeEvent(event);
    if (heightForWidth(event->size().width()) != heightForWidth(event->oldSize().width())) updateGeometry();
}

QSize WrappingCheckBox::minimumSizeHint() const {
    const QSize one_line = QCheckBox::minimumSizeHint();
    const int least = _text_offset() + fontMetrics().averageCharWidth() * MINIMUM_LINE_CHARACTERS;
    return {std::min(one_line.width(), least), one_line.height()};
}

int WrappingCheckBox::heightForWidth(int width) const {
    return std::max(QCheckBox::sizeHint().height(), _text_height(width - _text_offset() - 2) + 4);
}

void WrappingCheckBox::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QString shown = option.text;
    // The style draws the box alone, in the middle of the first line; the text goes beside it.
    option.text.clear();
    const int line = std::min(height(), QCheckBox::sizeHint().height());
    option.rect.setHeight(line);
    style()->drawControl(QStyle::CE_CheckBox, &option, &painter, this);
    // One line of text stands beside the box; more lines start level with it.
    const int text_height = _text_height(width() - _text_offset() - 2);
    const QRect text_rect(_text_offset(), 0, width() - _text_offset(), std::max(line, text_height));
    style()->drawItemText(&painter, text_rect, kTextFlags, option.palette, isEnabled(), shown, QPalette::WindowText);
    if (hasFocus() && !shown.isEmpty()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = style()->itemTextRect(fontMetrics(), text_rect, kTextFlags, isEnabled(), shown).adjusted(-1, 0, 1, 0);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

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
