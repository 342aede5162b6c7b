#pragma once

// Widgets that show a text of any length in the room they get: a record's name may be a
// hundred characters, and a label or choice list that asked for its whole width would make
// the window wider than the screen. Each asks for its whole text when there is room, makes
// do with a few characters when there is not, ends a cut text in "…" and shows the whole
// text in its tooltip.

#include <QComboBox>
#include <QLabel>
#include <QStatusBar>

namespace envelorix {

// A one-line label of plain text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    // The text this label stands for; text() is what it shows of it.
    void set_full_text(const QString &text);
    QString full_text() const { return _full_text; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _show_elided();
    QString _full_text;
};

// A choice list whose entries may be long. Its open list is as wide as its longest entry
// (within the screen), and an entry cut there has its whole text as tooltip.
class ElidingComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ElidingComboBox(QWidget *parent = nullptr);

    QSize minimumSizeHint() const override;
    void showPopup() override;

    // The characters of an entry the box keeps in view however short of room it is.
    static constexpr int MINIMUM_VISIBLE_CHARACTERS = 12;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _update_tooltip();
};

// A status bar whose messages end in "…" where the bar is too short for them, the whole
// message in its tooltip.
class ElidingStatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit ElidingStatusBar(QWidget *parent = nullptr);
    // What the bar shows of the current message.
    QString shown_message() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect _message_rect() const;
};

}  // namespace envelorix
