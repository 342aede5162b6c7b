// The responder's rule texts, fingerprints and message contexts, without servers.

#include "envelorix/core/errors.h"
#include "envelorix/engine/shared/message_rules.h"
#include "envelorix/mail/mail_errors.h"
#include "tests/engine/rule_test_texts.h"

#include <QCryptographicHash>
#include <QTest>
#include <QThread>

using namespace envelorix;
using namespace envelorix::test;

Q_DECLARE_METATYPE(envelorix::MatchOutcome)

namespace {

Json parsed(const QString &text) { return parse_json_text(text, Json::object()); }


}  // namespace

class ResponderRulesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rule_test_data() {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("context");
        QTest::addColumn<bool>("matches");
        QTest::newRow("either alternative, any case") << "invoice, receipt" << "Your RECEIPT" << "{}" << true;
        QTest::newRow("no alternative matches") << "invoice, receipt" << "Order 7" << "{}" << false;
        QTest::newRow("no alternatives hold always") << " , " << "anything" << "{}" << true;
        QTest::newRow("search, not whole match") << "^Inv.*[0-9]+$" << "Invoice 42" << "{}" << true;
        QTest::newRow("comma in a count splits") << "x{2,4}" << "xx" << "{}" << false;
        QTest::newRow("split count parts are literal") << "x{2,4}" << "see x{2 here" << "{}" << true;
        QTest::newRow("named group form") << "(?P<num>[0-9]+)" << "A 12" << "{}" << true;
        QTest::newRow("value with comma stays one literal")
            << "^{name}$" << "Smith, John" << R"({"name": "Smith, John"})" << true;
        QTest::newRow("value with comma does not match its halves")
            << "{name}" << "Smith" << R"({"name": "Smith, John"})" << false;
        QTest::newRow("value syntax is literal") << "{email}" << "annXexample.test" << R"({"email": "ann.example.test"})"
                                                 << false;
        QTest::newRow("value syntax matches itself")
            << "<{email}>$" << "Ann <a+b@x.io>" << R"({"email": "a+b@x.io"})" << true;
        QTest::newRow("exact key and case only") << "{Email}" << "ann@x.io" << R"({"email": "ann@x.io"})" << false;
        QTest::newRow("unfilled placeholder is literal") << "{missing}" << "a {missing} b" << "{}" << true;
        QTest::newRow("empty value drops the alternative")
            << "{company}, Offer" << "Special offer" << R"({"company": ""})" << true;
    }
    void rule_test() {
        QFETCH(QString, rule);
        QFETCH(QString, value);
        QFETCH(QString, context);
        QFETCH(bool, matches);
        QCOMPARE(check_regex_rules(rule, value, parsed(context)).holds(), matches);
    }

    // Rules that backtrack over the whole text, on invoices of growing size, against the real
    // engine and its budget: within it they match or fail as they should; beyond it (the
    // stack, the steps from one place, the clock) they are "could not be checked", never "no
    // match". `seconds`: the clock of the budget, shortened where the clock is what ends it.
    void rule_over_large_text_data() {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<MatchOutcome>("outcome");
        const int budget = BoundedRegex::TIME_LIMIT_MS / 1000;
        QTest::newRow("any character up to a word, 10 KB") << "invoice(.|\\n)*total" << 10'000 << budget << MatchOutcome::Match;
        QTest::newRow("any character up to a word, 200 KB") << "invoice(.|\\n)*total" << 200'000 << budget << MatchOutcome::Match;
        QTest::newRow("any character up to a word, 2 MB") << "invoice(.|\\n)*total" << 2'000'000 << budget << MatchOutcome::Match;
        QTest::newRow("any character up to a missing word, 2 MB")
            << "invoice(.|\\n)*refund" << 2'000'000 << budget << MatchOutcome::NoMatch;
        QTest::newRow("any character up to a word, 4 MB: past the stack")
            << "invoice(.|\\n)*total" << 4'000'000 << budget << MatchOutcome::Unchecked;
        QTest::newRow("words to the end, 10 KB") << "(\\w+\\s?)*$" << 10'000 << budget << MatchOutcome::Match;
        QTest::newRow("words to the end, 2 MB: past the clock") << "(\\w+\\s?)*$" << 2'000'000 << 2 << MatchOutcome::Unchecked;
        QTest::newRow("whole lines up to a word, 2 MB") << "^(.*\\n)*total" << 2'000'000 << budget << MatchOutcome::Match;
        QTest::newRow("nested repeats, past the steps") << "(a+)+[bc]" << 0 << budget << MatchOutcome::Unchecked;
    }
    void rule_over_large_text() {
        QFETCH(QString, rule);
        QFETCH(int, size);
        QFETCH(int, seconds);
        QFETCH(MatchOutcome, outcome);
        // Size 0: thirty letters a and no b or c after them.
        const QString text = size ? invoice_body(size) : QString(30, QLatin1Char('a')) + QStringLiteral("!");
        MatchBudget budget(seconds * 1000);
        const RuleCheck check = check_regex_rules(rule, text, Json::object(), budget);
        QCOMPARE(check.outcome, outcome);
        if (outcome == MatchOutcome::Unchecked) QCOMPARE(check.alternative, rule);
    }

    // Only the searches use up a message's budget: the time taken before them (building the
    // fields of a large message) leaves the rules all of theirs. A stop ends a search under
    // way, and every later one before it starts, as "could not be checked".
    void budget_counts_only_the_searches() {
        const QString text = invoice_body(2'000'000);
        MatchBudget budget(1000);
        QThread::msleep(1500);  // longer than the whole budget, outside any search
        QCOMPARE(check_regex_rules(QStringLiteral("total"), text, Json::object(), budget).outcome, MatchOutcome::Match);
        QVERIFY(budget.left_ns() > 0);

        int asked = 0;
        MatchBudget stopping(BoundedRegex::TIME_LIMIT_MS, [&asked] { return ++asked > 1; });
        const RuleCheck cut = check_regex_rules(QStringLiteral("(\\w+\\s?)*$"), text, Json::object(), stopping);
        QCOMPARE(cut.outcome, MatchOutcome::Unchecked);
        QVERIFY(stopping.stopped());
        QCOMPARE(check_regex_rules(QStringLiteral("total"), text, Json::object(), stopping).outcome,
                 MatchOutcome::Unchecked);
    }

    // Of several alternatives, one that matches decides, also after one that could not be
    // checked; of several rules, one that fails decides.
    void unchecked_alternatives_and_rules() {
        const QString text = QString(30, QLatin1Char('a')) + QStringLiteral("!");
        QCOMPARE(check_regex_rules(QStringLiteral("(a+)+[bc], !$"), text).outcome, MatchOutcome::Match);
        const RuleCheck unchecked = check_regex_rules(QStringLiteral("x, (a+)+[bc], y"), text);
        QCOMPARE(unchecked.outcome, MatchOutcome::Unchecked);
        QCOMPARE(unchecked.alternative, QStringLiteral("(a+)+[bc]"));
        const RuleCheck fails{MatchOutcome::NoMatch, {}, QStringLiteral("sender")};
        QCOMPARE(both_hold(unchecked, fails).outcome, MatchOutcome::NoMatch);
        QCOMPARE(both_hold(fails, unchecked).outcome, MatchOutcome::NoMatch);
        QCOMPARE(both_hold(RuleCheck{}, unchecked).outcome, MatchOutcome::Unchecked);
        RuleCheck named = unchecked;
        named.field = QStringLiteral("body");
        QCOMPARE(named.unchecked_text(),
                 QStringLiteral("The rule '(a+)+[bc]' could not be checked against the body: it needs more memory, "
                                "steps or time than the fixed budget of a rule check."));
    }

    // Headers as the user reads them: encoded words decoded, line breaks one blank each.
    void rule_header_texts_data() {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << "Invoice 4711" << "Invoice 4711";
        QTest::newRow("encoded, CR LF") << "=?UTF-8?Q?Invoice=0D=0A4711?=" << "Invoice 4711";
        QTest::newRow("encoded, lone CR and LF") << "=?UTF-8?Q?a=0Db=0Ac?=" << "a b c";
        QTest::newRow("encoded non-ASCII") << "=?UTF-8?B?S8O2bG4=?=" << QString::fromUtf8("K\xc3\xb6ln");
    }
    void rule_header_texts() {
        QFETCH(QString, header);
        QFETCH(QString, text);
        QCOMPARE(rule_header_text(header), text);
    }

    void rule_texts() {
        try {
            check_regex_rules(QStringLiteral("ok, (open"), QStringLiteral("text"));
            QFAIL("an invalid expression must raise");
        } catch (const AppError &error) {
            QVERIFY2(error.message().contains(QLatin1String("(open")), qPrintable(error.message()));
        }
        // A match earlier in the rule decides before a broken later alternative is read.
        QVERIFY(check_regex_rules(QStringLiteral("text, (open"), QStringLiteral("text")).holds());
        QCOMPARE(responder_rule_placeholder_names(
                     parsed(R"({"sender_regex": "{ email }, {a|b}", "subject_regex": "{id} {email} {}",
                                "body_regex": "{{x}} {id}"})")),
                 QStringList({QStringLiteral("email"), QStringLiteral("id"), QStringLiteral("x")}));
        QCOMPARE(render_regex_rule_template(QStringLiteral("{n} {m} {missing} {k|x}"),
                                                              parsed(R"({"n": 3, "m": "a.b", "k": "v", "map": {}})")),
                 QStringLiteral("3 a\\.b {missing} {k|x}"));
    }

    void message_context_and_fingerprint() {
        FetchedMessage message;
        message.message_id = QStringLiteral("7");
        message.from = QStringLiteral("\"Ann Smith\" <ann@example.test>");
        message.to = QStringLiteral("shop@example.test");
        message.subject = QStringLiteral("Invoice");
        const Json context = build_email_context(message);
        QCOMPARE(json_text(context, "sender_email"), QStringLiteral("ann@example.test"));
        QCOMPARE(json_text(context, "reply_to"), QStringLiteral("ann@example.test"));
        QCOMPARE(json_text(context, "sender_name"), QStringLiteral("Ann Smith"));
        QCOMPARE(json_text(context, "recipient_email"), QStringLiteral("shop@example.test"));
        QCOMPARE(json_text(context, "message_id"), QStringLiteral("7"));
        QVERIFY(context.contains("yyyy"));

        message.internet_message_id = QStringLiteral(" <ABC@Host> ");
        QCOMPARE(message_fingerprint(message), QStringLiteral("message-id:<abc@host>"));
        message.internet_message_id.clear();
        message.body = QStringLiteral(" Body ");
        message.attachment_paths = {QStringLiteral("/t/2/b.pdf"), QStringLiteral(" "), QStringLiteral("/t/1/a.txt")};
        const QByteArray content = "\"ann smith\" <ann@example.test>\nshop@example.test\nInvoice\nBody\na.txt,b.pdf";
        QCOMPARE(message_fingerprint(message),
                 QStringLiteral("content:") +
                     QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex()));
        // The same message saved under another folder is the same message.
        message.attachment_paths = {QStringLiteral("/u/9/a.txt"), QStringLiteral("/u/9/b.pdf")};
        QCOMPARE(message_fingerprint(message),
                 QStringLiteral("content:") +
                     QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex()));
        // A body larger than the pieces it is hashed in, a character of two UTF-16 units where
        // they meet, hashes as the whole text does: stored fingerprints keep meaning the same.
        message.body = QString((1 << 22) - 1, QLatin1Char('a')) + QString::fromUtf8("\xf0\x9f\x98\x80 tail");
        const QByteArray large = "\"ann smith\" <ann@example.test>\nshop@example.test\nInvoice\n" +
                                 message.body.toUtf8() + "\na.txt,b.pdf";
        QCOMPARE(message_fingerprint(message),
                 QStringLiteral("content:") +
                     QString::fromLatin1(QCryptographicHash::hash(large, QCryptographicHash::Sha1).toHex()));
    }

    void large_body_work_ends_at_a_stop_data() {
        QTest::addColumn<QString>("work");
        QTest::newRow("the answer's context") << "context";
        QTest::newRow("the fingerprint") << "fingerprint";
    }

    // What grows with the body looks at the stop as it goes: asked for after the first piece,
    // the work ends with MailStoppedError long before the body's end; never asked for, it
    // reads the whole body, a character of two UTF-16 units where two pieces meet included.
    void large_body_work_ends_at_a_stop() {
        QFETCH(QString, work);
        FetchedMessage message;
        message.from = QStringLiteral("ann@example.test");
        message.subject = QStringLiteral("Invoice");
        const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
        for (int piece = 0; piece < 6; ++piece) message.body += QString((1 << 22) - 1, QLatin1Char('a')) + emoji;
        const auto run = [&](const std::function<bool()> &stop) {
            if (work == QLatin1String("context")) {
                const Json context = build_email_context(message, stop);
                QCOMPARE(json_text(context, "body"), message.body);
                QCOMPARE(json_text(context, "original_body"), message.body);
            } else {
                QCOMPARE(message_fingerprint(message, stop), message_fingerprint(message));
            }
        };
        int asked = 0;
        run([&asked] { return ++asked < 0; });
        const int whole = asked;
        QVERIFY2(whole >= 6, qPrintable(QString::number(whole)));
        asked = 0;
        QVERIFY_THROWS_EXCEPTION(MailStoppedError, run([&asked, whole] { return ++asked == whole / 2; }));
        QCOMPARE(asked, whole / 2);
    }
};

QTEST_GUILESS_MAIN(ResponderRulesTest)
#include "tst_responder_rules.moc"
