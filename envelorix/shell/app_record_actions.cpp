#include "envelorix/shell/app.h"

#include "envelorix/core/constants.h"
#include "envelorix/core/errors.h"
#include "envelorix/mail/tls_trust.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/engine/automation_service.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/core/utils.h"
#include "envelorix/shell/pages/about_dialog.h"
#include "envelorix/shell/pages/dashboard_page.h"
#include "envelorix/widgets/dialog_service.h"
#include "envelorix/shell/editor_factory.h"
#include "envelorix/widgets/help_widgets.h"
#include "envelorix/shell/pages/history_page.h"
#include "envelorix/shell/pages/record_pages.h"
#include "envelorix/shell/pages/settings_page.h"
#include "envelorix/shell/pages/tray_icon.h"
#include "envelorix/widgets/ui_style.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLockFile>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSvgRenderer>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace envelorix {

// --- Actions --------------------------------------------------------------------------------

void EnvelorixApp::_open_mail_profile_wizard(const QString &scope, const std::optional<SMTPAccount> &smtp,
                                             const std::optional<IMAPAccount> &imap) {
    _editor_factory->edit_mail_profile(this, *mail_profile_repository, *mail_service, scope, smtp, imap);
}

void EnvelorixApp::_edit_selected_profile() {
    const auto profile = _selected_profile();
    if (!profile) {
        dialog_service().message(this, QMessageBox::Information, APP_NAME,
                                 td(QStringLiteral("message.select_email_profile_first"),
                                    QStringLiteral("Select an email profile first.")));
        return;
    }
    if (profile->smtp_account && profile->imap_account)
        _open_mail_profile_wizard(QStringLiteral("both"), profile->smtp_account, profile->imap_account);
    else if (profile->smtp_account)
        _open_mail_profile_wizard(QStringLiteral("smtp"), profile->smtp_account, std::nullopt);
    else if (profile->imap_account)
        _open_mail_profile_wizard(QStringLiteral("imap"), std::nullopt, profile->imap_account);
}

void EnvelorixApp::_edit_workflow(const std::optional<Workflow> &workflow) {
    _editor_factory->edit_workflow(this, workflow);
}

void EnvelorixApp::_edit_selected_workflow() {
    const auto workflow = _selected_workflow();
    if (!workflow) {
        dialog_service().message(this, QMessageBox::Information, APP_NAME,
                                 td(QStringLiteral("message.select_workflow_first"),
                                    QStringLiteral("Select a workflow first.")));
        return;
    }
    _edit_workflow(workflow);
}

void EnvelorixApp::_edit_mail_template(const std::optional<MailTemplate> &mail_template) {
    _editor_factory->edit_mail_template(this, mail_template);
}

void EnvelorixApp::_edit_selected_mail_template() {
    if (const auto mail_template = _selected_mail_template()) _edit_mail_template(mail_template);
}

void EnvelorixApp::_edit_address_book(const std::optional<AddressBook> &address_book) {
    _editor_factory->edit_address_book(this, address_book);
}

void EnvelorixApp::_edit_selected_address_book() {
    if (const auto book = _selected_address_book()) _edit_address_book(book);
}

// Opens the history on the workflow's errors of all days; the profile choice stays.
void EnvelorixApp::_handle_workflow_badge_action(const QString &action, const QString &value) {
    if (action != QLatin1String("open_workflow_error_history")) return;
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QString text = value.trimmed();
    const QVariant workflow_id = digits.match(text).hasMatch() ? QVariant(text.toLongLong()) : QVariant();
    _show_page(QStringLiteral("history"));
    {
        const QSignalBlocker day_blocker(history_page->day_mode_combo);
        const QSignalBlocker status_blocker(history_page->status_combo);
        const QSignalBlocker workflow_blocker(history_page->workflow_combo);
        history_page->day_mode_combo->setCurrentIndex(
            std::max(history_page->day_mode_combo->findData(QStringLiteral("all")), 0));
        history_page->day_edit->setEnabled(false);
        history_page->status_combo->setCurrentIndex(
            std::max(history_page->status_combo->findData(QStringLiteral("errors")), 0));
        const int index = workflow_id.isValid() ? history_page->workflow_combo->findData(workflow_id) : 0;
        history_page->workflow_combo->setCurrentIndex(std::max(index, 0));
    }
    _guarded([this] { refresh_history(); });
}

void EnvelorixApp::_reset_workflow_counters() {
    if (!_ask_yes_no(APP_NAME,
                     td(QStringLiteral("question.delete_all_history"),
                        QStringLiteral("Delete all history?\n\nThis deletes workflow run history, event logs, mails-sent "
                                       "totals, error counts, and last-run status data."))))
        return;
    try {
        storage->delete_history();
    } catch (const std::exception &error) {
        _show_error(error_text(error));
        return;
    }
    _running_workflow_names.clear();
    _guarded([this] { refresh_all(); });
}

}  // namespace envelorix
