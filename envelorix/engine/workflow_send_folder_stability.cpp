// When a file in the watched folder has stood unchanged long enough to be mailed.

#include "envelorix/engine/workflow_send_folder_stability.h"

#include "envelorix/engine/workflow_send_folder_run.h"

namespace envelorix::send_folder_detail {

// A file is stable once it has stood unchanged for stable_seconds: counted from its
// modification time, or, for a file dated ahead of the clock, from when a pass first saw it as
// it is (kept in the run memory, so across restarts too).
bool FileStability::is_stable(const ListedFile &file) {
    if (!_stable_seconds) _stable_seconds = config_number(_filters, "stable_seconds", 0);
    const qint64 stable_ms = *_stable_seconds * 1000;
    // Without a wait the listing's look will do; with one, the file as it is now.
    const std::optional<FileStamp> stamp = stable_ms > 0 ? file_stamp(file.path) : file.stamp;
    if (!stamp) return stable_ms <= 0;
    const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 modified_ms = stamp->modified_secs * 1000 + stamp->modified_nsecs / 1000000;
    if (modified_ms <= now_ms) {
        _drop_dated_ahead(file.key.toStdString());
        return now_ms - modified_ms >= stable_ms;
    }
    return now_ms - _first_seen_dated_ahead(file, *stamp, modified_ms, now_ms) >= stable_ms;
}

Json *FileStability::_files_dated_ahead(bool create) {
    if (create) return &runtime_map(_workflow, "files_dated_ahead");
    auto runtime = _workflow.config.find("runtime");
    if (runtime == _workflow.config.end() || !runtime->is_object()) return nullptr;
    auto section = runtime->find("files_dated_ahead");
    return section == runtime->end() || !section->is_object() ? nullptr : &*section;
}

qint64 FileStability::_first_seen_dated_ahead(const ListedFile &file, const FileStamp &stamp, qint64 modified_ms,
                                              qint64 now_ms) {
    Json &seen = *_files_dated_ahead(true);
    const std::string member = file.key.toStdString();
    const std::string fingerprint = file_fingerprint(member, stamp);
    if (auto it = seen.find(member); it != seen.end() && it->is_object() && config_text(*it, "fingerprint") ==
                                                                               QString::fromStdString(fingerprint)) {
        const qint64 seen_ms = config_number(*it, "seen_at", 0) * 1000;
        if (seen_ms <= now_ms) return seen_ms;
        // A clock set back past that moment: the wait counts again from now.
        (*it)["seen_at"] = now_ms / 1000;
        _touch(file.key, false);
        return now_ms;
    }
    seen[member] = Json{{"fingerprint", fingerprint}, {"seen_at", now_ms / 1000}};
    _touch(file.key, false);
    // A minute or less ahead is a clock that drifts a little, not worth a word.
    if (modified_ms - now_ms > 60 * 1000)
        _engine.logger().log_event(
            QStringLiteral("warning"), QStringLiteral("workflow_file_dated_ahead"),
            english_format(QStringLiteral("{workflow_name} found a file dated ahead of the clock: {path}"),
                           {{QStringLiteral("workflow_name"), _workflow.name}, {QStringLiteral("path"), file.path}}),
            _workflow.id, std::nullopt, file.path,
            english_format(QStringLiteral("Its time ({modified}) lies ahead of this computer's clock ({now}); one of "
                                          "the two is wrong. The file's wait until it is stable counts from when it "
                                          "was first seen, not from its time."),
                           {{QStringLiteral("modified"), timestamp_string(QDateTime::fromMSecsSinceEpoch(modified_ms))},
                            {QStringLiteral("now"), timestamp_string(QDateTime::fromMSecsSinceEpoch(now_ms))}}));
    return now_ms;
}

void FileStability::_drop_dated_ahead(const std::string &key) {
    Json *seen = _files_dated_ahead(false);
    if (!seen || !seen->erase(key)) return;
    _touch(QString::fromStdString(key), true);
}

}  // namespace envelorix::send_folder_detail
