#pragma once

// Copies and moves of files that an interruption never leaves half done, and the path
// conversions they share with the folder scan of the send-from-folder runner.

#include <QString>

#include <filesystem>
#include <system_error>

namespace envelorix::file_moves {

// A path as the file system takes it and back: names are bytes on Unix.
std::filesystem::path to_fs(const QString &path);
QString from_fs(const std::filesystem::path &path);
QString system_error_text(const std::error_code &code);

// Whether two paths name the same file: resolved alike, or the same file on disk.
bool same_file(const QString &a, const QString &b);
// Copies `source` into `folder` under its own name or, when another file holds that name, under
// the first free one ("report (2).pdf", "report (3).pdf", ...): nothing in the folder is ever
// replaced. The copy is written under a temporary name and takes its name whole, so it is never
// seen half-written. A file there that already is this copy (same size, time and content, as
// an interrupted earlier attempt leaves it) counts as the copy. Gives the copy's path.
QString copy_into(const QString &source, const QString &folder);
// Moves `source` into `folder` by the same rule and gives its new path. Across volumes the copy
// is completed first and the source removed only afterwards, so an interruption leaves the file
// in one piece.
QString move_into(const QString &source, const QString &folder);
// The name a newcomer takes as the `number`th file of that name: the name itself for 1, else
// " (number)" before its last extension.
QString numbered_file_name(const QString &name, int number);
void make_folder(const QString &folder);

}  // namespace envelorix::file_moves
