// MailService's incoming half against a real IMAP server (Dovecot): search order and
// limits, fetches that leave seen flags alone and downloads that set them, extraction of
// bodies, inline images and attachments, folder lists, post-actions, the one-shot test and
// login wording.

#include "envelorix/core/errors.h"
#include "envelorix/lang/translation.h"
#include "envelorix/services/mail_service.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/mail_test_servers.h"

#include <QtTest>
#include <functional>

using namespace envelorix;
using namespace envelorix::test;

namespace {

QByteArray simple_message(const QByteArray &subject, const QByteArray &body = "Body text") {
    return "From: Ann <ann@example.test>\r\nTo: shop@example.test\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\n" + body + "\r\n";
}

// Nested parts: a mixed wrapper around an alternative part (quoted-printable latin-1 text, plus a
// related part with HTML and two images) and three attachments. The HTML refers to cid:logo1,
// cid:logo10 and cid:<logo1>, so a match on the prefix logo1 must not catch logo10, and the
// bracketed form must reach the same image. Two attachments share a name and one name contains '/'
// and ':'.
const QByteArray RICH_MESSAGE =
    "From: =?utf-8?q?J=C3=BCrgen?= <j@example.test>\r\n"
    "To: shop@example.test\r\n"
    "Subject: Order confirmation for a very long subject that\r\n"
    " continues on a folded line\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0100\r\n"
    "Message-ID: <rich@example.test>\r\n"
    "X-Envelorix-Kind: report\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Gr=FC=DFe\r\n"
    "--alt\r\n"
    "Content-Type: multipart/related; boundary=\"rel\"\r\n"
    "\r\n"
    "--rel\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p><img src=\"cid:logo1\"><img src=\"cid:logo10\"><img src=\"cid:<logo1>\"></p>\r\n"
    "--rel\r\n"
    "Content-Type: image/png\r\n"
    "Content-ID: <logo1>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "bG9nbzE=\r\n"
    "--rel\r\n"
    "Content-Type: image/png\r\n"
    "Content-ID: <logo10>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "bG9nbzEw\r\n"
    "--rel--\r\n"
    "--alt--\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "\r\n"
    "first\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "\r\n"
    "second\r\n"
    "--outer\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename=\"a/b:c.txt\"\r\n"
    "\r\n"
    "third\r\n"
    "--outer--\r\n";

// Returns the marker "<missing>" when the file cannot be opened, so a failed comparison shows that
// text instead of an empty array.
QByteArray file_bytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

}  // namespace

// One Dovecot server is started once for the whole class, and init() gives each test its own fresh
// user. Each test's mailboxes therefore start empty and their message IDs begin at 1.
class TestMailServiceImap : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void search_gives_newest_first_within_limit();
    void fetch_extracts_bodies_images_and_attachments();
    void fetch_leaves_flags_download_marks_seen();
    void saved_parts_of_folders_and_calls_stay_apart();
    void list_folders_gives_raw_names();
    void typed_folder_names_reach_their_folders_data();
    void typed_folder_names_reach_their_folders();
    void process_message_marks_copies_and_expunges();
    void process_message_stops_at_failed_copy();
    void move_spares_other_mail_flagged_deleted();
    void test_imap_over_both_securities();
    void refused_login_wording();
    void missing_password_is_named_before_login();

private:
    // Builds the current test user's account; ssl_tls is the default, and callers pass "starttls"
    // to use the other path.
    IMAPAccount account(const QString &security = QStringLiteral("ssl_tls")) const {
        return _server.account(_user, security);
    }

    ImapTestServer _server;
    // Must be declared before _service, because members are built in declaration order and
    // _service reads _temp.path() when it is constructed.
    QTemporaryDir _temp;
    QString _user;
    // English wording, which the error-text comparisons below depend on; parts folders are created
    // under _temp.
    MailService _service{english_translate(), english_format_translation(), incoming_folder_options(_temp.path())};
};

void TestMailServiceImap::initTestCase() {
    // trust_test_ca and start report failure as a message and success as an empty string, so a
    // failure stops the run with that message shown.
    const QString trust = trust_test_ca();
    QVERIFY2(trust.isEmpty(), qPrintable(trust));
    const QString error = _server.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestMailServiceImap::cleanupTestCase() { _server.stop(); }

// Runs before every test function, so no test sees mail or folders left by another.
void TestMailServiceImap::init() { _user = _server.add_user(); }

void TestMailServiceImap::search_gives_newest_first_within_limit() {
    // Delivers m1..m4 and passes true for the even ones, which the unread search below then leaves
    // out (only 3 and 1 remain unread).
    for (int i = 1; i <= 4; ++i) _server.deliver(_user, QStringLiteral("INBOX"), simple_message("m" + QByteArray::number(i)), i % 2 == 0);
    const IMAPAccount inbox = account();
    // IDs come newest first, and the limit keeps the first N of that order; std::nullopt means no
    // limit.
    QCOMPARE(_service.search_message_ids(inbox, {}, false, 2), (QStringList{"4", "3"}));
    QCOMPARE(_service.search_message_ids(inbox, {}, false, std::nullopt), (QStringList{"4", "3", "2", "1"}));
    QCOMPARE(_service.search_message_ids(inbox, {}, true), (QStringList{"3", "1"}));
    // Without an explicit choice the account's unread_only decides.
    IMAPAccount all = inbox;
    all.unread_only = false;
    // With no folder, flag or limit given, the search falls back to the account's own settings.
    QCOMPARE(_service.search_message_ids(all), (QStringList{"4", "3", "2", "1"}));
    // A padded, lower-case folder name still reaches INBOX.
    QCOMPARE(_service.search_message_ids(inbox, QStringLiteral("  inbox "), true), (QStringList{"3", "1"}));
}

void TestMailServiceImap::fetch_extracts_bodies_images_and_attachments() {
    _server.deliver(_user, QStringLiteral("INBOX"), RICH_MESSAGE);
    // Uses starttls, so the other security path also carries a full multipart fetch.
    auto messages = _service.fetch_messages(account(QStringLiteral("starttls")));
    QCOMPARE(messages.size(), size_t(1));
    FetchedMessage &message = messages.front();
    // Fetching writes nothing; the names the attachments will have are known already.
    QCOMPARE(QDir(_temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(message.attachment_paths.isEmpty() && message.inline_image_paths.isEmpty());
    // Names are fixed at fetch: the second report.pdf becomes report_1.pdf, and '/' and ':' in
    // "a/b:c.txt" become '_'.
    QCOMPARE(message.attachment_names, (QStringList{"report.pdf", "report_1.pdf", "a_b_c.txt"}));
    // The quoted-printable latin-1 text part is decoded into the plain body.
    QCOMPARE(message.body, QStringLiteral("Grüße"));

    // Saved for a run, in the run's own private folder.
    const std::unique_ptr<QTemporaryDir> run_folder = _service.new_run_parts_folder();
    QVERIFY(run_folder->path().startsWith(_temp.path() + QStringLiteral("/envelorix-parts-")));
    // Group and other users may neither read nor write the run folder.
    QCOMPARE(QFile::permissions(run_folder->path()) & (QFileDevice::ReadOther | QFileDevice::ReadGroup |
                                                       QFileDevice::WriteOther | QFileDevice::WriteGroup),
             QFileDevice::Permissions());
    // Writes the parts under the run folder and fills in the path lists; the header fields checked
    // next must still be intact afterwards.
    _service.save_message_parts(message, account(QStringLiteral("starttls")), run_folder->path());
    // message_id is the server's ID for the message within its folder, kept apart from the
    // Message-ID header held in internet_message_id.
    QCOMPARE(message.message_id, QStringLiteral("1"));
    QCOMPARE(message.folder, QStringLiteral("INBOX"));
    QCOMPARE(message.internet_message_id, QStringLiteral("<rich@example.test>"));
    QCOMPARE(message.x_envelorix_kind, QStringLiteral("report"));
    QCOMPARE(message.x_envelorix_generated, QString());
    QCOMPARE(message.date, QStringLiteral("Mon, 1 Jan 2024 10:00:00 +0100"));
    // The folded header is unfolded: the CRLF and leading space become one space.
    QCOMPARE(message.subject, QStringLiteral("Order confirmation for a very long subject that continues on a folded line"));
    // The From header is kept in its encoded-word form, not decoded.
    QCOMPARE(message.from, QStringLiteral("=?utf-8?q?J=C3=BCrgen?= <j@example.test>"));
    QCOMPARE(message.body, QStringLiteral("Grüße"));

    // Three img references but only two files, because two of the references point at the same
    // image.
    QCOMPARE(message.inline_image_paths.size(), 2);
    const QString logo1 = message.inline_image_paths[0];
    const QString logo10 = message.inline_image_paths[1];
    // Parts: 1 mixed, 2 alternative, 3 text, 4 related, 5 html, 6 and 7 the images.
    QVERIFY2(logo1.endsWith(QStringLiteral("/inline_6.png")), qPrintable(logo1));
    QVERIFY(logo10.endsWith(QStringLiteral("/inline_7.png")));
    QCOMPARE(file_bytes(logo1), QByteArray("logo1"));
    // Each cid reference is replaced by the saved file path; both spellings of logo1 map to the
    // same file.
    QCOMPARE(message.html_body.trimmed(), QStringLiteral("<p><img src=\"%1\"><img src=\"%2\"><img src=\"%1\"></p>").arg(logo1, logo10));

    QStringList names;
    for (const QString &path : message.attachment_paths) names << QFileInfo(path).fileName();
    QCOMPARE(names, (QStringList{"report.pdf", "report_1.pdf", "a_b_c.txt"}));
    // The attachment paths keep part order: the second entry holds the bytes of the second
    // report.pdf part.
    QCOMPARE(file_bytes(message.attachment_paths[1]), QByteArray("second"));
    QVERIFY(message.attachment_paths[0].startsWith(run_folder->path() + QLatin1Char('/')));
    // Saved parts sit under the account name and then a folder-based prefix, which keeps folders
    // apart.
    QVERIFY(message.attachment_paths[0].contains(QStringLiteral("/Shop/INBOX-")));

    // to_dict gives 13 keys, starting with message_id, and carries all three attachment paths.
    const Json record = message.to_dict();
    QCOMPARE(record.size(), size_t(13));
    QCOMPARE(record.begin().key(), std::string("message_id"));
    QCOMPARE(record["attachment_paths"].size(), size_t(3));
}

void TestMailServiceImap::fetch_leaves_flags_download_marks_seen() {
    _server.deliver(_user, QStringLiteral("INBOX"), simple_message("one"));
    _server.deliver(_user, QStringLiteral("INBOX"), simple_message("two"));
    // Limit 1 with unread only, so only the newer message "two" comes back.
    const auto fetched = _service.fetch_messages(account(), 1, true);
    QCOMPARE(fetched.size(), size_t(1));
    QCOMPARE(fetched.front().subject, QStringLiteral("two"));
    // Fetching is reading, not handling: whoever handles the message marks it.
    QCOMPARE(_service.search_message_ids(account(), {}, true), (QStringList{"2", "1"}));
    // Downloading returns the stored bytes exactly and, unlike fetching, marks the message as
    // seen.
    QCOMPARE(_service.download_message_bytes(account(), QStringLiteral("1")), simple_message("one"));
    QCOMPARE(_service.search_message_ids(account(), {}, true), QStringList{"2"});
    // An unknown ID yields empty bytes, while a range such as "1:*" is refused with an AppError.
    QCOMPARE(_service.download_message_bytes(account(), QStringLiteral("99")), QByteArray());
    QVERIFY_THROWS_EXCEPTION(AppError, _service.download_message_bytes(account(), QStringLiteral("1:*")));
}

void TestMailServiceImap::saved_parts_of_folders_and_calls_stay_apart() {
    // The same attachment name is placed in two folders, where each message gets ID 1.
    const QByteArray message = "Subject: x\r\nContent-Type: application/pdf\r\n"
                               "Content-Disposition: attachment; filename=\"same.pdf\"\r\n\r\nA\r\n";
    _server.create_folder(_user, QStringLiteral("Other"));
    _server.deliver(_user, QStringLiteral("INBOX"), message);
    _server.deliver(_user, QStringLiteral("Other"), message);
    auto inbox = _service.fetch_messages(account(), 10, false);
    auto other = _service.fetch_messages(account(), 10, false, QStringLiteral("Other"));
    auto again = _service.fetch_messages(account(), 10, false);
    // The IDs are equal, so only the folder and the call can keep the saved paths apart; the third
    // fetch repeats INBOX in a separate call.
    QCOMPARE(inbox.front().message_id, other.front().message_id);
    const std::unique_ptr<QTemporaryDir> run_folder = _service.new_run_parts_folder();
    QStringList paths;
    for (FetchedMessage *fetched : {&inbox.front(), &other.front(), &again.front()}) {
        _service.save_message_parts(*fetched, account(), run_folder->path());
        paths << fetched->attachment_paths.value(0);
    }
    // Three distinct paths, all written to disk: nothing was overwritten.
    QCOMPARE(QSet<QString>(paths.begin(), paths.end()).size(), 3);
    for (const QString &path : paths) QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    // A second run has a folder of its own.
    QVERIFY(_service.new_run_parts_folder()->path() != run_folder->path());
}

void TestMailServiceImap::list_folders_gives_raw_names() {
    _server.create_folder(_user, QStringLiteral("Sent Items"));
    _server.create_folder(_user, QStringLiteral("Archive"));
    _server.create_folder(_user, QStringLiteral("&AMQ-rger"));  // modified UTF-7, left as it is
    QStringList folders = _service.list_imap_folders(account());
    folders.sort();
    // The list gives names exactly as the server reports them, without decoding.
    QCOMPARE(folders, (QStringList{"&AMQ-rger", "Archive", "INBOX", "Sent Items"}));
}

// Folders made by another client under names with letters outside ASCII: reading from them
// and moving into them work by the name the user types and by the name the folder list gives.
void TestMailServiceImap::typed_folder_names_reach_their_folders_data() {
    // Each row pairs a name as a user types it with the encoded form the server lists for it.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("listed");
    QTest::newRow("German") << QStringLiteral("Entw\u00fcrfe") << QStringLiteral("Entw&APw-rfe");
    QTest::newRow("Russian")
        << QStringLiteral("\u041e\u0442\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u043d\u044b\u0435")
        << QStringLiteral("&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-");
}

void TestMailServiceImap::typed_folder_names_reach_their_folders() {
    QFETCH(QString, typed);
    QFETCH(QString, listed);
    // The folder is created with a raw CREATE under its listed form, as another client would, so
    // the service's own naming plays no part; the listed form is ASCII, so toLatin1 keeps it
    // intact.
    QCOMPARE(_server.run_commands(_user, {"CREATE \"" + listed.toLatin1() + '"'}), QString());
    // The draft is the only message in the new folder, so it has ID 1 there.
    QCOMPARE(_server.append(_user, listed, {simple_message("draft")}), QString());
    for (const char *subject : {"first", "second"})
        _server.deliver(_user, QStringLiteral("INBOX"), simple_message(subject));
    QVERIFY(_service.list_imap_folders(account()).contains(listed));

    QCOMPARE(_service.search_message_ids(account(), typed, false, std::nullopt), QStringList{"1"});
    QCOMPARE(_service.fetch_messages(account(), 10, false, typed).front().subject, QStringLiteral("draft"));
    // INBOX message 1 is moved using the typed name and message 2 using the listed name; ID 2
    // still reaches "second" after the first move, since INBOX is empty afterwards.
    _service.process_message(account(), QStringLiteral("1"), false, typed);
    _service.process_message(account(), QStringLiteral("2"), false, listed);
    QCOMPARE(_service.search_message_ids(account(), {}, false, std::nullopt), QStringList());
    // The folder then holds the draft and both moved messages.
    QCOMPARE(_service.search_message_ids(account(), listed, false, std::nullopt), (QStringList{"3", "2", "1"}));
}

void TestMailServiceImap::process_message_marks_copies_and_expunges() {
    _server.create_folder(_user, QStringLiteral("Archive"));
    _server.deliver(_user, QStringLiteral("INBOX"), simple_message("keep"));
    _server.deliver(_user, QStringLiteral("INBOX"), simple_message("move"));
    // A blank target with no marking leaves the message untouched and still unread.
    _service.process_message(account(), QStringLiteral("1"), false, QStringLiteral("  "));
    QCOMPARE(_service.search_message_ids(account(), {}, true, std::nullopt), (QStringList{"2", "1"}));
    // With marking and an empty target, the message is only marked as seen and stays in INBOX.
    _service.process_message(account(), QStringLiteral("1"), true, QString());
    QCOMPARE(_service.search_message_ids(account(), {}, true, std::nullopt), QStringList{"2"});
    // Marks the message, copies it to the trimmed folder name and removes it from the given source
    // folder; the former message 1 is all that remains.
    _service.process_message(account(), QStringLiteral("2"), true, QStringLiteral(" Archive "), QStringLiteral("INBOX"));
    QCOMPARE(_service.search_message_ids(account(), {}, false, std::nullopt), QStringList{"1"});
    QCOMPARE(_server.message_files(_user, QStringLiteral("Archive")).size(), 1);
    // The maildir suffix ":2,S" shows that the archived copy arrived flagged as seen.
    QVERIFY(_server.message_files(_user, QStringLiteral("Archive")).front().contains(QStringLiteral(":2,S")));
}

void TestMailServiceImap::process_message_stops_at_failed_copy() {
    _server.deliver(_user, QStringLiteral("INBOX"), simple_message("stay"));
    try {
        // The copy fails on a folder that does not exist, with wording that covers both a missing
        // and a read-only folder.
        _service.process_message(account(), QStringLiteral("1"), false, QStringLiteral("Nowhere"));
        QFAIL("the target folder does not exist");
    } catch (const AppError &error) {
        QCOMPARE(error.message(), QStringLiteral("Mailbox folder not found or not writable: Nowhere"));
    }
    // Not marked for deletion, still there and still unread.
    QCOMPARE(_service.search_message_ids(account(), {}, true), QStringList{"1"});
    // A maildir 'T' would mean flagged for deletion; its absence shows that deletion is never
    // reached once the copy fails.
    QVERIFY(!_server.message_files(_user, QStringLiteral("INBOX")).front().contains(QLatin1Char('T')));
    // A folder that cannot be selected fails at the next command.
    QVERIFY_THROWS_EXCEPTION(AppError, _service.process_message(account(), QStringLiteral("1"), true, {},
                                                                QStringLiteral("Missing")));
}

// Another client's "mark as deleted, expunge later" is the user's to finish: moving one
// message removes that message alone.
void TestMailServiceImap::move_spares_other_mail_flagged_deleted() {
    _server.create_folder(_user, QStringLiteral("Archive"));
    // This message sits in INBOX already flagged 'T' for deletion, as another client might leave
    // it.
    _server.deliver_flagged(_user, QStringLiteral("INBOX"), simple_message("flagged"), QStringLiteral("T"));
    _server.deliver(_user, QStringLiteral("INBOX"), simple_message("move"));
    _service.process_message(account(), QStringLiteral("2"), false, QStringLiteral("Archive"));
    const QStringList inbox = _server.message_files(_user, QStringLiteral("INBOX"));
    QCOMPARE(inbox.size(), 1);
    // The pre-flagged message survives the move, so the removal touched only the moved message.
    QVERIFY2(inbox.front().endsWith(QStringLiteral(":2,T")), qPrintable(inbox.front()));
    QCOMPARE(_service.search_message_ids(account(), {}, false, std::nullopt), QStringList{"1"});
    // The moved copy stays unread because marking was off.
    QCOMPARE(_service.search_message_ids(account(), QStringLiteral("Archive"), true, std::nullopt), QStringList{"1"});
}

void TestMailServiceImap::test_imap_over_both_securities() {
    for (const QString &security : {QStringLiteral("ssl_tls"), QStringLiteral("starttls")}) {
        // Both security modes give the same success text.
        QCOMPARE(_service.test_imap(account(security)), QStringLiteral("IMAP login successful. Folder INBOX is accessible."));
    }
    IMAPAccount missing = account();
    missing.folder = QStringLiteral("Missing");
    try {
        _service.test_imap(missing);
        QFAIL("the folder does not exist");
    } catch (const AppError &error) {
        // test_imap's wording for a missing folder differs from process_message's "not found or
        // not writable".
        QCOMPARE(error.message(), QStringLiteral("Mailbox folder not found: Missing"));
    }
}

void TestMailServiceImap::missing_password_is_named_before_login() {
    IMAPAccount imported = account();
    // Clearing the password must produce the stored-password message, not the server's
    // authentication failure.
    imported.password.clear();
    // Both entry points are run through the same loop, so each must report the missing password in
    // the same words.
    for (const auto &attempt : std::vector<std::function<void()>>{[&] { _service.list_imap_folders(imported); },
                                                                 [&] { _service.test_imap(imported); }}) {
        try {
            attempt();
            QFAIL("an account without password logged in");
        } catch (const AppError &error) {
            QCOMPARE(error.message(), QStringLiteral("No password is stored for 'Shop'; enter it in the profile."));
        }
    }
}

void TestMailServiceImap::refused_login_wording() {
    // A separate service with French tables, so the translated wording can be checked against the
    // shared English one.
    const auto french = std::make_shared<const TranslationTable>(get_translations(QStringLiteral("fr")));
    const MailService service(make_translate(french), make_format_translation(french), incoming_folder_options(_temp.path()));
    IMAPAccount wrong = account();
    wrong.password = QStringLiteral("wrong-password");
    try {
        service.list_imap_folders(wrong);
        QFAIL("the login was refused");
    } catch (const AppError &error) {
        // list_imap_folders gives the translated text followed by the server's own response line.
        QCOMPARE(error.message(), QStringLiteral("Échec de l'authentification du compte IMAP 'Shop'. Vérifiez le nom "
                                                 "d'utilisateur et le mot de passe.\n[AUTHENTICATIONFAILED] "
                                                 "Authentication failed."));
    }
    try {
        service.test_imap(wrong);
        QFAIL("the login was refused");
    } catch (const AppError &error) {
        // In this French service, test_imap's refusal message is still the English text, followed
        // by the same server line.
        QCOMPARE(error.message(), QStringLiteral("IMAP account 'Shop' authentication failed. Check username and "
                                                 "password.\n[AUTHENTICATIONFAILED] Authentication failed."));
    }
}

// Runs with a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(TestMailServiceImap)
#include "tst_mail_service_imap.moc"

