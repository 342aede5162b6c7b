#pragma once

// Texts the engine and the mail service store in English (event messages and details, incident
// summaries and errors, failed deliveries, report notes), shown and mailed in the interface
// language: a stored text that reads as the English table's text of one of the keys listed in
// stored_texts.cpp, its placeholders standing for any text, comes out as that key's text in
// the language of the callables; any other text comes out as it is.

#include "envelorix/lang/translation.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace envelorix {

QString translate_stored_text(const QString &text, const TranslateFn &translate = {},
                              const FormatTranslationFn &format_translation = {});
// A line that names an item and then tells of it ("INBOX UID 3: <reason>"): the line as a
// stored text, else what follows the first ": " after which a stored text stands; any other
// line as it is.
QString translate_stored_line(const QString &line, const TranslateFn &translate = {},
                              const FormatTranslationFn &format_translation = {});
// The text in the language of `format_translation` when it reads as the English text of one
// of `keys`, which must be among the stored texts above, else nothing.
std::optional<QString> translate_stored_text_of(const QString &text, const QStringList &keys,
                                                const FormatTranslationFn &format_translation = {});

}  // namespace envelorix
