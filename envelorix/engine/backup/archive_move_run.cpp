// The archive move of BackupArchiveService, as the steps of one run: the target folder, each
// source folder's matching messages selected and decided, then moved, each folder noted, and
// the result.

#include "envelorix/engine/backup/service.h"

#include "envelorix/core/config_values.h"
#include "envelorix/core/errors.h"
#include "envelorix/core/json.h"
#include "envelorix/engine/backup/run_state.h"
#include "envelorix/engine/backup/source_folders_run.h"
#include "envelorix/engine/shared/run_failure.h"
#include "envelorix/mail/mailbox_names.h"
#include "envelorix/services/mail_service.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace envelorix {

using namespace backup_run;

class BackupArchiveService::ArchiveMoveRun : SourceFoldersRun {
public:
    using SourceFoldersRun::SourceFoldersRun;

    BackupArchiveExecutionResult execute() {
        _read_target();
        _read_marks();
        _report_done.emplace(_done, [this] { return _with_not_carried(_stats()); });
        _each_source([this] { return _moved >= _cap; },
                     [this](qsizetype index) { return _archive_folder(_source_folders[index]); });
        return _result();
    }

private:
    // What one source folder gave to move. Moved once the folder is read and its connection
    // closed, so no move runs while the server is still sending messages of that folder; the
    // cap bounds the list.
    struct Selection : FolderPass {
        QStringList to_move;
        QList<QByteArray> identities;  // of each in to_move
    };

    void _read_target() {
        _target = configured_mailbox_name(config_text(_backup, "archive_target_folder").trimmed());
        if (_target.isEmpty())
            throw AppError(_service._text("backup_workflow.archive_target_required_runtime",
                                          QStringLiteral("Archive target folder is required")),
                           ErrorKind::Check);
        _cap = std::max<qint64>(1, config_number(_backup, "max_messages_per_run", 100));
    }

    FormatArgs _target_value() const { return {{QStringLiteral("target"), _target}}; }

    // False when the run's cap ends it with this folder.
    bool _archive_folder(const QString &source) {
        if (source.trimmed().toLower() == _target.toLower()) {
            ++_skipped_folders;
            _details.push_back(_service._delivery_entry(
                QStringLiteral("skipped"), source, {},
                _service._format("backup_workflow.skipped_target_same",
                                 QStringLiteral("Skipped because source already matches archive target {target}."),
                                 _target_value())));
            return true;
        }
        Selection selection;
        if (!_select(source, selection)) return true;
        // Named also when a move fails: the folder's new mark no longer knows them.
        note_not_delivered(_lost_to_renumbering, source, selection.not_carried);
        const qint64 moved_here = _move(source, selection);
        note_not_delivered(_not_delivered, source, selection.missing);
        _limit_reached = _limit_reached || selection.capped;
        _note_folder(source, moved_here);
        return !selection.capped;
    }

    // The folder's matching messages, decided; false when it could not be opened. A message
    // flagged \Deleted is on its way out (or was copied here by an earlier run on a server that
    // can only copy and flag): archiving it would bring it back, or copy it again.
    bool _select(const QString &source, Selection &selection) {
        return _fetch(
            source, [&] { return _cap - _moved - selection.to_move.size(); },
            [&](const QString &uid, const QByteArray &bytes) {
                ++_matched;
                selection.to_move << uid;
                selection.identities << _message_identity(bytes);
            },
            true, false, selection);
    }

    // Moves the selection into the target; how many it moved. The mark counts a message as
    // handled once it is moved: one the run did not get to moving stays to be fetched again.
    qint64 _move(const QString &source, const Selection &selection) {
        qsizetype next_move = 0;
        struct KeepMarkOfMoved {
            const std::function<void()> keep;
            ~KeepMarkOfMoved() {
                try {
                    keep();
                } catch (...) {  // never a second exception while one is on its way
                }
            }
        } keep_mark{[&] {
            if (!_folder_marks || !_marks || !selection.mark.is_object()) return;
            FolderMark left = FolderMark::read(selection.mark);
            for (qsizetype i = next_move; i < selection.to_move.size(); ++i)
                left.still_to_fetch(selection.to_move[i].toULongLong(), selection.identities[i]);
            if (const auto validity = json_unsigned(selection.mark, "uidvalidity"))
                (*_folder_marks)[source.toStdString()] = left.json(*validity);
        }};
        qint64 moved_here = 0;
        for (; next_move < selection.to_move.size(); ++next_move) {
            _service._check_stop();
            _service._mail_service.process_message(_account, selection.to_move[next_move], false, _target, source);
            ++_moved;
            ++moved_here;
        }
        return moved_here;
    }

    void _note_folder(const QString &source, qint64 moved_here) {
        if (moved_here > 0)
            _details.push_back(_service._delivery_entry(
                QStringLiteral("moved"), source, {},
                _service._format("backup_workflow.moved_messages",
                                 QStringLiteral("Moved {count} matching messages to {target}."),
                                 {{QStringLiteral("count"), QString::number(moved_here)},
                                  {QStringLiteral("target"), _target}})));
        else
            _details.push_back(_service._delivery_entry(
                QStringLiteral("skipped"), source, {},
                _service._format("backup_workflow.no_matching_messages_move",
                                 QStringLiteral("No matching messages found to move into {target}."),
                                 _target_value())));
    }

    // What the run did; a failing or stopped run reports it too.
    Json _stats() const {
        return Json{{"matched_messages", _matched},       {"moved_messages", _moved},
                    {"max_messages_per_run", _cap},       {"limit_reached", _limit_reached},
                    {"target_folder", _target},           {"skipped_folders", _skipped_folders},
                    {"delivery_details", _details}};
    }

    BackupArchiveExecutionResult _result() const {
        BackupArchiveExecutionResult result;
        result.summary = _moved ? _service._text("backup_workflow.summary_archive_finished",
                                                 QStringLiteral("Mailbox archive finished"))
                                : _service._text("backup_workflow.summary_nothing_moved",
                                                 QStringLiteral("Checked mailbox archive sources, nothing moved"));
        if (_limit_reached && _moved)
            result.summary += _service._text("common.limit_reached_suffix", QStringLiteral(" (run limit reached)"));
        result.detail = _service._format(
            "backup_workflow.detail_archive_move",
            QStringLiteral("Matched {matched} messages and moved {moved} messages into {target}. Max messages per run "
                           "was {max_messages}{limit_text}"),
            {{QStringLiteral("matched"), QString::number(_matched)},
             {QStringLiteral("moved"), QString::number(_moved)},
             {QStringLiteral("target"), _target},
             {QStringLiteral("max_messages"), QString::number(_cap)},
             {QStringLiteral("limit_text"), _limit_reached ? _service._text("common.limit_reached_sentence",
                                                                            QStringLiteral(" and the limit was reached."))
                                                           : QStringLiteral(".")}});
        if (_skipped_folders)
            result.detail += _service._format(
                "backup_workflow.detail_skipped_source_folders",
                QStringLiteral(" Skipped {count} source folders because they already matched the archive target."),
                {{QStringLiteral("count"), QString::number(_skipped_folders)}});
        result.status = _moved ? QStringLiteral("success") : QStringLiteral("idle");
        result.record_history = _moved > 0;
        result.stats = _stats();
        _report_left_behind(result);
        return result;
    }

    QString _target;
    qint64 _cap = 1;

    // What the run did, beside what every run over its source folders counts.
    qint64 _moved = 0, _skipped_folders = 0;

    // Last, so a failing or stopped run reports its work while the rest is still there.
    std::optional<DoneWorkOnFailure> _report_done;
};

BackupArchiveExecutionResult BackupArchiveService::_run_imap_archive_move(const Workflow &workflow,
                                                                         const IMAPAccount &account,
                                                                         const QStringList &source_folders,
                                                                         Json *folder_marks, Json *done,
                                                                         Json *rule_tries) const {
    ArchiveMoveRun run(*this, workflow, account, source_folders, folder_marks, done, rule_tries);
    return run.execute();
}

}  // namespace envelorix
