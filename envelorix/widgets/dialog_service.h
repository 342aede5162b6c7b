#pragma once

// Every modal dialog and message box of the shell runs through one replaceable service,
// so tests answer them without a real modal loop.

#include <QMessageBox>
#include <QString>
#include <optional>

class QDialog;
class QWidget;

namespace envelorix {

class DialogService {
public:
    virtual ~DialogService() = default;
    // Runs the dialog modally and gives its result code.
    virtual int exec(QDialog &dialog);
    // A message box with one OK button; the text is shown as plain text.
    virtual void message(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text);
    // A Yes/No question with No as the default; true only for Yes.
    virtual bool question(QWidget *parent, const QString &title, const QString &text, const QString &yes_label,
                          const QString &no_label);
    // File dialogs (see file_dialogs.h); an empty text when the user cancelled.
    virtual QString open_file_name(QWidget *parent, const QString &title, const QString &filter);
    virtual QString save_file_name(QWidget *parent, const QString &title, const QString &proposed_name,
                                   const QString &filter);
    // A one-line text prompt prefilled with `text`; nothing when cancelled.
    virtual std::optional<QString> text_input(QWidget *parent, const QString &title, const QString &label,
                                              const QString &text = QString());
};

// The service in use; the plain modal one unless a test installed another.
DialogService &dialog_service();
// Installs `service` (not owned); nullptr restores the plain one.
void set_dialog_service(DialogService *service);

}  // namespace envelorix
