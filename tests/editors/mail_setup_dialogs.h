#pragma once

// Answers the message boxes, questions and small input dialogs of the mail setup editors
// without a modal loop, and remembers what they showed.

#include "envelorix/widgets/dialog_service.h"

#include <QDialog>
#include <QInputDialog>
#include <QStringList>
#include <optional>

namespace envelorix::test {

class ScriptedDialogs : public DialogService {
public:
    int exec(QDialog &dialog) override {
        opened << dialog.windowTitle();
        auto *input = qobject_cast<QInputDialog *>(&dialog);
        if (!input) return QDialog::Rejected;
        prefilled << input->textValue();
        input_labels << input->labelText();
        if (input_answers.isEmpty()) return QDialog::Rejected;
        const std::optional<QString> answer = input_answers.takeFirst();
        if (!answer) return QDialog::Rejected;
        input->setTextValue(*answer);
        return QDialog::Accepted;
    }
    void message(QWidget *, QMessageBox::Icon icon, const QString &title, const QString &text) override {
        icons << icon;
        message_titles << title;
        messages << text;
    }
    bool question(QWidget *, const QString &title, const QString &text, const QString &yes_label,
                  const QString &no_label) override {
        question_titles << title;
        questions << text;
        button_labels << yes_label << no_label;
        return answer_yes;
    }
    void reset() { *this = ScriptedDialogs(); }

    // Answers of the input dialogs in turn; nothing (or none left) cancels.
    QList<std::optional<QString>> input_answers;
    bool answer_yes = true;

    QStringList opened, prefilled, input_labels;
    QList<QMessageBox::Icon> icons;
    QStringList message_titles, messages;
    QStringList question_titles, questions, button_labels;
};

}  // namespace envelorix::test
