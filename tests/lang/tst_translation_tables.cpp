// Mechanical checks over the raw language tables: the same key set everywhere, placeholders
// that the callers can fill, and the spacing and names that must survive translation.

#include "envelorix/core/json.h"
#include "envelorix/lang/translation.h"
#include "envelorix/core/utils.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace envelorix;

namespace {

Json read_json_file(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    auto parsed = parse_json_bytes(file.readAll());
    return parsed ? *parsed : Json(nullptr);
}

const Json &rules() {
    static const Json data = read_json_file(QStringLiteral(ENVELORIX_SOURCE_DIR "/tests/lang/table_rules.json"));
    return data;
}

Json table(const QString &code) {
    return read_json_file(QStringLiteral(ENVELORIX_SOURCE_DIR "/envelorix/lang/%1.json").arg(code));
}

QStringList codes() { return {"en", "de", "es", "fr", "it", "pl", "pt", "ru"}; }

// Placeholder names in single braces, ignoring doubled braces.
QStringList placeholder_names(const QString &text) {
    static const QRegularExpression re(QStringLiteral("(?<!\\{)\\{([A-Za-z0-9_.]+)(?:\\|[^{}]*)?\\}(?!\\})"));
    QStringList names;
    for (auto it = re.globalMatch(text); it.hasNext();) names << it.next().captured(1);
    names.sort();
    names.removeDuplicates();
    return names;
}

QString leading_blanks(const QString &text) {
    qsizetype i = 0;
    while (i < text.size() && text.at(i) == QLatin1Char(' ')) ++i;
    return text.left(i);
}

QString trailing_newlines(const QString &text) {
    qsizetype i = text.size();
    while (i > 0 && text.at(i - 1) == QLatin1Char('\n')) --i;
    return text.mid(i);
}

bool braces_single_and_paired(const QString &text) {
    int depth = 0;
    for (QChar c : text) {
        if (c == QLatin1Char('{')) {
            if (++depth > 1) return false;
        } else if (c == QLatin1Char('}')) {
            if (--depth < 0) return false;
        }
    }
    return depth == 0;
}

}  // namespace

class TranslationTablesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(rules().is_object(), "the table rules file is missing");
        QVERIFY2(table("en").is_object() && !table("en").empty(), "the English table is missing");
    }

    void tables_data() {
        QTest::addColumn<QString>("code");
        for (const QString &code : codes()) QTest::newRow(qPrintable(code)) << code;
    }

    void key_set_and_texts_data() { tables_data(); }
    void key_set_and_texts() {
        QFETCH(QString, code);
        QFile file(QStringLiteral(ENVELORIX_SOURCE_DIR "/envelorix/lang/%1.json").arg(code));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY2(decode_utf8_strict(bytes).has_value(), "not valid UTF-8");
        const Json t = table(code);
        QVERIFY2(t.is_object(), "not a JSON object");

        QSet<QString> expected;
        for (const auto &key : rules()["keys"]) expected << key.get<QString>();
        for (const auto &key : rules()["added_keys"]) expected << key.get<QString>();
        QSet<QString> actual;
        static const QRegularExpression key_form(QStringLiteral("^[a-z0-9_]+(\\.[a-z0-9_]+){1,2}$"));
        for (auto it = t.begin(); it != t.end(); ++it) {
            const QString key = QString::fromStdString(it.key());
            actual << key;
            QVERIFY2(key_form.match(key).hasMatch(), qPrintable("malformed key " + key));
            QVERIFY2(it->is_string() && !it->get<QString>().isEmpty(), qPrintable("empty or non-text value " + key));
            const QString text = it->get<QString>();
            QVERIFY2(repair_mis_decoded_text(text) == text, qPrintable("repair would change " + key));
        }
        QStringList missing = QStringList((expected - actual).values());
        QStringList extra = QStringList((actual - expected).values());
        missing.sort();
        extra.sort();
        QVERIFY2(missing.isEmpty(), qPrintable("missing: " + missing.join(", ")));
        QVERIFY2(extra.isEmpty(), qPrintable("not in the key set: " + extra.join(", ")));
        for (const auto &key : rules()["absent_keys"]) QVERIFY(!t.contains(key.get<std::string>()));
    }

    void placeholders_data() { tables_data(); }
    void placeholders() {
        QFETCH(QString, code);
        const Json t = table(code);
        const Json en = table("en");
        const Json &filled = rules()["filled"];
        for (auto it = t.begin(); it != t.end(); ++it) {
            const std::string key = it.key();
            const QString text = it->get<QString>();
            const QString name = QString::fromStdString(key);
            if (key == "respond.rule_unknown_field") {
                QCOMPARE(text.count("{rule}"), 1);
                QCOMPARE(text.count("{{field}}"), 1);
                QVERIFY2(format_text(format_text(text, {{"rule", "R"}}), {{"field", "x"}}).contains("x"), key.c_str());
                continue;
            }
            if (filled.contains(key)) {
                QStringList names;
                FormatArgs values;
                for (const auto &n : filled[key]) {
                    names << n.get<QString>();
                    values[n.get<QString>()] = "\x01" + n.get<QString>() + "\x02";
                }
                names.sort();
                QCOMPARE(placeholder_names(text), names);
                const QString result = format_text(text, values);
                QVERIFY2(!result.contains('{') && !result.contains('}'), qPrintable(name + ": " + text));
                for (const auto &[n, v] : values) QVERIFY2(result.contains(v), qPrintable(name));
            } else {
                QVERIFY2(!text.contains("{{") && !text.contains("}}"), qPrintable("doubled brace in " + name));
                QVERIFY2(braces_single_and_paired(text), qPrintable("unpaired brace in " + name));
                QCOMPARE(placeholder_names(text), placeholder_names(en[key].get<QString>()));
            }
        }
        QCOMPARE(t["app.window_title"].get<QString>(), QStringLiteral("{app_name}"));
    }

    void spacing_and_fixed_words_data() { tables_data(); }
    void spacing_and_fixed_words() {
        QFETCH(QString, code);
        const Json t = table(code);
        const Json en = table("en");
        for (auto it = t.begin(); it != t.end(); ++it) {
            const QString text = it->get<QString>();
            const QString english = en[it.key()].get<QString>();
            const QString name = QString::fromStdString(it.key());
            QVERIFY2(leading_blanks(text) == leading_blanks(english), qPrintable("leading blanks of " + name));
            QVERIFY2(trailing_newlines(text) == trailing_newlines(english), qPrintable("trailing line breaks of " + name));
            if (english.contains("Envelorix")) QVERIFY2(text.contains("Envelorix"), qPrintable(name));
            for (const char *word : {"SMTP", "IMAP", "HTML", "CSV", "ZIP", "mailto", "*.pdf"}) {
                if (english.contains(word)) QVERIFY2(text.contains(word), qPrintable(name + " keeps " + word));
            }
        }
    }

    // The backup filter selects by the time the server received a message, not by its Date header.
    void backup_filter_help_names_arrival_time_data() { tables_data(); }
    void backup_filter_help_names_arrival_time() {
        QFETCH(QString, code);
        const QString help = table(code)["backup_workflow.filter_mode_help"].get<QString>();
        QVERIFY2(!help.contains(QStringLiteral("Date")), qPrintable(help));
    }

    void run_time_keys_resolve_in_every_language_data() { tables_data(); }
    void run_time_keys_resolve_in_every_language() {
        QFETCH(QString, code);
        const TranslationTable translations = get_translations(code);
        for (const auto &[language, label] : LANGUAGE_LABELS())
            QVERIFY(translations.count("language." + language));
        for (const char *status : {"idle", "error", "running", "success", "warning", "deactivated"})
            QVERIFY(translations.count(QStringLiteral("status.") + status));
        for (const char *action : {"forward", "send", "reply"})
            QVERIFY(translations.count(QStringLiteral("respond.action_") + action));
        QCOMPARE(format_map_translation(translations, "app.window_title", "{app_name}", {{"app_name", "Envelorix"}}),
                 QStringLiteral("Envelorix"));
        const QString finished = format_map_translation(translations, "status.workflow_finished", "",
                                                        {{"name", "Nightly"}, {"status", "Done"}});
        QVERIFY(finished.contains("Nightly") && finished.contains("Done"));
    }

    // Every plural choice carries as many forms as the table's rule asks for, chooses on a
    // placeholder of the English text, and the texts listed with plurals fill to plain text
    // for every number; English carries a choice for each listed count.
    void plural_choices_data() { tables_data(); }
    void plural_choices() {
        QFETCH(QString, code);
        const Json t = table(code);
        const Json en = table("en");
        const QString rule = t.value("plural.rule", std::string()).c_str();
        QVERIFY2(known_plural_rules().contains(rule), qPrintable("unknown plural rule " + rule));
        static const QRegularExpression choice(QStringLiteral("\\{([A-Za-z0-9_]+)((?:\\|[^{}|]*){2,})\\}"));
        for (auto it = t.begin(); it != t.end(); ++it) {
            const QString key = QString::fromStdString(it.key());
            const QString text = it->get<QString>();
            const QStringList english_names = placeholder_names(en[it.key()].get<QString>());
            for (auto match = choice.globalMatch(text); match.hasNext();) {
                const auto m = match.next();
                const QStringList forms = m.captured(2).mid(1).split(QLatin1Char('|'));
                QVERIFY2(forms.size() == plural_form_count(rule), qPrintable(key + ": " + m.captured(0)));
                for (const QString &form : forms) QVERIFY2(!form.trimmed().isEmpty(), qPrintable(key));
                QVERIFY2(english_names.contains(m.captured(1)), qPrintable(key + " chooses on " + m.captured(1)));
            }
        }
        const Json &plurals = rules()["plurals"];
        QVERIFY(plurals.is_object() && !plurals.empty());
        for (auto it = plurals.begin(); it != plurals.end(); ++it) {
            const QString key = QString::fromStdString(it.key());
            QVERIFY2(t.contains(it.key()), qPrintable(key));
            const QString text = t[it.key()].get<QString>();
            if (code == QLatin1String("en")) {
                for (const auto &name : *it) {
                    const QString prefix = QLatin1Char('{') + name.get<QString>() + QLatin1Char('|');
                    QVERIFY2(text.contains(prefix), qPrintable(key + " has no plural choice for " + prefix));
                }
            }
            FormatArgs values;
            for (const QString &name : placeholder_names(text)) values[name] = QStringLiteral("x");
            for (const qint64 number : {0, 1, 2, 3, 5, 11, 12, 21, 22, 25, 101, 111}) {
                for (const auto &name : *it) values[name.get<QString>()] = QString::number(number);
                const QString filled = format_text(text, values, rule);
                QVERIFY2(!filled.contains('{') && !filled.contains('}'), qPrintable(key + ": " + filled));
            }
        }
    }

    // Every key that the program's sources name as a literal is in every table, so no text
    // falls back to English: the literals of the key form whose namespace is a table's.
    // A prefix completed at run time ends in "_"; a literal ending in a file suffix is a file.
    void every_key_the_code_names_is_in_every_table_data() { tables_data(); }
    void every_key_the_code_names_is_in_every_table() {
        QFETCH(QString, code);
        const Json t = table(code);
        const Json en = table("en");
        QSet<QString> namespaces;
        for (auto it = en.begin(); it != en.end(); ++it)
            namespaces << QString::fromStdString(it.key()).section(QLatin1Char('.'), 0, 0);
        QSet<QString> absent;
        for (const auto &key : rules()["absent_keys"]) absent << key.get<QString>();
        static const QRegularExpression literal(QStringLiteral("\"([a-z][a-z0-9_]*(?:\\.[a-z0-9_]+){1,2})\""));
        static const QStringList file_suffixes{"json", "csv", "zip", "db", "key", "lock", "png", "svg", "eml", "txt"};
        QStringList missing;
        int named = 0;
        QDirIterator files(QStringLiteral(ENVELORIX_SOURCE_DIR "/envelorix"), {"*.cpp", "*.h"}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString source = QString::fromUtf8(file.readAll());
            for (auto it = literal.globalMatch(source); it.hasNext();) {
                const QString key = it.next().captured(1);
                if (!namespaces.contains(key.section(QLatin1Char('.'), 0, 0)) || key.endsWith(QLatin1Char('_')) ||
                    file_suffixes.contains(key.section(QLatin1Char('.'), -1)) || absent.contains(key))
                    continue;
                ++named;
                if (!t.contains(key.toStdString()))
                    missing << QStringLiteral("%1 (%2)").arg(key, QFileInfo(file.fileName()).fileName());
            }
        }
        QVERIFY2(named > 1000, qPrintable(QStringLiteral("only %1 keys found in the sources").arg(named)));
        missing.removeDuplicates();
        QVERIFY2(missing.isEmpty(), qPrintable("missing: " + missing.join(", ")));
    }

    void english_texts_that_callers_rely_on() {
        const TranslationTable en = get_translations("en");
        QCOMPARE(td_map(en, "common.browse", "Browse..."), QString::fromUtf8("Browse\u2026"));
        QCOMPARE(td_map(en, "common.default_suffix", ""), QStringLiteral("  default"));
        QCOMPARE(td_map(en, "common.limit_reached_suffix", ""), QStringLiteral(" (run limit reached)"));
        QCOMPARE(td_map(en, "nav.address_books", ""), QStringLiteral("Address book"));
        QCOMPARE(format_map_translation(en, "status.running_workflow", "", {}), QStringLiteral("Running {name}"));
        QCOMPARE(format_text(format_map_translation(en, "respond.rule_unknown_field", "",
                                                    {{"rule", td_map(en, "respond.sender_rule", "")}}),
                             {{"field", "x"}}),
                 QStringLiteral("Sender rule uses unknown field 'x'."));
        QVERIFY(td_map(en, "message.profiles_blocked", "").endsWith("\n\n"));
        for (const auto &key : rules()["absent_keys"])
            QCOMPARE(td_map(get_translations("de"), key.get<QString>(), "default"), QStringLiteral("default"));
    }
};

QTEST_GUILESS_MAIN(TranslationTablesTest)
#include "tst_translation_tables.moc"
