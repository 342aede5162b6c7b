#pragma once

// What the local backup and the archive move do alike as they go through their source folders:
// the folder marks the earlier runs left, each folder's fetch and the folder the server would
// not open, and what the run left behind. Internal to local_run.cpp and
// archive_move_run.cpp.

#include "envelorix/engine/backup/service.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <optional>

namespace envelorix {

class BackupArchiveService::SourceFoldersRun {
public:
    SourceFoldersRun(const BackupArchiveService &service, const Workflow &workflow, const IMAPAccount &account,
                     const QStringList &source_folders, Json *folder_marks, Json *done, Json *rule_tries);
    SourceFoldersRun(const SourceFoldersRun &) = delete;
    SourceFoldersRun &operator=(const SourceFoldersRun &) = delete;

protected:
    ~SourceFoldersRun() = default;

    // What one source folder's fetch gave besides its messages.
    struct FolderPass {
        Json mark;                     // the folder's mark, as the fetch left it
        QList<quint64> missing, not_carried;
        bool capped = false;
    };

    // The folder marks the earlier runs left, when the run selects by them.
    void _read_marks();
    // Each source folder in turn (by its index) until the run is full or a folder's handling
    // says it ends the run; a stop request ends it before the next folder. A run that could
    // open none of its folders fails with the first one's reason.
    void _each_source(const std::function<bool()> &full, const std::function<bool(qsizetype)> &handle);
    // The folder's matching messages handed to `handle`, its mark and what it left in `pass`;
    // false when the server would not open it, which is named and leaves the other folders
    // to go on. `undeleted_only` and `take_at_last` as for _for_each_matching_message and
    // UncheckedTries.
    bool _fetch(const QString &source, const std::function<qint64()> &room, const MessageHandler &handle,
                bool undeleted_only, bool take_at_last, FolderPass &pass);
    // A failing or stopped run's statistics name the messages it lost to a renumbering: its
    // new marks no longer know them.
    Json _with_not_carried(Json stats) const;
    // The result warns of what the run left behind, and its statistics count it after the others.
    void _report_left_behind(BackupArchiveExecutionResult &result) const;

    const BackupArchiveService &_service;
    const Workflow &_workflow;
    const IMAPAccount &_account;
    const QStringList &_source_folders;
    Json *const _folder_marks;
    Json *const _done;
    Json *const _rule_tries;
    const Json _backup;

    // What the run did.
    qint64 _matched = 0;
    bool _limit_reached = false;
    Json _details = Json::array();
    std::optional<Json> _marks;  // the folder marks the earlier runs left
    Json _not_delivered = Json::array(), _lost_to_renumbering = Json::array();

private:
    Json _unchecked = Json::array(), _decided = Json::array(), _not_opened = Json::array();
    qsizetype _opened = 0;
    std::exception_ptr _first_not_opened;  // a run that could open none of its folders fails with it
};

}  // namespace envelorix
