#pragma once

// Saving the parts of a received message as files, and decoding its text parts.

#include "envelorix/mail/mime_reader.h"

#include <QString>
#include <functional>

namespace envelorix {

// The last suffix of a file name with its dot (".pdf"); none for ".name" and "name.".
QString file_name_suffix(const QString &name);

// The usual file extension of a MIME type with its dot (".png"), or none.
QString guess_part_suffix(const QString &content_type);

// The part's text: charset of the part (UTF-8 when none or unknown), bad bytes dropped.
QString decode_message_text_part(const MimeLeaf &part);
// The same for a part that visit_mime_leaves hands over, its payload read now; a stop of
// the visit ends the decoding too (MailStoppedError).
QString decode_message_text_part(const MimeLeaf &part, const MimePayload &payload);

// The part's file name (or default_name) cleaned of path and control characters and
// shortened, as it is saved.
QString message_part_file_name(const MimeLeaf &part, const QString &default_name);

// name, else "name_1.ext", "name_2.ext", ...: the first that taken() refuses.
QString free_part_file_name(const QString &name, const std::function<bool(const QString &)> &taken);

// Saves the payload under the part's file name (or default_name), cleaned of path and
// control characters, as "name_1.ext", "name_2.ext", ... when taken. Gives the full path,
// or empty text when the part has no payload. Creates target_folder when needed. The
// payload goes to the file as it is read, never whole in memory.
QString write_message_part_file(const MimeLeaf &part, const MimePayload &payload, const QString &target_folder,
                                const QString &default_name);

}  // namespace envelorix
