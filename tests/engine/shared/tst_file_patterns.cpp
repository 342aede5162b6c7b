// File-name patterns with placeholders: what the user typed is pattern syntax, a value that
// fills a placeholder (a watched file's name, a mail's subject, a book cell) matches only
// itself. End to end through the runners that attach related files, against the SMTP test
// server and Dovecot on loopback.

#include "envelorix/engine/shared/file_patterns.h"
#include "envelorix/engine/shared/recipient_fields.h"
#include "tests/engine/respond/respond_scene.h"
#include "tests/engine/send_folder/send_folder_scene.h"

#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// Files beside the literal ones that a value read as a pattern would reach.
const QStringList OTHER_FILES = {QStringLiteral("a.txt"), QStringLiteral("Z1.txt")};
// The values of the tables, each also the stem of a file named after it.
const QStringList VALUES = {QStringLiteral("*"), QStringLiteral("?"), QStringLiteral("[a]"), QStringLiteral("\\"),
                            QStringLiteral("x,Z*")};

// A folder of fixed attachments: the other files and one file named after each value.
QString make_docs(const QTemporaryDir &root) {
    const QString docs = root.filePath(QStringLiteral("docs"));
    QDir().mkpath(docs);
    QStringList names = OTHER_FILES;
    for (const QString &value : VALUES) names << value + QStringLiteral(".txt");
    for (const QString &name : names) {
        QFile file(QDir(docs).filePath(name));
        if (!file.open(QIODevice::WriteOnly)) return {};
        file.write(name.toUtf8());
    }
    return docs;
}

Json related(const QString &docs, const QString &pattern) {
    return Json{{"fixed_files", Json::array({docs})}, {"related_pattern", pattern}};
}

QStringList attached(const SmtpTestServer &server) {
    const auto mails = server.received();
    if (mails.size() != 1) return {QStringLiteral("%1 mails").arg(mails.size())};
    QStringList names = attachment_names(mails[0].data);
    names.sort();
    return names;
}

}  // namespace

class TestFilePatterns : public QObject {
    Q_OBJECT

    SmtpTestServer _smtp;
    ImapTestServer _imap;

private Q_SLOTS:
    void initTestCase() {
        QString error = trust_test_ca();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _smtp.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = _imap.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void init() { _smtp.clear(); }

    void typed_text_and_values_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("matching");  // of NAMES below
        QTest::newRow("typed wildcard") << "{v}*.pdf" << "a" << QStringList{"a.pdf", "ab.pdf"};
        QTest::newRow("star in a value") << "{v}.pdf" << "*" << QStringList{"*.pdf"};
        QTest::newRow("question mark in a value") << "{v}.pdf" << "?" << QStringList{"?.pdf"};
        QTest::newRow("set in a value") << "{v}.pdf" << "[a]" << QStringList{"[a].pdf"};
        QTest::newRow("backslash in a value") << "{v}.pdf" << "\\" << QStringList{"\\.pdf"};
        QTest::newRow("comma in a value separates nothing") << "{v}.pdf" << "x,Z*" << QStringList{"x,Z*.pdf"};
        QTest::newRow("typed comma separates") << "{v}.pdf, Z*" << "a" << QStringList{"a.pdf", "Z1.pdf"};
        QTest::newRow("a set never reaches into a value") << "[{v}].pdf" << "a" << QStringList{"[a].pdf"};
        QTest::newRow("typed blanks go, a blank value stays") << " {v} ,  , " << " " << QStringList{" "};
        QTest::newRow("placeholder without a value is typed text") << "{w}.pdf" << "a" << QStringList{"{w}.pdf"};
        QTest::newRow("fallback is typed text") << "{w|*}.pdf" << "a" << QStringList{"*.pdf", "?.pdf", "Z1.pdf",
                                                                             "[a].pdf", "\\.pdf", "a.pdf", "ab.pdf",
                                                                             "x,Z*.pdf", "{w}.pdf"};
    }
    void typed_text_and_values() {
        QFETCH(QString, pattern);
        QFETCH(QString, value);
        QFETCH(QStringList, matching);
        const QStringList names = {"*.pdf", "?.pdf", "Z1.pdf", "[a].pdf", "\\.pdf", "a.pdf", "ab.pdf", "x,Z*.pdf",
                                   "{w}.pdf", " "};
        QStringList found;
        for (const PatternText &piece : split_pattern(render_brace_pattern(pattern, Json{{"v", value}}), u','))
            for (const QString &name : names)
                if (wildcard_expression(piece, Qt::CaseSensitive).match(name).hasMatch() && !found.contains(name))
                    found << name;
        found.sort();
        matching.sort();
        QCOMPARE(found, matching);
    }

    // The related-files pattern of each runner, with a value that holds pattern characters:
    // the mail carries the one file named after the value, and nothing else of the folder.
    void values_in_related_files_are_literal_data() {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("value");
        for (const char *place : {"send from folder", "respond reply", "respond send", "scheduled send"})
            for (const QString &value : VALUES)
                QTest::newRow(qPrintable(QStringLiteral("%1, value %2").arg(QLatin1String(place), value)))
                    << QString::fromLatin1(place) << value;
    }
    void values_in_related_files_are_literal() {
        QFETCH(QString, place);
        QFETCH(QString, value);
        QTemporaryDir root;
        const QString docs = make_docs(root);
        QVERIFY(!docs.isEmpty());
        QStringList expected{value + QStringLiteral(".txt")};
        WorkflowExecutionResult result;
        if (place == QLatin1String("send from folder")) {
            // The watched file's name gives the value.
            Scene scene(_smtp, Json{{"attachments", related(docs, QStringLiteral("{basename}.txt"))}});
            QVERIFY(!scene.write(value + QStringLiteral(".pdf")).isEmpty());
            result = scene.run();
            expected << value + QStringLiteral(".pdf");
        } else if (place.startsWith(QLatin1String("respond"))) {
            // A stranger's subject gives the value.
            const QString mode = place.section(QLatin1Char(' '), 1);
            RespondScene scene(_smtp, _imap,
                               Json{{"mailbox", {{"sender_regex", "ann@example"}}},
                                    {"recipients", {{"to", "team@example.test"}}},
                                    {"actions", {{"action_mode", mode}}},
                                    {"attachments", related(docs, QStringLiteral("{subject}.txt"))}});
            _imap.deliver(scene.user, QStringLiteral("INBOX"),
                          incoming_mail(QStringLiteral("ann@example.test"), value, QStringLiteral("hi"),
                                        QStringLiteral("<m1@example.test>")));
            result = scene.run();
        } else {
            // A cell of the address book gives the value.
            EngineFixture fixture;
            AddressBook book;
            book.name = QStringLiteral("Customers");
            book.columns_json = QStringLiteral(R"(["email", "doc"])");
            book.entries_json = to_compact_json(Json::array({Json{{"email", "ann@example.test"}, {"doc", value}}}));
            const qint64 book_id = fixture.storage->save_address_book(book);
            MailTemplate letter;
            letter.name = QStringLiteral("Letter");
            letter.is_default_language = true;
            letter.subject_template = QStringLiteral("Your document");
            letter.plain_text_template = QStringLiteral("Attached.");
            const qint64 template_id = fixture.storage->save_mail_template(letter);
            Workflow workflow = fixture.stored_workflow(
                QStringLiteral("Letters"), CATEGORY_SCHEDULE,
                Json{{"recipients", {{"mode", "address_book"}, {"to", ""}, {"address_book_id", book_id}}},
                     {"template", {{"template_id", template_id}, {"language_mode", ""}}},
                     {"actions", {{"send_delay_ms", 0}}},
                     {"attachments", related(docs, QStringLiteral("{doc}.txt"))}});
            workflow.smtp_account_id = fixture.storage->save_smtp_account(_smtp.account(QStringLiteral("plain")));
            fixture.storage->save_workflow(workflow);
            result = fixture.engine->run_workflow(*fixture.storage->get_workflow(*workflow.id));
        }
        QVERIFY2(result.status == QLatin1String("success"), qPrintable(result.summary + QLatin1Char('\n') + result.detail));
        expected.sort();
        QCOMPARE(attached(_smtp), expected);
    }

    // The file-name filter renders the file's own values into the pattern: they too are
    // literal, so a file is mailed exactly when its name is what the pattern spells.
    void values_in_the_file_name_filter_are_literal_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("mailed");
        QTest::newRow("set characters in the name") << "{basename}.pdf" << "a[b].pdf" << true;
        QTest::newRow("braces in the name") << "{basename}.pdf" << "{x}.pdf" << true;
        QTest::newRow("a star extension is no wildcard") << "*.csv, {extension}" << "a.*" << false;
        QTest::newRow("a star extension names itself") << "*.csv, a.{extension}" << "a.*" << true;
    }
    void values_in_the_file_name_filter_are_literal() {
        QFETCH(QString, pattern);
        QFETCH(QString, file);
        QFETCH(bool, mailed);
        Scene scene(_smtp, Json{{"filters", {{"filename_pattern", pattern}}}});
        QVERIFY(!scene.write(file).isEmpty());
        scene.run();
        QCOMPARE(attached(_smtp), mailed ? QStringList{file} : QStringList{QStringLiteral("0 mails")});
    }

    void cleanupTestCase() {
        _smtp.stop();
        _imap.stop();
    }
};

QTEST_GUILESS_MAIN(TestFilePatterns)
#include "tst_file_patterns.moc"
