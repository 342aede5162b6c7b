#include "envelorix/core/utils.h"

#include "envelorix/core/errors.h"
#include "envelorix/lang/translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTimeZone>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace envelorix {

namespace {

std::mutex &override_mutex() {
    static std::mutex m;
    return m;
}
QString &data_dir_override() {
    static QString path;
    return path;
}

QString ensure_dir(const QString &path) {
    if (!QDir().mkpath(path)) throw io_error(QStringLiteral("Could not create the folder %1.").arg(path));
    return path;
}

// Code points of 0x80..0x9F in Windows-1252; 0 marks the five undefined bytes.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

// --- Paths -------------------------------------------------------------------------

void set_data_dir_override(const QString &path) {
    std::lock_guard lock(override_mutex());
    data_dir_override() = path;
}

QString executable_root_dir() {
    {
        std::lock_guard lock(override_mutex());
        if (!data_dir_override().isEmpty()) return data_dir_override();
    }
    const QString dir = QCoreApplication::applicationDirPath();
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    return canonical.isEmpty() ? dir : canonical;
}

QString app_data_dir() { return ensure_dir(executable_root_dir()); }

QString database_path() { return QDir(app_data_dir()).filePath(QStringLiteral("envelorix.db")); }

QString settings_path() { return QDir(app_data_dir()).filePath(QStringLiteral("envelorix-settings.json")); }

QString cipher_key_path() { return QDir(app_data_dir()).filePath(QStringLiteral("envelorix.key")); }

namespace {

QString canonical_path(const QString &path) {
    const QFileInfo info(path);
    const QString resolved = info.canonicalFilePath();
    if (!resolved.isEmpty()) return resolved;
    // Not there (yet): its folder resolved, the name as given.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? info.absoluteFilePath() : QDir(folder).filePath(info.fileName());
}

// The store's files as named beside the executable.
QStringList named_store_files() {
    const QString database = QDir(executable_root_dir()).filePath(QStringLiteral("envelorix.db"));
    return {database, database + QStringLiteral("-wal"), database + QStringLiteral("-shm"),
            database + QStringLiteral("-journal"), QDir(executable_root_dir()).filePath(QStringLiteral("envelorix.key"))};
}

}  // namespace

std::optional<std::pair<quint64, quint64>> file_identity(const QString &path) {
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return std::pair<quint64, quint64>(quint64(info.st_dev), quint64(info.st_ino));
#else
    if (!QFile::exists(path)) return std::nullopt;
    return std::pair<quint64, quint64>(0, 0);
#endif
}

QStringList store_file_paths() {
    QStringList paths;
    for (const QString &store : named_store_files()) paths << canonical_path(store);
    return paths;
}

QStringList program_files() {
    // The instance lock tells the process's id, host and machine: no file to mail either.
    return named_store_files() << QDir(executable_root_dir()).filePath(QStringLiteral("envelorix-settings.json"))
                               << QDir(executable_root_dir()).filePath(QStringLiteral("envelorix-instance.lock"));
}

QStringList program_file_paths() {
    QStringList paths;
    for (const QString &file : program_files()) paths << canonical_path(file);
    return paths;
}

bool is_store_file(const QString &path) {
    if (path.isEmpty()) return false;
    // An existing file is told by its identity, a stat each, where resolving every path reads
    // every link on the way; a hard link to the store is found too.
    std::error_code code;
    const std::filesystem::path file(QFile::encodeName(path).toStdString());
    if (std::filesystem::exists(file, code)) {
        for (const QString &store : named_store_files()) {
            std::error_code ignored;
            if (std::filesystem::equivalent(file, std::filesystem::path(QFile::encodeName(store).toStdString()), ignored))
                return true;
        }
        return false;
    }
    return store_file_paths().contains(canonical_path(path));
}

QString resource_root() { return QStringLiteral(":/"); }

std::optional<QString> resolve_app_icon_png() {
    for (const QString &candidate : {QStringLiteral("assets/app_icon.png"), QStringLiteral("app_icon.png")}) {
        const QString path = resource_root() + candidate;
        if (QFileInfo::exists(path)) return path;
    }
    return std::nullopt;
}

QString resolve_ui_icon_path(const QString &name) {
    return resource_root() + QStringLiteral("assets/icons/") + name + QStringLiteral(".svg");
}

QString template_images_dir() {
    return ensure_dir(QDir(executable_root_dir()).filePath(QStringLiteral("resources/template-images")));
}

QString template_image_relative_path(const QString &filename) {
    return QStringLiteral("resources/template-images/") + filename;
}

QString resolve_template_image_path(const QString &relative_path) {
    if (QDir::isAbsolutePath(relative_path)) return relative_path;
    return executable_root_dir() + QLatin1Char('/') + relative_path;
}

QString ensure_bundled_template_image(const QString &filename) {
    const QString source = resource_root() + QStringLiteral("assets/template-images/") + filename;
    const QString target = QDir(template_images_dir()).filePath(filename);
    QFile in(source);
    if (!in.exists()) return target;
    if (!in.open(QIODevice::ReadOnly))
        throw io_error(QStringLiteral("Could not read %1: %2").arg(source, in.errorString()));
    const QByteArray bytes = in.readAll();
    QFile existing(target);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes) return target;
    existing.close();
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw io_error(QStringLiteral("Could not write %1: %2").arg(target, out.errorString()));
    return target;
}

// --- Settings file -------------------------------------------------------------------

AppSettings load_settings(const QString &path) {
    const Json data = load_json(path, Json::object());
    return AppSettings::from_dict(data.is_object() ? data : Json::object());
}

void save_settings(const QString &path, const AppSettings &settings) {
    const bool existed = QFileInfo::exists(path);
    save_json(path, settings.to_dict());
    if (!existed) QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// --- Values --------------------------------------------------------------------------

QString timestamp_string() { return timestamp_string(QDateTime::currentDateTime()); }

QString timestamp_string(const QDateTime &moment) {
    return moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

std::optional<QDateTime> parse_timestamp(const QString &text) {
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$"));
    if (!form.match(text).hasMatch()) return std::nullopt;
    QDateTime parsed = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!parsed.isValid()) return std::nullopt;
    return parsed;
}

void refresh_local_zone() { ::tzset(); }

QDate local_date(const QDateTime &moment) {
    if (!moment.isValid()) return {};
    // A moment told against UTC needs no zone to give its seconds; those from 1970 to 2037 are
    // the range QDateTime hands to the C library too.
    if (moment.timeSpec() == Qt::UTC || moment.timeSpec() == Qt::OffsetFromUTC) {
        const qint64 seconds = moment.toSecsSinceEpoch();
        struct tm parts {};
        const time_t when = time_t(seconds);
        if (seconds >= 0 && seconds <= std::numeric_limits<qint32>::max() && ::localtime_r(&when, &parts))
            return QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    }
    return moment.toLocalTime().date();
}

Json build_datetime_template_context(const std::optional<QDateTime> &now) {
    const QDate date = (now ? *now : QDateTime::currentDateTime()).date();
    Json context = Json::object();
    context["dd"] = QStringLiteral("%1").arg(date.day(), 2, 10, QLatin1Char('0'));
    context["mm"] = QStringLiteral("%1").arg(date.month(), 2, 10, QLatin1Char('0'));
    context["yyyy"] = QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0'));
    return context;
}

const std::vector<std::pair<QString, QString>> DEFAULT_SENDER_TEMPLATE_FIELDS = {
    {QStringLiteral("FirstName"), QStringLiteral("Sender first name")},
    {QStringLiteral("LastName"), QStringLiteral("Sender last name")},
    {QStringLiteral("company"), QStringLiteral("Sender company")},
    {QStringLiteral("phone"), QStringLiteral("Sender phone")},
    {QStringLiteral("website"), QStringLiteral("Sender website")},
};

Json normalize_sender_template_fields(const QString &raw_json) {
    return normalize_sender_template_fields(parse_json_text(raw_json, Json::object()));
}

Json normalize_sender_template_fields(const Json &raw) {
    Json source = raw;
    if (source.is_string()) source = parse_json_text(source.get<QString>(), Json::object());
    Json fields = Json::object();
    if (source.is_object()) {
        for (auto it = source.begin(); it != source.end(); ++it) {
            QString key = QString::fromStdString(it.key()).trimmed();
            if (key.isEmpty()) continue;
            if (key.startsWith(QStringLiteral("sender."))) {
                key = key.mid(key.indexOf(QLatin1Char('.')) + 1).trimmed();
                if (key.isEmpty()) continue;
            }
            fields[key.toStdString()] = it->is_null() ? QString() : py_str(*it);
        }
    }
    for (const auto &[field, description] : DEFAULT_SENDER_TEMPLATE_FIELDS) {
        (void)description;
        if (!fields.contains(field.toStdString())) fields[field.toStdString()] = "";
    }
    return fields;
}

Json build_sender_template_context(const Json &sender_fields, const QString &sender_display_name,
                                   const QString &sender_email, const QString &reply_to) {
    Json sender = normalize_sender_template_fields(sender_fields);
    const std::pair<const char *, QString> extras[] = {
        {"display_name", sender_display_name.trimmed()},
        {"email", sender_email.trimmed()},
        {"reply_to", reply_to.trimmed()},
    };
    for (const auto &[key, value] : extras) {
        if (!value.isEmpty() && !sender.contains(key)) sender[key] = value;
    }
    Json context = Json::object();
    context["sender"] = sender;
    return context;
}

QString slugify_filename(const QString &value) {
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]+"));
    QString result = value.trimmed();
    result.replace(unsafe, QStringLiteral("_"));
    auto strippable = [](QChar c) { return c == QLatin1Char('.') || c == QLatin1Char('_'); };
    qsizetype start = 0, end = result.size();
    while (start < end && strippable(result.at(start))) ++start;
    while (end > start && strippable(result.at(end - 1))) --end;
    result = result.mid(start, end - start);
    return result.isEmpty() ? QStringLiteral("item") : result;
}

// --- Text ----------------------------------------------------------------------------

QString masked_secrets(QString text, const QStringList &secrets) {
    for (const QString &secret : secrets)
        if (!secret.isEmpty()) text.replace(secret, QStringLiteral("********"));
    return text;
}

QString ascii_lower(const QString &text) {
    QString result = text;
    for (QChar &c : result) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) c = QChar(c.unicode() + 32);
    }
    return result;
}

QString unicode_lower(const QString &text) { return text.toLower(); }

QString name_key(const QString &name) { return ascii_lower(single_line_name(name).trimmed()); }

QString single_line_name(const QString &name) {
    const auto breaks = [](QChar c) {
        return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t') || c == QLatin1Char('\v') ||
               c == QLatin1Char('\f') || c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029);
    };
    if (std::none_of(name.begin(), name.end(), breaks)) return name;
    QString out;
    out.reserve(name.size());
    bool in_run = false;
    for (const QChar c : name) {
        if (breaks(c)) {
            if (!in_run) out += QLatin1Char(' ');
            in_run = true;
            continue;
        }
        in_run = false;
        out += c;
    }
    return out;
}

std::optional<QString> decode_windows_1252(const QByteArray &bytes) {
    QString result;
    result.reserve(bytes.size());
    for (char raw : bytes) {
        const auto byte = static_cast<unsigned char>(raw);
        if (byte >= 0x80 && byte <= 0x9F) {
            const char16_t code = kCp1252High[byte - 0x80];
            if (code == 0) return std::nullopt;
            result.append(QChar(code));
        } else {
            result.append(QChar(byte));
        }
    }
    return result;
}

std::optional<QByteArray> encode_windows_1252(const QString &text) {
    QByteArray result;
    result.reserve(text.size());
    for (QChar c : text) {
        const char16_t code = c.unicode();
        if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) {
            result.append(static_cast<char>(code));
            continue;
        }
        int found = -1;
        for (int i = 0; i < 32; ++i) {
            if (kCp1252High[i] != 0 && kCp1252High[i] == code) { found = i; break; }
        }
        if (found < 0) return std::nullopt;
        result.append(static_cast<char>(0x80 + found));
    }
    return result;
}

std::optional<QByteArray> encode_latin1(const QString &text) {
    QByteArray result;
    result.reserve(text.size());
    for (QChar c : text) {
        if (c.unicode() > 0xFF) return std::nullopt;
        result.append(static_cast<char>(c.unicode()));
    }
    return result;
}

std::optional<QString> decode_utf8_strict(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

}  // namespace envelorix
