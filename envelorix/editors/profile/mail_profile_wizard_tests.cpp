// The connection tests of the mail profile wizard: checking the settings first, building
// the records, and handing each test or test e-mail to the runner; the results on the page.

#include "envelorix/editors/profile/connection_test_page.h"
#include "envelorix/editors/profile/connection_test_runner.h"
#include "envelorix/editors/profile/mail_profile_wizard.h"
#include "envelorix/editors/profile/profile_pages.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/widgets/dialog_service.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace envelorix {

namespace {
const QString SMTP = QStringLiteral("smtp");
const QString IMAP = QStringLiteral("imap");
}  // namespace

// Each action works on its own copy of the mail service and of the record built now, so
// neither later edits of the form nor the end of the dialog or window reach a running test.
TestAction MailProfileWizardDialog::_smtp_test_action(const SMTPAccount &account) const {
    const MailService service = _mail_service;
    return TestAction{SMTP, [service, account] { return service.test_smtp(account); },
                      td(QStringLiteral("mail_profile.testing_smtp"), QStringLiteral("Testing SMTP connection...")),
                      account.password};
}

TestAction MailProfileWizardDialog::_imap_test_action(const IMAPAccount &account) const {
    const MailService service = _mail_service;
    return TestAction{IMAP, [service, account] { return service.test_imap(account); },
                      td(QStringLiteral("mail_profile.testing_imap"), QStringLiteral("Testing IMAP connection...")),
                      account.password};
}

void MailProfileWizardDialog::_show_check_failure(const QString &page_key, const ValidationResult &result) {
    _show_page(page_key);
    _show_errors(result);
}

void MailProfileWizardDialog::_test_smtp() { _test_service(SMTP); }

void MailProfileWizardDialog::_test_imap() { _test_service(IMAP); }

void MailProfileWizardDialog::_test_service(const QString &key) {
    if (test_runner->busy()) return;
    const Json form = _collect_data();
    const bool smtp = key == SMTP;
    const ValidationResult check = smtp ? _validator.validate_smtp(form) : _validator.validate_imap(form);
    if (!check.valid) {
        _show_check_failure(key, check);
        return;
    }
    const auto [smtp_account, imap_account] = _build_accounts(form);
    if (smtp ? !smtp_account : !imap_account) return;
    test_runner->clear_results({key});
    _remember_tested_connections({key});
    test_runner->start({smtp ? _smtp_test_action(*smtp_account) : _imap_test_action(*imap_account)});
}

void MailProfileWizardDialog::_test_all() {
    if (test_runner->busy()) return;
    const Json form = _collect_data();
    const auto [smtp, imap] = _build_accounts(form);
    std::deque<TestAction> queued;
    QStringList keys;
    // Both checks pass before anything runs, so a faulty IMAP page stops the SMTP test too.
    if (smtp) {
        const ValidationResult check = _validator.validate_smtp(form);
        if (!check.valid) {
            _show_check_failure(SMTP, check);
            return;
        }
        queued.push_back(_smtp_test_action(*smtp));
        keys << SMTP;
    }
    if (imap) {
        const ValidationResult check = _validator.validate_imap(form);
        if (!check.valid) {
            _show_check_failure(IMAP, check);
            return;
        }
        queued.push_back(_imap_test_action(*imap));
        keys << IMAP;
    }
    if (queued.empty()) return;
    test_runner->clear_results(keys);
    _remember_tested_connections(keys);
    test_runner->start(std::move(queued));
}

void MailProfileWizardDialog::_send_test_email() {
    if (test_runner->busy()) return;
    const QString recipient = tests_page->recipient_edit->text().trimmed();
    if (!recipient.contains(QLatin1Char('@'))) {
        dialog_service().message(this, QMessageBox::Warning, _window_title(),
                                 td(QStringLiteral("mail_profile.enter_valid_test_recipient"),
                                    QStringLiteral("Enter a valid recipient email for the test message.")));
        return;
    }
    const auto smtp = _build_accounts(_collect_data()).first;
    if (!smtp) return;
    OutgoingEmail email;
    email.to_addresses = {recipient};
    email.reply_to = smtp->reply_to;
    email.subject = td(QStringLiteral("mail_profile.test_email_subject"), QStringLiteral("Envelorix test email"));
    email.text_body = td(QStringLiteral("mail_profile.test_email_body"), QStringLiteral("This is an Envelorix test email."));
    email.html_body = QStringLiteral("<p>") + email.text_body + QStringLiteral("</p>");
    const MailService service = _mail_service;
    test_runner->clear_results({SMTP});
    _remember_tested_connections({SMTP});
    test_runner->start({TestAction{SMTP, [service, account = *smtp, email] { return service.send_email(account, email); },
                                   td(QStringLiteral("mail_profile.sending_test_email"),
                                      QStringLiteral("Sending test email...")),
                                   smtp->password}});
}

QByteArray MailProfileWizardDialog::_connection_fingerprint(const QString &key, const Json &form) const {
    const auto [smtp, imap] = _build_accounts(form);
    QStringList parts;
    if (key == SMTP && smtp)
        parts = {smtp->host, QString::number(smtp->port), smtp->encryption_mode, smtp->username, smtp->password};
    else if (key == IMAP && imap)
        parts = {imap->host, QString::number(imap->port), imap->encryption_mode, imap->username, imap->password};
    if (parts.isEmpty()) return {};
    return QCryptographicHash::hash(parts.join(QChar(0)).toUtf8(), QCryptographicHash::Sha256);
}

void MailProfileWizardDialog::_remember_tested_connections(const QStringList &keys) {
    const Json form = _collect_data();
    for (const QString &key : keys) _tested_connections[key] = _connection_fingerprint(key, form);
}

void MailProfileWizardDialog::_drop_stale_test_results() {
    if (test_runner->busy() || _tested_connections.empty()) return;
    const Json form = _collect_data();
    QStringList stale;
    for (const auto &[key, fingerprint] : _tested_connections)
        if (test_runner->result(key) && _connection_fingerprint(key, form) != fingerprint) stale << key;
    if (stale.isEmpty()) return;
    for (const QString &key : stale) _tested_connections.erase(key);
    test_runner->clear_results(stale);
}

void MailProfileWizardDialog::_refresh_test_controls() {
    const bool idle = !test_runner->busy();
    const bool smtp_on = provider_page->use_smtp_check->isChecked();
    const bool imap_on = provider_page->use_imap_check->isChecked();
    tests_page->test_smtp_button->setEnabled(smtp_on && idle);
    tests_page->test_imap_button->setEnabled(imap_on && idle);
    tests_page->test_all_button->setEnabled((smtp_on || imap_on) && idle);
    tests_page->recipient_edit->setEnabled(smtp_on && idle);
    tests_page->send_test_button->setEnabled(smtp_on && idle);
}

void MailProfileWizardDialog::_on_test_busy_changed(bool busy, const QString &message) {
    tests_page->progress_label->setText(busy ? message : QString());
    tests_page->progress_label->setVisible(busy && !message.isEmpty());
    _update_header();
    _refresh_test_controls();
}

void MailProfileWizardDialog::_on_test_result(const QString &key) {
    const auto result = test_runner->result(key);
    if (!result) return;
    tests_page->status_label(key)->setText(tests_page->status_text(result->status));
    tests_page->details_box->setPlainText(
        test_runner->detail_text([this](const QString &status) { return tests_page->status_text(status); }));
}

void MailProfileWizardDialog::_on_test_results_cleared(const QStringList &keys) {
    for (const QString &key : keys)
        tests_page->status_label(key)->setText(td(QStringLiteral("mail_profile.not_tested"), QStringLiteral("Not tested")));
    tests_page->details_box->clear();
}

}  // namespace envelorix
