/*
 * Each dialog kind gets a plain modal implementation here, and one process-wide pointer holds an
 * optional replacement. dialog_service() returns that replacement when one is set, else a shared
 * plain instance, so callers that always go through it are redirected by set_dialog_service()
 * alone.
 */
#include "envelorix/widgets/dialog_service.h"

#include "envelorix/widgets/file_dialogs.h"

#include <QDialog>
#include <QInputDialog>
#include <QPushButton>

namespace envelorix {

namespace {
// Not owned: set_dialog_service() stores the pointer as given, so an installed service must
// outlive its use or be reset to nullptr first.
DialogService *installed_service = nullptr;
}

int DialogService::exec(QDialog &dialog) { return dialog.exec(); }

void DialogService::message(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool DialogService::question(QWidget *parent, const QString &title, const QString &text, const QString &yes_label,
                             const QString &no_label) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    // Enter picks No unless the user chooses Yes.
    box.setDefaultButton(QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(yes_label);
    box.button(QMessageBox::No)->setText(no_label);
    return box.exec() == QMessageBox::Yes;
}

QString DialogService::open_file_name(QWidget *parent, const QString &title, const QString &filter) {
    // An open dialog proposes no name, unlike save_file_name().
    return run_file_dialog(parent, title, QString(), filter, FileDialogKind::OpenFile);
}

QString DialogService::save_file_name(QWidget *parent, const QString &title, const QString &proposed_name,
                                      const QString &filter) {
    return run_file_dialog(parent, title, proposed_name, filter, FileDialogKind::SaveFile);
}

std::optional<QString> DialogService::text_input(QWidget *parent, const QString &title, const QString &label,
                                                const QString &text) {
    bool ok = false;
    const QString answer = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
    // A cancel clears ok, so an empty text the user confirmed stays distinct from a cancel.
    if (!ok) return std::nullopt;
    return answer;
}

DialogService &dialog_service() {
    // Built on first call and shared afterwards; used whenever nothing is installed.
    static DialogService plain;
    return installed_service ? *installed_service : plain;
}

void set_dialog_service(DialogService *service) { installed_service = service; }

}  // namespace envelorix
