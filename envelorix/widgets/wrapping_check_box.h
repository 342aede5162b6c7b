#pragma once

// Widgets whose text wraps onto further lines where their row is too narrow for it: a long
// option or field name in some languages, at a large font, would otherwise be cut or widen
// the window. Each asks for its text on one line when there is room.

#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>

namespace envelorix {

struct IndicatorText;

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
    void resizeEvent(QResizeEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }

private:
    IndicatorText _text() const;
};

// The same for a radio button: a choice whose text is long in some languages.
class WrappingRadioButton : public QRadioButton {
    Q_OBJECT
public:
    explicit WrappingRadioButton(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }

private:
    IndicatorText _text() const;
};

// A label of plain text that keeps to one line where there is room and wraps at word
// boundaries where its row is narrower: a field's name in a form, long in some languages.
// (A word-wrapped QLabel asks for a few words' width even when its row has room for all.)
class WrappingLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappingLabel(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
};

}  // namespace envelorix
