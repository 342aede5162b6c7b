// Runner of the category "send_folder": lists a folder, mails each new, complete file once
// and moves it on; a file that keeps failing is parked in the error folder.
//
// Once per file: the run memory is written to the store after every file, and a file is
// remembered as mailed only when it did not change while the mail went out, so a copier
// still writing never records half a file. Before its mail goes to the server the file is
// noted as being sent; a note left standing (a crash, a store that refused the record of
// the mail) means it may have gone out, and the file is parked rather than mailed again.

#include "envelorix/core/errors.h"
#include "envelorix/engine/file_moves.h"
#include "envelorix/engine/run_address_books.h"
#include "envelorix/engine/schedule_helper.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/core/utils.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>
#include <system_error>

namespace envelorix {

namespace {

namespace fs = std::filesystem;
using namespace file_moves;

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity NAME_CASE = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity NAME_CASE = Qt::CaseSensitive;
#endif

// A name that does not survive the trip into text and back (bytes that are not valid in
// the file-name encoding) cannot be opened through its text form; such files are left alone.
bool addressable(const fs::path &path, const QString &text) {
#ifndef Q_OS_WIN
    // Most names give back their very bytes, which is cheaper to see than a path to build.
    const QByteArray encoded = QFile::encodeName(text);
    if (QByteArrayView(encoded) == QByteArrayView(path.native().data(), qsizetype(path.native().size()))) return true;
#endif
    return to_fs(text) == path;
}

// A path whose bytes are not all valid UTF-8, readable and unambiguous: valid sequences as
// they are, every other byte (and each control character and backslash) as \xNN.
QString escaped_path(const fs::path &path) {
#ifdef Q_OS_WIN
    return from_fs(path);
#else
    const std::string &bytes = path.native();
    QString out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length > 1 && i + length <= bytes.size()) {
            const QByteArray sequence = QByteArray::fromStdString(bytes.substr(i, length));
            if (decode_utf8_strict(sequence)) {
                out += QString::fromUtf8(sequence);
                i += length;
                continue;
            }
        }
        if (length == 1 && lead >= 0x20 && lead != 0x7F && lead != '\\') {
            out += QLatin1Char(char(lead));
        } else {
            out += QStringLiteral("\\x%1").arg(lead, 2, 16, QLatin1Char('0'));
        }
        ++i;
    }
    return out;
#endif
}

AppError not_found(const QString &what, const QString &path) {
    return AppError(WorkflowService::_english_format(what, {{QStringLiteral("path"), path}}), ErrorKind::NotFound);
}

AppError file_not_found(const QString &path) { return not_found(QStringLiteral("File not found: {path}"), path); }

QString text_of(const Json &section, const char *key) {
    auto it = section.find(key);
    return it == section.end() ? QString() : WorkflowService::_value_text(*it);
}

bool flag_of(const Json &section, const char *key, bool fallback) {
    auto it = section.find(key);
    return it == section.end() ? fallback : json_truthy(*it);
}

qint64 number_of(const Json &section, const char *key, qint64 fallback) {
    auto it = section.find(key);
    return it == section.end() ? fallback : json_whole_number(*it, fallback, QString::fromLatin1(key));
}

// Python's splitext on a bare name: a leading run of dots starts no extension.
std::pair<QString, QString> split_extension(const QString &name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) return {name, QString()};
    for (qsizetype i = 0; i < dot; ++i)
        if (name.at(i) != QLatin1Char('.')) return {name.left(dot), name.mid(dot + 1)};
    return {name, QString()};
}

QString filename_pattern(const Json &filters) {
    const QString pattern = text_of(filters, "filename_pattern").trimmed();
    return pattern.isEmpty() ? QStringLiteral("*") : pattern;
}

// The extensions a file may have, lower case and without their dots; none means any.
QStringList filter_extensions(const Json &filters) {
    QStringList extensions;
    for (const QString &item : text_of(filters, "extensions").split(QLatin1Char(','))) {
        QString extension = item.trimmed().toLower();
        if (extension.isEmpty()) continue;
        while (extension.startsWith(QLatin1Char('.'))) extension.remove(0, 1);
        extensions << extension;
    }
    return extensions;
}

// The order in which a listing is handled: paths compared component by component in
// code-point order (UTF-8 bytes sort that way). Every separator becomes a NUL byte, which no
// name holds and which sorts before any other byte, so one comparison of two whole keys
// orders them as the comparison of their components would.
QByteArray path_sort_key(const QString &path) {
    QByteArray key = (NAME_CASE == Qt::CaseInsensitive ? path.toLower() : path).toUtf8();
    key.replace('/', '\0');
    return key;
}

bool is_identifier(const QString &name) {
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return identifier.match(name).hasMatch();
}

// A file-name pattern piece that holds placeholders, as a regular expression: "*", "?",
// "{name}" captures (repeats must match the first capture), everything else literal.
struct PlaceholderMatcher {
    QRegularExpression expression;
    QStringList names;  // capture group i + 1 holds names[i]
};

// A file of the listing and its memory key, its path with every link resolved.
struct ListedFile {
    QString path;
    QString key;
};

struct FileCounters {
    qint64 matched = 0, sent = 0, already_processed = 0, waiting_for_stability = 0, error_files = 0,
           parked_errors = 0, retry_skipped = 0;
};

class SendFolderRun {
public:
    SendFolderRun(WorkflowService &engine, Workflow &workflow)
        : _engine(engine),
          _workflow(workflow),
          _filters(WorkflowService::_section(workflow.config, "filters")),
          _pattern(filename_pattern(_filters)),
          _extensions(filter_extensions(_filters)),
          _actions(WorkflowService::_section(workflow.config, "actions")),
          _mailer(engine.mail_service(), engine.storage()),
          _books(engine.storage()) {}
    SendFolderRun(const SendFolderRun &) = delete;
    SendFolderRun &operator=(const SendFolderRun &) = delete;
    ~SendFolderRun() {
        // Whatever else happened, the memory handed back holds no forgotten entry. Should
        // that fail, the entries stay: remembered a while longer, which sends nothing twice.
        try {
            _bury_forgotten();
        } catch (...) {
        }
    }

    WorkflowExecutionResult run();

private:
    // Configuration
    QString _source_folder() const;
    qint64 _error_retry_limit() const;
    QString _resolve_action_dir(const char *key, const QString &default_name) const;

    // Listing and filters
    std::vector<ListedFile> _scan_source_files() const;
    void _report_unaddressable_files() const;
    bool _matches_filters(const QString &path);
    // The file-name pattern's matcher of a piece as rendered, compiled once per run.
    const std::optional<PlaceholderMatcher> &_placeholder_matcher(const QString &rendered) const;
    const QRegularExpression &_wildcard_expression(const QString &rendered) const;
    QStringList _split_filename_patterns(const QString &text) const;
    // The pattern's pieces rendered for a file's values.
    QStringList _rendered_pattern_pieces(const QString &pattern, const Json &context) const;
    static std::optional<PlaceholderMatcher> _compile_filename_pattern(const QString &piece);
    bool _filename_pattern_match(const QString &name, const QString &pattern, const Json &context) const;
    std::optional<Json> _filename_pattern_placeholder_match(const QString &name, const QString &pattern,
                                                            const Json &context) const;
    Json _build_file_context(const QString &path) const;
    Json _extract_variables(const QString &path, const Json &context);

    // Run memory
    bool _is_file_stable(const QString &path) const;
    QString _file_fingerprint(const QString &path) const;
    // The same for a file whose key is known, without resolving its path again.
    static QString _fingerprint_with_key(const QFileInfo &info, const QString &key);
    // The remembered fingerprint of a file, found through an index of the map made at first
    // use: the map keeps its members in insertion order and finds one by reading them all.
    const Json *_processed_entry(const std::string &key) const;
    bool _was_file_already_processed(const QString &key, const QString &fingerprint) const;
    void _remember_processed_file(const QString &key, const QString &fingerprint);
    bool _should_skip_failed_file(const QString &key, const QString &fingerprint) const;
    int _remember_failed_attempt(const QString &key, const QString &fingerprint, bool final_error);
    void _mark_file_error_parked(const QString &key, const QString &fingerprint);
    void _clear_failed_file_state(const QString &key);
    // Files whose mail was handed to the server and not yet recorded: {key: fingerprint}.
    Json &_sending_files() { return WorkflowService::_runtime_map(_workflow, "sending_files"); }
    bool _may_have_been_sent(const QString &key, const QString &fingerprint);
    void _forget_sending(const QString &key);
    void _park_possibly_sent(const QString &path, const QString &key);
    // Notes of files no longer in the folder: parked while the store refused the write
    // that followed, or taken away by the user.
    void _drop_notes_of_absent_files();
    const std::set<std::string> &_present_keys();
    // Caps a file map of the run memory without forgetting a file still in the folder: a
    // forgotten file that is still there would be mailed again.
    void _cap_file_memory(const char *section);
    // Takes the entries the cap forgot out of the memory maps.
    void _bury_forgotten();
    Json &_pending_file_actions();
    // Notes a member of the memory as set or removed; _persist writes the noted ones.
    void _touch(const char *section, const QString &key, bool removed = false) {
        _changed.push_back({section, key.toStdString(), removed});
    }
    void _persist();

    // Sending and file actions
    void _send_file(const QString &path, const QString &key, const QString &fingerprint);
    void _record_failure(const QString &path, const QString &key, const std::exception &error);
    QStringList _workflow_attachments_for_file(const QString &path, const Json &context) const;
    void _apply_file_actions(const QString &path);
    bool _file_actions_change_something(const QString &path) const;
    void _finish_file_actions(const QString &path, const QString &key);
    void _move_file_to_error(const QString &path);
    static bool _is_retryable_file_error(const std::exception &error);
    void _pause(qint64 milliseconds) const;

    WorkflowExecutionResult _result() const;

    WorkflowService &_engine;
    Workflow &_workflow;
    const Json _filters;
    // Of the filters, read once a run: they are the same for every file.
    const QString _pattern;
    const QStringList _extensions;
    const Json _actions;
    QString _source;
    mutable QStringList _unaddressable;  // escaped paths of files whose names are not valid text
    std::vector<ListedFile> _listed;              // every file the scan found
    std::optional<std::set<std::string>> _present;  // their memory keys, made when first needed
    FileCounters _count;
    qint64 _max_emails = 100;
    bool _limit_reached = false;
    Json _deliveries = Json::array();
    // The rest of the filters, read where the first file needs them (so an invalid value
    // fails where it always did): they too are the same for every file.
    std::optional<QString> _regex_text;
    std::optional<std::pair<qint64, qint64>> _size_limits_kb;  // min, max
    std::optional<QString> _path_contains;
    mutable std::optional<qint64> _stable_seconds;
    mutable std::optional<bool> _duplicate_prevention;
    // The filter and extraction expressions, compiled at first use.
    std::optional<QRegularExpression> _filter_regex;
    std::optional<QRegularExpression> _extraction_regex;
    // Rendered pattern pieces and their compiled forms; bounded, as a piece may hold the file's own values.
    mutable std::map<QString, std::optional<PlaceholderMatcher>> _placeholder_matchers;
    mutable std::map<QString, QRegularExpression> _wildcard_expressions;
    mutable std::optional<std::pair<QString, QStringList>> _plain_pattern_pieces;  // pattern, pieces
    mutable std::optional<Json> _run_base_context;  // the date and time values, made once per run
    // Positions of the processed-files members; entries are only added during a run, at the end.
    mutable std::optional<std::unordered_map<std::string, std::size_t>> _processed_index;
    RunMailer _mailer;  // one SMTP session for the run's mails
    RunAddressBooks _books;  // read once per run
    // Members of the memory changed since it was last written; a file's handling touches a
    // few, so writing them costs the same however many files the memory remembers.
    std::vector<RunMemoryChange> _changed;
    // Entries the cap has forgotten (and the store deleted) that are still in the maps:
    // taking one out of a map moves every later entry, so they go out together, in batches.
    // Only files no longer in the folder are forgotten, so no lookup of this run meets one.
    std::map<std::string, std::unordered_set<std::string>> _forgotten;
};

// --- Configuration -------------------------------------------------------------------------

QString SendFolderRun::_source_folder() const {
    return WorkflowService::_expand_user(text_of(WorkflowService::_section(_workflow.config, "trigger"), "folder_path"));
}

qint64 SendFolderRun::_error_retry_limit() const {
    return std::max<qint64>(1, number_of(_actions, "error_retry_limit", 3));
}

// A result folder: the configured one ("~" expanded, relative to the working folder), else
// `default_name` inside the source folder as configured; empty when there is neither.
QString SendFolderRun::_resolve_action_dir(const char *key, const QString &default_name) const {
    const QString configured = text_of(_actions, key).trimmed();
    if (!configured.isEmpty()) return QFileInfo(WorkflowService::_expand_user(configured)).absoluteFilePath();
    if (default_name.isEmpty()) return QString();
    return QFileInfo(QDir(_source).filePath(default_name)).absoluteFilePath();
}

// --- Listing -----------------------------------------------------------------------------------

std::vector<ListedFile> SendFolderRun::_scan_source_files() const {
    const QString resolved_source = WorkflowService::_resolved_path(_source);
    QStringList excluded;
    const std::pair<const char *, QString> result_folders[] = {{"move_file_to", QStringLiteral("sent")},
                                                               {"copy_file_to", QString()},
                                                               {"archive_to", QString()},
                                                               {"error_move_file_to", QStringLiteral("error")}};
    for (const auto &[key, default_name] : result_folders) {
        const QString folder = _resolve_action_dir(key, default_name);
        if (folder.isEmpty()) continue;
        const QString resolved = WorkflowService::_resolved_path(folder);
        if (resolved != resolved_source && resolved.startsWith(resolved_source + QLatin1Char('/'), NAME_CASE))
            excluded << resolved + QLatin1Char('/');
    }

    const auto cannot_list = [this](const std::error_code &code) {
        return io_error(WorkflowService::_english_format(QStringLiteral("Folder cannot be read: {path} ({error})"),
                                                         {{QStringLiteral("path"), _source},
                                                          {QStringLiteral("error"), system_error_text(code)}}));
    };
    // A regular file (a link to one counts) whose name can be addressed as text; the others
    // are noted so the run can tell the user about them. Folders below the source are not
    // entered through links, so a file that is no link itself resolves to the resolved source
    // and its path below it; only a link is resolved on its own.
    const fs::path root = to_fs(_source);
    const QStringList store_files = store_file_paths();
    fs::path::string_type root_prefix = root.native();
    if (root_prefix.empty() || root_prefix.back() != fs::path::preferred_separator)
        root_prefix += fs::path::preferred_separator;
    // A name that is addressable decodes on its own as it does within the path, and the
    // prefix ends in a separator: the text below the source is the end of the path's text.
    const qsizetype root_text_size = from_fs(fs::path(root_prefix)).size();
    const auto listed_file = [&](const fs::directory_entry &entry) -> std::optional<ListedFile> {
        std::error_code ignored;
        if (!entry.is_regular_file(ignored)) return std::nullopt;
        const QString path = from_fs(entry.path());
        if (!addressable(entry.path(), path)) {
            _unaddressable << escaped_path(entry.path());
            return std::nullopt;
        }
        const auto &native = entry.path().native();
        ListedFile file{path, QString()};
        if (entry.is_symlink(ignored) || ignored || native.size() <= root_prefix.size() ||
            native.compare(0, root_prefix.size(), root_prefix) != 0) {
            file.key = WorkflowService::_resolved_path(path);
        } else {
            const QString below = path.mid(root_text_size);
            file.key = QDir::cleanPath(resolved_source + QLatin1Char('/') + below);
            // In a source named by its resolved path, the two are one text: held once.
            if (file.key == path) file.key = path;
        }
        // A source folder that holds the program's own data never mails or moves the store.
        // The key is the file's resolved path, so the store's paths are resolved once a run.
        if (store_files.contains(file.key)) return std::nullopt;
        return file;
    };
    std::vector<ListedFile> files;
    std::error_code code;
    if (!flag_of(_filters, "recursive_scan", false)) {
        fs::directory_iterator it(root, code);
        for (; !code && it != fs::directory_iterator(); it.increment(code))
            if (auto file = listed_file(*it)) files.push_back(std::move(*file));
    } else {
        // Links to folders are not followed; a subfolder that cannot be read is passed over,
        // the source folder itself must be readable.
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, code);
        for (; !code && it != fs::recursive_directory_iterator(); it.increment(code)) {
            auto file = listed_file(*it);
            if (!file) continue;
            if (std::none_of(excluded.begin(), excluded.end(),
                             [&](const QString &folder) { return file->key.startsWith(folder, NAME_CASE); }))
                files.push_back(std::move(*file));
        }
    }
    if (code) throw cannot_list(code);
    std::vector<std::pair<QByteArray, std::size_t>> order;
    order.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) order.emplace_back(path_sort_key(files[i].path), i);
    std::sort(order.begin(), order.end());
    std::vector<ListedFile> sorted;
    sorted.reserve(files.size());
    for (const auto &[key, index] : order) sorted.push_back(std::move(files[index]));
    return sorted;
}

// --- File context and file-name patterns --------------------------------------------------------

Json SendFolderRun::_build_file_context(const QString &path) const {
    const QFileInfo info(path);
    if (!info.exists()) throw file_not_found(path);
    if (!_run_base_context) _run_base_context = WorkflowService::_base_context();
    Json context = *_run_base_context;
    const QString name = info.fileName();
    const auto [base, extension] = split_extension(name);
    context["filename"] = name;
    context["basename"] = base;
    context["extension"] = extension;
    context["file_size"] = info.size();
#ifdef Q_OS_WIN
    context["file_created_at"] = timestamp_string(info.birthTime());
#else
    context["file_created_at"] = timestamp_string(info.metadataChangeTime());
#endif
    context["file_modified_at"] = timestamp_string(info.lastModified());
    context["folder"] = QFileInfo(path).path();
    return context;
}

QStringList SendFolderRun::_split_filename_patterns(const QString &text) const {
    QStringList pieces;
    for (const QString &piece : text.split(QLatin1Char(',')))
        if (!piece.trimmed().isEmpty()) pieces << piece.trimmed();
    if (pieces.isEmpty()) pieces << QStringLiteral("*");
    return pieces;
}

std::optional<PlaceholderMatcher> SendFolderRun::_compile_filename_pattern(const QString &piece) {
    if (!piece.contains(QLatin1Char('{')) || !piece.contains(QLatin1Char('}'))) return std::nullopt;
    PlaceholderMatcher matcher;
    QString expression;
    for (qsizetype i = 0; i < piece.size(); ++i) {
        const QChar c = piece.at(i);
        if (c == QLatin1Char('*')) {
            expression += QStringLiteral(".*");
            continue;
        }
        if (c == QLatin1Char('?')) {
            expression += QLatin1Char('.');
            continue;
        }
        if (c == QLatin1Char('{')) {
            const qsizetype close = piece.indexOf(QLatin1Char('}'), i + 1);
            const QString name = close < 0 ? QString() : piece.mid(i + 1, close - i - 1).trimmed();
            if (close >= 0 && is_identifier(name)) {
                const qsizetype earlier = matcher.names.indexOf(name);
                if (earlier >= 0) {
                    expression += QStringLiteral("\\g{%1}").arg(earlier + 1);
                } else {
                    matcher.names << name;
                    expression += QStringLiteral("([A-Za-z0-9_]+?)");
                }
                i = close;
                continue;
            }
        }
        expression += QRegularExpression::escape(QString(c));
    }
    matcher.expression = QRegularExpression(QRegularExpression::anchoredPattern(expression),
                                            QRegularExpression::DotMatchesEverythingOption);
    return matcher;
}

const std::optional<PlaceholderMatcher> &SendFolderRun::_placeholder_matcher(const QString &rendered) const {
    if (auto it = _placeholder_matchers.find(rendered); it != _placeholder_matchers.end()) return it->second;
    if (_placeholder_matchers.size() >= 256) _placeholder_matchers.clear();
    return _placeholder_matchers.emplace(rendered, _compile_filename_pattern(rendered)).first->second;
}

const QRegularExpression &SendFolderRun::_wildcard_expression(const QString &rendered) const {
    if (auto it = _wildcard_expressions.find(rendered); it != _wildcard_expressions.end()) return it->second;
    if (_wildcard_expressions.size() >= 256) _wildcard_expressions.clear();
    return _wildcard_expressions.emplace(rendered, WorkflowService::_wildcard_expression(rendered, NAME_CASE))
        .first->second;
}

// A pattern without placeholders renders the same for every file: rendered once a run.
QStringList SendFolderRun::_rendered_pattern_pieces(const QString &pattern, const Json &context) const {
    const bool plain = !pattern.contains(QLatin1Char('{'));
    if (plain && _plain_pattern_pieces && _plain_pattern_pieces->first == pattern) return _plain_pattern_pieces->second;
    QStringList rendered;
    for (const QString &piece : _split_filename_patterns(pattern))
        rendered << WorkflowService::_render_brace_template(piece, context);
    if (plain) _plain_pattern_pieces.emplace(pattern, rendered);
    return rendered;
}

bool SendFolderRun::_filename_pattern_match(const QString &name, const QString &pattern, const Json &context) const {
    for (const QString &rendered : _rendered_pattern_pieces(pattern, context)) {
        if (const auto &matcher = _placeholder_matcher(rendered)) {
            if (matcher->expression.match(name).hasMatch()) return true;
        } else if (_wildcard_expression(rendered).match(name).hasMatch()) {
            return true;
        }
    }
    return false;
}

std::optional<Json> SendFolderRun::_filename_pattern_placeholder_match(const QString &name, const QString &pattern,
                                                                       const Json &context) const {
    for (const QString &piece : _split_filename_patterns(pattern)) {
        const auto &matcher = _placeholder_matcher(WorkflowService::_render_brace_template(piece, context));
        if (!matcher) continue;
        const auto match = matcher->expression.match(name);
        if (!match.hasMatch()) continue;
        Json captures = Json::object();
        for (qsizetype i = 0; i < matcher->names.size(); ++i)
            captures[matcher->names.at(i).toStdString()] = match.captured(int(i + 1));
        return captures;
    }
    return std::nullopt;
}

QRegularExpression compiled_expression(const QString &pattern) {
    QRegularExpression expression(pattern);
    if (!expression.isValid())
        throw AppError(WorkflowService::_english_format(
            QStringLiteral("Invalid regular expression '{pattern}': {error}"),
            {{QStringLiteral("pattern"), pattern}, {QStringLiteral("error"), expression.errorString()}}));
    return expression;
}

bool SendFolderRun::_matches_filters(const QString &path) {
    const QFileInfo info(path);
    const QString name = info.fileName();
    const QString &pattern = _pattern;
    // The file's values matter only to a pattern with placeholders; the others are matched
    // without making them (the dates among them cost a time-zone look-up each).
    if (!info.exists()) throw file_not_found(path);
    const Json context = pattern.contains(QLatin1Char('{')) ? _build_file_context(path) : Json::object();
    if (!_filename_pattern_match(name, pattern, context)) return false;

    if (!_regex_text) _regex_text = text_of(_filters, "regex").trimmed();
    const QString &regex = *_regex_text;
    if (!regex.isEmpty()) {
        if (!_filter_regex) _filter_regex = compiled_expression(regex);
        if (!_filter_regex->match(name).hasMatch()) return false;
    }

    if (!_extensions.isEmpty() && !_extensions.contains(split_extension(name).second.toLower())) return false;

    const qint64 size_kb = std::max<qint64>(1, info.size() / 1024);
    if (!_size_limits_kb) _size_limits_kb.emplace(number_of(_filters, "min_size_kb", 0), number_of(_filters, "max_size_kb", 0));
    const auto [min_kb, max_kb] = *_size_limits_kb;
    if (min_kb && size_kb < min_kb) return false;
    if (max_kb && size_kb > max_kb) return false;

    if (!_path_contains) _path_contains = text_of(_filters, "path_contains").trimmed();
    return _path_contains->isEmpty() || path.contains(*_path_contains);
}

Json SendFolderRun::_extract_variables(const QString &path, const Json &context) {
    const QString name = QFileInfo(path).fileName();
    Json variables = _filename_pattern_placeholder_match(name, _pattern, context)
                         .value_or(Json::object());
    const QString regex = text_of(WorkflowService::_section(_workflow.config, "extraction"), "regex").trimmed();
    if (!regex.isEmpty()) {
        if (!_extraction_regex) _extraction_regex = compiled_expression(regex);
        const auto match = _extraction_regex->match(name);
        if (match.hasMatch()) {
            const QStringList names = _extraction_regex->namedCaptureGroups();
            for (int group = 1; group <= _extraction_regex->captureCount(); ++group) {
                if (!match.hasCaptured(group)) continue;
                if (group < names.size() && !names.at(group).isEmpty())
                    variables[names.at(group).toStdString()] = match.captured(group);
                variables["match_" + std::to_string(group)] = match.captured(group);
            }
        }
    }
    return variables;
}

// --- Run memory ---------------------------------------------------------------------------------

bool SendFolderRun::_is_file_stable(const QString &path) const {
    if (!_stable_seconds) _stable_seconds = number_of(_filters, "stable_seconds", 0);
    const qint64 stable_seconds = *_stable_seconds;
    if (stable_seconds <= 0) return true;
    const QFileInfo info(path);
    if (!info.exists()) return false;
    return info.lastModified().msecsTo(QDateTime::currentDateTime()) >= stable_seconds * 1000;
}

QString SendFolderRun::_file_fingerprint(const QString &path) const {
    const QFileInfo info(path);
    if (!info.exists()) throw file_not_found(path);
    return _fingerprint_with_key(info, WorkflowService::_resolved_path(path));
}

QString SendFolderRun::_fingerprint_with_key(const QFileInfo &info, const QString &key) {
    // The modification time in seconds since the epoch, read without a local-time conversion.
    std::error_code code;
    const auto modified = fs::last_write_time(to_fs(info.filePath()), code);
    const qint64 msecs =
        code ? info.lastModified().toMSecsSinceEpoch()
             : qint64(std::chrono::floor<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(modified))
                          .time_since_epoch()
                          .count());
    return key + QLatin1Char('|') + QString::number(info.size()) + QLatin1Char('|') + QString::number(msecs / 1000);
}

const Json *SendFolderRun::_processed_entry(const std::string &key) const {
    const Json &processed = WorkflowService::_runtime_map(_workflow, "processed_files");
    const auto &members = static_cast<const Json::object_t::Container &>(processed.get_ref<const Json::object_t &>());
    if (!_processed_index) {
        _processed_index.emplace();
        _processed_index->reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) _processed_index->insert_or_assign(members[i].first, i);
    }
    const auto it = _processed_index->find(key);
    if (it == _processed_index->end()) return nullptr;
    if (it->second < members.size() && members[it->second].first == key) return &members[it->second].second;
    // Members moved since the index was made: made afresh.
    _processed_index.reset();
    return _processed_entry(key);
}

bool SendFolderRun::_was_file_already_processed(const QString &key, const QString &fingerprint) const {
    if (!_duplicate_prevention) _duplicate_prevention = flag_of(_filters, "duplicate_prevention", true);
    if (!*_duplicate_prevention) return false;
    const Json *entry = _processed_entry(key.toStdString());
    return entry && entry->is_string() && QString::fromStdString(entry->get<std::string>()) == fingerprint;
}

void SendFolderRun::_remember_processed_file(const QString &key, const QString &fingerprint) {
    Json &processed = WorkflowService::_runtime_map(_workflow, "processed_files");
    const std::string member = key.toStdString();
    auto &members = static_cast<Json::object_t::Container &>(processed.get_ref<Json::object_t &>());
    if (_processed_entry(member)) {
        members[_processed_index->at(member)].second = fingerprint;
    } else {
        // A new member goes to the end of the map, without the map's own search for it.
        members.emplace_back(member, fingerprint);
        _processed_index->insert_or_assign(member, members.size() - 1);
    }
    _touch("processed_files", key);
    _cap_file_memory("processed_files");
}

bool SendFolderRun::_should_skip_failed_file(const QString &key, const QString &fingerprint) const {
    const Json &failed = WorkflowService::_runtime_map(_workflow, "failed_files");
    auto it = failed.find(key.toStdString());
    if (it == failed.end() || !it->is_object()) return false;
    return text_of(*it, "fingerprint") == fingerprint && number_of(*it, "attempts", 0) >= _error_retry_limit();
}

int SendFolderRun::_remember_failed_attempt(const QString &key, const QString &fingerprint, bool final_error) {
    Json &failed = WorkflowService::_runtime_map(_workflow, "failed_files");
    Json entry = failed.contains(key.toStdString()) ? failed[key.toStdString()] : Json();
    if (!entry.is_object() || text_of(entry, "fingerprint") != fingerprint)
        entry = Json{{"fingerprint", fingerprint}, {"attempts", 0}, {"error_report_sent", false}};
    const qint64 attempts = final_error ? _error_retry_limit() : number_of(entry, "attempts", 0) + 1;
    entry["attempts"] = attempts;
    failed[key.toStdString()] = entry;
    _touch("failed_files", key);
    _cap_file_memory("failed_files");
    return int(attempts);
}

void SendFolderRun::_mark_file_error_parked(const QString &key, const QString &fingerprint) {
    Json &failed = WorkflowService::_runtime_map(_workflow, "failed_files");
    auto it = failed.find(key.toStdString());
    if (it != failed.end() && it->is_object() && text_of(*it, "fingerprint") == fingerprint) return;
    failed[key.toStdString()] =
        Json{{"fingerprint", fingerprint}, {"attempts", _error_retry_limit()}, {"error_report_sent", false}};
    _touch("failed_files", key);
}

void SendFolderRun::_clear_failed_file_state(const QString &key) {
    WorkflowService::_runtime_map(_workflow, "failed_files").erase(key.toStdString());
    _touch("failed_files", key, true);
}

void SendFolderRun::_cap_file_memory(const char *section) {
    Json &map = WorkflowService::_runtime_map(_workflow, section);
    std::unordered_set<std::string> &forgotten = _forgotten[section];
    const std::size_t remembered = map.size() - std::min(forgotten.size(), map.size());
    if (remembered <= WorkflowService::RUN_MEMORY_LIMIT) return;
    const std::set<std::string> &present = _present_keys();
    // The oldest entries of files no longer in the folder go first.
    std::size_t excess = remembered - WorkflowService::RUN_MEMORY_LIMIT;
    for (auto it = map.begin(); it != map.end() && excess > 0; ++it) {
        if (present.count(it.key()) || forgotten.count(it.key())) continue;
        forgotten.insert(it.key());
        _changed.push_back({section, it.key(), true});
        --excess;
    }
    constexpr std::size_t kForgottenBatch = 256;
    if (forgotten.size() >= kForgottenBatch) _bury_forgotten();
}

const std::set<std::string> &SendFolderRun::_present_keys() {
    if (!_present) {
        _present.emplace();
        for (const ListedFile &file : _listed) _present->insert(file.key.toStdString());
    }
    return *_present;
}

bool SendFolderRun::_may_have_been_sent(const QString &key, const QString &fingerprint) {
    const Json &sending = _sending_files();
    auto it = sending.find(key.toStdString());
    // A file that changed since is another file: it is mailed like any new one.
    return it != sending.end() && it->is_string() && QString::fromStdString(it->get<std::string>()) == fingerprint;
}

void SendFolderRun::_forget_sending(const QString &key) {
    _sending_files().erase(key.toStdString());
    _touch("sending_files", key, true);
}

void SendFolderRun::_drop_notes_of_absent_files() {
    Json &sending = _sending_files();
    if (sending.empty()) return;
    const std::set<std::string> &present = _present_keys();
    std::vector<std::string> absent;
    for (auto it = sending.begin(); it != sending.end(); ++it)
        if (!present.count(it.key())) absent.push_back(it.key());
    for (const std::string &key : absent) _forget_sending(QString::fromStdString(key));
}

// Whether the server took the mail is not known: the user is told, and the file waits in
// the error folder, from where moving it back mails it again.
void SendFolderRun::_park_possibly_sent(const QString &path, const QString &key) {
    const QString hint = QStringLiteral("Move the file back from the error folder to send it again.");
    _engine._warn_possibly_sent(_workflow, QStringLiteral("workflow_file_possibly_sent"), path, hint);
    _move_file_to_error(path);
    ++_count.error_files;
    _deliveries.push_back(WorkflowService::_delivery_entry(QStringLiteral("failed"), path, std::nullopt, {},
                                                           WorkflowService::_possibly_sent_detail(hint)));
    _forget_sending(key);
    _persist();
}

void SendFolderRun::_bury_forgotten() {
    for (auto &[section, forgotten] : _forgotten) {
        if (forgotten.empty()) continue;
        auto &members = WorkflowService::_runtime_map(_workflow, section.c_str()).get_ref<Json::object_t &>();
        Json::object_t kept;
        kept.reserve(members.size() - std::min(forgotten.size(), members.size()));
        // Appended as they come: the map's own insert would search it for each key.
        for (auto &member : members)
            if (!forgotten.count(member.first))
                static_cast<Json::object_t::Container &>(kept).emplace_back(member.first, std::move(member.second));
        members = std::move(kept);
        forgotten.clear();
        if (section == "processed_files") _processed_index.reset();
    }
}

void SendFolderRun::_persist() {
    _engine._persist_run_memory(_workflow, _changed);
    _changed.clear();
}

// Files mailed whose result-folder actions are not known to be done: a crash, or a failing
// move, between remembering the file and moving it would otherwise leave it in the source
// folder for ever, remembered and so never handled again.
Json &SendFolderRun::_pending_file_actions() {
    return WorkflowService::_runtime_map(_workflow, "pending_file_actions");
}

// --- Sending and file actions --------------------------------------------------------------------

QStringList SendFolderRun::_workflow_attachments_for_file(const QString &path, const Json &context) const {
    QStringList paths;
    if (flag_of(WorkflowService::_section(_workflow.config, "attachments"), "attach_original", true)) {
        // A mail that should carry the file must not go out without it.
        if (!QFileInfo(path).isFile()) throw file_not_found(path);
        paths << path;
    }
    paths << _engine._selected_attachment_files(_workflow.config, context);
    return WorkflowService::_dedupe_attachment_paths(paths);
}

// Copies first; then the file is deleted when the workflow asks for it, else moved to the
// success folder. A deleted file stays in the run memory, so it is never mailed again.
void SendFolderRun::_apply_file_actions(const QString &path) {
    const QString name = QFileInfo(path).fileName();
    // A result folder that is the file's own folder is skipped: replacing the file with
    // itself would destroy its only copy.
    bool copy_is_the_file = false;
    for (const char *key : {"archive_to", "copy_file_to"}) {
        const QString folder = _resolve_action_dir(key, QString());
        if (folder.isEmpty()) continue;
        make_folder(folder);
        const QString target = QDir(folder).filePath(name);
        if (same_file(target, path))
            copy_is_the_file = true;
        else
            copy_replacing(path, target);
    }
    if (flag_of(_actions, "delete_after_success", false)) {
        // A copy folder that is the file's own folder keeps the file as its copy.
        if (copy_is_the_file) return;
        std::error_code code;
        fs::remove(to_fs(path), code);
        if (code)
            throw io_error(QStringLiteral("Could not delete %1: %2").arg(path, system_error_text(code)));
        return;
    }
    const QString success = _resolve_action_dir("move_file_to", QStringLiteral("sent"));
    make_folder(success);
    const QString target = QDir(success).filePath(name);
    if (!same_file(target, path)) move_replacing(path, target);
}

bool SendFolderRun::_file_actions_change_something(const QString &path) const {
    const QString name = QFileInfo(path).fileName();
    if (flag_of(_actions, "delete_after_success", false)) return true;
    for (const char *key : {"archive_to", "copy_file_to"})
        if (!_resolve_action_dir(key, QString()).isEmpty()) return true;
    return !same_file(QDir(_resolve_action_dir("move_file_to", QStringLiteral("sent"))).filePath(name), path);
}

// Completes the actions of a file mailed by an earlier run, without mailing it again.
void SendFolderRun::_finish_file_actions(const QString &path, const QString &key) {
    try {
        _apply_file_actions(path);
        _pending_file_actions().erase(key.toStdString());
        _touch("pending_file_actions", key, true);
        _clear_failed_file_state(key);
    } catch (const std::exception &error) {
        _deliveries.push_back(
            WorkflowService::_delivery_entry(QStringLiteral("failed"), path, std::nullopt, {}, error_text(error)));
        _record_failure(path, key, error);
    }
}

void SendFolderRun::_move_file_to_error(const QString &path) {
    const QString folder = _resolve_action_dir("error_move_file_to", QStringLiteral("error"));
    make_folder(folder);
    const QString target = QDir(folder).filePath(QFileInfo(path).fileName());
    if (!same_file(target, path)) move_replacing(path, target);
}

bool SendFolderRun::_is_retryable_file_error(const std::exception &error) {
    if (const auto *app = dynamic_cast<const AppError *>(&error)) {
        switch (app->kind()) {
        case ErrorKind::Check:
        case ErrorKind::NotFound:
        case ErrorKind::Lookup:
            return false;
        default:
            break;
        }
    }
    const QString text = error_text(error).trimmed().toLower();
    static const char *const final_markers[] = {
        "authentication failed",  "invalid credentials",   "no recipient could be resolved",
        "workflow requires an smtp account", "address-book lookup is ambiguous", "folder not found",
        "mailbox folder not found", "not writable"};
    for (const char *marker : final_markers)
        if (text.contains(QLatin1String(marker))) return false;
    return true;
}

void SendFolderRun::_send_file(const QString &path, const QString &key, const QString &fingerprint) {
    std::optional<Recipients> recipients;
    QStringList attachments;
    try {
        Json context = _build_file_context(path);
        const Json variables = _extract_variables(path, context);
        for (auto it = variables.begin(); it != variables.end(); ++it) context[it.key()] = it.value();
        recipients = _engine._resolve_recipients(_workflow, context, nullptr, &_books);
        if (recipients->to.isEmpty())
            throw AppError(_engine.td(QStringLiteral("send_folder.no_recipient_resolved"),
                                      QStringLiteral("No recipient could be resolved for this file. Check the "
                                                     "address-book lookup and static To field.")),
                           ErrorKind::Check);
        attachments = _workflow_attachments_for_file(path, context);
        _engine._send_noted(
            [&] {
                _sending_files()[key.toStdString()] = fingerprint;
                _touch("sending_files", key);
                _persist();
            },
            [&] {
                _engine._send_template_email(_workflow, context, *recipients, attachments, nullptr,
                                             QStringLiteral("send"), &_mailer);
            },
            [&] {
                _forget_sending(key);
                _persist();
            });
        _deliveries.push_back(WorkflowService::_delivery_entry(
            QStringLiteral("sent"), path, recipients, attachments,
            _engine.td(QStringLiteral("send_folder.email_sent_successfully"), QStringLiteral("Email sent successfully."))));
        ++_count.sent;
        _clear_failed_file_state(key);
        _forget_sending(key);
        const auto record_sent = [this] {
            _engine._record_send(WorkflowService::SendRecord::AfterSend, [this] { _persist(); });
        };
        // A file that changed while it was mailed (a copier still writing, keeping the old
        // time) stays where it is, unremembered: it goes out again once it is complete.
        const QFileInfo after(path);
        if (!after.exists() || _file_fingerprint(path) != fingerprint) {
            record_sent();
            return;
        }
        _remember_processed_file(key, fingerprint);
        const bool pending = _file_actions_change_something(path);
        if (pending) {
            _pending_file_actions()[key.toStdString()] = fingerprint;
            _touch("pending_file_actions", key);
            _cap_file_memory("pending_file_actions");
        }
        record_sent();
        _apply_file_actions(path);
        // Stored with the next write of the memory; until then a crash only repeats a move.
        if (pending) {
            _pending_file_actions().erase(key.toStdString());
            _touch("pending_file_actions", key, true);
        }
    } catch (const std::exception &error) {
        // Every later file would fail the same way: the run ends here with one error, and
        // the files stay where they are without an attempt against them.
        if (WorkflowService::_is_account_failure(error) || WorkflowService::_is_store_failure(error)) throw;
        _deliveries.push_back(WorkflowService::_delivery_entry(QStringLiteral("failed"), path, recipients,
                                                               attachments, error_text(error)));
        _record_failure(path, key, error);
    }
}

// A file whose name is not valid text cannot be opened, mailed or moved by its name. It is
// skipped on every run, and the user hears of it once rather than never.
void SendFolderRun::_report_unaddressable_files() const {
    for (const QString &path : _unaddressable) {
        if (!_engine._first_notice(QString::number(_workflow.id.value_or(0)) + QLatin1Char('\n') + path)) continue;
        _engine.logger().log_event(
            QStringLiteral("warning"), QStringLiteral("workflow_file_skipped"),
            WorkflowService::_english_format(QStringLiteral("{workflow_name} skipped a file whose name is not valid "
                                                            "UTF-8: {path}"),
                                             {{QStringLiteral("workflow_name"), _workflow.name},
                                              {QStringLiteral("path"), path}}),
            _workflow.id, std::nullopt, path,
            QStringLiteral("The bytes of the name that are not UTF-8 are shown as \\xNN. The file stays where it is "
                           "and is skipped until it is renamed."));
    }
}

// Counts a failed file, records its attempt and parks it at the limit. A failure in here
// (the file vanished, the error folder cannot be made) ends the run.
void SendFolderRun::_record_failure(const QString &path, const QString &key, const std::exception &error) {
    const QString message = error_text(error);
    ++_count.error_files;
    const int attempts = _remember_failed_attempt(key, _file_fingerprint(path), !_is_retryable_file_error(error));
    _engine.logger().log_event(QStringLiteral("error"), QStringLiteral("workflow_file_error"),
                               WorkflowService::_english_format(
                                   QStringLiteral("{workflow_name} failed for {file_name}"),
                                   {{QStringLiteral("workflow_name"), _workflow.name},
                                    {QStringLiteral("file_name"), QFileInfo(path).fileName()}}),
                               _workflow.id, std::nullopt, path, message);
    if (attempts < _error_retry_limit()) {
        _persist();
        return;
    }
    _mark_file_error_parked(key, _file_fingerprint(path));
    ++_count.parked_errors;
    _persist();
    _move_file_to_error(path);
    // The report finds the file's memory entry by its resolved path; when the listed path no
    // longer resolves to the key (the file was a link), hand over the key itself.
    const QString report_path = WorkflowService::_resolved_path(path) == key ? path : key;
    _engine._send_error_report_once(_workflow, report_path, message, attempts);
    // The report marks the file's entry (found under the key) as reported.
    _touch("failed_files", key);
    _persist();
}

void SendFolderRun::_pause(qint64 milliseconds) const {
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired() && !_engine.stop_requested())
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(50, deadline.remainingTime())));
}

// --- Run ------------------------------------------------------------------------------------------

WorkflowExecutionResult SendFolderRun::run() {
    const Json recipients = WorkflowService::_section(_workflow.config, "recipients");
    if (text_of(recipients, "mode").trimmed().toLower() == QLatin1String("address_book")) {
        if (!number_of(recipients, "address_book_id", 0))
            throw AppError(_engine.td(QStringLiteral("workflow.runtime.address_book_required_for_mode"),
                                      QStringLiteral("Recipient mode 'address_book' requires selecting an address book.")),
                           ErrorKind::Check);
        if (WorkflowService::_filename_placeholder_keys(_workflow.config).isEmpty())
            throw AppError(_engine.td(QStringLiteral("workflow.runtime.send_folder_filename_lookup_required"),
                                      QStringLiteral("Send from Folder in address-book recipient mode requires one "
                                                     "address-book placeholder in filename pattern (for example "
                                                     "{customer_id}).")),
                           ErrorKind::Check);
        _engine._validate_runtime_address_book_recipient_fields(_workflow, true, &_books);
    }

    _source = _source_folder();
    if (_source.isEmpty() || !QFileInfo(_source).isDir())
        throw not_found(QStringLiteral("Folder not found: {path}"), _source);

    _listed = _scan_source_files();
    std::vector<const ListedFile *> matched;
    for (const ListedFile &file : _listed)
        if (_matches_filters(file.path)) matched.push_back(&file);
    _count.matched = qint64(matched.size());
    _report_unaddressable_files();
    _drop_notes_of_absent_files();

    auto delay = _actions.find("send_delay_ms");
    const qint64 pause = delay == _actions.end() ? 1000 : std::max<qint64>(0, json_whole_number(*delay, 0, QStringLiteral("send_delay_ms")));
    _max_emails = std::max<qint64>(1, number_of(_actions, "max_emails_per_run", 100));

    bool stopped = false;
    for (const ListedFile *file : matched) {
        const QString &path = file->path;
        if (_engine.stop_requested()) {
            stopped = true;
            break;
        }
        if (_count.sent >= _max_emails) {
            _limit_reached = true;
            break;
        }
        if (!_is_file_stable(path)) {
            ++_count.waiting_for_stability;
            continue;
        }
        // The memory key is fixed before the file can move: a moved file resolves elsewhere.
        const QFileInfo info(path);
        if (!info.exists()) throw file_not_found(path);
        const QString &key = file->key;
        const QString fingerprint = _fingerprint_with_key(info, key);
        if (_was_file_already_processed(key, fingerprint)) {
            ++_count.already_processed;
            const Json &pending = _pending_file_actions();
            if (auto it = pending.find(key.toStdString()); it != pending.end() && *it == fingerprint.toStdString())
                _finish_file_actions(path, key);
            continue;
        }
        if (_may_have_been_sent(key, fingerprint)) {
            _park_possibly_sent(path, key);
            continue;
        }
        if (_should_skip_failed_file(key, fingerprint)) {
            ++_count.retry_skipped;
            continue;
        }
        _send_file(path, key, fingerprint);
        if (pause > 0 && _count.sent < _count.matched && _count.sent < _max_emails) _pause(pause);
    }
    WorkflowExecutionResult result = _result();
    result.interrupted = stopped;
    return result;
}

WorkflowExecutionResult SendFolderRun::_result() const {
    const QString sent = QString::number(_count.sent);
    WorkflowExecutionResult result;
    if (_count.error_files) {
        result.status = _count.sent ? QStringLiteral("warning") : QStringLiteral("error");
        result.summary = _engine._format_translation(
            QStringLiteral("send_folder.summary_sent_with_errors"), QStringLiteral("Sent {sent} emails, {errors} file errors"),
            {{QStringLiteral("sent"), sent}, {QStringLiteral("errors"), QString::number(_count.error_files)}});
    } else if (_count.sent) {
        result.status = QStringLiteral("success");
        result.summary = _engine._format_translation(QStringLiteral("send_folder.summary_sent"),
                                                     QStringLiteral("Sent {sent} emails"), {{QStringLiteral("sent"), sent}});
        if (_limit_reached)
            result.summary += _engine.td(QStringLiteral("common.limit_reached_suffix"), QStringLiteral(" (run limit reached)"));
    } else {
        result.status = QStringLiteral("idle");
        result.record_history = false;
        if (_count.already_processed)
            result.summary = _engine.td(QStringLiteral("send_folder.summary_nothing_new"),
                                        QStringLiteral("Checked, nothing new to send"));
        else if (_count.waiting_for_stability)
            result.summary = _engine.td(QStringLiteral("send_folder.summary_waiting_for_stability"),
                                        QStringLiteral("Checked, waiting for files to finish copying"));
        else if (_count.matched)
            result.summary = _engine.td(QStringLiteral("send_folder.summary_no_email_sent"),
                                        QStringLiteral("Checked, no email was sent"));
        else
            result.summary = _engine.td(QStringLiteral("send_folder.summary_no_matching_files"),
                                        QStringLiteral("Checked, no matching files found"));
    }

    result.stats = Json::object();
    result.stats["matched"] = _count.matched;
    result.stats["sent"] = _count.sent;
    result.stats["skipped"] = 0;
    result.stats["already_processed"] = _count.already_processed;
    result.stats["waiting_for_stability"] = _count.waiting_for_stability;
    result.stats["error_files"] = _count.error_files;
    result.stats["parked_errors"] = _count.parked_errors;
    result.stats["retry_skipped"] = _count.retry_skipped;
    result.stats["max_emails_per_run"] = _max_emails;
    result.stats["limit_reached"] = _limit_reached;
    result.stats["delivery_details"] = _deliveries;

    const QString limit_text = _limit_reached ? _engine.td(QStringLiteral("common.limit_reached_sentence"),
                                                           QStringLiteral(" and the limit was reached."))
                                              : QStringLiteral(".");
    FormatArgs values;
    for (const char *key : {"matched", "sent", "skipped", "already_processed", "waiting_for_stability", "error_files",
                            "parked_errors", "retry_skipped", "max_emails_per_run"})
        values[QString::fromLatin1(key)] = WorkflowService::_value_text(result.stats[key]);
    values[QStringLiteral("limit_text")] = limit_text;
    result.detail = _engine._format_translation(
        QStringLiteral("send_folder.detail_summary"),
        QStringLiteral("Matched {matched} files. Sent {sent} emails. {skipped} were skipped without sending. "
                       "{already_processed} were already sent before. {waiting_for_stability} are still changing. "
                       "{error_files} hit processing errors. {parked_errors} reached the retry limit and were moved "
                       "to the error folder. {retry_skipped} were skipped after earlier failures. Max emails per run "
                       "was {max_emails_per_run}{limit_text}"),
        values);
    return result;
}

}  // namespace

WorkflowExecutionResult WorkflowService::_run_send_from_folder(Workflow &workflow) {
    return SendFolderRun(*this, workflow).run();
}

}  // namespace envelorix
