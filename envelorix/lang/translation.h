#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class QObject;

namespace envelorix {

// A translation table: key -> text.
using TranslationTable = std::map<QString, QString>;
// Named placeholder values, already in their text form (see py_str for numbers).
using FormatArgs = std::map<QString, QString>;

// The two callables every service receives: look a text up, and look up and fill it.
using TranslateFn = std::function<QString(const QString &key, const QString &fallback)>;
using FormatTranslationFn =
    std::function<QString(const QString &key, const QString &fallback, const FormatArgs &values)>;

// The eight interface languages in their fixed order, with their English labels.
const std::vector<std::pair<QString, QString>> &LANGUAGE_LABELS();

QString normalize_language_code(const QString &code);
bool is_known_language_code(const QString &code);

// "en" always, then each other language whose table loads non-empty; computed once.
std::vector<std::pair<QString, QString>> get_available_ui_languages();

// The English table with the chosen language's texts laid over it.
TranslationTable get_translations(const QString &language_code);

// One raw table as loaded (repaired, but without the English base); empty when unreadable.
TranslationTable load_language_table(const QString &language_code);

QString td_map(const TranslationTable &table, const QString &key, const QString &fallback);

// The key under which a table names its plural rule, and the rules known: "one_other" (only 1
// takes the first form; English's, and the rule when a table names none), "one_includes_zero"
// (0 and 1 take it), "polish" and "east_slavic" (three forms: one, few, many).
inline const QString PLURAL_RULE_KEY = QStringLiteral("plural.rule");
QStringList known_plural_rules();
// How many forms a plural choice carries under the rule.
int plural_form_count(const QString &rule);
// Index of the form that the number takes under the rule.
int plural_form_index(const QString &rule, qint64 number);

// Fills {name} placeholders and turns {{ and }} into single braces. A plural choice
// {name|form|form...} becomes the form that the number given under name takes in the
// plural rule. Without values the text comes back unchanged; on any mismatch the
// looked-up text comes back unfilled.
QString format_text(const QString &text, const FormatArgs &values, const QString &plural_rule = {});
QString format_map_translation(const TranslationTable &table, const QString &key,
                               const QString &fallback, const FormatArgs &values);

// Undoes UTF-8 text that was decoded as Windows-1252 or ISO-8859-1.
QString repair_mis_decoded_text(const QString &text);

// Objects that own a table (the main window, the editors) implement these so that the
// widgets inside them find their texts through the parent walk.
class TranslationOwner {
public:
    virtual ~TranslationOwner() = default;
    virtual QString td(const QString &key, const QString &fallback) const = 0;
};

class FormatTranslationOwner {
public:
    virtual ~FormatTranslationOwner() = default;
    virtual QString _format_translation(const QString &key, const QString &fallback,
                                        const FormatArgs &values) const = 0;
};

QString parent_td(const QObject *widget, const QString &key, const QString &fallback);
QString parent_format_translation(const QObject *widget, const QString &key, const QString &fallback,
                                  const FormatArgs &values);

// The locale whose dates and numbers go with an interface language: the system's own for
// English on an English system, else the language's usual one.
QLocale interface_locale(const QString &language_code);

// Looks the text up and fills it in the plural rule of the same lookup.
QString format_with(const TranslateFn &translate, const QString &key, const QString &fallback,
                    const FormatArgs &values);

// Callables over a fixed table (English by default), for services built without a window.
TranslateFn make_translate(std::shared_ptr<const TranslationTable> table);
FormatTranslationFn make_format_translation(std::shared_ptr<const TranslationTable> table);
TranslateFn english_translate();
FormatTranslationFn english_format_translation();

}  // namespace envelorix
