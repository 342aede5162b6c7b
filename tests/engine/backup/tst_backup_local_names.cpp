// The names a local backup gives its folders and files: every script kept, only what a file
// name cannot hold replaced, 255 bytes at most, and never two server folders in one local
// folder. Then one backup through Dovecot of two folders named in Cyrillic.

#include "envelorix/engine/backup/local_names.h"
#include "envelorix/mail/mailbox_names.h"
#include "tests/engine/backup/backup_test_scene.h"
#include "tests/support/mail_test_servers.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

const QString kSent = QStringLiteral("\u041e\u0442\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u043d\u044b\u0435");  // Отправленные
const QString kInbox = QStringLiteral("\u0412\u0445\u043e\u0434\u044f\u0449\u0438\u0435");  // Входящие

// Gives the name as the server lists it: the modified UTF-7 bytes widened one byte per character,
// so rows can feed backup_folder_names the wire spelling.
QString listed(const QString &name) { return QString::fromLatin1(encode_modified_utf7(name)); }

// Counts the bytes of the text once written as UTF-8, the unit of the 255-byte limit; a two-byte
// letter repeated 127 times gives 254.
int utf8_bytes(const QString &text) { return int(text.toUtf8().size()); }

// Whole characters only: the text survives a trip through UTF-8 unchanged.
bool whole_characters(const QString &text) { return QString::fromUtf8(text.toUtf8()) == text; }

}  // namespace

// Checks the local naming functions directly on strings, and once end to end against the IMAP test
// server shared by the class.
class BackupLocalNamesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests; a failed check here stops the whole class, and the last test
    // needs the server.
    void initTestCase() {
        QVERIFY2(trust_test_ca().isEmpty(), "test CA");
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }

    // Each row maps the server names, in order, to the local names expected. Distinct server
    // folders that would share a local name get a " (n)" suffix counted from 2, while one folder
    // reached under two spellings (typed and listed, or INBOX in any case) keeps one name and no
    // number.
    void folder_names_data() {
        QTest::addColumn<QStringList>("server");
        QTest::addColumn<QStringList>("local");
        QTest::newRow("Cyrillic, typed") << QStringList{kSent, kInbox} << QStringList{kSent, kInbox};
        QTest::newRow("Cyrillic, as listed") << QStringList{listed(kSent), listed(kInbox)} << QStringList{kSent, kInbox};
        QTest::newRow("German, typed and listed")
            << QStringList{QStringLiteral("Entw\u00fcrfe"), QStringLiteral("Entw&APw-rfe")}
            << QStringList{QStringLiteral("Entw\u00fcrfe"), QStringLiteral("Entw\u00fcrfe")};
        QTest::newRow("Japanese, Arabic, Hindi with its vowel signs")
            << QStringList{QStringLiteral("\u9001\u4fe1\u6e08\u307f"), QStringLiteral("\u0627\u0644\u0645\u0631\u0633\u0644"),
                           QStringLiteral("\u092d\u0947\u091c\u0947 \u0917\u090f")}
            << QStringList{QStringLiteral("\u9001\u4fe1\u6e08\u307f"), QStringLiteral("\u0627\u0644\u0645\u0631\u0633\u0644"),
                           QStringLiteral("\u092d\u0947\u091c\u0947 \u0917\u090f")};
        QTest::newRow("a character beyond 16 bits, listed")
            << QStringList{listed(QStringLiteral("\U0001F4C1 Projects"))} << QStringList{QStringLiteral("\U0001F4C1 Projects")};
        QTest::newRow("blanks, punctuation and ampersands kept")
            << QStringList{QStringLiteral("Sent Items"), QStringLiteral("R&D: 2025 (old)"), QStringLiteral("a.b.")}
            << QStringList{QStringLiteral("Sent Items"), QStringLiteral("R&D: 2025 (old)"), QStringLiteral("a.b.")};
        QTest::newRow("typed and listed ampersand are one folder")
            << QStringList{QStringLiteral("R&D"), QStringLiteral("R&-D")} << QStringList{QStringLiteral("R&D"), QStringLiteral("R&D")};
        QTest::newRow("hierarchy separator") << QStringList{QStringLiteral("INBOX/Invoices/2025")}
                                             << QStringList{QStringLiteral("INBOX_Invoices_2025")};
        // NUL, U+0001, U+001F, U+007F, U+0085 and the newline each become one underscore: Bad, _,
        // Name, four underscores, End, _.
        QTest::newRow("NUL and control characters")
            << QStringList{QStringLiteral("Bad") + QChar(0) + QStringLiteral("Name\x01\x1f\x7f") + QChar(0x85) + QStringLiteral("End\n")}
            << QStringList{QStringLiteral("Bad_Name____End_")};
        // Only dots at the start are replaced, one underscore each; inner and trailing dots stay,
        // as "a.b." above shows.
        QTest::newRow("leading dots") << QStringList{QStringLiteral(".hidden"), QStringLiteral(".."), QStringLiteral("..x.y")}
                                      << QStringList{QStringLiteral("_hidden"), QStringLiteral("__"), QStringLiteral("__x.y")};
        QTest::newRow("half a surrogate pair from the server")
            << QStringList{QStringLiteral("a&2AA-b")} << QStringList{QStringLiteral("a_b")};
        // "&AB" has no closing "-", so it is not decoded and keeps its ampersand.
        QTest::newRow("text that only looks like modified UTF-7 stays as typed")
            << QStringList{QStringLiteral("&AB")} << QStringList{QStringLiteral("&AB")};
        QTest::newRow("two folders that would share a name: separator and underscore")
            << QStringList{QStringLiteral("Archive/2024"), QStringLiteral("Archive_2024")}
            << QStringList{QStringLiteral("Archive_2024"), QStringLiteral("Archive_2024 (2)")};
        QTest::newRow("two folders that differ only in letter case")
            << QStringList{QStringLiteral("Reports"), QStringLiteral("reports"), QStringLiteral("REPORTS")}
            << QStringList{QStringLiteral("Reports"), QStringLiteral("reports (2)"), QStringLiteral("REPORTS (3)")};
        QTest::newRow("two folders that differ only in Cyrillic letter case")
            << QStringList{kSent, kSent.toUpper()} << QStringList{kSent, kSent.toUpper() + QStringLiteral(" (2)")};
        QTest::newRow("two folders that differ only in Unicode normalisation")
            << QStringList{QStringLiteral("Caf\u00e9"), QStringLiteral("Cafe\u0301")}
            << QStringList{QStringLiteral("Caf\u00e9"), QStringLiteral("Cafe\u0301 (2)")};
        // Traced: A stays A; a clashes with A when case is ignored and becomes "a (2)"; "A (2)"
        // then clashes with "a (2)" and becomes "A (2) (2)", so a numbered name is checked again
        // for clashes.
        QTest::newRow("a numbered name that a later folder has")
            << QStringList{QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("A (2)")}
            << QStringList{QStringLiteral("A"), QStringLiteral("a (2)"), QStringLiteral("A (2) (2)")};
        QTest::newRow("INBOX in any letter case is one folder")
            << QStringList{QStringLiteral("INBOX"), QStringLiteral("Inbox")} << QStringList{QStringLiteral("INBOX"), QStringLiteral("INBOX")};
    }
    // The vector is turned into a QStringList so it can be compared with the row's list.
    void folder_names() {
        QFETCH(QStringList, server);
        QFETCH(QStringList, local);
        const std::vector<QString> names = backup_folder_names(server);
        QCOMPARE(QStringList(names.begin(), names.end()), local);
    }

    // Cut by bytes, not characters, and between characters; a numbered name fits as well.
    void names_fit_255_bytes_data() {
        QTest::addColumn<QString>("grapheme");  // repeated past the limit
        QTest::addColumn<int>("kept");          // how many of them fit
        // 255 / 2 rounds down to 127 letters, 254 bytes; likewise 85 × 3 = 255 and 63 × 4 = 252,
        // and the accented e takes 3 bytes, so 85 fit without splitting the accent from its
        // letter.
        QTest::newRow("two-byte letters") << QStringLiteral("\u044f") << 127;
        QTest::newRow("three-byte letters") << QStringLiteral("\u9001") << 85;
        QTest::newRow("four-byte characters") << QStringLiteral("\U0001F4C1") << 63;
        QTest::newRow("letter with a combining accent") << QStringLiteral("e\u0301") << 85;
        QTest::newRow("ASCII") << QStringLiteral("a") << 255;
    }
    void names_fit_255_bytes() {
        QFETCH(QString, grapheme);
        QFETCH(int, kept);
        // 300 repeats go past 255 bytes in every row, even ASCII.
        const QString name = grapheme.repeated(300);
        const QString local = backup_folder_name(name);
        QCOMPARE(local, grapheme.repeated(kept));
        // Two long names that differ only past the cut: the second is numbered, still in bounds.
        const std::vector<QString> both = backup_folder_names({name, name + QStringLiteral("x")});
        QCOMPARE(both[0], local);
        QVERIFY(both[1].endsWith(QStringLiteral(" (2)")));
        QVERIFY2(utf8_bytes(both[1]) <= MAX_LOCAL_NAME_BYTES, qPrintable(QString::number(utf8_bytes(both[1]))));
        QVERIFY(whole_characters(both[1]));
        // The numbered name needs 4 more bytes for " (2)", so at least kept − 4/bytes − 1
        // graphemes remain; for two-byte letters that is 127 − 2 − 1 = 124, one below the 125 that
        // fit in 251 bytes.
        QVERIFY(both[1].startsWith(grapheme.repeated(kept - 4 / utf8_bytes(grapheme) - 1)));
        // The run name and a message's base name leave room for what the backup adds to them.
        const QString run = backup_run_name(name);
        // The suffix is 26 bytes, so the run name must stay within 229 bytes.
        QVERIFY(utf8_bytes(run) + utf8_bytes(QStringLiteral("_235959.zip.partial.XXXXXX")) <= MAX_LOCAL_NAME_BYTES);
        QVERIFY(whole_characters(run) && !run.isEmpty());
        const QString base = backup_message_base_name({QStringLiteral("2025-03-13"), name, QStringLiteral("9")}, 180);
        // 4294967295, the largest 32-bit unsigned value, makes this suffix 15 bytes, leaving the
        // base name at most 240.
        QVERIFY(utf8_bytes(base) + utf8_bytes(QStringLiteral("_4294967295.eml")) <= MAX_LOCAL_NAME_BYTES);
        // The date part stays at the front with its underscore even when the subject part is cut.
        QVERIFY(whole_characters(base) && base.startsWith(QStringLiteral("2025-03-13_")));
    }

    // Subjects, senders and the run name: the shape the backup always gave them, with letters of
    // every script.
    void name_parts_data() {
        // Each row gives raw text and the part backup_name_part makes of it; "fallback" is
        // returned when nothing is left.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("part");
        // Runs of blanks and punctuation collapse to one underscore and are dropped at both ends.
        QTest::newRow("ASCII as before") << "  Invoice 4711 / March!  " << "Invoice_4711_March";
        // The underscore already in the text stays and the brace after it adds another; the
        // closing brace at the end is dropped.
        QTest::newRow("template braces") << "backup_{customer}" << "backup__customer";
        QTest::newRow("German") << QStringLiteral("B\u00fccher & Hefte") << QStringLiteral("B\u00fccher_Hefte");
        QTest::newRow("Russian") << QStringLiteral("\u041e\u0442\u0447\u0451\u0442 \u0437\u0430 \u043c\u0430\u0440\u0442")
                                 << QStringLiteral("\u041e\u0442\u0447\u0451\u0442_\u0437\u0430_\u043c\u0430\u0440\u0442");
        QTest::newRow("Hindi keeps its vowel signs") << QStringLiteral("\u0928\u092e\u0938\u094d\u0924\u0947")
                                                    << QStringLiteral("\u0928\u092e\u0938\u094d\u0924\u0947");
        // Text that is all punctuation leaves nothing, so the fallback is returned.
        QTest::newRow("punctuation only") << "?!..." << "fallback";
        // Dots and underscores are trimmed from both ends, while the inner dot stays.
        QTest::newRow("dots and underscores at the ends") << "._.x.y_." << "x.y";
    }
    void name_parts() {
        QFETCH(QString, text);
        QFETCH(QString, part);
        QCOMPARE(backup_name_part(text, QStringLiteral("fallback")), part);
    }

    // Two server folders in Cyrillic, one named as typed and one as the server lists it: each
    // gets its own local folder under its own name, holding its own messages.
    void backup_of_folders_in_cyrillic() {
        // A fresh fixture, a new user and a temporary target keep this run apart from the other
        // tests that share the server.
        EngineFixture fixture;
        const QString user = _server.add_user();
        for (const QString &folder : {kSent, kInbox})
            QCOMPARE(_server.run_commands(user, {"CREATE \"" + encode_modified_utf7(folder) + '"'}), QString());
        QCOMPARE(_server.append(user, listed(kSent), {message("sent one"), message("sent two")}), QString());
        // The subject is given as raw UTF-8 bytes in the header.
        QCOMPARE(_server.append(user, listed(kInbox), {message("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82")}),
                 QString());
        QTemporaryDir target;
        Workflow workflow;
        workflow.name = QStringLiteral("Mailbox backup");
        workflow.category = CATEGORY_BACKUP_ARCHIVE;
        workflow.imap_account_id = fixture.storage->save_imap_account(_server.account(user));
        workflow.config = default_workflow_config(CATEGORY_BACKUP_ARCHIVE);
        // One folder is named as typed and one as the server lists it; both must come out under
        // their decoded names.
        workflow.config["backup"]["source_paths"] = Json::array({kSent, listed(kInbox)});
        workflow.config["backup"]["target_path"] = target.path();
        // The workflow is saved before the run so that it has an id.
        workflow.id = fixture.storage->save_workflow(workflow);

        const WorkflowExecutionResult result = fixture.engine->run_workflow(workflow);
        QCOMPARE(result.status, QStringLiteral("success"));
        const QDir run(json_text(result.stats, "path"));
        // The entries are sorted by name, so the expected order follows the names and not
        // source_paths.
        QCOMPARE(run.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name), QStringList({kInbox, kSent}));
        QCOMPARE(QDir(run.filePath(kSent)).entryList(QDir::Files).size(), 2);
        // The subject's letters stay in the file name.
        const QStringList inbox = QDir(run.filePath(kInbox)).entryList(QDir::Files);
        QCOMPARE(inbox.size(), 1);
        // The file name must start with the subject's letters, given here as escapes, followed by
        // an underscore.
        QVERIFY2(inbox.front().startsWith(QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442_")), qPrintable(inbox.front()));
    }

private:
    // One server serves the whole class; it is started in initTestCase and stopped in
    // cleanupTestCase.
    ImapTestServer _server;
};

QTEST_GUILESS_MAIN(BackupLocalNamesTest)
#include "tst_backup_local_names.moc"
