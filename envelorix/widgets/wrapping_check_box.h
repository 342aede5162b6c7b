#pragma once

// A check box whose text wraps onto further lines where its row is too narrow for it: a
// long option in some languages, at a large font, would otherwise be cut or widen the window.
// It asks for its text on one line when there is room and for a few words' width at least.

#include <QCheckBox>

namespace envelorix {

class WrappingCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit WrappingCheckBox(QWidget *parent = nullptr);
    WrappingCheckBox(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The characters a line keeps however narrow the row.
    static constexpr int MINIMUM_LINE_CHARACTERS = 16;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }

private:
    int _text_offset() const;  // from the left edge to the text: the indicator and its spacing
    int _text_height(int text_width) const;
};

}  // namespace envelorix
