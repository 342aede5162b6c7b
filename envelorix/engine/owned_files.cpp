#include "envelorix/engine/owned_files.h"

#include "envelorix/engine/run_records.h"
#include "envelorix/store/storage_run_memory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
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

// A descriptor closed when it goes.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
};

// Removes everything inside the open folder, links as links, never following one.
bool empty_folder(int folder) {
    const int listing_fd = ::dup(folder);
    if (listing_fd < 0) return false;
    DIR *listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return false;
    }
    std::vector<QByteArray> names;
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    bool emptied = true;
    for (const QByteArray &name : names) {
        struct stat info {};
        if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            const Descriptor inner(::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.fd < 0 || !empty_folder(inner.fd)) {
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

}  // namespace

std::optional<FileIdentity> entry_identity(const QString &path, EntryKind kind) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !is_kind(info, kind)) return std::nullopt;
    return identity_of(info);
}

bool remove_if_identical(const QString &path, EntryKind kind, const std::vector<FileIdentity> &identities) {
    const QFileInfo info(path);
    const Descriptor parent(
        ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0) return false;
    const QByteArray name = QFile::encodeName(info.fileName());
    const auto known = [&](const struct stat &entry) {
        return is_kind(entry, kind) &&
               std::find(identities.begin(), identities.end(), identity_of(entry)) != identities.end();
    };
    if (kind == EntryKind::File) {
        struct stat entry {};
        if (::fstatat(parent.fd, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !known(entry)) return false;
        return ::unlinkat(parent.fd, name.constData(), 0) == 0;
    }
    // The folder is checked on its own descriptor and emptied through it: a folder put in its
    // place meanwhile is not the one emptied, and the last step removes only an empty one.
    const Descriptor folder(::openat(parent.fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat entry {};
    if (folder.fd < 0 || ::fstat(folder.fd, &entry) != 0 || !known(entry)) return false;
    empty_folder(folder.fd);
    return ::unlinkat(parent.fd, name.constData(), AT_REMOVEDIR) == 0;
}

QString unique_hidden_name(const QString &suffix) {
    const quint64 value = QRandomGenerator::system()->generate64();
    return QStringLiteral(".%1%2").arg(value, 16, 16, QLatin1Char('0')).arg(suffix);
}

bool is_unique_hidden_name(const QString &name, const QString &suffix) {
    static const QRegularExpression form(QStringLiteral("^\\.[0-9a-f]{16}"));
    return name.size() == 17 + suffix.size() && name.endsWith(suffix) && form.match(name).hasMatch();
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

void OwnedPaths::set(const QString &path, const char *field, const Json &value) {
    if (!record(path)) return;
    Json &section = _section();
    auto it = section.find(path.toStdString());
    (*it)[field] = value;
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

// A recorded leftover is removed only while what lies under its name is what the record names:
// the same kind (never a link) with a recorded device and inode, or, when a kill came between
// the record and its identity, a name only the program gives.
void remove_owned_leftovers(OwnedPaths &owned, const QString &unique_suffix,
                            const std::function<LeftoverAction(const QString &, const Json &)> &decide) {
    for (const auto &[path, record] : owned.leftovers()) {
        const LeftoverAction action = decide ? decide(path, record) : LeftoverAction::Remove;
        if (action == LeftoverAction::Keep) continue;
        if (action == LeftoverAction::Release) {
            owned.forget(path);
            continue;
        }
        const EntryKind kind = OwnedPaths::kind(record);
        std::vector<FileIdentity> identities = OwnedPaths::identities(record);
        // Killed between the record and the identity, or on a drive whose numbers do not last
        // from one mount to the next: a name only the program gives is its own.
        if ((identities.empty() || !file_moves::keeps_file_numbers(path)) &&
            is_unique_hidden_name(QFileInfo(path).fileName(), unique_suffix))
            if (const auto there = entry_identity(path, kind)) identities.push_back(*there);
        remove_if_identical(path, kind, identities);
        // Kept only while what it names is still there: a removal that failed is tried again.
        const auto there = entry_identity(path, kind);
        if (!there || std::find(identities.begin(), identities.end(), *there) == identities.end()) owned.forget(path);
    }
    owned.write();
}

}  // namespace envelorix
