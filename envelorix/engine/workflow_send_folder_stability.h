#pragma once

// When a file in the watched folder has stood unchanged long enough to be mailed, and the
// run memory's note of files dated ahead of the clock ("files_dated_ahead"), read and changed
// only here.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace envelorix {
class RunnerServices;
}

namespace envelorix::send_folder_detail {

struct ListedFile;
struct FileStamp;

class FileStability {
public:
    // `touch`: a member of the note changed (or went, `removed`), written with the run's next write.
    using Touch = std::function<void(const QString &key, bool removed)>;

    FileStability(RunnerServices &engine, Workflow &workflow, const Json &filters, Touch touch)
        : _engine(engine), _workflow(workflow), _filters(filters), _touch(std::move(touch)) {}

    bool is_stable(const ListedFile &file);

private:
    // Files dated ahead of the clock, with the moment a pass first saw each as it is; none
    // when the memory holds no such file (and then nothing is added to it).
    Json *_files_dated_ahead(bool create);
    // When a pass first saw the file dated ahead as it is now (`stamp`); warns the first time.
    qint64 _first_seen_dated_ahead(const ListedFile &file, const FileStamp &stamp, qint64 modified_ms, qint64 now_ms);
    void _drop_dated_ahead(const std::string &key);

    RunnerServices &_engine;
    Workflow &_workflow;
    const Json &_filters;
    Touch _touch;
    // Read where the first file needs it (so an invalid value fails where it always did).
    std::optional<qint64> _stable_seconds;
};

}  // namespace envelorix::send_folder_detail
