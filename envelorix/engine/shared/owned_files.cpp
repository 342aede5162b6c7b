#include "envelorix/engine/shared/owned_files.h"

#include "envelorix/core/config_values.h"
#include "envelorix/core/file_descriptor.h"
#include "envelorix/engine/shared/file_moves.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/engine/shared/run_records.h"
#include "envelorix/store/storage_run_memory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <map>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace envelorix {

namespace {

FileIdentity identity_of(const struct stat &info) { return {quint64(info.st_dev), quint64(info.st_ino)}; }

bool is_kind(const struct stat &info, EntryKind kind) {
    return kind == EntryKind::Folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

// The names in the open folder, in the order the system lists them; none when it cannot list.
std::optional<std::vector<QByteArray>> names_in(int folder) {
    const int listing_fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return std::nullopt;
    DIR *listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return std::nullopt;
    }
    std::vector<QByteArray> names;
    // The end of the listing and a drive that stopped answering look alike but for errno.
    for (errno = 0; const dirent *entry = ::readdir(listing); errno = 0) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") names.push_back(name);
    }
    const int failed = errno;
    ::closedir(listing);
    if (failed) {
        errno = failed;
        return std::nullopt;
    }
    return names;
}

// Removes everything inside the open folder, links as links, never following one.
bool empty_folder(int folder) {
    const auto listed = names_in(folder);
    if (!listed) return false;
    const std::vector<QByteArray> &names = *listed;
    bool emptied = true;
    for (const QByteArray &name : names) {
        struct stat info {};
        if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            const FileDescriptor inner(::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.get() < 0 || !empty_folder(inner.get())) {
                emptied = false;
                continue;
            }
            if (::unlinkat(folder, name.constData(), AT_REMOVEDIR) != 0) emptied = false;
        } else if (::unlinkat(folder, name.constData(), 0) != 0) {
            emptied = false;
        }
    }
    return emptied;
}

// Paths a run of this process is working on: another run's look for leftovers passes them over.
std::mutex &live_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::multiset<QString> &live_paths() {
    static std::multiset<QString> paths;
    return paths;
}

bool is_live(const QString &path) {
    std::lock_guard lock(live_mutex());
    return live_paths().count(path) > 0;
}

// What the digest takes in before a file's bytes, and for a folder before its entries.
QByteArray file_header(const QByteArray &relative, qint64 size) {
    return QByteArray("F") + relative + '\0' + QByteArray::number(size) + '\0';
}
QByteArray folder_header(const QByteArray &relative) { return QByteArray("D") + relative + '\0'; }

// Feeds the open entry into `hash` under its relative name; false for anything but folders and
// plain files, and where the drive did not answer (`failure` then holds the system's reason).
// Names are taken in byte order, so the digest does not depend on the listing.
bool hash_entry(int fd, const struct stat &info, const QByteArray &relative, QCryptographicHash &hash, int &failure) {
    const auto failed = [&failure] {
        failure = errno ? errno : EIO;
        return false;
    };
    if (S_ISREG(info.st_mode)) {
        hash.addData(file_header(relative, qint64(info.st_size)));
        QByteArray buffer(256 * 1024, Qt::Uninitialized);
        qint64 total = 0;
        for (;;) {
            const ssize_t count = ::read(fd, buffer.data(), size_t(buffer.size()));
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) return failed();
            if (count == 0) break;
            hash.addData(QByteArrayView(buffer.constData(), qsizetype(count)));
            total += count;
        }
        return total == qint64(info.st_size);
    }
    if (!S_ISDIR(info.st_mode)) return false;
    hash.addData(folder_header(relative));
    auto listed = names_in(fd);
    if (!listed) return failed();
    std::vector<QByteArray> names = std::move(*listed);
    std::sort(names.begin(), names.end());
    for (const QByteArray &name : names) {
        struct stat inner {};
        if (::fstatat(fd, name.constData(), &inner, AT_SYMLINK_NOFOLLOW) != 0) return failed();
        if (!S_ISREG(inner.st_mode) && !S_ISDIR(inner.st_mode)) return false;
        const FileDescriptor child(::openat(fd, name.constData(),
                                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(inner.st_mode) ? O_DIRECTORY : 0)));
        struct stat opened {};
        if (child.get() < 0 || ::fstat(child.get(), &opened) != 0) return failed();
        if (opened.st_ino != inner.st_ino) return false;
        if (!hash_entry(child.get(), opened, relative.isEmpty() ? name : relative + '/' + name, hash, failure))
            return false;
    }
    return true;
}

std::optional<quint64> device_of(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return quint64(info.st_dev);
}

}  // namespace

QString drive_root_of(const QString &path) {
    QString root = QFileInfo(path).absoluteFilePath();
    const std::optional<quint64> device = device_of(root);
    if (!device) return {};
    for (QString up = QFileInfo(root).absolutePath(); up != root && device_of(up) == device;
         up = QFileInfo(root).absolutePath())
        root = up;
    return root;
}

namespace {

// The system's answers for a drive that cannot be asked at all (pulled, its daemon gone), as
// against an entry that is not there.
bool drive_cannot_answer(int code) { return code == ENOTCONN || code == EIO || code == ENODEV || code == ENXIO; }

// Opens the folder `path` and tells what it is; the system's reason when it cannot, else 0.
// Opened, not only looked at: a drive whose daemon is gone may still answer a look from what
// the system holds of it, never an open. A folder the user may not read is there.
int open_folder(const QString &path, struct stat &info) {
    const FileDescriptor folder(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        const int code = errno;
        if (code == EACCES || code == EPERM) return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? 0 : errno;
        return code;
    }
    return ::fstat(folder.get(), &info) == 0 ? 0 : errno;
}

}  // namespace

// A pulled drive leaves its mount point as a plain folder on the disk beneath (or none at all),
// and one whose daemon is gone cannot be opened.
int drive_away(const QString &root) {
    const QString above = QFileInfo(root).absolutePath();
    if (root.isEmpty() || above == root) return 0;
    struct stat at {}, over {};
    if (const int code = open_folder(root, at)) return code;
    if (const int code = open_folder(above, over)) return code;
    return at.st_dev == over.st_dev ? ENOENT : 0;
}

namespace {

std::vector<QString> digests_of(const Json &record) {
    std::vector<QString> out;
    const auto it = record.find(DIGESTS_FIELD);
    if (it == record.end() || !it->is_array()) return out;
    for (const Json &digest : *it)
        if (digest.is_string()) out.push_back(QString::fromStdString(digest.get<std::string>()));
    return out;
}

bool has_drawn_name(const QString &path, const Json &record, const QString &unique_suffix) {
    const auto it = record.find(DRAWN_NAME_FIELD);
    if (it != record.end() && it->is_boolean() && it->get<bool>()) return true;
    return !unique_suffix.isEmpty() && is_unique_hidden_name(QFileInfo(path).fileName(), unique_suffix);
}

}  // namespace

std::optional<FileIdentity> entry_identity(const QString &path, EntryKind kind) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !is_kind(info, kind)) return std::nullopt;
    return identity_of(info);
}

bool remove_if_identical(const QString &path, EntryKind kind, const std::vector<FileIdentity> &identities) {
    const QFileInfo info(path);
    const FileDescriptor parent(
        ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return false;
    const QByteArray name = QFile::encodeName(info.fileName());
    const auto known = [&](const struct stat &entry) {
        return is_kind(entry, kind) &&
               std::find(identities.begin(), identities.end(), identity_of(entry)) != identities.end();
    };
    if (kind == EntryKind::File) {
        struct stat entry {};
        if (::fstatat(parent.get(), name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !known(entry)) return false;
        return ::unlinkat(parent.get(), name.constData(), 0) == 0;
    }
    // The folder is checked on its own descriptor and emptied through it: a folder put in its
    // place meanwhile is not the one emptied, and the last step removes only an empty one.
    const FileDescriptor folder(::openat(parent.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat entry {};
    if (folder.get() < 0 || ::fstat(folder.get(), &entry) != 0 || !known(entry)) return false;
    empty_folder(folder.get());
    return ::unlinkat(parent.get(), name.constData(), AT_REMOVEDIR) == 0;
}

QString unique_hidden_name(const QString &suffix) {
    const quint64 value = QRandomGenerator::system()->generate64();
    return QStringLiteral(".%1%2").arg(value, 16, 16, QLatin1Char('0')).arg(suffix);
}

bool is_unique_hidden_name(const QString &name, const QString &suffix) {
    static const QRegularExpression form(QStringLiteral("^\\.[0-9a-f]{16}"));
    return name.size() == 17 + suffix.size() && name.endsWith(suffix) && form.match(name).hasMatch();
}

std::optional<QString> content_digest(const QString &path, EntryKind kind, int *failure) {
    int unanswered = 0;
    const auto none = [&](int code) -> std::optional<QString> {
        if (failure) *failure = code;
        return std::nullopt;
    };
    const FileDescriptor entry(::open(QFile::encodeName(path).constData(),
                                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (kind == EntryKind::Folder ? O_DIRECTORY : 0)));
    struct stat info {};
    if (entry.get() < 0) {
        // Another kind of entry, or a link, is an answer; a drive that does not answer is none.
        const int code = errno;
        return none(code == ELOOP || code == ENOTDIR || code == ENOENT ? 0 : code);
    }
    if (::fstat(entry.get(), &info) != 0) return none(errno ? errno : EIO);
    if (!is_kind(info, kind)) return none(0);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash_entry(entry.get(), info, QByteArray(), hash, unanswered)) return none(unanswered);
    if (failure) *failure = 0;
    return QString::fromLatin1(hash.result().toHex());
}

QString empty_entry_digest(EntryKind kind) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // As hash_entry feeds an empty folder, or a file of no bytes, under no relative name.
    hash.addData(kind == EntryKind::Folder ? QByteArray("D\0", 2) : QByteArray("F\0" "0\0", 4));
    return QString::fromLatin1(hash.result().toHex());
}

struct WrittenFolderDigest::Node {
    bool folder = true;
    QByteArray bytes;
    // In byte order of the names, as content_digest takes them.
    std::map<QByteArray, std::unique_ptr<Node>> entries;
};

namespace {

void feed_written(const WrittenFolderDigest::Node &node, const QByteArray &relative, QCryptographicHash &hash);

// Whether the open folder lists exactly the noted entries, of their kinds, files at their sizes.
bool lists_as_noted(int fd, const std::map<QByteArray, std::unique_ptr<WrittenFolderDigest::Node>> &entries) {
    auto listed = names_in(fd);
    if (!listed || listed->size() != entries.size()) return false;
    for (const QByteArray &name : *listed) {
        const auto it = entries.find(name);
        if (it == entries.end()) return false;
        struct stat info {};
        if (::fstatat(fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
        const auto &node = *it->second;
        if (!node.folder) {
            if (!S_ISREG(info.st_mode) || qint64(info.st_size) != node.bytes.size()) return false;
            continue;
        }
        if (!S_ISDIR(info.st_mode)) return false;
        const FileDescriptor inner(::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.get() < 0 || !lists_as_noted(inner.get(), node.entries)) return false;
    }
    return true;
}

}  // namespace

WrittenFolderDigest::WrittenFolderDigest(QString root, qint64 memory_bound)
    : _root(std::move(root)), _bound(memory_bound), _tree(std::make_unique<Node>()) {}

WrittenFolderDigest::~WrittenFolderDigest() = default;

WrittenFolderDigest::Node *WrittenFolderDigest::_node(const QString &path, bool make) {
    const QString relative = QDir(_root).relativeFilePath(path);
    if (relative.isEmpty() || relative == QLatin1String(".")) return _tree.get();
    if (QDir::isAbsolutePath(relative) || relative == QLatin1String("..") || relative.startsWith(QLatin1String("../")))
        return nullptr;
    Node *node = _tree.get();
    for (const QByteArray &name : QFile::encodeName(relative).split('/')) {
        if (name.isEmpty() || !node->folder) return nullptr;
        auto &entry = node->entries[name];
        if (!entry) {
            if (!make) {
                node->entries.erase(name);
                return nullptr;
            }
            entry = std::make_unique<Node>();
        }
        node = entry.get();
    }
    return node;
}

void WrittenFolderDigest::folder_made(const QString &path) {
    if (!_usable) return;
    Node *node = _node(path, true);
    if (!node || !node->folder) _usable = false;
}

void WrittenFolderDigest::file_written(const QString &path, const QByteArray &bytes) {
    if (!_usable) return;
    _held += bytes.size();
    Node *node = _node(path, true);
    if (!node || !node->entries.empty() || _held > _bound) {
        // Beyond the bound (or outside the root) the folder is read back: nothing more is held.
        _usable = false;
        _tree = std::make_unique<Node>();
        return;
    }
    node->folder = false;
    node->bytes = bytes;  // shared, not copied
}

void WrittenFolderDigest::removed(const QString &path) {
    if (!_usable) return;
    Node *parent = _node(QFileInfo(path).absolutePath(), false);
    Node *node = _node(path, false);
    if (!parent || !node || node == _tree.get()) {
        _usable = false;
        return;
    }
    _held -= node->bytes.size();
    parent->entries.erase(QFile::encodeName(QFileInfo(path).fileName()));
}

std::optional<QString> WrittenFolderDigest::digest() const {
    if (!_usable) return std::nullopt;
    const FileDescriptor root(::open(QFile::encodeName(_root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0 || !lists_as_noted(root.get(), _tree->entries)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    feed_written(*_tree, QByteArray(), hash);
    return QString::fromLatin1(hash.result().toHex());
}

namespace {

// As hash_entry feeds what lies on disk.
void feed_written(const WrittenFolderDigest::Node &node, const QByteArray &relative, QCryptographicHash &hash) {
    if (!node.folder) {
        hash.addData(file_header(relative, node.bytes.size()));
        hash.addData(node.bytes);
        return;
    }
    hash.addData(folder_header(relative));
    for (const auto &[name, entry] : node.entries)
        feed_written(*entry, relative.isEmpty() ? name : relative + '/' + name, hash);
}

}  // namespace

// Whether the folder that holds `path` can be asked about it: it opens, on the drive the record
// names (by that drive's root, or for a record of an earlier version, by the device the entry
// was made on). A folder that opens elsewhere is what a pulled drive leaves of its mount point.
bool recorded_holder_answers(const QString &path, const Json &record) {
    const QString holder = QFileInfo(path).absolutePath();
    struct stat at {};
    if (open_folder(holder, at) != 0) return false;
    const QString root = json_text(record, DRIVE_ROOT_FIELD);
    if (!root.isEmpty()) {
        struct stat drive {};
        return drive_away(root) == 0 && open_folder(root, drive) == 0 && drive.st_dev == at.st_dev;
    }
    const std::vector<FileIdentity> ids = OwnedPaths::identities(record);
    return ids.empty() || ids.front().device == quint64(at.st_dev);
}

namespace {

// What lies under the recorded path by the rule of is_recorded_entry, before it is confirmed
// that the drive answered.
RecordedEntry look_at_recorded(const file_moves::Drive &drive, const QString &path, const Json &record,
                               const QString &unique_suffix) {
    const EntryKind kind = OwnedPaths::kind(record);
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT ? RecordedEntry::Other : RecordedEntry::Unknown;
    if (!is_kind(info, kind)) return RecordedEntry::Other;
    if (const auto source = record.find(PLACEHOLDER_FOR_FIELD); source != record.end()) {
        struct stat made_for {};
        if (!source->is_string()) return RecordedEntry::Other;
        if (::lstat(QFile::encodeName(QString::fromStdString(source->get<std::string>())).constData(), &made_for) != 0)
            return errno == ENOENT ? RecordedEntry::Other : RecordedEntry::Unknown;
    }
    const std::vector<QString> digests = digests_of(record);
    if (!digests.empty()) {
        int failure = 0;
        const auto digest = content_digest(path, kind, &failure);
        if (failure) return RecordedEntry::Unknown;
        return digest && std::find(digests.begin(), digests.end(), *digest) != digests.end() ? RecordedEntry::Own
                                                                                                : RecordedEntry::Other;
    }
    const std::vector<FileIdentity> ids = OwnedPaths::identities(record);
    if (!ids.empty() && file_moves::keeps_file_numbers(drive, path))
        return std::find(ids.begin(), ids.end(), identity_of(info)) != ids.end() ? RecordedEntry::Own
                                                                                 : RecordedEntry::Other;
    return has_drawn_name(path, record, unique_suffix) ? RecordedEntry::Own : RecordedEntry::Other;
}

}  // namespace

// Rule: a record is dropped only when what it names is known not to be the program's entry
// (not there while the folder that held it opens on the drive it was made on, or another entry
// there), never when its drive could not be asked (pulled, its daemon gone, a read that failed).
RecordedEntry recorded_entry(const file_moves::Drive &drive, const QString &path, const Json &record,
                             const QString &unique_suffix) {
    const RecordedEntry found = look_at_recorded(drive, path, record, unique_suffix);
    // Asked after the look: a drive pulled before it or during it no longer answers here.
    return found == RecordedEntry::Other && !recorded_holder_answers(path, record) ? RecordedEntry::Unknown : found;
}

bool is_recorded_entry(const file_moves::Drive &drive, const QString &path, const Json &record,
                       const QString &unique_suffix) {
    return recorded_entry(drive, path, record, unique_suffix) == RecordedEntry::Own;
}

bool remove_recorded_entry(const file_moves::Drive &drive, const QString &path, const Json &record,
                           const QString &unique_suffix) {
    const EntryKind kind = OwnedPaths::kind(record);
    // The entry examined is the one removed: by its number within this mount.
    const auto there = entry_identity(path, kind);
    if (!there || !is_recorded_entry(drive, path, record, unique_suffix)) return false;
    return remove_if_identical(path, kind, {*there});
}

// --- Records --------------------------------------------------------------------------------------

OwnedPaths::OwnedPaths(Workflow &workflow, const char *section, Write write)
    : _workflow(workflow), _name(section), _write(std::move(write)) {}

OwnedPaths::~OwnedPaths() {
    std::lock_guard lock(live_mutex());
    for (const QString &path : _claimed)
        if (auto it = live_paths().find(path); it != live_paths().end()) live_paths().erase(it);
}

Json &OwnedPaths::_section() const { return runtime_map(_workflow, _name); }

// The section as it stands, without making it: a workflow that never recorded anything keeps
// its memory as it was.
const Json &OwnedPaths::_stored() const {
    static const Json none = Json::object();
    const Json &config = _workflow.config;
    if (!config.is_object()) return none;
    const auto runtime = config.find("runtime");
    if (runtime == config.end() || !runtime->is_object()) return none;
    const auto section = runtime->find(_name);
    return section != runtime->end() && section->is_object() ? *section : none;
}

void OwnedPaths::_touch(const QString &path, bool removed) { _changes.emplace_back(_name, path.toStdString(), removed); }

void OwnedPaths::making(const QString &path, EntryKind kind, const Json &fields) {
    Json record = fields.is_object() ? fields : Json::object();
    record["kind"] = kind == EntryKind::Folder ? "folder" : "file";
    record["ids"] = Json::array();
    // Where the entry will be known gone: not there while this drive is.
    if (const QString root = drive_root_of(QFileInfo(path).absolutePath()); !root.isEmpty())
        record[DRIVE_ROOT_FIELD] = root.toStdString();
    _section()[path.toStdString()] = record;
    if (_claimed.insert(path).second) {
        std::lock_guard lock(live_mutex());
        live_paths().insert(path);
    }
    _touch(path);
    write();
}

void OwnedPaths::made(const QString &path, const FileIdentity &identity, bool write_now) {
    if (!record(path)) return;
    Json &section = _section();
    auto it = section.find(path.toStdString());
    Json &ids = (*it)["ids"];
    if (!ids.is_array()) ids = Json::array();
    ids.push_back(Json::array({identity.device, identity.inode}));
    _touch(path);
    if (write_now) write();
}

void OwnedPaths::add_digest(const QString &path, const QString &digest, bool only) {
    if (!record(path)) return;
    Json &section = _section();
    Json &digests = (*section.find(path.toStdString()))[DIGESTS_FIELD];
    if (only || !digests.is_array()) digests = Json::array();
    digests.push_back(digest.toStdString());
    _touch(path);
}

void OwnedPaths::set(const QString &path, const char *field, const Json &value) {
    if (!record(path)) return;
    Json &section = _section();
    auto it = section.find(path.toStdString());
    (*it)[field] = value;
    _touch(path);
}

void OwnedPaths::unset(const QString &path, const char *field) {
    if (!record(path)) return;
    _section().find(path.toStdString())->erase(field);
    _touch(path);
}

void OwnedPaths::forget(const QString &path) {
    if (!record(path)) return;
    _section().erase(path.toStdString());
    _touch(path, true);
}

void OwnedPaths::write() {
    if (_changes.empty()) return;
    std::vector<RunMemoryChange> changes;
    changes.swap(_changes);
    try {
        _write(changes);
    } catch (...) {
        // Written with the next write, or with the memory at the end of the run.
        _changes.insert(_changes.begin(), changes.begin(), changes.end());
        throw;
    }
}

bool OwnedPaths::has_notes(const char *member) const {
    const Json &config = _workflow.config;
    if (!config.is_object() || !config.contains("runtime") || !config["runtime"].is_object()) return false;
    const auto notes = config["runtime"].find(member);
    return notes != config["runtime"].end() && notes->is_object() && !notes->empty();
}

std::optional<Json> OwnedPaths::note(const char *member, const QString &key) const {
    const Json &config = _workflow.config;
    if (!config.is_object() || !config.contains("runtime") || !config["runtime"].is_object()) return std::nullopt;
    const auto notes = config["runtime"].find(member);
    if (notes == config["runtime"].end() || !notes->is_object()) return std::nullopt;
    const auto it = notes->find(key.toStdString());
    return it == notes->end() ? std::nullopt : std::optional<Json>(*it);
}

void OwnedPaths::set_note(const char *member, const QString &key, const Json &value) {
    if (note(member, key) == value) return;
    runtime_map(_workflow, member)[key.toStdString()] = value;
    _changes.emplace_back(member, key.toStdString(), false);
}

std::optional<Json> OwnedPaths::record(const QString &path) const {
    const Json &section = _stored();
    auto it = section.find(path.toStdString());
    if (it == section.end() || !it->is_object()) return std::nullopt;
    return *it;
}

std::vector<std::pair<QString, Json>> OwnedPaths::records() const {
    std::vector<std::pair<QString, Json>> out;
    const Json &section = _stored();
    for (auto it = section.begin(); it != section.end(); ++it)
        if (it->is_object()) out.emplace_back(QString::fromStdString(it.key()), *it);
    return out;
}

std::vector<std::pair<QString, Json>> OwnedPaths::leftovers() const {
    std::vector<std::pair<QString, Json>> out;
    const Json &section = _stored();
    for (auto it = section.begin(); it != section.end(); ++it) {
        const QString path = QString::fromStdString(it.key());
        if (!it->is_object() || _claimed.count(path) || is_live(path)) continue;
        out.emplace_back(path, *it);
    }
    return out;
}

std::vector<FileIdentity> OwnedPaths::identities(const Json &record) {
    std::vector<FileIdentity> out;
    const auto it = record.find("ids");
    if (it == record.end() || !it->is_array()) return out;
    for (const Json &id : *it)
        if (id.is_array() && id.size() == 2 && id[0].is_number_unsigned() && id[1].is_number_unsigned())
            out.push_back({id[0].get<quint64>(), id[1].get<quint64>()});
    return out;
}

EntryKind OwnedPaths::kind(const Json &record) {
    const auto it = record.find("kind");
    return it != record.end() && it->is_string() && it->get<std::string>() == "folder" ? EntryKind::Folder
                                                                                      : EntryKind::File;
}

namespace {

// The mount point of the removable drive `path` lies on: the folder directly inside the
// longest of `roots` that holds `path`; none when no root holds it.
std::optional<QString> removable_mount_point(const QStringList &roots, const QString &path) {
    QString holder;
    for (const QString &root : roots) {
        QString prefix = QDir::cleanPath(root);
        if (prefix.isEmpty()) continue;
        if (!prefix.endsWith(QLatin1Char('/'))) prefix += QLatin1Char('/');
        if (path.startsWith(prefix) && path.size() > prefix.size() && prefix.size() > holder.size()) holder = prefix;
    }
    if (holder.isEmpty()) return std::nullopt;
    return holder + path.mid(holder.size()).section(QLatin1Char('/'), 0, 0);
}

// `path` with its links resolved as far as it is there: the nearest folder up that resolves,
// and the rest as it stands.
QString resolved_as_far_as_there(const QString &path) {
    QString head = path, rest;
    for (;;) {
        if (char *resolved = ::realpath(QFile::encodeName(head).constData(), nullptr)) {
            const QString there = QFile::decodeName(resolved);
            ::free(resolved);
            return rest.isEmpty() ? there : QDir::cleanPath(there + QLatin1Char('/') + rest);
        }
        const QString up = QFileInfo(head).absolutePath();
        if (up == head) return path;
        rest = rest.isEmpty() ? QFileInfo(head).fileName() : QFileInfo(head).fileName() + QLatin1Char('/') + rest;
        head = up;
    }
}

// Why the removable drive that `folder` lies on is away, or 0 while it is there or `folder`
// lies on no removable drive. Its mount point is a drive of its own while the drive is there;
// `anchor` is set to it, and `path` to `folder` as it lies below it.
int removable_drive_away(const QStringList &roots, const QString &folder, QString &anchor, QString &path) {
    const QString cleaned = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    for (const QString &way : {cleaned, resolved_as_far_as_there(cleaned)})
        if (const std::optional<QString> mount_point = removable_mount_point(roots, way)) {
            if (const int away = drive_away(*mount_point)) return away;
            if (anchor.isEmpty()) {
                anchor = *mount_point;
                path = way;
            }
        }
    return 0;
}

// Makes `folder` with its parents. With an `anchor` (the root of the drive the folder lies on,
// found to be a drive of its own), each folder is made inside the one above it as opened from
// the anchor on: a drive pulled meanwhile gets them, or none is made, but never the disk
// beneath its mount point. Without one, from the nearest folder up that is there.
std::error_code make_folder_chain(const QString &anchor, const QString &folder) {
    QString base = anchor;
    if (base.isEmpty())
        for (base = folder; QFileInfo(base).absolutePath() != base; base = QFileInfo(base).absolutePath()) {
            struct stat info {};
            if (open_folder(base, info) != ENOENT) break;
        }
    const auto error = [](int code) { return std::error_code(code, std::generic_category()); };
    FileDescriptor at(::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return error(errno);
    if (!anchor.isEmpty() && QFileInfo(anchor).absolutePath() != anchor) {
        struct stat root {}, above {};
        if (::fstat(at.get(), &root) != 0) return error(errno);
        if (open_folder(QFileInfo(anchor).absolutePath(), above) != 0 || above.st_dev == root.st_dev) return error(ENOENT);
    }
    const QString rest = folder == base ? QString() : folder.mid(base.size() + (base.endsWith(QLatin1Char('/')) ? 0 : 1));
    for (const QString &name : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QByteArray encoded = QFile::encodeName(name);
        if (::mkdirat(at.get(), encoded.constData(), 0777) != 0 && errno != EEXIST) return error(errno);
        FileDescriptor inner(::openat(at.get(), encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (inner.get() < 0) return error(errno);
        at = std::move(inner);
    }
    return {};
}

// Whether the folder lists no entry; false where it cannot be listed.
bool lists_nothing(const QString &path) {
    const FileDescriptor folder(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return false;
    const auto names = names_in(folder.get());
    return names && names->empty();
}

// Why the drive of a folder noted without its drive's root is away, or 0: by the device it was
// on (a note of an earlier version), or knowing nothing of it (written to by a release before
// the notes). While the folder is there it is used. Where it is not, the nearest folder up
// that is decides: on the noted device, or the root of a drive mounted there, the drive is
// there and the folder was removed from it; an empty folder that is no drive of its own is
// what a pulled drive leaves of its mount point, and the drive is away; a folder that holds
// other entries is where the folder was removed from.
int away_without_root(const QString &folder, const std::optional<quint64> &device) {
    QString holder = QFileInfo(folder).absoluteFilePath();
    for (bool first = true;; first = false) {
        struct stat info {};
        const int code = open_folder(holder, info);
        if (!code || code == ENOTDIR) {
            if (first) return 0;
            break;
        }
        if (code != ENOENT) return drive_cannot_answer(code) ? code : 0;
        const QString up = QFileInfo(holder).absolutePath();
        if (up == holder) return 0;
        holder = up;
    }
    const std::optional<quint64> at = device_of(holder);
    const bool drive_root = at && at != device_of(QFileInfo(holder).absolutePath());
    if ((device && at == device) || drive_root) return 0;
    return lists_nothing(holder) ? ENOENT : 0;
}

// Why the drive of a folder a run wrote to is away, by its note, or 0.
int used_drive_away(const QString &folder, const Json &note) {
    if (note.is_number_unsigned()) return away_without_root(folder, note.get<quint64>());
    if (!note.is_object()) return 0;
    if (const auto root = note.find("drive_root"); root != note.end() && root->is_string())
        return drive_away(QString::fromStdString(root->get<std::string>()));
    const auto device = note.find("device");
    return away_without_root(folder, device != note.end() && device->is_number_unsigned()
                                         ? std::optional<quint64>(device->get<quint64>())
                                         : std::nullopt);
}

// The note of a folder an earlier release wrote to: its device where known.
Json earlier_note(const EarlierUsedFolder &used) {
    Json note{{"earlier_release", true}};
    if (used.device) note["device"] = *used.device;
    return note;
}

}  // namespace

std::vector<EarlierUsedFolder> earlier_result_folders(const Json &actions, bool mailed, bool parked_moved) {
    std::vector<EarlierUsedFolder> out;
    if (!actions.is_object()) return out;
    const auto add = [&](const char *key) {
        const QString configured = config_text(actions, key).trimmed();
        if (!configured.isEmpty()) out.push_back({QFileInfo(expand_user(configured)).absoluteFilePath(), std::nullopt});
    };
    if (mailed) {
        add("archive_to");
        add("copy_file_to");
        if (!config_flag(actions, "delete_after_success", false)) add("move_file_to");
    }
    if (parked_moved) add("error_move_file_to");
    return out;
}

std::vector<EarlierUsedFolder> earlier_backup_targets(const OwnedPaths &backup_files, const QString &target,
                                                      bool completed) {
    std::vector<EarlierUsedFolder> out;
    if (completed) out.push_back({QDir::cleanPath(target), std::nullopt});
    for (const auto &[path, record] : backup_files.records()) {
        const QString folder = QDir::cleanPath(QFileInfo(path).absolutePath());
        const std::vector<FileIdentity> ids = OwnedPaths::identities(record);
        auto known = std::find_if(out.begin(), out.end(), [&](const auto &used) { return used.folder == folder; });
        if (known == out.end()) known = out.insert(out.end(), EarlierUsedFolder{folder, std::nullopt});
        if (!known->device && !ids.empty()) known->device = ids.front().device;
    }
    return out;
}

// Rule: a target or result folder is made or written to only while the drive it lies on is
// there, that is, for a folder on a removable drive, while a drive of its own is mounted on
// the folder directly inside the removable-drive root, and for a folder a run wrote to before
// (this release, or an earlier one), while the folder that was that drive's root is still a
// drive of its own and can be looked at (where that root was not noted: while the folder is
// there, or the nearest folder up that is there lies on the noted device or is a drive's root);
// otherwise the drive is away, what would be made lands on the disk beneath, and the folder is
// Gone. Whatever drive is mounted there counts, under whatever device number (drives take
// another one at each mount); a folder the user removed from a drive that is there is made
// again.
UsedFolder make_used_folder(const file_moves::Drive &drive, const QString &folder, OwnedPaths *owned,
                            const char *member, QString &reason, const std::vector<EarlierUsedFolder> &earlier) {
    const auto gone = [&reason](int code) {
        reason = file_moves::system_error_text(std::error_code(code, std::generic_category()));
        return UsedFolder::Gone;
    };
    QString anchor, path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (const int away = removable_drive_away(drive.removable_roots, folder, anchor, path)) return gone(away);
    // Once: a release that notes its folders has asked before when the member holds a note.
    if (owned && !earlier.empty() && !owned->has_notes(member))
        for (const EarlierUsedFolder &used : earlier) owned->set_note(member, used.folder, earlier_note(used));
    if (const std::optional<Json> used = owned ? owned->note(member, folder) : std::nullopt) {
        if (const int away = used_drive_away(folder, *used)) return gone(away);
        if (const QString root = json_text(*used, "drive_root"); anchor.isEmpty() && !root.isEmpty() &&
                                                                 (path == root || path.startsWith(root + QLatin1Char('/'))))
            anchor = root;
    }
    std::error_code code = make_folder_chain(anchor, path);
    // Found away while the folders were made: the drive went in the meantime.
    if (code && !anchor.isEmpty() && drive_away(anchor)) return gone(drive_away(anchor));
    if (!code && !QFileInfo(folder).isDir()) code = std::make_error_code(std::errc::not_a_directory);
    if (code) {
        reason = file_moves::system_error_text(code);
        return UsedFolder::Failed;
    }
    if (const QString root = drive_root_of(folder); owned && !root.isEmpty())
        owned->set_note(member, folder, Json{{"drive_root", root.toStdString()}});
    return UsedFolder::Ready;
}

int used_folder_gone(const file_moves::Drive &drive, const QString &folder, const OwnedPaths *owned,
                     const char *member) {
    QString anchor, path;
    if (const int away = removable_drive_away(drive.removable_roots, folder, anchor, path)) return away;
    if (const std::optional<Json> used = owned ? owned->note(member, folder) : std::nullopt)
        if (const int away = used_drive_away(folder, *used)) return away;
    struct stat info {};
    return open_folder(folder, info);
}

// A recorded leftover is removed only while what lies under its name is what the record names,
// by the one rule of is_recorded_entry.
void remove_owned_leftovers(const file_moves::Drive &drive, OwnedPaths &owned, const QString &unique_suffix,
                            const std::function<LeftoverAction(const QString &, const Json &)> &decide) {
    std::vector<std::pair<QString, Json>> leftovers = owned.leftovers();
    // A placeholder is told by the entry it was made for: it is decided while that entry is there.
    std::stable_partition(leftovers.begin(), leftovers.end(),
                          [](const auto &leftover) { return leftover.second.contains(PLACEHOLDER_FOR_FIELD); });
    for (const auto &[path, record] : leftovers) {
        drive.reached("leftover", path);
        const LeftoverAction action = decide ? decide(path, record) : LeftoverAction::Remove;
        if (action == LeftoverAction::Keep) continue;
        if (action == LeftoverAction::Release) {
            owned.forget(path);
            continue;
        }
        remove_recorded_entry(drive, path, record, unique_suffix);
        // Kept while what it names is still there (a removal that failed is tried again) and
        // while its drive cannot be asked.
        if (recorded_entry(drive, path, record, unique_suffix) == RecordedEntry::Other) owned.forget(path);
    }
    owned.write();
}

}  // namespace envelorix
