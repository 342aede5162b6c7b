// The responder's rule texts, fingerprints and message contexts, without servers.

#include "envelorix/core/errors.h"
#include "envelorix/engine/responder_rules.h"

#include <QCryptographicHash>
#include <QTest>

using namespace envelorix;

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
        QCOMPARE(matches_regex_rules(rule, value, parsed(context)), matches);
    }

    void rule_texts() {
        try {
            matches_regex_rules(QStringLiteral("ok, (open"), QStringLiteral("text"));
            QFAIL("an invalid expression must raise");
        } catch (const AppError &error) {
            QVERIFY2(error.message().contains(QLatin1String("(open")), qPrintable(error.message()));
        }
        // A match earlier in the rule decides before a broken later alternative is read.
        QVERIFY(matches_regex_rules(QStringLiteral("text, (open"), QStringLiteral("text")));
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
    }
};

QTEST_GUILESS_MAIN(ResponderRulesTest)
#include "tst_responder_rules.moc"
