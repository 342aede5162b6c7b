#pragma once

// What a send-from-folder run's listing met that it does not mail, and tells the user of once:
// files whose names are not valid text, entries that are not files, subfolders it cannot read,
// and folders of a claim folder's name that an earlier version may have left.

#include "envelorix/core/models.h"
#include "envelorix/engine/shared/runner_services.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace envelorix::send_folder_detail {

// A subfolder whose files a recursive listing cannot see.
struct UnreadableFolder {
    QString path;   // escaped as for a file name that is not valid text
    QString error;  // the system's reason
    QString state;  // changes when the folder is changed, so it is named again
};

struct ListingNotices {
    QStringList unaddressable;  // escaped paths of files whose names are not valid text
    QStringList not_files;      // entries that are neither a file nor a folder (pipes, sockets, broken links)
    std::vector<UnreadableFolder> unreadable;
    QStringList earlier_claims;  // claim folders without a record, left alone

    // Tells the user of each, once; an entry that is not a file only where `might_be_mailed`
    // takes its name.
    void report(const RunnerServices &engine, const Workflow &workflow,
                const std::function<bool(const QString &name)> &might_be_mailed) const {
        _report_unaddressable_files(engine, workflow);
        _report_entries_that_are_not_files(engine, workflow, might_be_mailed);
        _report_unreadable_folders(engine, workflow);
        _report_earlier_claim_folders(engine, workflow);
    }

private:
    void _report_unaddressable_files(const RunnerServices &engine, const Workflow &workflow) const;
    void _report_entries_that_are_not_files(const RunnerServices &engine, const Workflow &workflow,
                                            const std::function<bool(const QString &name)> &might_be_mailed) const;
    void _report_unreadable_folders(const RunnerServices &engine, const Workflow &workflow) const;
    void _report_earlier_claim_folders(const RunnerServices &engine, const Workflow &workflow) const;
};

}  // namespace envelorix::send_folder_detail
