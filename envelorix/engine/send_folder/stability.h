#pragma once

// When a file in the watched folder has stood unchanged long enough to be mailed. A file dated
// ahead of the clock waits from when a pass first saw it, noted in its record.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"

#include <QString>

#include <optional>
#include <string>

namespace envelorix {
class RunnerServices;
}

namespace envelorix::send_folder_detail {

struct ListedFile;
struct FileStamp;
class FileRecords;

class FileStability {
public:
    FileStability(RunnerServices &engine, Workflow &workflow, const Json &filters, FileRecords &records)
        : _engine(engine), _workflow(workflow), _filters(filters), _records(records) {}

    bool is_stable(const ListedFile &file);

private:
    // When a pass first saw the file dated ahead as it is now (`stamp`); warns the first time.
    qint64 _first_seen_dated_ahead(const ListedFile &file, const FileStamp &stamp, qint64 modified_ms, qint64 now_ms);

    RunnerServices &_engine;
    Workflow &_workflow;
    const Json &_filters;
    FileRecords &_records;
    // Read where the first file needs it (so an invalid value fails where it always did).
    std::optional<qint64> _stable_seconds;
};

}  // namespace envelorix::send_folder_detail
