// When a file in the watched folder has stood unchanged long enough to be mailed.

#include "envelorix/engine/send_folder/stability.h"

#include "envelorix/engine/send_folder/run.h"

namespace envelorix::send_folder_detail {

// A file is stable once it has stood unchanged for stable_seconds: counted from its
// modification time, or, for a file dated ahead of the clock, from when a pass first saw it as
// it is (kept in its record, so across restarts too).
bool FileStability::is_stable(const ListedFile &file) {
    if (!_stable_seconds) _stable_seconds = config_number(_filters, "stable_seconds", 0);
    const qint64 stable_ms = *_stable_seconds * 1000;
    // Without a wait the listing's look will do; with one, the file as it is now.
    const std::optional<FileStamp> stamp = stable_ms > 0 ? file_stamp(file.path) : file.stamp;
    if (!stamp) return stable_ms <= 0;
    const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 modified_ms = stamp->modified_secs * 1000 + stamp->modified_nsecs / 1000000;
    if (modified_ms <= now_ms) {
        _records.drop_waiting_note(file.key, FileRecords::WaitingNote::SeenAhead);
        return now_ms - modified_ms >= stable_ms;
    }
    return now_ms - _first_seen_dated_ahead(file, *stamp, modified_ms, now_ms) >= stable_ms;
}

qint64 FileStability::_first_seen_dated_ahead(const ListedFile &file, const FileStamp &stamp, qint64 modified_ms,
                                              qint64 now_ms) {
    FileRecord &record = _records.waiting(file.path, file.key);
    const std::string fingerprint = file_fingerprint(file.key.toStdString(), stamp);
    if (record.waiting_fingerprint == fingerprint && record.seen_at >= 0) {
        const qint64 seen_ms = record.seen_at * 1000;
        if (seen_ms <= now_ms) return seen_ms;
        // A clock set back past that moment: the wait counts again from now.
        record.seen_at = now_ms / 1000;
        _records.save(record);
        return now_ms;
    }
    if (record.waiting_fingerprint != fingerprint) record.unchecked_filter.clear();
    record.waiting_fingerprint = fingerprint;
    record.seen_at = now_ms / 1000;
    _records.save(record);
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

}  // namespace envelorix::send_folder_detail
