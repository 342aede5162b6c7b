#pragma once

// Support of the rich editor panel tests: dialogs answered without a modal loop (each
// dialog the panel opens is handed to the next scripted answer, and every title and
// message is remembered), and selecting a range of the design view.

#include "envelorix/widgets/dialog_service.h"

#include <QColorDialog>
#include <QDialog>
#include <QInputDialog>
#include <QStringList>
#include <QTextCursor>
#include <QTextEdit>
#include <functional>

namespace envelorix::test {

class RichTextDialogs : public DialogService {
public:
    using Answer = std::function<int(QDialog &)>;

    RichTextDialogs() { set_dialog_service(this); }
    ~RichTextDialogs() override { set_dialog_service(nullptr); }

    int exec(QDialog &dialog) override {
        opened << dialog.windowTitle();
        if (auto *input = qobject_cast<QInputDialog *>(&dialog)) {
            input_labels << input->labelText();
            prefilled << input->textValue();
        }
        if (auto *color = qobject_cast<QColorDialog *>(&dialog)) color_starts << color->currentColor();
        if (answers.isEmpty()) return QDialog::Rejected;
        return answers.takeFirst()(dialog);
    }
    void message(QWidget *, QMessageBox::Icon, const QString &title, const QString &text) override {
        message_titles << title;
        messages << text;
    }

    // Scripted answers.
    void type(const QString &text) {
        answers << [text](QDialog &dialog) {
            (*qobject_cast<QInputDialog *>(&dialog)).setTextValue(text);
            return int(QDialog::Accepted);
        };
    }
    void pick_color(const QColor &color) {
        answers << [color](QDialog &dialog) {
            (*qobject_cast<QColorDialog *>(&dialog)).setCurrentColor(color);
            return int(QDialog::Accepted);
        };
    }
    void cancel() {
        answers << [](QDialog &) { return int(QDialog::Rejected); };
    }
    void answer(Answer handler) { answers << std::move(handler); }

    QList<Answer> answers;
    QStringList opened, input_labels, prefilled, message_titles, messages;
    QList<QColor> color_starts;
};

inline void select(QTextEdit *editor, int anchor, int position) {
    QTextCursor cursor(editor->document());
    cursor.setPosition(anchor);
    cursor.setPosition(position, QTextCursor::KeepAnchor);
    editor->setTextCursor(cursor);
}

}  // namespace envelorix::test
