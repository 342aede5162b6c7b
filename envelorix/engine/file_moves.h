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
// Copies `source` to `target` (replacing it) through a temporary file in the target folder,
// so the target is never seen half-written and an old copy is replaced only by a whole one.
void copy_replacing(const QString &source, const QString &target);
// Moves `source` to `target`, replacing it. Across volumes the copy is completed first and
// the source removed only afterwards, so an interruption leaves the file in one piece.
void move_replacing(const QString &source, const QString &target);
void make_folder(const QString &folder);

}  // namespace envelorix::file_moves
