#pragma once

// Shared pieces of the mail profile wizard tests: a dialog service that answers every box
// and prompt at once and remembers what was shown, and steps that drive the real dialog.

#include "envelorix/editors/profile/mail_profile_wizard.h"
#include "envelorix/editors/profile/profile_pages.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/dialog_service.h"
#include "tests/support/temp_data_dir.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <deque>

namespace envelorix::test {

class AnsweringDialogs : public DialogService {
public:
    struct Shown {
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };

    int exec(QDialog &) override { return QDialog::Accepted; }
    void message(QWidget *, QMessageBox::Icon icon, const QString &title, const QString &text) override {
        messages.push_back({icon, title, text});
    }
    bool question(QWidget *, const QString &, const QString &text, const QString &, const QString &) override {
        questions << text;
        return answer_yes;
    }
    std::optional<QString> text_input(QWidget *, const QString &title, const QString &, const QString &text) override {
        prompts << title;
        prefills << text;
        if (text_answers.empty()) return std::nullopt;
        const std::optional<QString> answer = text_answers.front();
        text_answers.pop_front();
        return answer;
    }
    void reset() {
        messages.clear();
        questions.clear();
        prompts.clear();
        prefills.clear();
        text_answers.clear();
        answer_yes = false;
    }
    QStringList message_texts() const {
        QStringList texts;
        for (const Shown &shown : messages) texts << shown.text;
        return texts;
    }

    std::vector<Shown> messages;
    QStringList questions;
    QStringList prompts;
    QStringList prefills;
    std::deque<std::optional<QString>> text_answers;  // nullopt: the user cancels
    bool answer_yes = false;
};

// A fresh store in a temporary data folder and the repository the wizard checks names with.
struct ProfileStore {
    TempDataDir folder;
    std::shared_ptr<Storage> storage = folder.open_storage();
    MailProfileRepository repository{*storage};
};

// Types the text as the user would, one key at a time.
inline void type_into(QLineEdit *edit, const QString &text) {
    edit->setFocus();
    edit->selectAll();
    if (text.isEmpty()) QTest::keyClick(edit, Qt::Key_Backspace);
    else QTest::keyClicks(edit, text);
}

// Presses Next until the page is shown; false when a check stops the way.
inline bool next_until(MailProfileWizardDialog &dialog, const QString &key) {
    for (int step = 0; step < 8 && dialog.current_page_key() != key; ++step) {
        const QString before = dialog.current_page_key();
        dialog.next_button->click();
        if (dialog.current_page_key() == before) return false;
    }
    return dialog.current_page_key() == key;
}

// A complete, valid new profile for both services on the given servers.
inline void fill_valid_profile(MailProfileWizardDialog &dialog, const QString &name = QStringLiteral("Billing")) {
    type_into(dialog.basics_page->name_edit, name);
    type_into(dialog.credentials_page->email_edit, QStringLiteral("anna@example.test"));
    type_into(dialog.credentials_page->password_edit, QStringLiteral("pw-123"));
}

}  // namespace envelorix::test
