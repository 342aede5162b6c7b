#pragma once

// A row of controls that keeps to one line where they fit and starts further lines where the
// row is narrower: buttons whose texts are long in some languages, at a large font, would
// otherwise be squeezed until their texts are cut. Each control keeps its size hint; one given
// a stretch (a text field) takes the spare width of its line, at least its minimum width.

#include <QLayout>
#include <QList>

namespace envelorix {

class WrappingRowLayout : public QLayout {
    Q_OBJECT
public:
    explicit WrappingRowLayout(QWidget *parent = nullptr, int spacing = 8);
    ~WrappingRowLayout() override;

    void addWidget(QWidget *widget, int stretch = 0);

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(_items.size()); }
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    struct Entry {
        QLayoutItem *item;
        int stretch;
    };
    // Places the items inside `rect` (only measures when `place` is false); gives the height used.
    int _arrange(const QRect &rect, bool place) const;
    int _width_needed(const Entry &entry) const;

    QList<Entry> _items;
};

}  // namespace envelorix
