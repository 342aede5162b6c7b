#include "envelorix/widgets/elided_text.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QSizeGrip>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>

namespace envelorix {

namespace {

// What a text of `characters` average letters needs in `metrics`.
int room_for_characters(const QFontMetrics &metrics, int characters) {
    return metrics.horizontalAdvance(QString(characters, QLatin1Char('x')));
}

}  // namespace

// --- ElidedLabel ----------------------------------------------------------------------------

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void ElidedLabel::set_full_text(const QString &text) {
    _full_text = text;
    _show_elided();
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    // One pixel more than the advance: a text measured exactly to its width is not cut.
    const int width = fontMetrics().horizontalAdvance(_full_text) + margins.left() + margins.right() + 2 * margin() + 1;
    return QSize(width, QLabel::sizeHint().height());
}

QSize ElidedLabel::minimumSizeHint() const {
    const QSize whole = sizeHint();
    const QMargins margins = contentsMargins();
    const int few = room_for_characters(fontMetrics(), ElidingComboBox::MINIMUM_VISIBLE_CHARACTERS) + margins.left() +
                    margins.right() + 2 * margin();
    return QSize(std::min(whole.width(), few), QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    _show_elided();
}

void ElidedLabel::changeEvent(QEvent *event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        _show_elided();
        updateGeometry();
    }
}

void ElidedLabel::showEvent(QShowEvent *event) {
    QLabel::showEvent(event);
    _show_elided();
}

void ElidedLabel::_show_elided() {
    // Hidden, the label has no width of its own yet: the whole text until it is shown.
    const int room = std::max(0, contentsRect().width() - 2 * margin());
    const QString shown = isVisible() ? fontMetrics().elidedText(_full_text, Qt::ElideRight, room) : _full_text;
    if (shown != text()) QLabel::setText(shown);
    setToolTip(shown == _full_text ? QString() : _full_text);
}

// --- ElidingComboBox ------------------------------------------------------------------------

ElidingComboBox::ElidingComboBox(QWidget *parent) : QComboBox(parent) {
    connect(this, &QComboBox::currentTextChanged, this, &ElidingComboBox::_update_tooltip);
}

QSize ElidingComboBox::minimumSizeHint() const {
    const QSize whole = QComboBox::minimumSizeHint();
    QStyleOptionComboBox option;
    initStyleOption(&option);
    QSize few(room_for_characters(fontMetrics(), MINIMUM_VISIBLE_CHARACTERS), fontMetrics().height());
    if (!option.currentIcon.isNull()) few.rwidth() += iconSize().width() + 4;
    few = style()->sizeFromContents(QStyle::CT_ComboBox, &option, few, this);
    return QSize(std::min(whole.width(), few.width()), whole.height());
}

void ElidingComboBox::showPopup() {
    QAbstractItemView *list = view();
    // The whole entries, as far as the screen allows; wider ones keep their text as tooltip.
    const int screen_room = screen()->availableGeometry().width() - 2 * list->frameWidth() -
                            list->verticalScrollBar()->sizeHint().width();
    const int widest = list->sizeHintForColumn(modelColumn());
    list->setMinimumWidth(std::min(widest + 2 * list->frameWidth() + list->verticalScrollBar()->sizeHint().width(),
                                   screen()->availableGeometry().width()));
    const QFontMetrics metrics = list->fontMetrics();
    for (int row = 0; row < count(); ++row) {
        const QString text = itemText(row);
        const QVariant own = itemData(row, Qt::ToolTipRole);
        if (own.isValid() && own.toString() != text) continue;  // a tooltip of the entry's own
        setItemData(row, metrics.horizontalAdvance(text) > screen_room ? QVariant(text) : QVariant(), Qt::ToolTipRole);
    }
    QComboBox::showPopup();
}

void ElidingComboBox::paintEvent(QPaintEvent *event) {
    if (isEditable()) return QComboBox::paintEvent(event);
    // As QComboBox paints itself, with the text cut to the field.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (currentIndex() < 0 && !placeholderText().isEmpty()) {
        option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
        option.currentText = placeholderText();
    }
    QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    if (!option.currentIcon.isNull()) field.setLeft(field.left() + option.iconSize.width() + 4);
    // The style draws the text one pixel in from each side of the field.
    option.currentText = option.fontMetrics.elidedText(option.currentText, Qt::ElideRight, field.width() - 2);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    _update_tooltip();
}

bool ElidingComboBox::event(QEvent *event) {
    // The current entry may have been set with the box's signals blocked.
    if (event->type() == QEvent::ToolTip) _update_tooltip();
    return QComboBox::event(event);
}

void ElidingComboBox::_update_tooltip() {
    // The whole current entry, however much of it the box shows at the moment.
    if (toolTip() != currentText()) setToolTip(currentText());
}

// --- ElidingStatusBar -----------------------------------------------------------------------

ElidingStatusBar::ElidingStatusBar(QWidget *parent) : QStatusBar(parent) {
    connect(this, &QStatusBar::messageChanged, this, [this](const QString &message) { setToolTip(message); });
}

QString ElidingStatusBar::shown_message() const {
    return fontMetrics().elidedText(currentMessage(), Qt::ElideRight, _message_rect().width());
}

QRect ElidingStatusBar::_message_rect() const {
    // The room QStatusBar gives a message: 6 px in, up to the size grip or 12 px before the end.
    // The window adds no widgets of its own to the bar.
    int left = 6;
    int right = width() - 12;
    if (const auto *grip = findChild<QSizeGrip *>(); grip && grip->isVisible()) {
        if (layoutDirection() == Qt::RightToLeft)
            left = grip->x() + grip->width();
        else
            right = grip->x();
    }
    return QRect(left, 0, std::max(0, right - left), height());
}

void ElidingStatusBar::paintEvent(QPaintEvent *event) {
    if (currentMessage().isEmpty()) return QStatusBar::paintEvent(event);
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_PanelStatusBar, &option, &painter, this);
    painter.setPen(palette().windowText().color());
    painter.drawText(_message_rect(), Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, shown_message());
}

}  // namespace envelorix
