// The connection tests of the mail profile wizard: checking the server page first, building
// the records, and handing each test or test e-mail to the runner, which the page shows.

#include "envelorix/editors/profile/connection_test_page.h"
#include "envelorix/editors/profile/connection_test_runner.h"
#include "envelorix/editors/profile/mail_profile_wizard.h"
#include "envelorix/editors/profile/profile_pages.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/widgets/dialog_service.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QPushButton>

namespace envelorix {

namespace {
const QString SMTP = QStringLiteral("smtp");
const QString IMAP = QStringLiteral("imap");
}  // namespace

// Neither later edits of the form nor the end of the dialog or window reach a running test.
TestAction MailProfileWizardDialog::_test_action(const QString &key, const Accounts &accounts) const {
    const MailService service = _mail_service;
    if (key == SMTP) {
        const SMTPAccount account = *accounts.first;
        return TestAction{SMTP,
                          [service, account](const std::function<bool()> &quitting) {
                              return service.with_abort(quitting).test_smtp(account);
                          },
                          td(QStringLiteral("mail_profile.testing_smtp"), QStringLiteral("Testing SMTP connection...")),
                          account.password};
    }
    const IMAPAccount account = *accounts.second;
    return TestAction{IMAP,
                      [service, account](const std::function<bool()> &quitting) {
                          return service.with_abort(quitting).test_imap(account);
                      },
                      td(QStringLiteral("mail_profile.testing_imap"), QStringLiteral("Testing IMAP connection...")),
                      account.password};
}

void MailProfileWizardDialog::_test_service(const QString &key) {
    if (test_runner->busy()) return;
    const CheckResult check = page(key)->check(_collect_data());
    if (!check.passed()) {
        _show_page(key);
        _show_errors(check);
        return;
    }
    const Accounts accounts = _build_accounts();
    if (key == SMTP ? !accounts.first : !accounts.second) return;
    test_runner->clear_results({key});
    _remember_tested_connections({key});
    test_runner->start({_test_action(key, accounts)});
}

void MailProfileWizardDialog::_test_all() {
    if (test_runner->busy()) return;
    const Json form = _collect_data();
    const Accounts accounts = _build_accounts();
    std::deque<TestAction> queued;
    QStringList keys;
    // Both checks pass before anything runs, so a faulty IMAP page stops the SMTP test too.
    for (const QString &key : {SMTP, IMAP}) {
        if (key == SMTP ? !accounts.first : !accounts.second) continue;
        const CheckResult check = page(key)->check(form);
        if (!check.passed()) {
            _show_page(key);
            _show_errors(check);
            return;
        }
        queued.push_back(_test_action(key, accounts));
        keys << key;
    }
    if (queued.empty()) return;
    test_runner->clear_results(keys);
    _remember_tested_connections(keys);
    test_runner->start(std::move(queued));
}

void MailProfileWizardDialog::_send_test_email() {
    if (test_runner->busy()) return;
    const QString recipient = tests_page->recipient();
    if (!recipient.contains(QLatin1Char('@'))) {
        dialog_service().message(this, QMessageBox::Warning, _window_title(),
                                 td(QStringLiteral("mail_profile.enter_valid_test_recipient"),
                                    QStringLiteral("Enter a valid recipient email for the test message.")));
        return;
    }
    const auto smtp = _build_accounts().first;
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
    test_runner->start({TestAction{SMTP,
                                   [service, account = *smtp, email](const std::function<bool()> &quitting) {
                                       return service.with_abort(quitting).send_email(account, email);
                                   },
                                   td(QStringLiteral("mail_profile.sending_test_email"),
                                      QStringLiteral("Sending test email...")),
                                   smtp->password}});
}

QByteArray MailProfileWizardDialog::_connection_fingerprint(const QString &key) const {
    const auto [smtp, imap] = _build_accounts();
    QStringList parts;
    if (key == SMTP && smtp)
        parts = {smtp->host, QString::number(smtp->port), smtp->encryption_mode, smtp->username, smtp->password};
    else if (key == IMAP && imap)
        parts = {imap->host, QString::number(imap->port), imap->encryption_mode, imap->username, imap->password};
    if (parts.isEmpty()) return {};
    return QCryptographicHash::hash(parts.join(QChar(0)).toUtf8(), QCryptographicHash::Sha256);
}

void MailProfileWizardDialog::_remember_tested_connections(const QStringList &keys) {
    for (const QString &key : keys) _tested_connections[key] = _connection_fingerprint(key);
}

void MailProfileWizardDialog::_drop_stale_test_results() {
    if (test_runner->busy() || _tested_connections.empty()) return;
    QStringList stale;
    for (const auto &[key, fingerprint] : _tested_connections)
        if (test_runner->result(key) && _connection_fingerprint(key) != fingerprint) stale << key;
    if (stale.isEmpty()) return;
    for (const QString &key : stale) _tested_connections.erase(key);
    test_runner->clear_results(stale);
}

void MailProfileWizardDialog::_refresh_test_controls() {
    tests_page->enable_tests(provider_page->use_smtp_check->isChecked(), provider_page->use_imap_check->isChecked(),
                             !test_runner->busy());
}

}  // namespace envelorix
