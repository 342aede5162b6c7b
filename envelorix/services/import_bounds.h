#pragma once

#include <QtGlobal>

namespace envelorix {

// What an import takes, far beyond any real record: a file past these bounds is refused
// before anything is written, naming the entry and the field, instead of stalling the window
// and filling the memory. Texts count characters.
inline constexpr qsizetype IMPORT_MAX_NAME_CHARS = 1'000;        // names, hosts, addresses, codes
inline constexpr qsizetype IMPORT_MAX_SUBJECT_CHARS = 10'000;
inline constexpr qsizetype IMPORT_MAX_TEXT_CHARS = 1 << 20;      // descriptions, lists, variables
inline constexpr qsizetype IMPORT_MAX_BODY_CHARS = 8 << 20;      // template bodies, workflow settings
inline constexpr qsizetype IMPORT_MAX_IMAGE_BYTES = 25 << 20;    // one template image

}  // namespace envelorix
