// Where a send-from-folder run finds its files: the configured folders, the listing and its
// filters, and the file-name patterns with their placeholders.

#include "envelorix/engine/shared/recipient_fields.h"
#include "envelorix/engine/send_folder/run.h"

#include <QScopeGuard>

#include <cerrno>
#include <cstring>
#include <type_traits>
#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace envelorix::send_folder_detail {

using namespace file_moves;

namespace {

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

// Python's splitext on a bare name: the dot that starts its extension, or -1 where it has none
// (a leading run of dots starts no extension).
qsizetype extension_dot(QStringView name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) return -1;
    for (qsizetype i = 0; i < dot; ++i)
        if (name[i] != QLatin1Char('.')) return dot;
    return -1;
}

std::pair<QString, QString> split_extension(const QString &name) {
    const qsizetype dot = extension_dot(name);
    if (dot < 0) return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

// Whether a bare name's extension, as split_extension finds it and in lower case, is one of
// `extensions`; an extension of ASCII without capitals is looked up without making texts.
bool has_extension(const QStringList &extensions, QStringView name) {
    const qsizetype dot = extension_dot(name);
    if (dot < 0) return extensions.contains(QString());
    const QStringView extension = name.mid(dot + 1);
    const bool plain_lower = std::all_of(extension.begin(), extension.end(), [](QChar c) {
        return c.unicode() < 0x80 && !(c.unicode() >= 'A' && c.unicode() <= 'Z');
    });
    if (plain_lower) return extensions.contains(extension);
    return extensions.contains(extension.toString().toLower());
}

// A UTF-16 unit weighed for the path order: the separator below any other character (no name
// holds a NUL), the rest as the code points they encode (surrogates above the rest of the plane).
quint16 path_unit_weight(char16_t unit) {
    if (unit == u'/') return 0;
    if (unit >= 0xD800) return quint16(unit >= 0xE000 ? unit - 0x800u : unit + 0x2000u);
    return unit;
}

// The order in which a listing is handled: paths compared component by component in
// code-point order. The separator weighing least, one comparison of two whole paths orders them
// as the comparison of their components would.
bool path_order_less(QStringView a, QStringView b) {
    const qsizetype common = std::min(a.size(), b.size());
    qsizetype i = 0;
    // Names of one folder mostly share a long start: passed over four units at a time.
    while (i + 4 <= common && std::memcmp(a.data() + i, b.data() + i, 4 * sizeof(QChar)) == 0) i += 4;
    while (i < common && a[i] == b[i]) ++i;
    if (i == common) return a.size() < b.size();
    return path_unit_weight(a[i].unicode()) < path_unit_weight(b[i].unicode());
}

// The places of `count` texts in path order. Each is first weighed by a number made of its
// first units past the start that all of them share: most comparisons are then of two numbers
// side by side, not of two texts far apart in memory. Equal numbers go on to the texts. A text
// that ends within them weighs as if followed by separators, which keeps the numbers in
// the texts' order.
template <typename TextAt>
std::vector<std::uint32_t> path_order(std::uint32_t count, TextAt text_at) {
    qsizetype shared = count > 0 ? text_at(0).size() : 0;
    for (std::uint32_t i = 1; i < count && shared > 0; ++i) {
        const QStringView first = text_at(0);
        const QStringView text = text_at(i);
        const qsizetype most = std::min(shared, text.size());
        qsizetype same = 0;
        while (same < most && first[same] == text[same]) ++same;
        shared = same;
    }
    // Where every one of those units is ASCII (as in most folders), eight of them fit the number
    // at a byte each, and far fewer texts weigh the same.
    bool ascii = true;
    for (std::uint32_t i = 0; i < count && ascii; ++i) {
        const QStringView text = text_at(i);
        for (qsizetype unit = shared; unit < std::min(shared + 8, text.size()) && ascii; ++unit)
            ascii = text[unit].unicode() < 0x80;
    }
    const qsizetype units = ascii ? 8 : 4;
    const int bits = ascii ? 8 : 16;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> weighed(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const QStringView text = text_at(i);
        std::uint64_t weight = 0;
        for (qsizetype unit = shared; unit < shared + units; ++unit)
            weight = (weight << bits) | (unit < text.size() ? path_unit_weight(text[unit].unicode()) : 0u);
        weighed[i] = {weight, i};
    }
    std::sort(weighed.begin(), weighed.end(), [&](const auto &a, const auto &b) {
        if (a.first != b.first) return a.first < b.first;
        return path_order_less(text_at(a.second), text_at(b.second));
    });
    std::vector<std::uint32_t> order(count);
    for (std::uint32_t i = 0; i < count; ++i) order[i] = weighed[i].second;
    return order;
}

// Why the folder's files cannot be listed or read (no read or search right); none when they can.
std::optional<QString> unreadable_folder(const fs::path &folder) {
#ifdef Q_OS_UNIX
    // Opening "folder/." needs both: reading the folder and searching it.
    const int descriptor = ::open((folder / ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::close(descriptor);
        return std::nullopt;
    }
    return system_error_text(std::error_code(errno, std::generic_category()));
#else
    std::error_code code;
    fs::directory_iterator probe(folder, code);
    if (!code) return std::nullopt;
    return system_error_text(code);
#endif
}

// What changes when a folder is changed (its rights, owner or entries) or replaced.
QString folder_state(const fs::path &folder) {
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return QString();
    return QStringLiteral("%1:%2.%3").arg(qulonglong(info.st_ino)).arg(qlonglong(info.st_ctim.tv_sec)).arg(qlonglong(info.st_ctim.tv_nsec));
#else
    std::error_code code;
    return QString::number(fs::last_write_time(folder, code).time_since_epoch().count());
#endif
}

bool is_identifier(const QString &name) {
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return identifier.match(name).hasMatch();
}

// The files' stamps, read once here: every later step of an unchanged file works from what
// the listing saw. The files of one folder are found from the open folder, without walking
// its path again.
void stamp_listed_files(std::deque<ListedFile> &files, const fs::path &root, bool recursive, qsizetype root_text_size) {
    int folder = -1;
#ifdef Q_OS_UNIX
    if (!recursive) folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#else
    Q_UNUSED(root);
    Q_UNUSED(recursive);
#endif
    for (ListedFile &file : files) file.stamp = file_stamp(file.path, folder, root_text_size);
#ifdef Q_OS_UNIX
    if (folder >= 0) ::close(folder);
#endif
}

// Puts the files in the order of their paths. Every path starts with the source's: compared
// from there on. The positions are sorted, then the files placed.
void sort_listed_files(std::deque<ListedFile> &files, qsizetype root_text_size) {
    std::vector<QString> lowered;
    if (NAME_CASE == Qt::CaseInsensitive)
        for (const ListedFile &file : files) lowered.push_back(file.path.toLower());
    const auto sorted_text = [&](std::uint32_t at) {
        return lowered.empty() ? QStringView(files[at].path).mid(root_text_size) : QStringView(lowered[at]);
    };
    std::vector<std::uint32_t> order = path_order(std::uint32_t(files.size()), sorted_text);
    // Each file moved to its place along the cycles of the order, without a second listing.
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        if (order[i] == i) continue;
        ListedFile first = std::move(files[i]);
        std::uint32_t at = i;
        while (order[at] != i) {
            const std::uint32_t from = order[at];
            files[at] = std::move(files[from]);
            order[at] = at;
            at = from;
        }
        files[at] = std::move(first);
        order[at] = at;
    }
}

// The result folders (success, copies, archive, errors) that lie within the watched folder, as
// resolved paths ending in a separator: a listing passes over what is below them.
QStringList result_folders_within(const QString &resolved_source,
                                  const std::function<QString(const char *key, const QString &default_name)> &folder_of) {
    QStringList excluded;
    const std::pair<const char *, QString> result_folders[] = {{"move_file_to", QStringLiteral("sent")},
                                                               {"copy_file_to", QString()},
                                                               {"archive_to", QString()},
                                                               {"error_move_file_to", QStringLiteral("error")}};
    for (const auto &[key, default_name] : result_folders) {
        const QString folder = folder_of(key, default_name);
        if (folder.isEmpty()) continue;
        const QString resolved = resolved_path(folder);
        if (resolved != resolved_source && resolved.startsWith(resolved_source + QLatin1Char('/'), NAME_CASE))
            excluded << resolved + QLatin1Char('/');
    }
    return excluded;
}

AppError cannot_list(const QString &source, const std::error_code &code) {
    return io_error(english_format(QStringLiteral("Folder cannot be read: {path} ({error})"),
                                   {{QStringLiteral("path"), source}, {QStringLiteral("error"), system_error_text(code)}}));
}

}  // namespace

QString filename_pattern(const Json &filters) {
    const QString pattern = config_text(filters, "filename_pattern").trimmed();
    return pattern.isEmpty() ? QStringLiteral("*") : pattern;
}

// The extensions a file may have, lower case and without their dots; none means any.
QStringList filter_extensions(const Json &filters) {
    QStringList extensions;
    for (const QString &item : config_text(filters, "extensions").split(QLatin1Char(','))) {
        QString extension = item.trimmed().toLower();
        if (extension.isEmpty()) continue;
        while (extension.startsWith(QLatin1Char('.'))) extension.remove(0, 1);
        extensions << extension;
    }
    return extensions;
}

// --- Configuration -------------------------------------------------------------------------

QString watched_folder(const Json &workflow_config) {
    return expand_user(config_text(config_section(workflow_config, "trigger"), "folder_path"));
}

qint64 ResultFolders::error_retry_limit() const {
    return std::max<qint64>(1, config_number(actions, "error_retry_limit", 3));
}

QString ResultFolders::resolve(const char *key, const QString &default_name) const {
    const QString configured = config_text(actions, key).trimmed();
    if (!configured.isEmpty()) return QFileInfo(expand_user(configured)).absoluteFilePath();
    if (default_name.isEmpty()) return QString();
    return QFileInfo(QDir(source).filePath(default_name)).absoluteFilePath();
}

// --- Listing -----------------------------------------------------------------------------------

namespace {

// An entry of a folder as the listing looks at it: its path, and whether it is a file, a folder
// or a link. Read from the folder's own listing (the type it tells, the disk asked only where it
// tells none, or for where a link leads), or from a directory_entry.
class FolderEntry {
public:
    explicit FolderEntry(const fs::directory_entry &entry) : native(entry.path().native()), _entry(&entry) {}
#ifdef Q_OS_UNIX
    FolderEntry(const std::string &path, const char *name, unsigned char type, int folder)
        : native(path), _name(name), _folder(folder) {
        switch (type) {
        case DT_REG: _own = fs::file_type::regular; break;
        case DT_DIR: _own = fs::file_type::directory; break;
        case DT_LNK: _own = fs::file_type::symlink; break;
        case DT_UNKNOWN: break;
        default: _own = fs::file_type::unknown; break;  // a pipe, a socket, a device
        }
    }
#endif

    const fs::path::string_type &native;

    fs::path path() const { return _entry ? _entry->path() : fs::path(native); }
    fs::path filename() const { return path().filename(); }
    // A link, or an entry whose kind cannot be told, counts as a link.
    bool is_symlink() const {
        std::error_code code;
        if (_entry) return _entry->is_symlink(code) || code;
        return _own_type() == fs::file_type::symlink || _own_type() == fs::file_type::none;
    }
    bool is_regular_file() const {
        std::error_code code;
        return _entry ? _entry->is_regular_file(code) : _followed_type() == fs::file_type::regular;
    }
    bool is_directory() const {
        std::error_code code;
        return _entry ? _entry->is_directory(code) : _followed_type() == fs::file_type::directory;
    }

private:
#ifdef Q_OS_UNIX
    static fs::file_type type_of(const struct stat &info) {
        if (S_ISREG(info.st_mode)) return fs::file_type::regular;
        if (S_ISDIR(info.st_mode)) return fs::file_type::directory;
        if (S_ISLNK(info.st_mode)) return fs::file_type::symlink;
        return fs::file_type::unknown;
    }
    // The entry's own kind; none when it cannot be read.
    fs::file_type _own_type() const {
        if (!_own) {
            struct stat info {};
            _own = ::fstatat(_folder, _name, &info, AT_SYMLINK_NOFOLLOW) == 0 ? type_of(info) : fs::file_type::none;
        }
        return *_own;
    }
    // The kind of what it leads to, links followed; none when that cannot be read.
    fs::file_type _followed_type() const {
        const fs::file_type own = _own_type();
        if (own != fs::file_type::symlink && own != fs::file_type::none) return own;
        struct stat info {};
        return ::fstatat(_folder, _name, &info, 0) == 0 ? type_of(info) : fs::file_type::none;
    }
#else
    fs::file_type _own_type() const { return fs::file_type::none; }
    fs::file_type _followed_type() const { return fs::file_type::none; }
#endif

    const fs::directory_entry *_entry = nullptr;
    const char *_name = nullptr;
    int _folder = -1;
    mutable std::optional<fs::file_type> _own;
};

// One listing of the watched folder: which entries are files to list (and which are named to
// the user instead), which folders are claim folders, and which result folders within the
// watched folder it passes over.
class FolderListing {
public:
    FolderListing(const QString &source, const QString &resolved_source, QStringList excluded,
                  const std::set<QString> &claim_folders, ListingNotices &notices)
        : _resolved_source(resolved_source),
          _excluded(std::move(excluded)),
          _claim_folders(claim_folders),
          _notices(notices) {
        // Folders below the source are not entered through links, so a file that is no link
        // itself resolves to the resolved source and its path below it; only a link is
        // resolved on its own.
        root = to_fs(source);
        _own_files = program_file_paths();
        _root_prefix = root.native();
        if (_root_prefix.empty() || _root_prefix.back() != fs::path::preferred_separator)
            _root_prefix += fs::path::preferred_separator;
        // A name that is addressable decodes on its own as it does within the path, and the
        // prefix ends in a separator: the text below the source is the end of the path's text.
        root_text_size = from_fs(fs::path(_root_prefix)).size();
        _clean_source = !_resolved_source.isEmpty() && !_resolved_source.endsWith(QLatin1Char('/')) &&
                        QDir::cleanPath(_resolved_source) == _resolved_source;
    }

    // The files of the source folder itself, in the order the folder gives them.
    void list_folder(std::deque<ListedFile> &files, std::error_code &code) {
#ifdef Q_OS_UNIX
        // Read straight from the folder: the kind each entry has is told by the listing itself,
        // and no path object is made for it.
        DIR *folder = ::opendir(root.c_str());
        if (!folder) {
            code = std::error_code(errno, std::generic_category());
            return;
        }
        const auto close = qScopeGuard([folder] { ::closedir(folder); });
        std::string path = _root_prefix;
        const std::size_t prefix = path.size();
        for (;;) {
            errno = 0;
            const dirent *item = ::readdir(folder);
            if (!item) {
                if (errno) code = std::error_code(errno, std::generic_category());
                break;
            }
            if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
            path.resize(prefix);
            path.append(item->d_name);
            const FolderEntry entry(path, item->d_name, item->d_type, ::dirfd(folder));
            if (is_claim(entry)) continue;
            if (auto file = listed_file(entry)) {
                // Its stamp read here, from the open folder by the name it gave.
                file->stamp = file_stamp_at(::dirfd(folder), item->d_name);
                files.push_back(std::move(*file));
            }
        }
        stamped = true;
#else
        fs::directory_iterator it(root, code);
        for (; !code && it != fs::directory_iterator(); it.increment(code)) {
            if (is_claim(FolderEntry(*it))) continue;
            if (auto file = listed_file(FolderEntry(*it))) files.push_back(std::move(*file));
        }
#endif
    }

    // The files of the source folder and every folder below it but the result folders.
    // Links to folders are not followed; a subfolder that cannot be read is passed over and
    // named to the user, the source folder itself must be readable.
    void list_tree(std::deque<ListedFile> &files, std::error_code &code) {
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, code);
        for (; !code && it != fs::recursive_directory_iterator(); it.increment(code)) {
            if (std::error_code ignored; it->is_directory(ignored) && !it->is_symlink(ignored)) {
                if (is_claim(FolderEntry(*it)) || _unreadable(it->path())) it.disable_recursion_pending();
                continue;
            }
            add_unless_excluded(files, listed_file(FolderEntry(*it)));
        }
    }

    void add_unless_excluded(std::deque<ListedFile> &files, std::optional<ListedFile> file) const {
        if (file && !_excluded_key(file->key)) files.push_back(std::move(*file));
    }

    // A regular file (a link to one counts) whose name can be addressed as text; the others
    // are noted so the run can tell the user about them.
    std::optional<ListedFile> listed_file(const FolderEntry &entry) {
        if (!entry.is_regular_file()) {
            // A folder, or a link to one, is no file and nothing to tell. Anything else (a pipe,
            // a socket, a device, a link to nothing or a loop of links) could be taken for a
            // file to mail: it is passed over, and named.
            if (entry.is_directory()) return std::nullopt;
            const fs::path whole = entry.path();
            const QString path = from_fs(whole);
            if (addressable(whole, path)) _notices.not_files << path;
            return std::nullopt;
        }
        const auto &native = entry.native;
        QString path;
        bool plain = false;
        if constexpr (std::is_same_v<fs::path::value_type, char>) {
            // A name of ASCII alone reads as itself and gives back its very bytes.
            plain = std::all_of(native.begin(), native.end(), [](auto c) { return (unsigned char)c < 0x80; });
            if (plain) path = QString::fromLatin1(native.data(), qsizetype(native.size()));
        }
        if (!plain) {
            const fs::path whole = entry.path();
            path = from_fs(whole);
            if (!addressable(whole, path)) {
                _notices.unaddressable << escaped_path(whole);
                return std::nullopt;
            }
        }
        ListedFile file{path, QString(), std::nullopt};
        const bool linked = entry.is_symlink();
        if (linked || native.size() <= _root_prefix.size() ||
            native.compare(0, _root_prefix.size(), _root_prefix) != 0) {
            file.key = resolved_path(path);
        } else {
            const QStringView below = QStringView(path).mid(root_text_size);
            if (_clean_source && clean_below(below)) {
                // Already as cleaning would leave it: put together without a second pass.
                file.key.reserve(_resolved_source.size() + 1 + below.size());
                file.key.append(_resolved_source).append(QLatin1Char('/')).append(below);
            } else {
                file.key = QDir::cleanPath(_resolved_source + QLatin1Char('/') + below.toString());
            }
            // In a source named by its resolved path, the two are one text: held once.
            if (file.key == path) file.key = path;
        }
        // A source folder that holds the program's own data never mails or moves its files.
        // The key is the file's resolved path, so their paths are resolved once a run. A link
        // to one of them is refused, and named, when it is opened for its mail.
        if (!linked && _own_files.contains(file.key)) return std::nullopt;
        return file;
    }

    // Claim folders that a record names, and folders of that form without a record (left by
    // an earlier version): neither is entered, the second is named. Any other folder of a claim
    // folder's name is the user's, like every other folder.
    bool is_claim(const FolderEntry &entry) {
        if (!entry.is_directory() || entry.is_symlink()) return false;
        const QString path = from_fs(entry.path());
        if (_claim_folders.count(path)) return true;
        if (!has_claim_folder_form(from_fs(entry.filename()))) return false;
        earlier_claims.push_back(path);
        return true;
    }

    fs::path root;
    qsizetype root_text_size = 0;
    std::vector<QString> earlier_claims;
    bool stamped = false;  // every file listed holds its stamp

private:
    bool _excluded_key(const QString &key) const {
        return std::any_of(_excluded.begin(), _excluded.end(),
                           [&](const QString &folder) { return key.startsWith(folder, NAME_CASE); });
    }

    // Whether a subfolder's files cannot be read; one outside the result folders is named.
    bool _unreadable(const fs::path &folder) {
        const std::optional<QString> error = unreadable_folder(folder);
        if (!error) return false;
        const QString path = from_fs(folder);
        const QString key =
            QDir::cleanPath(_resolved_source + QLatin1Char('/') + path.mid(root_text_size)) + QLatin1Char('/');
        if (!_excluded_key(key))
            _notices.unreadable.push_back({addressable(folder, path) ? path : escaped_path(folder), *error, folder_state(folder)});
        return true;
    }

    // Whether a path below the source holds no empty, "." or ".." component.
    static bool clean_below(QStringView below) {
        qsizetype start = 0;
        for (qsizetype at = 0; at <= below.size(); ++at) {
            if (at < below.size() && below[at] != QLatin1Char('/')) continue;
            const QStringView part = below.mid(start, at - start);
            if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
            start = at + 1;
        }
        return true;
    }

    const QString _resolved_source;
    bool _clean_source = false;
    const QStringList _excluded;
    const std::set<QString> &_claim_folders;
    ListingNotices &_notices;
    QStringList _own_files;
    fs::path::string_type _root_prefix;
};

}  // namespace

std::deque<ListedFile> SendFolderRun::_scan_source_files() {
    const QString resolved_source = resolved_path(_source);
    FolderListing listing(_source, resolved_source,
                          result_folders_within(resolved_source,
                                                [this](const char *key, const QString &default_name) {
                                                    return _folders.resolve(key, default_name);
                                                }),
                          _claim_folders, _notices);
    std::deque<ListedFile> files;
    std::error_code code;
    const bool recursive = config_flag(_filters, "recursive_scan", false);
    if (!recursive)
        listing.list_folder(files, code);
    else
        listing.list_tree(files, code);
    if (code) throw cannot_list(_source, code);
    if (!listing.stamped) stamp_listed_files(files, listing.root, recursive, listing.root_text_size);
    sort_listed_files(files, listing.root_text_size);
    _finish_earlier_claims(listing.earlier_claims);
    return files;
}

// An earlier version held a mailed file aside there without a record: when the record of that
// very version says its actions are left, they are finished from there (the file was mailed;
// only its copies and move were left). Anything else is left alone and named.
void SendFolderRun::_finish_earlier_claims(const std::vector<QString> &earlier_claims) {
    for (const QString &folder : earlier_claims) {
        try {
            QStringList held;
            std::error_code code;
            for (fs::directory_iterator it(to_fs(folder), code); !code && it != fs::directory_iterator(); it.increment(code))
                held << from_fs(it->path());
            if (!code && held.size() == 1) {
                const QString name = QFileInfo(held.front()).fileName();
                const QString key = QDir::cleanPath(resolved_path(QFileInfo(folder).absolutePath()) + QLatin1Char('/') + name);
                FileRecord *record = _records.at(key);
                const std::optional<FileStamp> stamp = file_stamp(held.front());
                if (record && stamp && record->state == FileState::Mailed && record->place == FilePlace::Path &&
                    same_version(record->stamp, *stamp)) {
                    record->entry = held.front();
                    record->place = FilePlace::Held;
                    _records.save(*record);
                    _claim_folders.insert(folder);
                    if (_finish_held(*record)) ++_finished_held_aside;
                    continue;
                }
            }
        } catch (const std::exception &error) {
            if (is_account_failure(error) || is_store_failure(error)) throw;
        }
        _notices.earlier_claims << folder;
    }
}

// --- File context and file-name patterns --------------------------------------------------------

Json SendFolderRun::_build_file_context(const QString &path) const {
    const QFileInfo info(path);
    if (!info.exists()) throw file_not_found(path);
    if (!_run_base_context) _run_base_context = base_context();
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

QStringList FileNamePatterns::_split(const QString &text) {
    QStringList pieces;
    for (const QString &piece : text.split(QLatin1Char(',')))
        if (!piece.trimmed().isEmpty()) pieces << piece.trimmed();
    if (pieces.isEmpty()) pieces << QStringLiteral("*");
    return pieces;
}

namespace {

// One text per rendered piece that tells typed text and values apart.
QString cache_key(const PatternText &pattern) {
    QString key;
    for (const PatternPiece &piece : pattern)
        key += (piece.value ? QLatin1Char('v') : QLatin1Char('t')) + QString::number(piece.text.size()) +
               QLatin1Char(':') + piece.text;
    return key;
}

}  // namespace

// Typed "{" and "}" make a placeholder piece even when a value stands between them; a capture
// is a "{name}" typed whole.
std::optional<PlaceholderMatcher> FileNamePatterns::_compile(const PatternText &piece) {
    if (!typed_in(piece, QLatin1Char('{')) || !typed_in(piece, QLatin1Char('}'))) return std::nullopt;
    PlaceholderMatcher matcher;
    QString expression;
    for (const PatternPiece &part : piece) {
        const QString &text = part.text;
        if (part.value) {
            expression += QRegularExpression::escape(text);
            continue;
        }
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (c == QLatin1Char('*')) {
                expression += QStringLiteral(".*");
                continue;
            }
            if (c == QLatin1Char('?')) {
                expression += QLatin1Char('.');
                continue;
            }
            if (c == QLatin1Char('{')) {
                const qsizetype close = text.indexOf(QLatin1Char('}'), i + 1);
                const QString name = close < 0 ? QString() : text.mid(i + 1, close - i - 1).trimmed();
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
    }
    matcher.expression = QRegularExpression(QRegularExpression::anchoredPattern(expression),
                                            QRegularExpression::DotMatchesEverythingOption);
    return matcher;
}

const std::optional<PlaceholderMatcher> &FileNamePatterns::_placeholder_matcher(const PatternText &rendered) const {
    const QString key = cache_key(rendered);
    if (auto it = _placeholder_matchers.find(key); it != _placeholder_matchers.end()) return it->second;
    if (_placeholder_matchers.size() >= 256) _placeholder_matchers.clear();
    return _placeholder_matchers.emplace(key, _compile(rendered)).first->second;
}

const QRegularExpression &FileNamePatterns::_wildcard_expression(const PatternText &rendered) const {
    const QString key = cache_key(rendered);
    if (auto it = _wildcard_expressions.find(key); it != _wildcard_expressions.end()) return it->second;
    if (_wildcard_expressions.size() >= 256) _wildcard_expressions.clear();
    return _wildcard_expressions.emplace(key, wildcard_expression(rendered, NAME_CASE)).first->second;
}

// A pattern without placeholders renders the same for every file: rendered once a run.
std::vector<PatternText> FileNamePatterns::_rendered_pieces(const QString &pattern, const Json &context) const {
    const bool plain = !pattern.contains(QLatin1Char('{'));
    if (plain && _plain_pattern_pieces && _plain_pattern_pieces->first == pattern) return _plain_pattern_pieces->second;
    std::vector<PatternText> rendered;
    for (const QString &piece : _split(pattern)) rendered.push_back(render_brace_pattern(piece, context));
    if (plain) _plain_pattern_pieces.emplace(pattern, rendered);
    return rendered;
}

bool FileNamePatterns::matches(const QString &name, const QString &pattern, const Json &context) const {
    for (const PatternText &rendered : _rendered_pieces(pattern, context)) {
        if (const auto &matcher = _placeholder_matcher(rendered)) {
            if (matcher->expression.match(name).hasMatch()) return true;
        } else if (_wildcard_expression(rendered).match(name).hasMatch()) {
            return true;
        }
    }
    return false;
}

std::optional<Json> FileNamePatterns::placeholder_values(const QString &name, const QString &pattern,
                                                         const Json &context) const {
    for (const QString &piece : _split(pattern)) {
        const auto &matcher = _placeholder_matcher(render_brace_pattern(piece, context));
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

namespace {

// The engine gave up on a pattern (its stack or step limit): that is no answer, and never
// read as "no match", which would pass the file over without a word.
void require_checked(const QRegularExpressionMatch &match, const QString &pattern, const QString &name) {
    if (!match.isValid())
        throw AppError(english_format(QStringLiteral("The pattern '{pattern}' could not be checked against the file "
                                                     "name {name}."),
                                      {{QStringLiteral("pattern"), pattern}, {QStringLiteral("name"), name}}),
                       ErrorKind::Check);
}

}  // namespace

QRegularExpression compiled_expression(const QString &pattern) {
    QRegularExpression expression(pattern);
    if (!expression.isValid())
        throw AppError(english_format(
            QStringLiteral("Invalid regular expression '{pattern}': {error}"),
            {{QStringLiteral("pattern"), pattern}, {QStringLiteral("error"), expression.errorString()}}));
    return expression;
}

bool name_may_match(const QString &name, const QStringList &extensions, const QString &pattern,
                    const FileNamePatterns &patterns) {
    if (!extensions.isEmpty() && !extensions.contains(split_extension(name).second.toLower())) return false;
    return pattern.contains(QLatin1Char('{')) || pattern == QLatin1String("*") ||
           patterns.matches(name, pattern, Json::object());
}

namespace {

// Named once per workflow and file while the program runs, however many passes meet it.
void report_unchecked_file(const RunnerServices &engine, const Workflow &workflow, const ListedFile &file,
                           const QString &filter) {
    if (!engine._first_notice(QStringLiteral("unchecked filter\n%1\n%2").arg(workflow.id.value_or(0)).arg(file.path)))
        return;
    engine.logger().log_event(
        QStringLiteral("warning"), QStringLiteral("workflow_file_skipped"),
        english_format(QStringLiteral("{workflow_name} skipped a file its name filter could not be checked against: {path}"),
                       {{QStringLiteral("workflow_name"), workflow.name}, {QStringLiteral("path"), file.path}}),
        workflow.id, std::nullopt, file.path,
        english_format(QStringLiteral("The regular expression '{pattern}' needs more than the engine allows for one file "
                                      "name. The file stays where it is and is skipped until it is renamed or the "
                                      "filter is changed."),
                       {{QStringLiteral("pattern"), filter}}));
}

}  // namespace

bool SendFolderRun::_matches_filters(const ListedFile &file) {
    const QString &path = file.path;
    const QStringView name_view = QStringView(path).mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // Made only where a filter needs the name as a text of its own.
    std::optional<QString> name_text;
    const auto name = [&]() -> const QString & {
        if (!name_text) name_text = name_view.toString();
        return *name_text;
    };
    const QString &pattern = _pattern;
    // A file gone since the listing is no file to send.
    if (!file.stamp) return false;
    if (pattern != QLatin1String("*")) {
        // The file's values matter only to a pattern with placeholders; the others are matched
        // without making them (the dates among them cost a time-zone look-up each).
        Json context = Json::object();
        if (pattern.contains(QLatin1Char('{'))) {
            try {
                context = _build_file_context(path);
            } catch (const AppError &error) {
                if (error.kind() == ErrorKind::NotFound && !file_stamp(path)) return false;
                throw;
            }
        }
        if (!_patterns.matches(name(), pattern, context)) return false;
    }

    if (!_regex_text) _regex_text = config_text(_filters, "regex").trimmed();
    const QString &regex = *_regex_text;
    if (!regex.isEmpty()) {
        if (!_filter_regex) {
            _filter_regex.emplace(regex, BoundedRegex::NoOption);
            if (!_filter_regex->is_valid())
                throw AppError(english_format(QStringLiteral("Invalid regular expression '{pattern}': {error}"),
                                              {{QStringLiteral("pattern"), regex},
                                               {QStringLiteral("error"), _filter_regex->error_string()}}));
        }
        const MatchOutcome outcome = _filter_outcome(file, name());
        if (outcome == MatchOutcome::Unchecked) report_unchecked_file(_engine, _workflow, file, *_regex_text);
        if (outcome != MatchOutcome::Match) return false;
    }

    if (!_extensions.isEmpty() && !has_extension(_extensions, name_view)) return false;

    const qint64 size_kb = std::max<qint64>(1, file.stamp->size / 1024);
    if (!_size_limits_kb) _size_limits_kb.emplace(config_number(_filters, "min_size_kb", 0), config_number(_filters, "max_size_kb", 0));
    const auto [min_kb, max_kb] = *_size_limits_kb;
    if (min_kb && size_kb < min_kb) return false;
    if (max_kb && size_kb > max_kb) return false;

    if (!_path_contains) _path_contains = config_text(_filters, "path_contains").trimmed();
    return _path_contains->isEmpty() || path.contains(*_path_contains);
}

// The filter is searched in a name on the same bounded engine as every other rule. Where the
// engine cannot tell within its budget, the file is passed over (never taken for one that does
// not match in silence, nor holding up the others), and that outcome is kept with the file's
// fingerprint and the filter: the next pass neither pays the budget again nor names it again.
MatchOutcome SendFolderRun::_filter_outcome(const ListedFile &file, const QString &name) {
    const std::string fingerprint = file_fingerprint(file.key.toStdString(), *file.stamp);
    const std::string filter = _regex_text->toStdString();
    const bool noted = _records.has_waiting_note(file.key);
    if (noted) {
        const FileRecord *record = _records.at(file.key);
        if (record && record->waiting_fingerprint == fingerprint && record->unchecked_filter == filter)
            return MatchOutcome::Unchecked;
    }
    const MatchOutcome outcome = _filter_regex->search(name);
    if (outcome == MatchOutcome::Unchecked) {
        FileRecord &record = _records.waiting(file.path, file.key);
        if (record.waiting_fingerprint != fingerprint) record.seen_at = -1;
        record.waiting_fingerprint = fingerprint;
        record.unchecked_filter = filter;
        _records.save(record);
    } else if (noted) {
        _records.drop_waiting_note(file.key, FileRecords::WaitingNote::Unchecked);
    }
    return outcome;
}

Json SendFolderRun::_extract_variables(const QString &path, const Json &context) {
    const QString name = QFileInfo(path).fileName();
    Json variables = _patterns.placeholder_values(name, _pattern, context)
                         .value_or(Json::object());
    const QString regex = config_text(config_section(_workflow.config, "extraction"), "regex").trimmed();
    if (!regex.isEmpty()) {
        if (!_extraction_regex) _extraction_regex = compiled_expression(regex);
        const auto match = _extraction_regex->match(name);
        require_checked(match, regex, name);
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

}  // namespace envelorix::send_folder_detail
