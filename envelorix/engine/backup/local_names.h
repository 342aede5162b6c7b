#pragma once

// The names a local backup gives what it writes: one folder per server folder inside the run
// folder, the run folder itself and the message files. They keep the letters and digits of
// every script, so "Отправленные" and "Входящие" stay two folders a user can tell apart, and
// they fit the 255 bytes a file system allows for one name however many bytes a letter takes.

#include <QString>
#include <QStringList>
#include <vector>

namespace envelorix {

// The most bytes of UTF-8 a name of a file or folder may take on the file systems the program
// writes to (ext4, APFS, HFS+ in practice).
inline constexpr int MAX_LOCAL_NAME_BYTES = 255;

// `text` cut to at most `max_bytes` bytes of UTF-8, between two characters as a reader sees
// them (a letter keeps its accents, a pair of surrogates stays whole).
QString cut_to_utf8_bytes(const QString &text, int max_bytes);

// The local folder of one server folder: the name as the server knows it (modified UTF-7 read
// back, so a typed and a listed spelling of one folder give one name), with each character a
// file name cannot hold or that would be unsafe replaced by "_" ("/", NUL and the other
// control characters, dots at the start, and halves of a surrogate pair), cut to
// MAX_LOCAL_NAME_BYTES.
QString backup_folder_name(const QString &server_folder);

// The local folders of `server_folders`, one per entry and in their order. Two server folders
// never share one: a name already given to an earlier folder, compared as a file system that
// ignores letter case and Unicode normalisation compares names (macOS and Windows by default),
// is given with " (2)", " (3)", ... instead. Two spellings of one server folder share one.
std::vector<QString> backup_folder_names(const QStringList &server_folders);

// A part of a file name made of outside text (a subject, a sender, the run-name template):
// trimmed, every run of characters other than letters, digits and marks of any script, ".",
// "_" and "-" replaced by one "_", dots and underscores removed at both ends; `fallback` when
// nothing is left. Text in Latin letters keeps the spelling the backup always gave it.
QString backup_name_part(const QString &text, const QString &fallback);

// The run folder's name from its rendered name template ("item" when nothing is left), short
// enough that the time, ".zip", ".partial" and the ZIP library's temporary suffix still fit.
QString backup_run_name(const QString &rendered_template);

// The name a run's output (folder, or ZIP without ".zip") tries at its `attempt`th try, from
// 0: the run name itself, then with "_" and the local time `time` ("HHMMSS") of the run, then
// that with " (2)", " (3)", ... as a file moved beside one of its name is numbered.
QString backup_output_name(const QString &run_name, const QString &time, int attempt);

// A message file's base name from its parts (date, subject, sender, UID): joined by "_", cut to
// `max_characters` and then short enough that a counter and ".eml" still fit.
QString backup_message_base_name(const QStringList &parts, int max_characters);

}  // namespace envelorix
