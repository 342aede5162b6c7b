#include "envelorix/editors/language_choice.h"

#include "envelorix/lang/translation.h"

#include <QComboBox>

namespace envelorix {

const std::vector<std::pair<QString, QString>> &editor_language_choices() {
    static const std::vector<std::pair<QString, QString>> choices = get_available_ui_languages();
    return choices;
}

bool is_editor_language(const QString &code) {
    for (const auto &[known, label] : editor_language_choices())
        if (known == code) return true;
    return false;
}

QString language_code_from_text(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return QString();
    if (trimmed.contains(QLatin1Char('(')) && trimmed.contains(QLatin1Char(')'))) {
        QString inner = trimmed.mid(trimmed.lastIndexOf(QLatin1Char('(')) + 1);
        while (inner.endsWith(QLatin1Char(')'))) inner.chop(1);
        inner = inner.trimmed().toLower();
        if (!inner.isEmpty()) return inner;
    }
    const QString lowered = trimmed.toLower();
    for (const auto &[code, label] : editor_language_choices())
        if (lowered == code || lowered == label.toLower()) return code;
    return lowered;
}

QString language_choice_label(const QString &code, const TranslateFn &translate) {
    for (const auto &[known, label] : editor_language_choices()) {
        if (known != code) continue;
        const QString name = translate ? translate(QStringLiteral("language.") + known, label) : label;
        return QStringLiteral("%1 (%2)").arg(name, code);
    }
    return code;
}

namespace {

TranslateFn combo_translate(const QComboBox *combo) {
    return [combo](const QString &key, const QString &fallback) { return parent_td(combo, key, fallback); };
}

}  // namespace

void fill_language_combo(QComboBox *combo) {
    combo->clear();
    for (const auto &[code, label] : editor_language_choices())
        combo->addItem(language_choice_label(code, combo_translate(combo)), code);
}

void select_language_code(QComboBox *combo, const QString &code) {
    const QString wanted = code.isEmpty() ? QStringLiteral("en") : code;
    int index = combo->findData(wanted);
    if (index < 0) {
        combo->addItem(language_choice_label(wanted, combo_translate(combo)), wanted);
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
}

QString combo_language_code(const QComboBox *combo) {
    const QVariant data = combo->currentData();
    const QString code = language_code_from_text(data.isValid() ? data.toString() : combo->currentText());
    return code.isEmpty() ? QStringLiteral("en") : code;
}

}  // namespace envelorix
