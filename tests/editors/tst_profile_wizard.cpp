// The mail profile wizard driven as a user drives it: steps and navigation, the checks and
// how they are shown, finishing and cancelling, the records it returns for new and stored
// profiles, and the rules that fill in server values from the address and the presets.

#include "envelorix/editors/profile/connection_test_page.h"
#include "envelorix/editors/profile/sender_variables_page.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/widgets/help_widgets.h"
#include "tests/editors/profile_wizard_support.h"
#include "tests/support/temp_data_dir.h"

#include <QApplication>
#include <QGroupBox>
#include <QTest>
#include <memory>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// A window-like parent with a table of its own, so the dialog's texts come through it.
class LanguageOwner : public QWidget, public TranslationOwner, public FormatTranslationOwner {
public:
    // Looks the key up in this window's own table and returns the caller's fallback text when the
    // key is absent, so keys left out of the table keep their English wording.
    QString td(const QString &key, const QString &fallback) const override {
        const auto it = table.find(key);
        return it == table.end() ? fallback : it->second;
    }
    // Translates the pattern first and then fills in the placeholders, so a translated pattern
    // such as one using {current} and {total} gets the caller's values.
    QString _format_translation(const QString &key, const QString &fallback, const FormatArgs &values) const override {
        return format_text(td(key, fallback), values);
    }
    // Keys mapped to translated texts; each test fills it before the dialog is built with this
    // window as parent.
    TranslationTable table;
};

// Builds the stored sender fields as JSON text, with the given company spliced in as written
// between quotes; callers pass plain text without quotes or backslashes so the result stays valid
// JSON.
QString stored_sender_fields(const QString &company) {
    return QStringLiteral("{\n  \"sender.FirstName\": \"Anna\",\n  \"sender.LastName\": \"\",\n  \"sender.company\": \"") +
           company +
           QStringLiteral("\",\n  \"sender.phone\": \"\",\n  \"sender.website\": \"\",\n  \"sender.callback_url\": "
                          "\"https://example.test/cb\"\n}");
}

}  // namespace

// Each test slot gets a fresh profile store from init() and drops it in cleanup(), so profiles
// saved by one test never reach the next, while the mail service and the answering dialogs live
// for the whole run.
class ProfileWizardTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ProfileStore> _store;
    // The mail service is built with the English translators, which is why every expected banner,
    // tooltip and question below is English text.
    MailService _mail_service{english_translate(), english_format_translation()};
    // Stands in for message boxes and questions: tests read the recorded questions and messages
    // and set answer_yes before any step that may ask.
    AnsweringDialogs _dialogs;

    // Opens a wizard on the current store's repository: with no stored accounts it starts a new
    // profile, with stored accounts it edits them. It is shown at once because several checks test
    // isVisible, which is false for a widget that was never shown.
    std::unique_ptr<MailProfileWizardDialog> open(const QString &type = QStringLiteral("both"),
                                                  const std::optional<SMTPAccount> &smtp = std::nullopt,
                                                  const std::optional<IMAPAccount> &imap = std::nullopt) {
        // The dialog holds the repository of the store in use; it is a local in each test and so
        // is destroyed when the test returns, before cleanup() drops the store.
        auto dialog = std::make_unique<MailProfileWizardDialog>(_store->repository, _mail_service, type, smtp, imap);
        dialog->show();
        return dialog;
    }

    // Scans the stored profiles for an exact name match and returns a default-built record when
    // none matches, so callers must check its optional accounts before use.
    MailProfileRecord stored_profile(const QString &name) {
        for (const MailProfileRecord &profile : _store->repository.list_profiles())
            if (profile.profile_name == name) return profile;
        return {};
    }

private Q_SLOTS:
    void initTestCase() { set_dialog_service(&_dialogs); }
    void cleanupTestCase() { set_dialog_service(nullptr); }
    // Clears recorded questions, messages and the answer before each test, then creates an empty
    // store so that no profile exists yet and the first-profile default rules apply.
    void init() {
        _dialogs.reset();
        _store = std::make_unique<ProfileStore>();
    }
    void cleanup() { _store.reset(); }

    // Each row lists the page keys expected for one combination of ticked services; basics,
    // provider, credentials, defaults and tests are always present, and the server pages appear
    // only when ticked.
    void step_count_follows_ticked_services_data() {
        QTest::addColumn<bool>("smtp");
        QTest::addColumn<bool>("imap");
        QTest::addColumn<QStringList>("pages");
        QTest::newRow("both") << true << true
                              << QStringList{"basics", "provider", "credentials", "smtp", "imap", "defaults", "tests"};
        QTest::newRow("outgoing only") << true << false
                                       << QStringList{"basics", "provider", "credentials", "smtp", "defaults", "tests"};
        QTest::newRow("incoming only") << false << true
                                       << QStringList{"basics", "provider", "credentials", "imap", "defaults", "tests"};
        QTest::newRow("none") << false << false << QStringList{"basics", "provider", "credentials", "defaults", "tests"};
    }
    // Ticking the services rebuilds the visible page list at once, so the step total changes while
    // the dialog still stands on the first page.
    void step_count_follows_ticked_services() {
        QFETCH(bool, smtp);
        QFETCH(bool, imap);
        QFETCH(QStringList, pages);
        auto dialog = open();
        dialog->provider_page->use_smtp_check->setChecked(smtp);
        dialog->provider_page->use_imap_check->setChecked(imap);
        QCOMPARE(dialog->_visible_pages(), pages);
        // The total is the row's page count, e.g. 7 for both services and 5 for none, and the
        // label must say "Step 1 of" that number.
        const QString total = QString::number(pages.size());
        QCOMPARE(dialog->step_label->text(), QStringLiteral("Step 1 of ") + total);
        QVERIFY(!dialog->back_button->isEnabled());
        QVERIFY(dialog->next_button->isVisible());
        QVERIFY(!dialog->finish_button->isEnabled());

        // Walk forward without checks to see every page in order, then back again.
        for (int index = 1; index < pages.size(); ++index) {
            // _show_page jumps without running the page checks, so empty fields do not stop the
            // walk; the step label counts 1-based, hence index + 1.
            dialog->_show_page(pages.at(index));
            QCOMPARE(dialog->step_label->text(), QStringLiteral("Step %1 of %2").arg(index + 1).arg(total));
            QCOMPARE(dialog->title_label->text(), dialog->page(pages.at(index))->title);
        }
        // On the last page Next is hidden and Finish becomes usable; on any earlier page Finish
        // stays disabled.
        QVERIFY(!dialog->next_button->isVisible());
        QVERIFY(dialog->finish_button->isEnabled());
        QVERIFY(dialog->back_button->isEnabled());
        // Back is clicked once per earlier page and must land on each key in reverse order, which
        // proves that Back follows the visible list rather than a fixed order.
        for (int index = int(pages.size()) - 2; index >= 0; --index) {
            dialog->back_button->click();
            QCOMPARE(dialog->current_page_key(), pages.at(index));
        }
        // A further Back on the first page leaves the dialog on basics instead of leaving the
        // list.
        dialog->back_button->click();
        QCOMPARE(dialog->current_page_key(), QStringLiteral("basics"));
    }

    // Unticking the service whose page is shown removes that page, so the dialog returns to
    // basics; IMAP is still ticked, giving 6 steps instead of 7.
    void unticking_the_shown_service_page_moves_to_the_first_page() {
        auto dialog = open();
        dialog->_show_page(QStringLiteral("smtp"));
        dialog->provider_page->use_smtp_check->setChecked(false);
        QCOMPARE(dialog->current_page_key(), QStringLiteral("basics"));
        QCOMPARE(dialog->step_label->text(), QStringLiteral("Step 1 of 6"));
    }

    void step_help_follows_the_page() {
        // The parent window carries a translation table; the expectations show that the dialog
        // takes its page title, help text and step wording from that parent, while the window
        // title key is left out and stays English.
        LanguageOwner window;
        window.table = {{"mail_profile.page_smtp_description", "Ausgangsserver festlegen."},
                        {"mail_profile.page_smtp_title", "Ausgang"},
                        {"common.step_of_total", "Schritt {current} von {total}"}};
        MailProfileWizardDialog dialog(_store->repository, _mail_service, QStringLiteral("both"), std::nullopt, std::nullopt,
                                       QString(), &window);
        dialog._show_page(QStringLiteral("smtp"));
        QCOMPARE(dialog.title_label->text(), QStringLiteral("Ausgang"));
        QCOMPARE(dialog.step_help_button->_help_text, QStringLiteral("Ausgangsserver festlegen."));
        QCOMPARE(dialog.step_help_button->_title, QStringLiteral("Ausgang"));
        // With both services ticked the SMTP page is fourth of seven, and the translated pattern
        // receives 4 and 7 for its two placeholders.
        QCOMPARE(dialog.step_label->text(), QStringLiteral("Schritt 4 von 7"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Mail Profile Wizard"));
    }

    // Each row names the page on which Next is pressed, the expected banner text with one message
    // per line, and the controls that must carry the error outline and a tooltip.
    void next_shows_errors_on_the_page_data() {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("banner");
        QTest::addColumn<QStringList>("outlined");
        QTest::newRow("no name") << "basics" << "Profile name is required." << QStringList{"name"};
        QTest::newRow("no service") << "provider" << "At least one service must be enabled: SMTP, IMAP, or both."
                                    << QStringList();
        QTest::newRow("address and password")
            << "credentials" << "Enter a valid email address.\nPassword is required for password authentication."
            << QStringList{"email", "password"};
        // The server row expects two faults: the host "bad host!" is rejected as invalid, and the
        // SMTP page's own check also reports the empty password, which outlines the password field
        // on the credentials page.
        QTest::newRow("server") << "smtp" << "SMTP host is invalid.\nPassword is required."
                                << QStringList{"smtp_host", "password"};
    }
    void next_shows_errors_on_the_page() {
        QFETCH(QString, page);
        QFETCH(QString, banner);
        QFETCH(QStringList, outlined);
        auto dialog = open();
        // SMTP is ticked only for the server row, so the provider row sees no ticked service; IMAP
        // stays off so that no IMAP page adds its own errors.
        dialog->provider_page->use_smtp_check->setChecked(page == QLatin1String("smtp"));
        dialog->provider_page->use_imap_check->setChecked(false);
        // "anna@" has no domain, which makes the credentials page report an invalid address.
        type_into(dialog->credentials_page->email_edit, QStringLiteral("anna@"));
        type_into(dialog->smtp_page->host_edit, QStringLiteral("bad host!"));
        dialog->_show_page(page);
        // A failing check keeps the dialog on the same page and shows the banner instead of moving
        // on.
        dialog->next_button->click();
        QCOMPARE(dialog->current_page_key(), page);
        QVERIFY(dialog->error_banner->isVisible());
        QCOMPARE(dialog->error_banner->text(), banner);

        // All four controls are checked in every row: the ones listed must have the error colour
        // in their style sheet and a tooltip, the others neither.
        const std::map<QString, QWidget *> controls = {{"name", dialog->basics_page->name_edit},
                                                       {"email", dialog->credentials_page->email_edit},
                                                       {"password", dialog->credentials_page->password_edit},
                                                       {"smtp_host", dialog->smtp_page->host_edit}};
        for (const auto &[name, control] : controls) {
            QCOMPARE(control->styleSheet().contains(QStringLiteral("#c0392b")), outlined.contains(name));
            QCOMPARE(control->toolTip().isEmpty(), !outlined.contains(name));
        }
        // Focus goes to the first control listed for the row, e.g. the email field before the
        // password field on the credentials page.
        if (!outlined.isEmpty()) QCOMPARE(dialog->focusWidget(), controls.at(outlined.first()));

        // Back clears the display without a check.
        dialog->_show_page(QStringLiteral("defaults"));
        // Back from the defaults page must hide the banner and clear every outline even though the
        // faulty pages were never fixed.
        dialog->back_button->click();
        QVERIFY(dialog->error_banner->isHidden());
        for (const auto &[name, control] : controls) QVERIFY(control->styleSheet().isEmpty());
    }

    // A stored SMTP-only profile named "Billing" is saved first so that the name check has
    // something to collide with.
    void profile_name_is_checked_against_stored_profiles() {
        SMTPAccount stored;
        stored.name = QStringLiteral("Billing");
        stored.host = QStringLiteral("smtp.example.test");
        _store->repository.save_profile(stored, std::nullopt);

        auto fresh = open();
        // The name is typed with surrounding spaces and in capitals, and it still counts as taken,
        // so the check ignores outer spaces and letter case.
        type_into(fresh->basics_page->name_edit, QStringLiteral("  BILLING "));
        fresh->next_button->click();
        QCOMPARE(fresh->current_page_key(), QStringLiteral("basics"));
        QCOMPARE(fresh->error_banner->text(), QStringLiteral("A profile with this name already exists."));
        QCOMPARE(fresh->basics_page->name_edit->toolTip(), QStringLiteral("A profile with this name already exists."));

        // When the wizard edits the stored profile itself, its own name does not count as a
        // duplicate and Next goes on to the provider page.
        auto editing = open(QStringLiteral("smtp"), stored_profile(QStringLiteral("Billing")).smtp_account);
        QCOMPARE(editing->basics_page->name_edit->text(), QStringLiteral("Billing"));
        editing->next_button->click();
        QCOMPARE(editing->current_page_key(), QStringLiteral("provider"));
        QVERIFY(editing->error_banner->isHidden());
    }

    // The first profile becomes the default unless the user unticks it; later ones do not.
    void first_profile_starts_as_the_default() {
        // The store is empty, so the default box starts ticked for this first profile.
        auto first = open();
        QVERIFY(first->credentials_page->default_check->isChecked());
        fill_valid_profile(*first);
        // profile_result can be read at any time; here it is read straight after filling, without
        // finishing, and both accounts carry the default flag.
        const MailProfileResult result = first->profile_result();
        QVERIFY(result.smtp && result.smtp->is_default && result.imap && result.imap->is_default);
        _store->repository.save_profile(result.smtp, result.imap);
        QVERIFY(_store->repository.default_profile_smtp_account());

        // Once a default profile is stored, a new profile starts unticked, while reopening the
        // stored default shows its box ticked.
        auto second = open();
        QVERIFY(!second->credentials_page->default_check->isChecked());
        auto reopened = open(QStringLiteral("both"), stored_profile(QStringLiteral("Billing")).smtp_account,
                             stored_profile(QStringLiteral("Billing")).imap_account);
        QVERIFY(reopened->credentials_page->default_check->isChecked());
    }

    // accept() on an early page behaves like Next: it runs that page's check and moves one page
    // on, from basics to provider, without closing and without asking anything.
    void finish_before_the_last_page_acts_as_next() {
        auto dialog = open();
        fill_valid_profile(*dialog);
        dialog->accept();
        QCOMPARE(dialog->current_page_key(), QStringLiteral("provider"));
        QVERIFY(dialog->isVisible());
        QVERIFY(_dialogs.questions.isEmpty());
    }

    void finish_asks_when_a_ticked_service_is_untested() {
        auto dialog = open();
        fill_valid_profile(*dialog);
        // next_until returns false when a page check stops the walk before the target page, so
        // this also proves the filled profile passes every check.
        QVERIFY(next_until(*dialog, QStringLiteral("tests")));
        QCOMPARE(dialog->step_label->text(), QStringLiteral("Step 7 of 7"));

        // No connection test has been run, so Finish asks once whether to finish anyway; answering
        // no keeps the dialog open on the tests page.
        _dialogs.answer_yes = false;
        dialog->finish_button->click();
        QCOMPARE(_dialogs.questions,
                 QStringList{"One or more connection tests were not successful. Finish setup anyway?"});
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->current_page_key(), QStringLiteral("tests"));

        _dialogs.answer_yes = true;
        dialog->finish_button->click();
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        const MailProfileResult result = dialog->profile_result();
        QCOMPARE(result.scope, QStringLiteral("both"));
        QVERIFY(result.smtp && result.imap);
        // A profile not loaded from the store has no ids on either account, so saving will create
        // new rows.
        QVERIFY(!result.smtp->id && !result.imap->id);
        QCOMPARE(result.smtp->name, QStringLiteral("Billing"));
        QCOMPARE(result.smtp->sender_email, QStringLiteral("anna@example.test"));
        QCOMPARE(result.smtp->username, QStringLiteral("anna@example.test"));
        QCOMPARE(result.imap->username, QStringLiteral("anna@example.test"));
        QCOMPARE(result.smtp->password, QStringLiteral("pw-123"));
        QCOMPARE(result.imap->password, QStringLiteral("pw-123"));
        QCOMPARE(result.smtp->host, QStringLiteral("smtp.example.test"));
        QCOMPARE(result.imap->host, QStringLiteral("imap.example.test"));
        QCOMPARE(result.smtp->port, 587);
        QCOMPARE(result.imap->port, 993);
        // The expected setup mode is automatic and the IMAP preset custom; the folder defaults to
        // INBOX and both services are enabled.
        QCOMPARE(result.smtp->setup_mode, QStringLiteral("auto"));
        QCOMPARE(result.imap->provider_preset, QStringLiteral("custom"));
        QCOMPARE(result.imap->folder, QStringLiteral("INBOX"));
        QVERIFY(result.smtp->enabled && result.imap->enabled);
        // The store holds no profile yet: the first one becomes the default.
        QVERIFY(result.smtp->is_default && result.imap->is_default);
    }

    // Keyboard only: Next (Space) to the last step, then Enter finishes instead of landing
    // on Cancel, which a disabled Next used to hand its focus to.
    void enter_on_the_last_step_finishes() {
        auto dialog = open();
        // Keyboard events only reach the focused widget of the active window, so the test waits
        // until the dialog is really active before pressing keys.
        QApplication::setActiveWindow(dialog.get());
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        fill_valid_profile(*dialog);
        dialog->next_button->setFocus();
        // Seven pages need six presses; the cap of 8 stops the loop if a check keeps the dialog on
        // a page, and the next comparison then fails instead of hanging.
        for (int step = 0; step < 8 && dialog->current_page_key() != QLatin1String("tests"); ++step)
            QTest::keyClick(dialog->next_button, Qt::Key_Space);
        QCOMPARE(dialog->current_page_key(), QStringLiteral("tests"));
        // Focus must have moved to Finish once Next was hidden on the last page, so that Return
        // activates Finish.
        QCOMPARE(QApplication::focusWidget(), dialog->finish_button);
        _dialogs.answer_yes = true;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
    }

    void finish_with_faults_on_several_pages_shows_them_all() {
        auto dialog = open();
        type_into(dialog->basics_page->name_edit, QStringLiteral("Billing"));
        type_into(dialog->credentials_page->email_edit, QStringLiteral("anna"));
        // Typing an empty text clears the IMAP host that the automatic setup would otherwise fill.
        type_into(dialog->imap_page->host_edit, QString());
        // Jumping straight to the tests page skips the checks, so Finish has to check every
        // visible page itself.
        dialog->_show_page(QStringLiteral("tests"));
        dialog->finish_button->click();
        QVERIFY(dialog->isVisible());
        QVERIFY(_dialogs.questions.isEmpty());
        // Finish moves to the first page that fails, credentials here, and shows the messages of
        // every failing page together, without asking the untested-services question.
        QCOMPARE(dialog->current_page_key(), QStringLiteral("credentials"));
        const QStringList banner = dialog->error_banner->text().split(QLatin1Char('\n'));
        QVERIFY2(banner.contains(QStringLiteral("Enter a valid email address.")), qPrintable(banner.join('|')));
        // The outgoing server's login check words the missing password last.
        QVERIFY(banner.contains(QStringLiteral("Password is required.")));
        // The address "anna" has no domain, so no SMTP host is derived and both server hosts are
        // reported as required.
        QVERIFY(banner.contains(QStringLiteral("SMTP host is required.")));
        QVERIFY(banner.contains(QStringLiteral("IMAP host is required.")));
        QCOMPARE(dialog->focusWidget(), dialog->credentials_page->email_edit);
        QVERIFY(dialog->imap_page->host_edit->styleSheet().contains(QStringLiteral("#c0392b")));
    }

    // Every field is set to a value other than the usual default, so the round trip below only
    // passes if each stored value survives loading into the pages and reading back.
    void stored_profile_finished_unchanged_gives_the_stored_records() {
        SMTPAccount smtp;
        smtp.name = QStringLiteral("Support Desk");
        smtp.profile_description = QStringLiteral("Tickets");
        smtp.sender_display_name = QStringLiteral("Support");
        smtp.sender_email = QStringLiteral("support@example.test");
        smtp.host = QStringLiteral("mail.example.test");
        smtp.port = 2525;
        smtp.encryption_mode = QStringLiteral("ssl_tls");
        smtp.username = QStringLiteral("desk-login");
        smtp.password = QStringLiteral("s3cret");
        smtp.reply_to = QStringLiteral("replies@example.test");
        smtp.sender_fields_json = stored_sender_fields(QStringLiteral("Example Ltd"));
        smtp.provider_preset = QStringLiteral("gmail");
        smtp.setup_mode = QStringLiteral("manual");
        smtp.is_default = true;
        smtp.enabled = false;
        IMAPAccount imap;
        imap.name = smtp.name;
        imap.profile_description = smtp.profile_description;
        imap.host = QStringLiteral("in.example.test");
        imap.port = 143;
        imap.encryption_mode = QStringLiteral("none");
        imap.username = smtp.username;
        imap.password = smtp.password;
        imap.folder = QStringLiteral("Support");
        imap.unread_only = false;
        imap.move_processed_to = QStringLiteral("Done");
        imap.mark_as_read = false;
        imap.sender_fields_json = smtp.sender_fields_json;
        imap.provider_preset = smtp.provider_preset;
        imap.setup_mode = smtp.setup_mode;
        imap.is_default = true;
        imap.enabled = false;
        // The profile is saved and read back so that the records passed to the wizard carry the
        // ids and values the store gives them.
        _store->repository.save_profile(smtp, imap);
        const MailProfileRecord stored = stored_profile(QStringLiteral("Support Desk"));
        QVERIFY(stored.smtp_account && stored.imap_account);

        auto dialog = open(QStringLiteral("both"), stored.smtp_account, stored.imap_account);
        // Stored accounts put the wizard in edit mode; the disabled flag, manual mode, the chosen
        // preset and the separate login are all shown as stored.
        QCOMPARE(dialog->mode(), QStringLiteral("edit"));
        QVERIFY(!dialog->basics_page->enabled_check->isChecked());
        QVERIFY(dialog->provider_page->manual_card->isChecked());
        QVERIFY(dialog->provider_page->card(QStringLiteral("gmail"))->isChecked());
        // In manual mode the provider cards are disabled even while one of them stays selected.
        QVERIFY(!dialog->provider_page->card(QStringLiteral("gmail"))->isEnabled());
        QVERIFY(dialog->credentials_page->custom_username_radio->isChecked());
        // The address is edited, but a stored profile keeps its provider and servers.
        type_into(dialog->credentials_page->email_edit, QStringLiteral("help@outlook.com"));
        type_into(dialog->credentials_page->email_edit, QStringLiteral("support@example.test"));
        QVERIFY(dialog->provider_page->card(QStringLiteral("gmail"))->isChecked());

        _dialogs.answer_yes = true;
        QVERIFY(next_until(*dialog, QStringLiteral("tests")));
        dialog->finish_button->click();
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        const MailProfileResult result = dialog->profile_result();
        QCOMPARE(result.scope, QStringLiteral("both"));
        // Comparing the JSON dumps of both accounts checks every field at once, ids included,
        // against what the store returned.
        QCOMPARE(QString::fromStdString(result.smtp->to_dict().dump()),
                 QString::fromStdString(stored.smtp_account->to_dict().dump()));
        QCOMPARE(QString::fromStdString(result.imap->to_dict().dump()),
                 QString::fromStdString(stored.imap_account->to_dict().dump()));
    }

    // Loading sets the security, which moves a standard port for the user; a stored port that
    // does not match its security must stay as stored.
    void stored_ports_stay_whatever_their_security_data() {
        QTest::addColumn<int>("smtp_port");
        QTest::addColumn<QString>("smtp_security");
        QTest::addColumn<int>("imap_port");
        QTest::addColumn<QString>("imap_security");
        // Each row pairs a port with a security mode whose standard port is different, e.g. 25
        // with STARTTLS, which would move to 587 if loading set the port before the security.
        QTest::newRow("smtp 25 with starttls, imap 143 with ssl") << 25 << "starttls" << 143 << "ssl_tls";
        QTest::newRow("smtp 587 with ssl, imap 993 without") << 587 << "ssl_tls" << 993 << "none";
        QTest::newRow("smtp 465 without, imap 143 with starttls") << 465 << "none" << 143 << "starttls";
    }
    void stored_ports_stay_whatever_their_security() {
        QFETCH(int, smtp_port);
        QFETCH(QString, smtp_security);
        QFETCH(int, imap_port);
        QFETCH(QString, imap_security);
        SMTPAccount smtp;
        smtp.name = QStringLiteral("Ports");
        smtp.host = QStringLiteral("out.example.test");
        smtp.port = smtp_port;
        smtp.encryption_mode = smtp_security;
        smtp.username = smtp.sender_email = QStringLiteral("ports@example.test");
        smtp.password = QStringLiteral("pw");
        IMAPAccount imap;
        imap.name = smtp.name;
        imap.host = QStringLiteral("in.example.test");
        imap.port = imap_port;
        imap.encryption_mode = imap_security;
        imap.username = smtp.username;
        imap.password = smtp.password;
        _store->repository.save_profile(smtp, imap);
        const MailProfileRecord stored = stored_profile(QStringLiteral("Ports"));

        // Loading must keep each stored port and its security exactly, in the pages and in the
        // result record.
        auto dialog = open(QStringLiteral("both"), stored.smtp_account, stored.imap_account);
        QCOMPARE(dialog->smtp_page->port_spin->value(), smtp_port);
        QCOMPARE(dialog->smtp_page->security(), smtp_security);
        QCOMPARE(dialog->imap_page->port_spin->value(), imap_port);
        QCOMPARE(dialog->imap_page->security(), imap_security);
        const MailProfileResult result = dialog->profile_result();
        QCOMPARE(result.smtp->port, smtp_port);
        QCOMPARE(result.imap->port, imap_port);
    }

    // A stored SMTP-only profile is switched to IMAP only; the IMAP account is new and so has no
    // id, while the name and login carry over from the stored outgoing account.
    void switching_services_of_a_stored_profile() {
        SMTPAccount smtp;
        smtp.name = QStringLiteral("Outbox");
        smtp.host = QStringLiteral("smtp.example.test");
        smtp.username = QStringLiteral("out@example.test");
        smtp.sender_email = smtp.username;
        smtp.password = QStringLiteral("pw");
        _store->repository.save_profile(smtp, std::nullopt);
        const MailProfileRecord stored = stored_profile(QStringLiteral("Outbox"));

        auto dialog = open(QStringLiteral("smtp"), stored.smtp_account);
        QVERIFY(dialog->provider_page->use_smtp_check->isChecked());
        QVERIFY(!dialog->provider_page->use_imap_check->isChecked());
        dialog->provider_page->use_smtp_check->setChecked(false);
        dialog->provider_page->use_imap_check->setChecked(true);
        const MailProfileResult result = dialog->profile_result();
        // The scope follows the ticked services, and the unticked SMTP account is left out of the
        // result.
        QCOMPARE(result.scope, QStringLiteral("imap"));
        QVERIFY(!result.smtp);
        QVERIFY(result.imap && !result.imap->id);
        QCOMPARE(result.imap->name, QStringLiteral("Outbox"));
        QCOMPARE(result.imap->username, QStringLiteral("out@example.test"));
    }

    void cancel_discards_and_a_store_failure_keeps_the_dialog() {
        auto dialog = open();
        type_into(dialog->basics_page->name_edit, QStringLiteral("Billing"));
        // A store that cannot be read: the name check reports it and nothing is lost.
        QFile::remove(_store->folder.file_path(QStringLiteral("envelorix.db")));
        QDir().mkpath(_store->folder.file_path(QStringLiteral("envelorix.db")));
        dialog->next_button->click();
        QCOMPARE(dialog->current_page_key(), QStringLiteral("basics"));
        // The read failure is shown as exactly one critical message titled with the wizard's name,
        // the dialog stays on basics and the typed name is kept.
        QCOMPARE(_dialogs.messages.size(), size_t(1));
        QCOMPARE(_dialogs.messages.front().icon, QMessageBox::Critical);
        QCOMPARE(_dialogs.messages.front().title, QStringLiteral("Mail Profile Wizard"));
        QCOMPARE(dialog->basics_page->name_edit->text(), QStringLiteral("Billing"));

        // Cancel closes the dialog with the rejected result and returns nothing to save.
        dialog->cancel_button->click();
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
    }

    // --- Setup modes, providers and server defaults ---

    void address_fills_provider_and_hosts_data() {
        // typed chooses between keystroke input and setText, so both the editing path and the
        // pasted path are checked with the same expectations.
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("typed");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("smtp_host");
        QTest::addColumn<QString>("imap_host");
        // The domain is lowercased for the derived hosts: "Example.org" gives smtp.example.org and
        // imap.example.org, while the provider stays custom.
        QTest::newRow("own domain pasted") << "anna@Example.org" << false << "custom" << "smtp.example.org"
                                           << "imap.example.org";
        QTest::newRow("own domain typed") << "anna@example.org" << true << "custom" << "smtp.example.org"
                                          << "imap.example.org";
        QTest::newRow("preset domain pasted") << "anna@gmail.com" << false << "gmail" << "smtp.gmail.com"
                                              << "imap.gmail.com";
        QTest::newRow("preset domain typed") << "anna@gmail.com" << true << "gmail" << "smtp.gmail.com"
                                             << "imap.gmail.com";
        // A subdomain of a preset domain still picks that preset, and the hosts come from the
        // preset, not from the subdomain.
        QTest::newRow("subdomain of a preset") << "ops@team.strato.de" << false << "strato" << "smtp.strato.de"
                                               << "imap.strato.de";
        // A domain that only starts with a preset domain counts as the user's own, so it is custom
        // and the hosts are built from the whole domain.
        QTest::newRow("typed past a preset domain") << "anna@gmail.com.example" << true << "custom"
                                                    << "smtp.gmail.com.example" << "imap.gmail.com.example";
        // With no domain yet the provider is custom and both hosts stay empty.
        QTest::newRow("no domain yet") << "anna@" << true << "custom" << "" << "";
    }
    void address_fills_provider_and_hosts() {
        QFETCH(QString, address);
        QFETCH(bool, typed);
        QFETCH(QString, provider);
        QFETCH(QString, smtp_host);
        QFETCH(QString, imap_host);
        auto dialog = open();
        if (typed) type_into(dialog->credentials_page->email_edit, address);
        else dialog->credentials_page->email_edit->setText(address);
        QCOMPARE(dialog->provider_page->provider_preset(), provider);
        QVERIFY(dialog->provider_page->card(provider)->isChecked());
        QCOMPARE(dialog->smtp_page->host_edit->text(), smtp_host);
        QCOMPARE(dialog->imap_page->host_edit->text(), imap_host);
        // The test recipient on the tests page mirrors the address exactly as it was entered,
        // capitals included.
        QCOMPARE(dialog->tests_page->recipient_edit->text(), address);
    }

    // A host is rewritten from the address only while it still holds the value derived earlier; a
    // host the user typed is left alone.
    void hosts_follow_the_address_only_while_derived() {
        auto dialog = open();
        type_into(dialog->credentials_page->email_edit, QStringLiteral("anna@example.org"));
        type_into(dialog->smtp_page->host_edit, QStringLiteral("relay.corp.test"));
        // Shortening the address to no domain withdraws only the derived host.
        type_into(dialog->credentials_page->email_edit, QStringLiteral("anna@"));
        QCOMPARE(dialog->smtp_page->host_edit->text(), QStringLiteral("relay.corp.test"));
        QCOMPARE(dialog->imap_page->host_edit->text(), QString());
        type_into(dialog->credentials_page->email_edit, QStringLiteral("anna@shop.test"));
        QCOMPARE(dialog->smtp_page->host_edit->text(), QStringLiteral("relay.corp.test"));
        QCOMPARE(dialog->imap_page->host_edit->text(), QStringLiteral("imap.shop.test"));
    }

    void chosen_card_stops_detection_and_forces_its_values() {
        auto dialog = open();
        // The edits below differ from the Outlook preset on the SMTP host, SMTP port and IMAP
        // security, so the card click must overwrite all of them.
        type_into(dialog->smtp_page->host_edit, QStringLiteral("edited.test"));
        dialog->smtp_page->port_spin->setValue(2525);
        dialog->imap_page->set_security(QStringLiteral("none"));
        // Switching IMAP security to none moves the standard port 993 to 143 before the card is
        // clicked.
        QCOMPARE(dialog->imap_page->port_spin->value(), 143);
        dialog->provider_page->card(QStringLiteral("outlook"))->click();
        QCOMPARE(dialog->smtp_page->host_edit->text(), QStringLiteral("smtp.office365.com"));
        QCOMPARE(dialog->smtp_page->port_spin->value(), 587);
        QCOMPARE(dialog->imap_page->security(), QStringLiteral("ssl_tls"));
        QCOMPARE(dialog->imap_page->port_spin->value(), 993);

        // Once a card is chosen, an address of another preset no longer changes the provider.
        type_into(dialog->credentials_page->email_edit, QStringLiteral("anna@gmail.com"));
        QCOMPARE(dialog->provider_page->provider_preset(), QStringLiteral("outlook"));
        // Clicking the selected card again applies its values again.
        type_into(dialog->imap_page->host_edit, QStringLiteral("edited.test"));
        // Clicking the already selected card is not ignored: the edited IMAP host is replaced by
        // the preset host again.
        dialog->provider_page->card(QStringLiteral("outlook"))->click();
        QCOMPARE(dialog->imap_page->host_edit->text(), QStringLiteral("outlook.office365.com"));
    }

    void manual_mode_keeps_fields_and_automatic_overwrites_them() {
        auto dialog = open();
        type_into(dialog->credentials_page->email_edit, QStringLiteral("anna@example.org"));
        type_into(dialog->smtp_page->host_edit, QStringLiteral("relay.corp.test"));
        // Choosing SSL/TLS moves the standard port 587 to 465.
        dialog->smtp_page->set_security(QStringLiteral("ssl_tls"));
        QCOMPARE(dialog->smtp_page->port_spin->value(), 465);

        // Manual mode disables every provider card and leaves the typed host and the port
        // untouched, and the collected data records the mode.
        dialog->provider_page->manual_card->click();
        QCOMPARE(dialog->provider_page->setup_mode(), QStringLiteral("manual"));
        for (const auto &[key, card] : dialog->provider_page->provider_cards) QVERIFY(!card->isEnabled());
        QCOMPARE(dialog->smtp_page->host_edit->text(), QStringLiteral("relay.corp.test"));
        QCOMPARE(dialog->smtp_page->port_spin->value(), 465);
        QCOMPARE(dialog->_collect_data()["setup_mode"].get<QString>(), QStringLiteral("manual"));

        // Going back to automatic re-derives the servers from the address, dropping the typed
        // host, SSL/TLS and port 465 in favour of the derived host with STARTTLS on 587.
        dialog->provider_page->automatic_card->click();
        QCOMPARE(dialog->smtp_page->host_edit->text(), QStringLiteral("smtp.example.org"));
        QCOMPARE(dialog->smtp_page->security(), QStringLiteral("starttls"));
        QCOMPARE(dialog->smtp_page->port_spin->value(), 587);
        for (const auto &[key, card] : dialog->provider_page->provider_cards) QVERIFY(card->isEnabled());
    }

    void port_follows_security_data() {
        QTest::addColumn<QString>("service");
        QTest::addColumn<int>("start_port");
        QTest::addColumn<QStringList>("securities");
        QTest::addColumn<QList<int>>("ports");
        // Standard ports follow the security: for SMTP, SSL/TLS gives 465, none gives 25 and
        // STARTTLS gives 587.
        QTest::newRow("smtp defaults") << "smtp" << 587 << QStringList{"ssl_tls", "none", "starttls"}
                                       << QList<int>{465, 25, 587};
        // A port that is not a standard one, such as 2525, stays when the security changes.
        QTest::newRow("smtp own port") << "smtp" << 2525 << QStringList{"ssl_tls", "none", "starttls"}
                                       << QList<int>{2525, 2525, 2525};
        // For IMAP both none and STARTTLS use 143 and SSL/TLS uses 993, so going from none to
        // STARTTLS keeps 143.
        QTest::newRow("imap defaults") << "imap" << 993 << QStringList{"none", "starttls", "ssl_tls"}
                                       << QList<int>{143, 143, 993};
        QTest::newRow("imap own port") << "imap" << 1993 << QStringList{"none", "ssl_tls"} << QList<int>{1993, 1993};
    }
    void port_follows_security() {
        QFETCH(QString, service);
        QFETCH(int, start_port);
        QFETCH(QStringList, securities);
        QFETCH(QList<int>, ports);
        auto dialog = open();
        // The two operands have different page types, so the SMTP page is cast to the shared
        // ServerSetupPage base to give the conditional a single type.
        ServerSetupPage *page = service == QLatin1String("smtp") ? static_cast<ServerSetupPage *>(dialog->smtp_page)
                                                                 : dialog->imap_page;
        page->port_spin->setValue(start_port);
        for (int index = 0; index < securities.size(); ++index) {
            // The security is chosen through the combo box by its item data, the way a user's pick
            // arrives, rather than through set_security.
            page->security_combo->setCurrentIndex(page->security_combo->findData(securities.at(index)));
            QCOMPARE(page->port_spin->value(), ports.at(index));
        }
    }

    void login_mode_shows_and_empties_the_user_name() {
        auto dialog = open();
        dialog->_show_page(QStringLiteral("credentials"));
        CredentialsPage *page = dialog->credentials_page;
        // A new profile starts with the login equal to the address, and the separate user name
        // field stays hidden until the custom login is chosen.
        QVERIFY(page->same_as_email_radio->isChecked());
        QVERIFY(!page->username_edit->isVisible());
        page->custom_username_radio->click();
        QVERIFY(page->username_edit->isVisible());
        QVERIFY(page->username_edit->text().isEmpty());
        type_into(page->username_edit, QStringLiteral("login-7"));
        type_into(page->email_edit, QStringLiteral("anna@example.org"));
        // With the custom login chosen, the collected SMTP user name is the typed login, not the
        // address.
        QCOMPARE(dialog->_collect_data()["smtp_username"].get<QString>(), QStringLiteral("login-7"));
        // Returning to the address login hides and empties the custom field, and the collected
        // IMAP user name becomes the address again.
        page->same_as_email_radio->click();
        QVERIFY(!page->username_edit->isVisible());
        QVERIFY(page->username_edit->text().isEmpty());
        QCOMPARE(dialog->_collect_data()["imap_username"].get<QString>(), QStringLiteral("anna@example.org"));
        QCOMPARE(page->password_edit->echoMode(), QLineEdit::Password);
    }

    void incoming_only_profile_shows_its_setup_state() {
        IMAPAccount imap;
        imap.name = QStringLiteral("Inbox");
        imap.host = QStringLiteral("imap.strato.de");
        imap.username = QStringLiteral("in@example.test");
        imap.password = QStringLiteral("pw");
        // The preset is stored with spaces and capitals and the mode in capitals; the wizard shows
        // them trimmed and lowercased as strato and manual.
        imap.provider_preset = QStringLiteral(" Strato ");
        imap.setup_mode = QStringLiteral("MANUAL");
        _store->repository.save_profile(std::nullopt, imap);
        auto dialog = open(QStringLiteral("imap"), std::nullopt, stored_profile(QStringLiteral("Inbox")).imap_account);
        QCOMPARE(dialog->provider_page->setup_mode(), QStringLiteral("manual"));
        QCOMPARE(dialog->provider_page->provider_preset(), QStringLiteral("strato"));
        // The provider box is shown for an IMAP-only profile, and the SMTP page's authentication
        // box text refers to the login from the previous step.
        QVERIFY(!dialog->provider_page->provider_box->isHidden());
        QCOMPARE(dialog->smtp_page->auth_check->text(),
                 QStringLiteral("Server requires authentication with the login from the previous step"));
    }
};

// QTEST_MAIN builds the QApplication that the widgets need and runs every private slot in turn;
// the moc include supplies the meta-object code for the Q_OBJECT class defined in this source
// file.
QTEST_MAIN(ProfileWizardTest)
#include "tst_profile_wizard.moc"
