#pragma once

// JSON written and counted as a stream, for texts too large to build as a document: the
// entries of a 100,000-row address book.

#include "envelorix/core/json.h"

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace envelorix {

// A UTF-8 text as a quoted JSON string, escaped as the stored JSON writers escape it.
void append_json_string(std::string_view text, std::string &out);

// The number of elements of the list the text holds, counted without building it; 0 when
// the text is not a JSON list.
qsizetype json_list_size(const QString &text);
// The same over UTF-8, where only JSON's own blanks may surround the list.
qsizetype json_list_size(std::string_view utf8);

// Calls `each` with every member of the list the text holds, in order, each built on its own
// and let go before the next: a book of 100,000 rows is read without its whole document.
// True for a list or a blank text; false when the text is not one JSON list, by then `each`
// may have had the members before the fault.
bool for_each_json_list_member(const QString &text, const std::function<void(Json &&)> &each);

// The first `objects` elements of the list the text holds that are objects, as a JSON list of
// their own; nothing when the text is not a JSON list. The whole text is checked, but only
// those elements are copied: a preview of a large book builds no more than it shows.
std::optional<QString> json_list_head(const QString &text, qsizetype objects);

// The first element that is an object of the JSON list that a UTF-8 text begins with, read
// from the start of a text that may go on (`whole` false): `more` when the text ends before
// that element does, so that a longer start may hold it; `none` when the list holds no object
// before its end, or the text read is no JSON list. A large book's first row is found from
// the first bytes of its entries.
struct JsonListStart {
    enum class State { found, none, more };
    State state = State::none;
    std::string object;  // when found
};
JsonListStart json_list_first_object(std::string_view utf8, bool whole);

}  // namespace envelorix
