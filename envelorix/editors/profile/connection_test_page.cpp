#include "envelorix/editors/profile/connection_test_page.h"

#include "envelorix/editors/profile/connection_test_runner.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace envelorix {

namespace {

QLabel *plain_label(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    // Server replies and error texts are shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

ConnectionTestPage::ConnectionTestPage(QWidget *parent) : WizardPage(QStringLiteral("tests"), parent) {
    title = td(QStringLiteral("mail_profile.page_tests_title"), QStringLiteral("Validation and Connection Test"));
    description = td(QStringLiteral("mail_profile.page_tests_description"),
                     QStringLiteral("Run connection checks before saving. You can still finish later if needed."));

    auto *status_box =
        new QGroupBox(td(QStringLiteral("mail_profile.connection_status"), QStringLiteral("Connection status")), widget());
    auto *grid = new QGridLayout(status_box);
    const QString not_tested = td(QStringLiteral("mail_profile.not_tested"), QStringLiteral("Not tested"));
    smtp_status = plain_label(not_tested, status_box);
    imap_status = plain_label(not_tested, status_box);
    auto *smtp_name = plain_label(td(QStringLiteral("mail_profile.smtp_label"), QStringLiteral("SMTP")), status_box);
    auto *imap_name = plain_label(td(QStringLiteral("mail_profile.imap_label"), QStringLiteral("IMAP")), status_box);
    smtp_name->setBuddy(smtp_status);
    imap_name->setBuddy(imap_status);
    smtp_status->setAccessibleName(smtp_name->text());
    imap_status->setAccessibleName(imap_name->text());
    grid->addWidget(smtp_name, 0, 0);
    grid->addWidget(smtp_status, 0, 1);
    grid->addWidget(imap_name, 1, 0);
    grid->addWidget(imap_status, 1, 1);
    grid->setColumnStretch(1, 1);
    column->addWidget(status_box);

    auto *buttons = new QHBoxLayout();
    test_smtp_button = new QPushButton(td(QStringLiteral("mail_profile.test_smtp"), QStringLiteral("Test SMTP")), widget());
    test_imap_button = new QPushButton(td(QStringLiteral("mail_profile.test_imap"), QStringLiteral("Test IMAP")), widget());
    test_all_button = new QPushButton(td(QStringLiteral("mail_profile.test_all"), QStringLiteral("Test All")), widget());
    buttons->addWidget(test_smtp_button);
    buttons->addWidget(test_imap_button);
    buttons->addWidget(test_all_button);
    buttons->addStretch(1);
    column->addLayout(buttons);

    progress_label = plain_label(QString(), widget());
    progress_label->setWordWrap(true);
    progress_label->hide();
    column->addWidget(progress_label);

    auto *mail_box = new QGroupBox(td(QStringLiteral("mail_profile.send_test_email_group"), QStringLiteral("Send test email")),
                                   widget());
    auto *mail_layout = new QVBoxLayout(mail_box);
    QFormLayout *form = add_wizard_form(mail_layout);
    recipient_edit = new QLineEdit(mail_box);
    add_help_row(form, td(QStringLiteral("mail_profile.test_recipient"), QStringLiteral("Recipient")), recipient_edit,
                 td(QStringLiteral("mail_profile.test_recipient_help"),
                    QStringLiteral("A real mailbox you can access, so you can confirm the outgoing server sends "
                                   "successfully.")));
    send_test_button = new QPushButton(
        td(QStringLiteral("mail_profile.send_test_email"), QStringLiteral("Send Test Email")), mail_box);
    form->addRow(send_test_button);
    column->addWidget(mail_box);

    details_box = new QPlainTextEdit(widget());
    details_box->setReadOnly(true);
    details_box->setAccessibleName(td(QStringLiteral("mail_profile.connection_status"), QStringLiteral("Connection status")));
    details_box->setMinimumHeight(140);
    column->addWidget(details_box, 1);

    // Only the user's own typing stops the address from being copied into the recipient.
    connect(recipient_edit, &QLineEdit::textEdited, this, [this] { _recipient_typed = true; });
}

void ConnectionTestPage::follow_address(const QString &address) {
    if (!_recipient_typed) recipient_edit->setText(address);
}

QString ConnectionTestPage::recipient() const { return recipient_edit->text().trimmed(); }

void ConnectionTestPage::enable_tests(bool smtp_on, bool imap_on, bool idle) {
    test_smtp_button->setEnabled(smtp_on && idle);
    test_imap_button->setEnabled(imap_on && idle);
    test_all_button->setEnabled((smtp_on || imap_on) && idle);
    recipient_edit->setEnabled(smtp_on && idle);
    send_test_button->setEnabled(smtp_on && idle);
}

void ConnectionTestPage::show_progress(bool busy, const QString &message) {
    progress_label->setText(busy ? message : QString());
    progress_label->setVisible(busy && !message.isEmpty());
}

void ConnectionTestPage::show_result(const ConnectionTestRunner &runner, const QString &protocol) {
    const auto result = runner.result(protocol);
    if (!result) return;
    status_label(protocol)->setText(status_text(result->status));
    details_box->setPlainText(runner.detail_text([this](const QString &status) { return status_text(status); }));
}

void ConnectionTestPage::show_cleared(const QStringList &protocols) {
    for (const QString &protocol : protocols)
        status_label(protocol)->setText(td(QStringLiteral("mail_profile.not_tested"), QStringLiteral("Not tested")));
    details_box->clear();
}

QString ConnectionTestPage::status_text(const QString &status) const {
    const QString word = status.trimmed().toLower();
    if (word == QLatin1String("success")) return td(QStringLiteral("status.success"), QStringLiteral("Success"));
    if (word == QLatin1String("error") || word == QLatin1String("failed") || word == QLatin1String("failure"))
        return td(QStringLiteral("status.error"), QStringLiteral("Error"));
    if (status.isEmpty()) return status;
    return status.left(1).toUpper() + status.mid(1).toLower();
}

}  // namespace envelorix
