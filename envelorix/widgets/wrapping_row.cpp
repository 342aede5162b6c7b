#include "envelorix/widgets/wrapping_row.h"

#include <QWidget>

#include <algorithm>

namespace envelorix {

WrappingRowLayout::WrappingRowLayout(QWidget *parent, int spacing) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

WrappingRowLayout::~WrappingRowLayout() {
    while (QLayoutItem *item = takeAt(0)) delete item;
}

void WrappingRowLayout::addWidget(QWidget *widget, int stretch) {
    addChildWidget(widget);
    _items.append({new QWidgetItem(widget), stretch});
    invalidate();
}

void WrappingRowLayout::addItem(QLayoutItem *item) { _items.append({item, 0}); }

QLayoutItem *WrappingRowLayout::itemAt(int index) const {
    return index >= 0 && index < _items.size() ? _items.at(index).item : nullptr;
}

QLayoutItem *WrappingRowLayout::takeAt(int index) {
    if (index < 0 || index >= _items.size()) return nullptr;
    return _items.takeAt(index).item;
}

Qt::Orientations WrappingRowLayout::expandingDirections() const {
    for (const Entry &entry : _items)
        if (entry.stretch > 0) return Qt::Horizontal;
    return {};
}

// What an item asks for on a line: a stretching one its minimum, any other its size hint.
int WrappingRowLayout::_width_needed(const Entry &entry) const {
    if (entry.stretch > 0) return std::max(entry.item->minimumSize().width(), 1);
    return entry.item->sizeHint().width();
}

int WrappingRowLayout::_arrange(const QRect &rect, bool place) const {
    const QMargins margins = contentsMargins();
    const QRect area = rect.marginsRemoved(margins);
    const int gap = spacing();
    int top = area.top();
    int start = 0;
    while (start < _items.size()) {
        // The items of this line: as many as fit, at least one.
        int end = start;
        int used = 0;
        int stretch = 0;
        while (end < _items.size()) {
            if (_items.at(end).item->isEmpty()) {
                ++end;
                continue;
            }
            const int width = _width_needed(_items.at(end));
            const int with_gap = used == 0 ? width : used + gap + width;
            if (used > 0 && with_gap > area.width()) break;
            used = with_gap;
            stretch += _items.at(end).stretch;
            ++end;
        }
        int height = 0;
        for (int i = start; i < end; ++i)
            if (!_items.at(i).item->isEmpty()) height = std::max(height, _items.at(i).item->sizeHint().height());
        // Spare width goes to the stretching items; a single item wider than the row gets the row.
        int spare = std::max(0, area.width() - used);
        int x = area.left();
        for (int i = start; i < end; ++i) {
            const Entry &entry = _items.at(i);
            if (entry.item->isEmpty()) continue;
            int width = std::min(_width_needed(entry), area.width());
            if (stretch > 0 && entry.stretch > 0) {
                const int share = spare * entry.stretch / stretch;
                width += share;
                spare -= share;
                stretch -= entry.stretch;
            }
            if (entry.item->hasHeightForWidth()) height = std::max(height, entry.item->heightForWidth(width));
            if (place) entry.item->setGeometry(QRect(x, top, width, height));
            x += width + gap;
        }
        top += height + gap;
        start = end;
    }
    return top - (top > area.top() ? gap : 0) - rect.top() + margins.bottom();
}

int WrappingRowLayout::heightForWidth(int width) const { return _arrange(QRect(0, 0, width, 0), false); }

QSize WrappingRowLayout::minimumSize() const {
    // The widest single item: every other one goes onto a line of its own.
    QSize size;
    for (const Entry &entry : _items)
        if (!entry.item->isEmpty()) size = size.expandedTo(QSize(_width_needed(entry), entry.item->minimumSize().height()));
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize WrappingRowLayout::sizeHint() const {
    // Everything on one line.
    int width = 0;
    int height = 0;
    for (const Entry &entry : _items) {
        if (entry.item->isEmpty()) continue;
        const QSize hint = entry.item->sizeHint();
        width += (width > 0 ? spacing() : 0) + std::max(hint.width(), _width_needed(entry));
        height = std::max(height, hint.height());
    }
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void WrappingRowLayout::setGeometry(const QRect &rect) {
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

}  // namespace envelorix
