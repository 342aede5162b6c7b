// The connection tests of the mail profile wizard against the real test servers on
// loopback (Dovecot, and the SMTP server that keeps what it receives), and against servers
// that real ones will not imitate: one that stays silent until the test lets it go, and one
// that echoes the password in its refusal.

#include "envelorix/editors/profile/connection_test_page.h"
#include "envelorix/core/worker_jobs.h"
#include "envelorix/editors/profile/connection_test_runner.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/shell/profile_test_worker.h"
#include "tests/editors/profile_wizard_support.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/temp_data_dir.h"
#include "tests/support/test_gate.h"

#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// A server that accepts the connection and says nothing until the test opens the gate.
class SilentTransport : public MailTransport {
public:
    // The silent server holds a TestGate; the test decides when open() may return.
    explicit SilentTransport(TestGate gate) : _gate(std::move(gate)) {}
    // Blocks the worker thread that connects until the gate opens, then throws. The wizard's
    // watchdog has long given up by then, which is exactly the late answer the test needs.
    void open(const QString &, quint16, bool, int) override {
        _gate.arrive_and_wait();
        throw MailConnectionError(QStringLiteral("The silent server closed the connection."));
    }
    void start_tls(const QString &, int) override {}
    // open() either blocks or throws, so the later transport calls are unreachable stubs that only
    // satisfy the interface.
    QByteArray read_some(int) override { throw MailConnectionError(QStringLiteral("closed")); }
    qint64 bytes_pending() override { return 0; }
    void write_all(const QByteArray &, int) override {}
    void close() noexcept override {}

private:
    TestGate _gate;
};

}  // namespace

class ProfileConnectionTestsTest : public QObject {
    Q_OBJECT

    SmtpTestServer _smtp;
    ImapTestServer _imap;
    // Recreated in init and dropped in cleanup, so every test starts with an empty profile store.
    std::unique_ptr<ProfileStore> _store;
    // Uses the default transport, so tests opened with it talk to the real loopback servers.
    MailService _mail_service{english_translate(), english_format_translation()};
    AnsweringDialogs _dialogs;

    // The service is a parameter so that tests can swap in the silent or scripted transports. The
    // type ("both", "smtp", "imap") selects which connection pages the wizard has.
    std::unique_ptr<MailProfileWizardDialog> open(MailService &service, const QString &type = QStringLiteral("both")) {
        auto dialog = std::make_unique<MailProfileWizardDialog>(_store->repository, service, type);
        dialog->show();
        return dialog;
    }

    // A profile whose login works on the SMTP server (and not on Dovecot).
    void fill_for_servers(MailProfileWizardDialog &dialog) {
        type_into(dialog.basics_page->name_edit, QStringLiteral("Shop"));
        type_into(dialog.credentials_page->email_edit, QStringLiteral("shop@example.test"));
        dialog.credentials_page->custom_username_radio->click();
        use_login(dialog, SmtpTestServer::USER, SmtpTestServer::PASSWORD);
        dialog.smtp_page->set_security(QStringLiteral("starttls"));
        type_into(dialog.smtp_page->host_edit, QStringLiteral("localhost"));
        dialog.smtp_page->port_spin->setValue(_smtp.port(QStringLiteral("starttls")));
        dialog.imap_page->set_security(QStringLiteral("ssl_tls"));
        type_into(dialog.imap_page->host_edit, QStringLiteral("localhost"));
        dialog.imap_page->port_spin->setValue(_imap.implicit_port());
        dialog._show_page(QStringLiteral("tests"));
    }

    static void use_login(MailProfileWizardDialog &dialog, const QString &user, const QString &password) {
        type_into(dialog.credentials_page->username_edit, user);
        type_into(dialog.credentials_page->password_edit, password);
    }

    // Connection tests run on worker threads and report back through events. QTRY keeps the event
    // loop running, for up to 30 seconds, until the runner is idle.
    static void wait_idle(MailProfileWizardDialog &dialog) {
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.test_runner->busy(), 30000);
    }

private Q_SLOTS:
    // Each helper returns an empty string on success and an error text otherwise; QVERIFY2 prints
    // that text. The CA must be trusted before any TLS test connection is made.
    void initTestCase() {
        const QString trust = trust_test_ca();
        QVERIFY2(trust.isEmpty(), qPrintable(trust));
        QString error = _smtp.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Routes message boxes and questions into _dialogs, so no test blocks on a modal window.
        set_dialog_service(&_dialogs);
    }
    void cleanupTestCase() {
        set_dialog_service(nullptr);
        // Waits until no worker job is running before the servers stop, so no thread outlives the
        // servers it connects to.
        QTRY_COMPARE_WITH_TIMEOUT(WorkerJobs::instance().running_count(), 0, 30000);
        _smtp.stop();
        _imap.stop();
    }
    void init() {
        // Clears recorded dialogs and received mail so each test checks only its own.
        _dialogs.reset();
        _smtp.clear();
        _store = std::make_unique<ProfileStore>();
    }
    // Each test's dialog is a local unique_ptr and is gone before cleanup runs, so the repository
    // it uses outlives it.
    void cleanup() { _store.reset(); }

    void test_buttons_against_real_servers() {
        auto dialog = open(_mail_service);
        fill_for_servers(*dialog);
        ConnectionTestPage *page = dialog->tests_page;

        // The click starts the test at once: the runner is busy and the progress label is shown
        // before any event is processed.
        page->test_smtp_button->click();
        QVERIFY(dialog->test_runner->busy());
        QVERIFY(!page->progress_label->isHidden());
        QCOMPARE(page->progress_label->text(), QStringLiteral("Testing SMTP connection..."));
        // Every button that could start another test or leave the page is disabled while one runs.
        for (QPushButton *button : {page->test_smtp_button, page->test_imap_button, page->test_all_button,
                                    page->send_test_button, dialog->back_button, dialog->finish_button})
            QVERIFY(!button->isEnabled());
        // Cancelling during a test leaves the wizard open and only explains why.
        dialog->cancel_button->click();
        QVERIFY(dialog->isVisible());
        QCOMPARE(_dialogs.message_texts(), QStringList{"Wait for the current connection test to finish or time out."});
        wait_idle(*dialog);
        QVERIFY(page->progress_label->isHidden());
        QCOMPARE(page->smtp_status->text(), QStringLiteral("Success"));
        QCOMPARE(page->imap_status->text(), QStringLiteral("Not tested"));
        // Details hold one entry per protocol, "PROTOCOL [Status]" then its message, with a blank
        // line between entries, as the next comparison shows.
        QCOMPARE(page->details_box->toPlainText(), QStringLiteral("SMTP [Success]\nSMTP connection successful"));

        // Switches the login to a fresh IMAP user. That makes IMAP succeed and the SMTP login,
        // which no longer matches, fail.
        const QString imap_user = _imap.add_user();
        use_login(*dialog, imap_user, ImapTestServer::PASSWORD);
        page->test_imap_button->click();
        wait_idle(*dialog);
        QCOMPARE(page->imap_status->text(), QStringLiteral("Success"));
        QCOMPARE(page->details_box->toPlainText(),
                 QStringLiteral("SMTP [Success]\nSMTP connection successful\n\n"
                                "IMAP [Success]\nIMAP login successful. Folder INBOX is accessible."));

        // Test All with Dovecot's login: the refused SMTP login does not stop the IMAP test.
        QSignalSpy busy(dialog->test_runner, &ConnectionTestRunner::busy_changed);
        // Test All resets both statuses to "Not tested" before either test runs.
        page->test_all_button->click();
        QCOMPARE(page->smtp_status->text(), QStringLiteral("Not tested"));
        QCOMPARE(page->imap_status->text(), QStringLiteral("Not tested"));
        wait_idle(*dialog);
        QStringList progress;
        // Each busy_changed emission carries (busy, progress text). Keeping the texts of the
        // busy=true ones shows that SMTP ran first, then IMAP, once each.
        for (const QList<QVariant> &change : busy)
            if (change.at(0).toBool()) progress << change.at(1).toString();
        QCOMPARE(progress, (QStringList{"Testing SMTP connection...", "Testing IMAP connection..."}));
        QVERIFY(page->progress_label->isHidden());
        QCOMPARE(page->smtp_status->text(), QStringLiteral("Error"));
        QCOMPARE(page->imap_status->text(), QStringLiteral("Success"));
        const QString details = page->details_box->toPlainText();
        QVERIFY2(details.startsWith(QStringLiteral("SMTP [Error]\nSMTP account 'Shop' authentication failed. "
                                                   "Check username and password.")),
                 qPrintable(details));
        QVERIFY(details.contains(QStringLiteral("\n\nIMAP [Success]\n")));
        // The IMAP password must not appear anywhere in the details.
        QVERIFY(!details.contains(ImapTestServer::PASSWORD));

        // The failed SMTP test makes Finish ask.
        dialog->finish_button->click();
        // The failed SMTP test makes Finish ask one question; with the recorded answer the wizard
        // stays open.
        QCOMPARE(_dialogs.questions.size(), 1);
        QVERIFY(dialog->isVisible());
    }

    void test_email_arrives_and_counts_as_a_smtp_test() {
        // An SMTP-only wizard: the IMAP test button is disabled, and the recipient starts as the
        // profile's email address.
        auto dialog = open(_mail_service, QStringLiteral("smtp"));
        fill_for_servers(*dialog);
        ConnectionTestPage *page = dialog->tests_page;
        QCOMPARE(page->recipient_edit->text(), QStringLiteral("shop@example.test"));
        QVERIFY(!page->test_imap_button->isEnabled());

        // An address without "@" is refused with a message before any worker starts, so the runner
        // stays idle.
        type_into(page->recipient_edit, QStringLiteral("no-at-sign"));
        page->send_test_button->click();
        QCOMPARE(_dialogs.message_texts(), QStringList{"Enter a valid recipient email for the test message."});
        QVERIFY(!dialog->test_runner->busy());

        // Once the user typed a recipient, the address no longer overwrites it.
        type_into(page->recipient_edit, QStringLiteral("ann@example.test"));
        // Changing the profile email after the recipient was typed must leave the typed recipient
        // as it is.
        type_into(dialog->credentials_page->email_edit, QStringLiteral("desk@example.test"));
        QCOMPARE(page->recipient_edit->text(), QStringLiteral("ann@example.test"));

        page->send_test_button->click();
        QCOMPARE(page->progress_label->text(), QStringLiteral("Sending test email..."));
        wait_idle(*dialog);
        QCOMPARE(page->smtp_status->text(), QStringLiteral("Success"));
        QCOMPARE(page->details_box->toPlainText(), QStringLiteral("SMTP [Success]\nSent to ann@example.test"));
        // Exactly one mail arrived. Its envelope sender is the profile email (desk@...) and its
        // only recipient is the typed address.
        const auto mails = _smtp.received();
        QCOMPARE(mails.size(), size_t(1));
        QCOMPARE(mails.front().rcpt_tos, QStringList{"ann@example.test"});
        QCOMPARE(mails.front().mail_from, QStringLiteral("desk@example.test"));
        const QString data = QString::fromUtf8(mails.front().data);
        QVERIFY(data.contains(QStringLiteral("Subject: Envelorix test email")));
        QVERIFY(data.contains(QStringLiteral("This is an Envelorix test email.")));
        QVERIFY(!data.contains(SmtpTestServer::PASSWORD));

        // A sent test email counts as a passed SMTP test, so Finish neither asks nor refuses and
        // the wizard is accepted.
        dialog->finish_button->click();
        QVERIFY(_dialogs.questions.isEmpty());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
    }

    // A change to what a test connected with makes its result stale: the status goes back to
    // "Not tested" and Finish asks again. Changes elsewhere keep the result.
    void a_changed_login_clears_its_test_data() {
        // Five rows change something the SMTP test connected with and expect its result to be
        // cleared. The display name row is the control that keeps "Success".
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("smtp_status");
        QTest::newRow("password") << "password" << "Not tested";
        QTest::newRow("user") << "user" << "Not tested";
        QTest::newRow("host") << "host" << "Not tested";
        QTest::newRow("port") << "port" << "Not tested";
        QTest::newRow("security") << "security" << "Not tested";
        QTest::newRow("display name") << "display name" << "Success";
    }
    void a_changed_login_clears_its_test() {
        QFETCH(QString, change);
        QFETCH(QString, smtp_status);
        auto dialog = open(_mail_service, QStringLiteral("smtp"));
        fill_for_servers(*dialog);
        ConnectionTestPage *page = dialog->tests_page;
        page->test_all_button->click();
        wait_idle(*dialog);
        QCOMPARE(page->smtp_status->text(), QStringLiteral("Success"));

        dialog->back_button->click();
        if (change == QLatin1String("password")) type_into(dialog->credentials_page->password_edit, QStringLiteral("other-pass"));
        if (change == QLatin1String("user")) type_into(dialog->credentials_page->username_edit, QStringLiteral("other"));
        if (change == QLatin1String("host")) type_into(dialog->smtp_page->host_edit, QStringLiteral("127.0.0.1"));
        // One above the current port, so the value always differs from the tested one.
        if (change == QLatin1String("port")) dialog->smtp_page->port_spin->setValue(dialog->smtp_page->port_spin->value() + 1);
        if (change == QLatin1String("security")) dialog->smtp_page->set_security(QStringLiteral("ssl_tls"));
        if (change == QLatin1String("display name")) type_into(dialog->credentials_page->display_name_edit, QStringLiteral("Desk"));
        dialog->_show_page(QStringLiteral("tests"));
        QCOMPARE(page->smtp_status->text(), smtp_status);
        dialog->finish_button->click();
        // Zero questions and acceptance when the result survives. Otherwise Finish asks one
        // question and the result stays 0, the value of QDialog::Rejected, because the wizard was
        // not accepted.
        QCOMPARE(_dialogs.questions.size(), smtp_status == QLatin1String("Success") ? 0 : 1);
        QCOMPARE(dialog->result(), smtp_status == QLatin1String("Success") ? int(QDialog::Accepted) : 0);
    }

    // Test All validates the pages first. An empty IMAP host sends the wizard to the IMAP page,
    // shows the error banner, focuses the field and starts no test at all.
    void test_all_runs_nothing_when_a_page_is_faulty() {
        auto dialog = open(_mail_service);
        fill_for_servers(*dialog);
        type_into(dialog->imap_page->host_edit, QString());
        dialog->tests_page->test_all_button->click();
        QVERIFY(!dialog->test_runner->busy());
        QCOMPARE(dialog->current_page_key(), QStringLiteral("imap"));
        QCOMPARE(dialog->error_banner->text(), QStringLiteral("IMAP host is required."));
        QCOMPARE(dialog->tests_page->smtp_status->text(), QStringLiteral("Not tested"));
        QCOMPARE(dialog->focusWidget(), dialog->imap_page->host_edit);
    }

    void silent_server_meets_the_watchdog() {
        const TestGate gate(QStringLiteral("silent server"));
        MailService silent(english_translate(), english_format_translation(),
                           transport_options([gate] { return std::make_unique<SilentTransport>(gate); }));
        auto dialog = open(silent);
        fill_for_servers(*dialog);
        // Reads the default watchdog interval before shortening it for this test.
        QCOMPARE(dialog->test_runner->watchdog_interval_ms(), 12000);
        dialog->test_runner->set_watchdog_interval_ms(300);  // the real twelve seconds are only waited for
        ConnectionTestPage *page = dialog->tests_page;
        // Other tests' workers may still be winding down, so counts below are relative to this
        // baseline.
        const int threads_before = WorkerJobs::instance().running_count();

        page->test_all_button->click();
        QVERIFY(dialog->test_runner->busy());
        // Rejecting while busy does not close the wizard.
        dialog->reject();
        QVERIFY(dialog->isVisible());
        // The watchdog ends the busy state although the worker thread is still blocked in open().
        QTRY_VERIFY(!dialog->test_runner->busy());
        const QString timed_out = QStringLiteral("SMTP [Error]\nSMTP test timed out in the wizard after 10 seconds.");
        QCOMPARE(page->smtp_status->text(), QStringLiteral("Error"));
        QCOMPARE(page->imap_status->text(), QStringLiteral("Not tested"));  // the pending IMAP test was dropped
        QCOMPARE(page->details_box->toPlainText(), timed_out);
        QVERIFY(page->test_all_button->isEnabled());
        QVERIFY(dialog->finish_button->isEnabled());
        // The blocked worker still counts as running, one above the baseline.
        QCOMPARE(WorkerJobs::instance().running_count(), threads_before + 1);

        // The late answer of the worker changes nothing.
        gate.open();
        // Opening the gate lets the worker throw and finish, bringing the count back to the
        // baseline.
        QTRY_COMPARE(WorkerJobs::instance().running_count(), threads_before);
        // Delivers any queued result from that worker, so the comparison below would see it if it
        // changed anything.
        QCoreApplication::processEvents();
        QCOMPARE(page->details_box->toPlainText(), timed_out);
        QCOMPARE(page->imap_status->text(), QStringLiteral("Not tested"));

        // A thread still running when the dialog is closed and destroyed is kept until it ends.
        const TestGate second_gate(QStringLiteral("second silent server"));
        MailService silent_again(
            english_translate(), english_format_translation(),
            transport_options([second_gate] { return std::make_unique<SilentTransport>(second_gate); }));
        // An IMAP-only wizard with a 100 ms watchdog on a second gate, so the job stays blocked
        // while the dialog is closed and destroyed.
        auto second = open(silent_again, QStringLiteral("imap"));
        fill_for_servers(*second);
        second->test_runner->set_watchdog_interval_ms(100);
        second->tests_page->test_imap_button->click();
        QTRY_VERIFY(!second->test_runner->busy());
        QCOMPARE(second->tests_page->imap_status->text(), QStringLiteral("Error"));
        second->cancel_button->click();
        QCOMPARE(second->result(), int(QDialog::Rejected));
        second.reset();
        // The dialog is gone, but its worker job is still counted, still blocked on the gate.
        QCOMPARE(WorkerJobs::instance().running_count(), threads_before + 1);
        second_gate.open();
        // Only opening the second gate ends that job.
        QTRY_COMPARE(WorkerJobs::instance().running_count(), threads_before);
    }

    void server_echoing_the_password_does_not_show_it() {
        auto server = ScriptedServer::create();
        // Scripted IMAP exchange: a greeting, then a wait for one CRLF-terminated command, then a
        // refusal whose text contains the typed password.
        server->send("* OK ready\r\n").expect_until("\r\n").send("A0001 NO [AUTHENTICATIONFAILED] p4ss-Word-77 is wrong\r\n");
        MailService scripted(english_translate(), english_format_translation(),
                             transport_options(server->factory()));
        auto dialog = open(scripted, QStringLiteral("imap"));
        type_into(dialog->basics_page->name_edit, QStringLiteral("Shop"));
        type_into(dialog->credentials_page->email_edit, QStringLiteral("shop@example.test"));
        type_into(dialog->credentials_page->password_edit, QStringLiteral("p4ss-Word-77"));
        type_into(dialog->imap_page->host_edit, QStringLiteral("imap.example.test"));
        dialog->_show_page(QStringLiteral("tests"));
        dialog->tests_page->test_imap_button->click();
        wait_idle(*dialog);
        QCOMPARE(dialog->tests_page->imap_status->text(), QStringLiteral("Error"));
        const QString details = dialog->tests_page->details_box->toPlainText();
        // The server's refusal is kept in the details, except for the password itself.
        QVERIFY2(details.contains(QStringLiteral("IMAP account 'Shop' authentication failed.")), qPrintable(details));
        QVERIFY2(details.contains(QStringLiteral("is wrong")), qPrintable(details));
        QVERIFY(!details.contains(QStringLiteral("p4ss-Word-77")));

        // The profiles page's Test hides it too, through the same masking as the wizard.
        auto page_server = ScriptedServer::create();
        page_server->send("* OK ready\r\n").expect_until("\r\n").send("A0001 NO [AUTHENTICATIONFAILED] p4ss-Word-77 is wrong\r\n");
        IMAPAccount account;
        account.name = QStringLiteral("Shop");
        account.host = QStringLiteral("imap.example.test");
        account.username = QStringLiteral("shop@example.test");
        account.password = QStringLiteral("p4ss-Word-77");
        // The profiles page's test path takes no SMTP account (nullopt) and only the IMAP account,
        // yet it must mask the echoed password the same way.
        const ProfileTestOutcome outcome = run_profile_connection_test(
            MailService(english_translate(), english_format_translation(),
                        transport_options(page_server->factory())),
            std::nullopt, account);
        QVERIFY(!outcome.ok);
        const QString shown = outcome.detail;
        QVERIFY2(shown.contains(QStringLiteral("is wrong")) && !shown.contains(QStringLiteral("p4ss-Word-77")), qPrintable(shown));
    }
};

QTEST_MAIN(ProfileConnectionTestsTest)
#include "tst_profile_connection_tests.moc"
