#include "envelorix/engine/backup/source_folders_run.h"

#include "envelorix/core/config_values.h"
#include "envelorix/engine/backup/run_state.h"
#include "envelorix/mail/mail_errors.h"

namespace envelorix {

using namespace backup_run;

BackupArchiveService::SourceFoldersRun::SourceFoldersRun(const BackupArchiveService &service, const Workflow &workflow,
                                                         const IMAPAccount &account, const QStringList &source_folders,
                                                         Json *folder_marks, Json *done, Json *rule_tries)
    : _service(service), _workflow(workflow), _account(account), _source_folders(source_folders),
      _folder_marks(folder_marks), _done(done), _rule_tries(rule_tries),
      _backup(config_section(workflow.config, "backup")) {}

void BackupArchiveService::SourceFoldersRun::_read_marks() {
    if (_service._uses_folder_marks(_workflow)) _marks = stored_folder_marks(_workflow);
}

void BackupArchiveService::SourceFoldersRun::_each_source(const std::function<bool()> &full,
                                                           const std::function<bool(qsizetype)> &handle) {
    for (qsizetype index = 0; index < _source_folders.size(); ++index) {
        if (full()) {
            _limit_reached = true;
            break;
        }
        _service._check_stop();
        if (!handle(index)) break;
    }
    if (_opened == 0 && _first_not_opened) std::rethrow_exception(_first_not_opened);
}

bool BackupArchiveService::SourceFoldersRun::_fetch(const QString &source, const std::function<qint64()> &room,
                                                    const MessageHandler &handle, bool undeleted_only,
                                                    bool take_at_last, FolderPass &pass) {
    pass.mark = _marks ? _marks->value(source.toStdString(), Json()) : Json();
    try {
        pass.capped = _service._for_each_matching_message(
            _workflow, _account, source, room, handle, _marks ? &pass.mark : nullptr, undeleted_only, &pass.missing,
            &_unchecked, &pass.not_carried, UncheckedTries{folder_tries(_rule_tries, source), take_at_last, &_decided});
    } catch (const ImapFolderNotSelectedError &error) {
        _service._note_folder_failed(_details, _not_opened, source, error);
        if (!_first_not_opened) _first_not_opened = std::current_exception();
        return false;
    } catch (...) {
        note_not_delivered(_lost_to_renumbering, source, pass.not_carried);
        throw;
    }
    ++_opened;
    return true;
}

Json BackupArchiveService::SourceFoldersRun::_with_not_carried(Json stats) const {
    if (!_lost_to_renumbering.empty()) stats[NOT_CARRIED_KEY] = _lost_to_renumbering;
    return stats;
}

void BackupArchiveService::SourceFoldersRun::_report_left_behind(BackupArchiveExecutionResult &result) const {
    const LeftBehind left{_not_opened, _not_delivered, _unchecked, _decided, _lost_to_renumbering};
    _service._warn_left_behind(result, left);
    _count_left_behind(result.stats, left);
}

}  // namespace envelorix
