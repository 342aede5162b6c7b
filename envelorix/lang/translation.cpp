#include "envelorix/lang/translation.h"

#include "envelorix/core/json.h"
#include "envelorix/core/utils.h"

#include <QFile>
#include <QObject>
#include <algorithm>
#include <mutex>

// The tables are compiled into the static core library; its resource initialiser must be
// referenced or the linker drops it.
static void init_language_resources() { Q_INIT_RESOURCE(lang); }

namespace envelorix {

namespace {

const QString kMarkers[] = {
    QStringLiteral("\u00C3"),
    QStringLiteral("\u00C2"),
    QStringLiteral("\u00D0"),
    QStringLiteral("\u00D1"),
    QStringLiteral("\u00E2\u20AC"),
    QStringLiteral("\u00E2\u20AC\u0153"),
    QStringLiteral("\u00E2\u20AC\u009D"),
};

int marker_score(const QString &text) {
    // Each marker starts with one of these letters, which most texts do not hold at all.
    const bool may_hold_marker = std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        const char16_t u = c.unicode();
        return u == 0x00C3 || u == 0x00C2 || u == 0x00D0 || u == 0x00D1 || u == 0x00E2;
    });
    if (!may_hold_marker) return 0;
    int score = 0;
    for (const QString &marker : kMarkers) score += int(text.count(marker));
    return score;
}

bool is_name_char(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
}

}  // namespace

const std::vector<std::pair<QString, QString>> &LANGUAGE_LABELS() {
    static const std::vector<std::pair<QString, QString>> labels = {
        {QStringLiteral("en"), QStringLiteral("English")},   {QStringLiteral("de"), QStringLiteral("German")},
        {QStringLiteral("es"), QStringLiteral("Spanish")},   {QStringLiteral("fr"), QStringLiteral("French")},
        {QStringLiteral("it"), QStringLiteral("Italian")},   {QStringLiteral("pt"), QStringLiteral("Portuguese")},
        {QStringLiteral("pl"), QStringLiteral("Polish")},    {QStringLiteral("ru"), QStringLiteral("Russian")},
    };
    return labels;
}

QString normalize_language_code(const QString &code) { return code.trimmed().toLower(); }

bool is_known_language_code(const QString &code) {
    for (const auto &[known, label] : LANGUAGE_LABELS()) {
        (void)label;
        if (known == code) return true;
    }
    return false;
}

QString repair_mis_decoded_text(const QString &text) {
    QString best = text;
    int best_score = marker_score(text);
    if (best_score == 0) return text;
    for (int pass = 0; pass < 2; ++pass) {
        bool taken = false;
        for (int which = 0; which < 2; ++which) {
            const auto bytes = which == 0 ? encode_windows_1252(best) : encode_latin1(best);
            if (!bytes) continue;
            const auto candidate = decode_utf8_strict(*bytes);
            if (!candidate) continue;
            const int score = marker_score(*candidate);
            if (score < best_score) {
                best = *candidate;
                best_score = score;
                taken = true;
            }
        }
        if (!taken) break;
    }
    return best;
}

TranslationTable load_language_table(const QString &language_code) {
    const QString code = normalize_language_code(language_code);
    TranslationTable table;
    if (code.isEmpty() || !is_known_language_code(code)) return table;
    static std::once_flag resources_once;
    std::call_once(resources_once, init_language_resources);
    QFile file(QStringLiteral(":/lang/%1.json").arg(code));
    if (!file.open(QIODevice::ReadOnly)) return table;
    const auto parsed = parse_json_bytes(file.readAll());
    if (!parsed || !parsed->is_object()) return table;
    for (auto it = parsed->begin(); it != parsed->end(); ++it)
        table[QString::fromStdString(it.key())] = repair_mis_decoded_text(py_str(it.value()));
    return table;
}

std::vector<std::pair<QString, QString>> get_available_ui_languages() {
    static std::once_flag once;
    static std::vector<std::pair<QString, QString>> available;
    std::call_once(once, [] {
        for (const auto &[code, label] : LANGUAGE_LABELS()) {
            if (code == QLatin1String("en") || !load_language_table(code).empty()) available.emplace_back(code, label);
        }
    });
    return available;
}

TranslationTable get_translations(const QString &language_code) {
    TranslationTable table = load_language_table(QStringLiteral("en"));
    const QString code = normalize_language_code(language_code);
    if (code.isEmpty() || code == QLatin1String("en")) return table;
    // A language whose table is unknown, missing or empty overlays nothing: English stays.
    // Loading only the chosen table keeps a start in another language from reading all eight.
    for (auto &[key, text] : load_language_table(code)) table[key] = text;
    return table;
}

QString td_map(const TranslationTable &table, const QString &key, const QString &fallback) {
    auto it = table.find(key);
    return it == table.end() ? fallback : it->second;
}

QStringList known_plural_rules() {
    return {QStringLiteral("one_other"), QStringLiteral("one_includes_zero"), QStringLiteral("polish"),
            QStringLiteral("east_slavic")};
}

int plural_form_count(const QString &rule) {
    return rule == QLatin1String("polish") || rule == QLatin1String("east_slavic") ? 3 : 2;
}

int plural_form_index(const QString &rule, qint64 number) {
    const qint64 n = number < 0 ? -number : number;
    const qint64 last = n % 10, last_two = n % 100;
    const bool few = last >= 2 && last <= 4 && !(last_two >= 12 && last_two <= 14);
    if (rule == QLatin1String("polish")) return n == 1 ? 0 : few ? 1 : 2;
    if (rule == QLatin1String("east_slavic")) return last == 1 && last_two != 11 ? 0 : few ? 1 : 2;
    if (rule == QLatin1String("one_includes_zero")) return n <= 1 ? 0 : 1;
    return n == 1 ? 0 : 1;
}

namespace {

// The form of a plural choice for a value; a value that is no whole number takes the last.
QString plural_form(const QStringList &forms, const QString &value, const QString &rule) {
    bool ok = false;
    const qint64 number = value.trimmed().toLongLong(&ok);
    const qsizetype index = ok ? plural_form_index(rule, number) : forms.size() - 1;
    return forms.at(std::min(index, forms.size() - 1));
}

}  // namespace

QString format_text(const QString &text, const FormatArgs &values, const QString &plural_rule) {
    if (values.empty()) return text;
    QString result;
    result.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('{')) {
            if (i + 1 < n && text.at(i + 1) == QLatin1Char('{')) {
                result.append(QLatin1Char('{'));
                ++i;
                continue;
            }
            const qsizetype close = text.indexOf(QLatin1Char('}'), i + 1);
            if (close < 0) return text;
            QStringList parts = text.mid(i + 1, close - i - 1).split(QLatin1Char('|'));
            const QString name = parts.takeFirst();
            // One alternative is a template fallback ({FirstName|Customer}), never filled here.
            if (parts.size() == 1) return text;
            if (name.isEmpty() || !std::all_of(name.begin(), name.end(), is_name_char)) return text;
            auto it = values.find(name);
            if (it == values.end()) return text;
            result.append(parts.isEmpty() ? it->second : plural_form(parts, it->second, plural_rule));
            i = close;
        } else if (c == QLatin1Char('}')) {
            if (i + 1 < n && text.at(i + 1) == QLatin1Char('}')) {
                result.append(QLatin1Char('}'));
                ++i;
                continue;
            }
            return text;
        } else {
            result.append(c);
        }
    }
    return result;
}

QString format_map_translation(const TranslationTable &table, const QString &key, const QString &fallback,
                               const FormatArgs &values) {
    return format_text(td_map(table, key, fallback), values, td_map(table, PLURAL_RULE_KEY, QString()));
}

QLocale interface_locale(const QString &language_code) {
    QString code = normalize_language_code(language_code);
    if (!is_known_language_code(code)) code = QStringLiteral("en");
    if (code == QLatin1String("en") && QLocale::system().language() == QLocale::English) return QLocale::system();
    return QLocale(code);
}

QString format_with(const TranslateFn &translate, const QString &key, const QString &fallback,
                    const FormatArgs &values) {
    if (!translate) return format_text(fallback, values);
    return format_text(translate(key, fallback), values, translate(PLURAL_RULE_KEY, QString()));
}

QString parent_td(const QObject *widget, const QString &key, const QString &fallback) {
    for (const QObject *object = widget ? widget->parent() : nullptr; object; object = object->parent()) {
        if (auto *owner = dynamic_cast<const TranslationOwner *>(object)) return owner->td(key, fallback);
    }
    return fallback;
}

QString parent_format_translation(const QObject *widget, const QString &key, const QString &fallback,
                                  const FormatArgs &values) {
    for (const QObject *object = widget ? widget->parent() : nullptr; object; object = object->parent()) {
        if (auto *owner = dynamic_cast<const FormatTranslationOwner *>(object))
            return owner->_format_translation(key, fallback, values);
        if (auto *owner = dynamic_cast<const TranslationOwner *>(object))
            return format_text(owner->td(key, fallback), values, owner->td(PLURAL_RULE_KEY, QString()));
    }
    return format_text(fallback, values);
}

TranslateFn make_translate(std::shared_ptr<const TranslationTable> table) {
    return [table](const QString &key, const QString &fallback) { return td_map(*table, key, fallback); };
}

FormatTranslationFn make_format_translation(std::shared_ptr<const TranslationTable> table) {
    return [table](const QString &key, const QString &fallback, const FormatArgs &values) {
        return format_map_translation(*table, key, fallback, values);
    };
}

namespace {
std::shared_ptr<const TranslationTable> english_table() {
    static const auto table = std::make_shared<const TranslationTable>(get_translations(QStringLiteral("en")));
    return table;
}
}  // namespace

TranslateFn english_translate() { return make_translate(english_table()); }

FormatTranslationFn english_format_translation() { return make_format_translation(english_table()); }

}  // namespace envelorix
