#include "envelorix/lang/translation.h"

#include <QObject>
#include <QTest>

using namespace envelorix;

namespace {

class TdOwner : public QObject, public TranslationOwner {
public:
    explicit TdOwner(QString answer, QObject *parent = nullptr) : QObject(parent), _answer(std::move(answer)) {}
    QString td(const QString &, const QString &) const override { return _answer; }

private:
    QString _answer;
};

class FullOwner : public TdOwner, public FormatTranslationOwner {
public:
    using TdOwner::TdOwner;
    QString _format_translation(const QString &, const QString &, const FormatArgs &) const override {
        return QStringLiteral("from-full-owner");
    }
};

}  // namespace

class TranslationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void language_codes_are_normalised_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected_language");
        QTest::newRow("german in capitals with blanks") << " DE " << "de";
        QTest::newRow("unknown code") << "xx" << "en";
        QTest::newRow("empty code") << "" << "en";
        QTest::newRow("blank code") << "   " << "en";
    }
    void language_codes_are_normalised() {
        QFETCH(QString, code);
        QFETCH(QString, expected_language);
        const TranslationTable english = get_translations("en");
        const TranslationTable table = get_translations(code);
        if (expected_language == "en") {
            QCOMPARE(table, english);
            return;
        }
        const TranslationTable raw = load_language_table(expected_language);
        QVERIFY(!raw.empty());
        for (const auto &[key, text] : raw) QCOMPARE(td_map(table, key, "x"), text);
        // English lies beneath: every English key is present.
        for (const auto &[key, text] : english) QVERIFY2(table.count(key), qPrintable(key));
    }

    void english_is_always_available() {
        const auto languages = get_available_ui_languages();
        QCOMPARE(languages.size(), LANGUAGE_LABELS().size());
        QCOMPARE(languages.front().first, QStringLiteral("en"));
        QStringList order;
        for (const auto &[code, label] : LANGUAGE_LABELS()) order << code;
        QCOMPARE(order, QStringList({"en", "de", "es", "fr", "it", "pt", "pl", "ru"}));
        qsizetype last = -1;
        for (const auto &[code, label] : languages) {
            const qsizetype at = order.indexOf(code);
            QVERIFY(at > last);
            last = at;
        }
    }

    void lookup_falls_back_to_the_default() {
        TranslationTable table{{"a.b", "Text"}};
        QCOMPARE(td_map(table, "a.b", "Default"), QStringLiteral("Text"));
        QCOMPARE(td_map(table, "a.missing", "Default"), QStringLiteral("Default"));
        QCOMPARE(td_map(get_translations("de"), "no.such_key", "Fallback"), QStringLiteral("Fallback"));
    }

    void filling_placeholders_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("expected");
        QTest::newRow("filled") << "Sent {sent} emails" << QStringList{"sent"} << QStringList{"3"} << "Sent 3 emails";
        QTest::newRow("no values keeps the text") << "Sent {sent} emails" << QStringList{} << QStringList{}
                                                  << "Sent {sent} emails";
        QTest::newRow("other name leaves it unfilled") << "Sent {sent} emails" << QStringList{"count"}
                                                       << QStringList{"3"} << "Sent {sent} emails";
        QTest::newRow("doubled braces become single") << "uses '{{field}}' in {rule}" << QStringList{"rule"}
                                                      << QStringList{"Sender rule"} << "uses '{field}' in Sender rule";
        QTest::newRow("doubled braces stay without values") << "'{{field}}'" << QStringList{} << QStringList{}
                                                            << "'{{field}}'";
        QTest::newRow("stray brace") << "a } b {n}" << QStringList{"n"} << QStringList{"1"} << "a } b {n}";
        QTest::newRow("unclosed brace") << "a {n" << QStringList{"n"} << QStringList{"1"} << "a {n";
        QTest::newRow("format spec is not a plain name") << "{n:>3}" << QStringList{"n"} << QStringList{"1"}
                                                         << "{n:>3}";
        QTest::newRow("empty braces") << "{} {n}" << QStringList{"n"} << QStringList{"1"} << "{} {n}";
        QTest::newRow("value with braces is not re-read") << "{a}{b}" << QStringList{"a", "b"}
                                                          << QStringList{"{b}", "x"} << "{b}x";
        QTest::newRow("repeated placeholder") << "{n}/{n}" << QStringList{"n"} << QStringList{"7"} << "7/7";
        QTest::newRow("plural choice, one") << "{n} {n|item|items}" << QStringList{"n"} << QStringList{"1"}
                                            << "1 item";
        QTest::newRow("plural choice, other") << "{n} {n|item|items}" << QStringList{"n"} << QStringList{"0"}
                                              << "0 items";
        QTest::newRow("two counts choose apart") << "{a|file|files}, {b|error|errors}" << QStringList{"a", "b"}
                                                 << QStringList{"1", "2"} << "file, errors";
        QTest::newRow("value that is no number takes the last form") << "{n|item|items}" << QStringList{"n"}
                                                                     << QStringList{"x"} << "items";
        QTest::newRow("template fallback is not a plural choice") << "{n|Customer} {m}" << QStringList{"n", "m"}
                                                                  << QStringList{"1", "2"} << "{n|Customer} {m}";
        QTest::newRow("plural choice of a name not given") << "{n|a|b} {m}" << QStringList{"m"} << QStringList{"1"}
                                                           << "{n|a|b} {m}";
    }
    void filling_placeholders() {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        QFETCH(QStringList, values);
        QFETCH(QString, expected);
        FormatArgs args;
        for (int i = 0; i < names.size(); ++i) args[names[i]] = values[i];
        QCOMPARE(format_text(text, args), expected);
        TranslationTable table{{"k", text}};
        QCOMPARE(format_map_translation(table, "k", "unused", args), expected);
    }

    // The number picks the form by the rule that the table names; three-form languages differ
    // where one ends in 1 but is not 1 (21: Russian singular, Polish "many").
    void plural_rules_data() {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QList<qint64>>("numbers");
        QTest::addColumn<QStringList>("expected");
        const QList<qint64> numbers{0, 1, 2, 4, 5, 11, 12, 14, 21, 22, 25, 101, 112, -1};
        QTest::newRow("none named is English") << "" << numbers
                                               << QStringList{"b", "a", "b", "b", "b", "b", "b", "b", "b", "b", "b",
                                                              "b", "b", "a"};
        QTest::newRow("one_other") << "one_other" << numbers
                                   << QStringList{"b", "a", "b", "b", "b", "b", "b", "b", "b", "b", "b", "b", "b",
                                                  "a"};
        QTest::newRow("one_includes_zero") << "one_includes_zero" << numbers
                                           << QStringList{"a", "a", "b", "b", "b", "b", "b", "b", "b", "b", "b", "b",
                                                          "b", "a"};
        QTest::newRow("polish") << "polish" << numbers
                                << QStringList{"c", "a", "b", "b", "c", "c", "c", "c", "c", "b", "c", "c", "c", "a"};
        QTest::newRow("east_slavic") << "east_slavic" << numbers
                                     << QStringList{"c", "a", "b", "b", "c", "c", "c", "c", "a", "b", "c", "a", "c",
                                                    "a"};
    }
    void plural_rules() {
        QFETCH(QString, rule);
        QFETCH(QList<qint64>, numbers);
        QFETCH(QStringList, expected);
        const QString text = plural_form_count(rule) == 3 ? QStringLiteral("{n|a|b|c}") : QStringLiteral("{n|a|b}");
        TranslationTable table{{"k", text}};
        if (!rule.isEmpty()) table[PLURAL_RULE_KEY] = rule;
        for (int i = 0; i < numbers.size(); ++i) {
            const FormatArgs values{{"n", QString::number(numbers[i])}};
            QCOMPARE(format_text(text, values, rule), expected[i]);
            QCOMPARE(format_map_translation(table, "k", "", values), expected[i]);
        }
    }

    void every_table_names_a_known_plural_rule() {
        for (const auto &[code, label] : LANGUAGE_LABELS()) {
            const QString rule = td_map(get_translations(code), PLURAL_RULE_KEY, QString());
            QVERIFY2(known_plural_rules().contains(rule), qPrintable(code + ": " + rule));
        }
        QCOMPARE(format_map_translation(get_translations("ru"), "browser.item_count", "", {{"count", "21"}}),
                 QString::fromUtf8("21 элемент"));
        QCOMPARE(format_map_translation(get_translations("de"), "browser.item_count", "", {{"count", "1"}}),
                 QStringLiteral("1 Element"));
    }

    void repair_of_mis_decoded_texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ellipsis read as windows-1252") << QString::fromUtf8("Browse\u00e2\u20ac\u00a6")
                                                       << QString::fromUtf8("Browse\u2026");
        QTest::newRow("portuguese letter stays") << QString::fromUtf8("N\u00c3O") << QString::fromUtf8("N\u00c3O");
        QTest::newRow("spanish letter stays") << QString::fromUtf8("A\u00d1O") << QString::fromUtf8("A\u00d1O");
        QTest::newRow("plain text unchanged") << "Browse..." << "Browse...";
        QTest::newRow("latin-1 read twice") << QString::fromUtf8("M\u00c3\u0192\u00c2\u00bcller")
                                            << QString::fromUtf8("M\u00fcller");
        QTest::newRow("german umlaut read as latin-1") << QString::fromUtf8("Gr\u00c3\u00bc\u00c3\u0178e")
                                                       << QString::fromUtf8("Gr\u00fc\u00dfe");
    }
    void repair_of_mis_decoded_texts() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(repair_mis_decoded_text(text), expected);
    }

    void parent_walk() {
        QObject orphan_parent;
        QObject orphan(&orphan_parent);
        QCOMPARE(parent_td(&orphan, "k", "default"), QStringLiteral("default"));
        QCOMPARE(parent_format_translation(&orphan, "k", "n={n}", {{"n", "1"}}), QStringLiteral("n=1"));

        FullOwner window("from-window");
        TdOwner dialog("dialog {n}", &window);
        QObject inner(&dialog);
        QObject leaf(&inner);
        // The nearest owner answers, even when the window above would answer differently.
        QCOMPARE(parent_td(&leaf, "k", "default"), QStringLiteral("dialog {n}"));
        // A td-only owner stops the walk; its text is filled here.
        QCOMPARE(parent_format_translation(&leaf, "k", "default", {{"n", "2"}}), QStringLiteral("dialog 2"));

        QObject under_window(&window);
        QCOMPARE(parent_format_translation(&under_window, "k", "d", {}), QStringLiteral("from-full-owner"));
        // The walk starts at the parent, not at the object itself.
        QCOMPARE(parent_td(&window, "k", "default"), QStringLiteral("default"));
    }
};

QTEST_GUILESS_MAIN(TranslationTest)
#include "tst_translation.moc"
