#pragma once

// The small composite inputs of the workflow editors. Each wraps one inner control and names it
// through ErrorDisplayTarget, so that the step dialog outlines, explains and focuses the control
// the user types into rather than the frame around it.

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace envelorix {

class ErrorDisplayTarget {
public:
    virtual ~ErrorDisplayTarget() = default;
    // The control that takes the error outline, the message as tooltip and the focus.
    virtual QWidget *error_display_widget() const = 0;
};

// The widget that shows a field's error: the inner control of a wrapper, else the widget itself.
QWidget *error_display_widget(QWidget *widget);

// The system's folder and file pickers; tests replace them. An empty result means cancelled.
struct PathPickers {
    std::function<QString(QWidget *parent, const QString &title, const QString &start)> choose_directory;
    std::function<QString(QWidget *parent, const QString &title)> choose_file;
};
PathPickers &path_pickers();

class DirectoryPickerField : public QWidget, public ErrorDisplayTarget {
    Q_OBJECT
public:
    explicit DirectoryPickerField(const QString &value = QString(), const QString &title = QString(),
                                  QWidget *parent = nullptr);
    QString text() const;
    void set_text(const QString &value);
    void setText(const QString &value) { set_text(value); }
    void browse();
    QWidget *error_display_widget() const override;

    QLineEdit *edit = nullptr;
    QPushButton *button = nullptr;
    QString title;
};

class LineEditWithButton : public QWidget, public ErrorDisplayTarget {
    Q_OBJECT
public:
    explicit LineEditWithButton(const QString &value = QString(), const QString &button_text = QString(),
                                QWidget *parent = nullptr);
    QString text() const;
    void setText(const QString &value);
    void setReadOnly(bool flag);
    void setPlaceholderText(const QString &text);
    QWidget *error_display_widget() const override;

    QLineEdit *edit = nullptr;
    QPushButton *button = nullptr;
};

// A list of lines in a plain text box; the two list fields share it.
class LineListField : public QWidget, public ErrorDisplayTarget {
    Q_OBJECT
public:
    // Trimmed non-blank lines, in order.
    QStringList values() const;
    void set_values(const QStringList &values);
    // Appends a trimmed value unless it is empty or already listed; the box is rewritten compact.
    void append_value(const QString &value);
    QWidget *error_display_widget() const override;

    QPlainTextEdit *editor = nullptr;
    QPushButton *clear_button = nullptr;

protected:
    LineListField(const QStringList &values, QWidget *parent);
    // Lays out the buttons row (left-aligned, then Clear) above the box.
    void build(const QList<QPushButton *> &buttons);
};

class PathListField : public LineListField {
    Q_OBJECT
public:
    explicit PathListField(const QStringList &values = {}, const QString &folder_title = QString(),
                           const QString &file_title = QString(), QWidget *parent = nullptr);
    void add_folder();
    void add_file();

    QPushButton *add_folder_button = nullptr;
    QPushButton *add_file_button = nullptr;
    QString folder_title;
    QString file_title;
};

class StringListField : public LineListField {
    Q_OBJECT
public:
    // The caller ties the add button to its own action.
    explicit StringListField(const QStringList &values = {}, const QString &add_button_text = QString(),
                             QWidget *parent = nullptr);

    QPushButton *add_button = nullptr;
};

class ExtensionSelector : public QWidget, public ErrorDisplayTarget {
    Q_OBJECT
public:
    static const QStringList &COMMON_EXTENSIONS();

    explicit ExtensionSelector(const QString &value = QString(), QWidget *parent = nullptr);
    void set_value(const QString &value);
    // Lower-case types without dots, joined by a bare comma; empty when none is chosen.
    QString value() const;
    QWidget *error_display_widget() const override;

    std::map<QString, QCheckBox *> checks;  // keyed by type; iterate COMMON_EXTENSIONS for order
    QCheckBox *other_check = nullptr;
    QLineEdit *custom_edit = nullptr;

private:
    void update_other_visibility();
};

// Inserts "{value}" of the combo's current entry at the field's cursor; nothing without a value.
void insert_placeholder(LineEditWithButton *field, QComboBox *combo);

}  // namespace envelorix
