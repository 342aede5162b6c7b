#pragma once

// Shared helpers: the data folder and resource paths, the settings file, timestamps,
// template date and sender variables, file-name cleaning and text helpers.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace envelorix {

// --- Paths -------------------------------------------------------------------------
// The data folder is the folder of the running executable (links resolved). Tests point
// it elsewhere with set_data_dir_override.
void set_data_dir_override(const QString &path);
QString executable_root_dir();
QString app_data_dir();
QString database_path();
QString settings_path();
QString cipher_key_path();
// Whether path (links resolved) is the store's database, one of its journals or the key file.
// Nothing but SQLite may open the database files: an open and close by any other descriptor
// in this process drops SQLite's locks on them.
bool is_store_file(const QString &path);
// The same paths, links resolved, for a caller that checks many files against them.
QStringList store_file_paths();
// The program's own files as named in the data folder: the store's files (above) and the
// settings file. Nothing of them is ever read as an attachment or copied elsewhere.
QStringList program_files();
// The same, links resolved.
QStringList program_file_paths();
// Which file the path names now, links followed: its device and inode; none when nothing is
// there. Where the system tells no inodes, every existing file reads as (0, 0).
std::optional<std::pair<quint64, quint64>> file_identity(const QString &path);
// Read-only assets are compiled in; the resource root is ":/".
QString resource_root();
std::optional<QString> resolve_app_icon_png();
QString resolve_ui_icon_path(const QString &name);
QString template_images_dir();
QString template_image_relative_path(const QString &filename);
QString resolve_template_image_path(const QString &relative_path);
QString ensure_bundled_template_image(const QString &filename);

// --- Settings file -------------------------------------------------------------------
AppSettings load_settings(const QString &path);
void save_settings(const QString &path, const AppSettings &settings);

// --- Values --------------------------------------------------------------------------
// Local wall-clock time as "%Y-%m-%d %H:%M:%S".
QString timestamp_string();
QString timestamp_string(const QDateTime &moment);
// Parses the stored timestamp form; no value when it does not match exactly.
std::optional<QDateTime> parse_timestamp(const QString &text);
// The day `moment` falls on in the local zone, as moment.toLocalTime().date() gives it, with
// the zone as the system last read it: QDateTime's own conversion has the zone file looked up
// again on every call, which a run converting a date per message pays for each one. A run
// calls refresh_local_zone() once first, so a zone changed since is the one used.
void refresh_local_zone();
QDate local_date(const QDateTime &moment);
Json build_datetime_template_context(const std::optional<QDateTime> &now = std::nullopt);

extern const std::vector<std::pair<QString, QString>> DEFAULT_SENDER_TEMPLATE_FIELDS;
Json normalize_sender_template_fields(const Json &raw);
Json normalize_sender_template_fields(const QString &raw_json);
Json build_sender_template_context(const Json &sender_fields, const QString &sender_display_name,
                                   const QString &sender_email, const QString &reply_to);
QString slugify_filename(const QString &value);

// --- Text ----------------------------------------------------------------------------
// Lower-casing of ASCII letters only (name rules of the store).
QString ascii_lower(const QString &text);
// The one form in which record names are compared, by every save, import and the full
// replace alike: white space cut from both ends, ASCII letters lower-cased. So whatever the
// store accepted one save at a time, a full-configuration import of it accepts too.
QString name_key(const QString &name);
// A record's name on one line: each run of line breaks and tabs becomes one blank. Names
// pasted with them would otherwise show as several lines in lists and the history.
QString single_line_name(const QString &name);
// `text` with every occurrence of each non-empty secret replaced by "********": a server
// may echo the password in an answer that is shown to the user.
QString masked_secrets(QString text, const QStringList &secrets);
// Full Unicode lower-casing (Python's str.lower()).
QString unicode_lower(const QString &text);
// Windows-1252 decoding and encoding; the five undefined bytes (0x81, 0x8D, 0x8F, 0x90, 0x9D)
// fail the whole conversion.
std::optional<QString> decode_windows_1252(const QByteArray &bytes);
std::optional<QByteArray> encode_windows_1252(const QString &text);
std::optional<QByteArray> encode_latin1(const QString &text);
std::optional<QString> decode_utf8_strict(const QByteArray &bytes);

}  // namespace envelorix
