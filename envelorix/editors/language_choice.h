#pragma once

// Language codes as the mail setup editors show and read them: the interface languages
// with their English labels, plus any other code a stored record carries, which is kept
// as it is rather than silently turned into English.

#include "envelorix/lang/translation.h"

#include <QString>
#include <utility>
#include <vector>

class QComboBox;

namespace envelorix {

// (code, English label) of the interface languages, English first; taken once.
const std::vector<std::pair<QString, QString>> &editor_language_choices();

bool is_editor_language(const QString &code);

// The code a typed or stored text stands for: "German (de)", "de" and "german" give "de";
// any other text comes back lower-cased; blank gives empty.
QString language_code_from_text(const QString &text);

// "Deutsch (de)" for an interface language, named by `translate` (English without it), the
// bare code for any other, empty for empty.
QString language_choice_label(const QString &code, const TranslateFn &translate = {});

// One item per interface language (label in the language of the combo's window, code as data).
void fill_language_combo(QComboBox *combo);

// Selects the item of the code; a code that is not offered yet gets an item of its own at
// the end, so reading the combo back gives the same code.
void select_language_code(QComboBox *combo, const QString &code);

// The normalised code of the current item; "en" when that is empty.
QString combo_language_code(const QComboBox *combo);

}  // namespace envelorix
