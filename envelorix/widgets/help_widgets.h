#pragma once

// Small "?" buttons beside titles and form labels that open a longer help text.

#include <QDialog>
#include <QString>
#include <QToolButton>
#include <QWidget>

class QFormLayout;
class QPlainTextEdit;

namespace envelorix {

class HelpPopupDialog : public QDialog {
    Q_OBJECT
public:
    HelpPopupDialog(const QString &title, const QString &help_text, QWidget *parent = nullptr);
    QPlainTextEdit *text_view = nullptr;
};

class HelpIconButton : public QToolButton {
    Q_OBJECT
public:
    explicit HelpIconButton(const QString &help_text, const QString &title = QString(), QWidget *parent = nullptr);

    QString td(const QString &key, const QString &fallback) const;
    void show_help_popup();
    // Sets the popup's title and names the button after it ("Help: Folder path").
    void set_title(const QString &title);

    // Owners rewrite both at any time; tooltip and visibility are theirs to keep in step.
    QString _help_text;
    QString _title;
};

class FormLabelWithHelp : public QWidget {
    Q_OBJECT
public:
    FormLabelWithHelp(const QString &label_text, const QString &help_text, QWidget *parent = nullptr);

    // The height of the name wrapped at the width the label has now: a form gives its labels
    // no more than about the height they ask for, whatever their height for a width.
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
};

class SectionTitleWithHelp : public QWidget {
    Q_OBJECT
public:
    SectionTitleWithHelp(const QString &title_text, const QString &help_text, QWidget *parent = nullptr);
};

void add_form_row_with_help(QFormLayout *form, const QString &label_text, QWidget *field, const QString &help_text);

}  // namespace envelorix
