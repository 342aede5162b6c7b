// The address, placeholder and address-book rules shared by the workflow editors and the engine.

#include "envelorix/services/workflow_config_rules.h"

#include <QTest>

using namespace envelorix;
namespace rules = envelorix::workflow_rules;

namespace {

std::vector<Json> rows_of(const char *json) {
    std::vector<Json> rows;
    for (const Json &row : Json::parse(json)) rows.push_back(row);
    return rows;
}

QString english(const rules::RuleMessage &message) { return message.text(english_format_translation()); }

std::vector<rules::RecipientField> fields(const QString &to, const QString &cc = {}, const QString &bcc = {},
                                          const QString &reply_to = {}) {
    return {{QStringLiteral("recipient_to"), to, QStringLiteral("The address-book field used in To"), true},
            {QStringLiteral("recipient_cc"), cc, QStringLiteral("The address-book field used in CC"), false},
            {QStringLiteral("recipient_bcc"), bcc, QStringLiteral("The address-book field used in BCC"), false},
            {QStringLiteral("recipient_reply_to"), reply_to, QStringLiteral("The address-book field used in Reply-To"), false}};
}

}  // namespace

class WorkflowConfigRulesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tokens_and_placeholders() {
        QCOMPARE(rules::recipient_tokens(QStringLiteral(" a@x.io ;; b@x.io, ,c@x.io ")),
                 QStringList({"a@x.io", "b@x.io", "c@x.io"}));
        // Address lists as RFC 5322 reads them: quotes (with their escapes), comments and angle
        // brackets keep their commas and semicolons; an unclosed one runs to the end.
        QCOMPARE(rules::recipient_tokens(QStringLiteral("\"Doe, John\" <j@x.io>; \"a\\\", b\" <k@x.io>,"
                                                        "(Sales; North) c@x.io,<d,e@x.io>;\"open, f@x.io")),
                 QStringList({"\"Doe, John\" <j@x.io>", "\"a\\\", b\" <k@x.io>", "(Sales; North) c@x.io",
                              "<d,e@x.io>", "\"open, f@x.io"}));
        QCOMPARE(rules::placeholder_name(QStringLiteral(" { email } ")), QStringLiteral("email"));
        QCOMPARE(rules::placeholder_name(QStringLiteral("{  }")), QString());
        QCOMPARE(rules::placeholder_name(QStringLiteral("{email|x@y.io}")), QString());
        QCOMPARE(rules::placeholder_name(QStringLiteral("x{email}")), QString());
        QCOMPARE(rules::placeholder_columns_in_value(QStringLiteral("{a} and { b }, {a}, {c|fallback}, {}")),
                 QStringList({"a", "b"}));
        QCOMPARE(rules::filename_lookup_keys(QStringLiteral("inv_{ id }_{customer_id}_{9x}_{_n2}_{a|b}_{dd}.pdf")),
                 QStringList({"customer_id", "_n2", "dd"}));
    }

    void email_tokens_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "ann@example.test" << true;
        QTest::newRow("blanks around") << "  ann@example.test " << true;
        QTest::newRow("unicode") << "jörg@bücher.de" << true;
        QTest::newRow("no dot in domain") << "ann@localhost" << false;
        QTest::newRow("dot at domain end") << "ann@example." << false;
        QTest::newRow("two at signs") << "a@b@c.de" << false;
        QTest::newRow("inner blank") << "an n@x.io" << false;
        QTest::newRow("placeholder") << "{email}" << false;
        QTest::newRow("display name") << "Ann <ann@x.io>" << false;
        QTest::newRow("quoted local part") << "\"john doe\"@example.org" << true;
        QTest::newRow("quoted local part, escaped quote") << "\"a\\\"b\"@example.org" << true;
        QTest::newRow("quote left open") << "\"john doe@example.org" << false;
    }
    void email_tokens() {
        QFETCH(QString, token);
        QFETCH(bool, valid);
        QCOMPARE(rules::is_valid_email_token(token), valid);
    }

    // One recipient of a list: a valid address, bare or after a display name.
    void recipient_tokens_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("valid");
        QTest::newRow("bare") << " ann@example.test " << true;
        QTest::newRow("plain name") << "Ann Example <ann@x.io>" << true;
        QTest::newRow("quoted name with a comma") << "\"Doe, John\" <john@x.io>" << true;
        QTest::newRow("escaped quote in the name") << "\"Ann \\\"A\\\", B\" <ann@x.io>" << true;
        QTest::newRow("comments") << "ann@x.io (Sales, North)" << true;
        QTest::newRow("comment before the brackets") << "\"Ann\" (Sales) <ann@x.io>" << true;
        QTest::newRow("brackets alone") << "<ann@x.io>" << true;
        QTest::newRow("invalid address in brackets") << "Ann <ann@localhost>" << false;
        QTest::newRow("two addresses in brackets") << "Ann <a@x.io, b@x.io>" << false;
        QTest::newRow("unclosed quote") << "\"Doe, John <john@x.io>" << false;
        QTest::newRow("unclosed comment") << "ann@x.io (Sales" << false;
        QTest::newRow("name without brackets") << "Ann ann@x.io" << false;
        QTest::newRow("an address as the name") << "a@x.io <b@x.io>" << false;
        QTest::newRow("placeholder") << "{email}" << false;
    }
    void recipient_tokens() {
        QFETCH(QString, token);
        QFETCH(bool, valid);
        QCOMPARE(rules::is_valid_recipient_token(token), valid);
    }

    void row_values() {
        const Json row = Json::parse(R"({"Email ": "", " EMAIL": " a@x.io ", "email": "", "id": 7, "tags": ["x", "y"]})");
        QCOMPARE(rules::address_book_row_value(row, QStringLiteral("email")), QString());  // first case-blind key is empty
        QCOMPARE(rules::address_book_row_value(Json::parse(R"({"EMAIL": " a@x.io ", "email": ""})"), QStringLiteral("email")),
                 QStringLiteral("a@x.io"));
        QCOMPARE(rules::address_book_row_value(row, QStringLiteral("id")), QStringLiteral("7"));
        QCOMPARE(rules::address_book_row_value(row, QStringLiteral("tags")), QStringLiteral("x, y"));
        QCOMPARE(rules::address_book_row_value(Json("not a row"), QStringLiteral("id")), QString());
    }

    void email_column_values_data() {
        QTest::addColumn<QString>("rows");
        QTest::addColumn<bool>("empty_fails");
        QTest::addColumn<QString>("message");
        QTest::newRow("all valid, two in one cell")
            << R"([{"email": "a@x.io"}, {"email": "b@x.io; c@x.io"}])" << true << "";
        QTest::newRow("empty cell refused with its row")
            << R"([{"email": "a@x.io"}, 5, {"email": " "}])" << true
            << "L must contain an email address in every address-book entry. Row 2 is empty.";
        QTest::newRow("empty cell allowed") << R"([{"email": ""}, {"email": "b@x.io"}])" << false << "";
        QTest::newRow("separators only count as empty") << R"([{"email": ", ;"}])" << true
            << "L must contain an email address in every address-book entry. Row 1 is empty.";
        QTest::newRow("one invalid token shows the whole cell") << R"([{"email": "a@x.io, nobody"}])" << false
            << "L must contain only valid email addresses in the address book. Row 1 has an invalid value: a@x.io, nobody.";
        QTest::newRow("missing column fails on row 1") << R"([{"name": "Ann"}])" << true
            << "L must contain an email address in every address-book entry. Row 1 is empty.";
        QTest::newRow("no rows") << "[]" << true << "";
    }
    void email_column_values() {
        QFETCH(QString, rows);
        QFETCH(bool, empty_fails);
        QFETCH(QString, message);
        const auto failure = rules::check_email_column_values(rows_of(rows.toUtf8().constData()), QStringLiteral("email"),
                                                              QStringLiteral("L"), empty_fails);
        QCOMPARE(failure ? english(*failure) : QString(), message);
    }

    void column_uniqueness() {
        const auto rows = rows_of(R"([{"id": "A1"}, {"id": "a1"}, {"id": "A1"}, {"id": ""}, {"id": ""}, {"id": "B"}, {"id": "b"}])");
        const auto failure = rules::check_column_uniqueness(rows, QStringLiteral("id"), QStringLiteral("Lookup"));
        QVERIFY(failure);
        QCOMPARE(english(*failure),
                 QStringLiteral("Lookup must be unique across address-book entries. Duplicate values: a1, A1, b."));
        QVERIFY(!rules::check_column_uniqueness(rows_of(R"([{"id": "A"}, {"id": "B"}, {"id": ""}])"), QStringLiteral("id"),
                                                QStringLiteral("Lookup")));
    }

    void recipient_inputs_data() {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("cc");
        QTest::addColumn<bool>("allow");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("message");
        QTest::newRow("semicolon and comma lists") << "a@x.io; b@x.io,, c@x.io" << "" << false << "" << "";
        QTest::newRow("empty To") << "  " << "c@x.io" << true << "recipient_to" << "Enter at least one recipient.";
        QTest::newRow("column placeholder allowed") << "{email}" << "{ cc }" << true << "" << "";
        QTest::newRow("placeholder without book") << "a@x.io" << "{cc}" << false << "recipient_cc"
            << "This field uses an address-book placeholder, but no address book is selected.";
        QTest::newRow("unknown column") << "{mail}" << "" << true << "recipient_to"
            << "Use a valid email address or an existing address-book field like {email}.";
        QTest::newRow("fallback is neither") << "{email|none}" << "" << true << "recipient_to"
            << "Use a valid email address or an existing address-book field like {email}.";
        QTest::newRow("blank placeholder in static mode") << "{ }" << "" << false << "recipient_to"
            << "Use a valid email address.";
        QTest::newRow("first failure only") << "nobody" << "{cc}" << false << "recipient_to" << "Use a valid email address.";
        QTest::newRow("quoted names and comments") << "\"Doe, John\" <john@x.io>; Ann <ann@x.io>"
                                                   << "c@x.io (Sales, North), {cc}" << true << "" << "";
        QTest::newRow("two addresses in one pair of brackets") << "Ann <a@x.io, b@x.io>" << "" << false
                                                               << "recipient_to" << "Use a valid email address.";
    }
    void recipient_inputs() {
        QFETCH(QString, to);
        QFETCH(QString, cc);
        QFETCH(bool, allow);
        QFETCH(QString, field);
        QFETCH(QString, message);
        const auto failure = rules::check_recipient_inputs(fields(to, cc), true, allow, {QStringLiteral(" email "), QStringLiteral("cc")});
        QCOMPARE(failure ? failure->field : QString(), field);
        QCOMPARE(failure ? english(failure->message) : QString(), message);
    }

    void recipient_placeholder_columns() {
        const auto rows = rows_of(R"([{"email": "a@x.io", "cc": "", "bad": "x"}, {"email": "b@x.io", "cc": "c@x.io", "bad": ""}])");
        QVERIFY(!rules::check_recipient_placeholder_columns(fields(QStringLiteral("{email}"), QStringLiteral("{cc}")), rows));
        auto failure = rules::check_recipient_placeholder_columns(fields(QStringLiteral("{email}"), QString(), QStringLiteral("{bad}")), rows);
        QVERIFY(failure);
        QCOMPARE(failure->field, QStringLiteral("recipient_bcc"));
        QCOMPARE(english(failure->message),
                 QStringLiteral("The address-book field used in BCC 'bad' must contain only valid email addresses in the "
                                "address book. Row 1 has an invalid value: x."));
        // Cells as mail programs export them.
        QVERIFY(!rules::check_recipient_placeholder_columns(
            fields(QStringLiteral("{email}"), QString(), QString(), QStringLiteral("{email}")),
            rows_of("[{\"email\": \"\\\"Doe, John\\\" <john@x.io>\"},"
                    " {\"email\": \"a@x.io; \\\"Roe; Rita\\\" <rita@x.io>\"}]")));
        failure = rules::check_recipient_placeholder_columns(fields(QStringLiteral("{cc}")), rows);
        QVERIFY(failure);
        QCOMPARE(failure->field, QStringLiteral("recipient_to"));
        QVERIFY(english(failure->message).endsWith(QStringLiteral("Row 1 is empty.")));
    }

    void placeholder_usage() {
        const QStringList dates = {QStringLiteral("dd"), QStringLiteral("mm"), QStringLiteral("yyyy")};
        const QStringList columns = {QStringLiteral(" customer_id ")};
        QVERIFY(!rules::check_placeholder_usage(QStringLiteral("inv_{customer_id}_{dd}.pdf"), true, columns, dates));
        auto failure = rules::check_placeholder_usage(QStringLiteral("inv_{DD}_{customer_id}"), true, columns, dates);
        QVERIFY(failure);
        QCOMPARE(failure->problem, rules::PlaceholderProblem::UnknownField);
        QCOMPARE(failure->name, QStringLiteral("DD"));
        failure = rules::check_placeholder_usage(QStringLiteral("{dd}_{customer_id}"), false, columns, dates);
        QVERIFY(failure);
        QCOMPARE(failure->problem, rules::PlaceholderProblem::AddressBookFieldWithoutBook);
        QVERIFY(!rules::check_placeholder_usage(QStringLiteral("{x|fallback}"), false, std::nullopt, {}));
    }
};

QTEST_APPLESS_MAIN(WorkflowConfigRulesTest)
#include "tst_workflow_config_rules.moc"
