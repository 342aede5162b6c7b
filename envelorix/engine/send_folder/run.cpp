// Runner of the category "send_folder": lists a folder, mails each new, complete file once
// and moves it on; a file that keeps failing is parked in the error folder.
//
// Once per file: the run memory is written to the store after every file, and a file is
// remembered as mailed only when it did not change while the mail went out, so a copier
// still writing never records half a file. Once its mail's content went over, right before
// the message's end marker, the file is noted as being sent; a note left standing (a crash, a
// store that refused the record of the mail) means it may have gone out, and the file is
// parked rather than mailed again.

#include "envelorix/engine/shared/recipient_fields.h"
#include "envelorix/engine/send_folder/run.h"
#include "envelorix/engine/send_folder/runner.h"
#include "envelorix/mail/mail_errors.h"

#include <QScopeGuard>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace envelorix {

namespace send_folder_detail {

using namespace file_moves;

AppError not_found(const QString &what, const QString &path) {
    return AppError(english_format(what, {{QStringLiteral("path"), path}}), ErrorKind::NotFound);
}

AppError file_not_found(const QString &path) { return not_found(QStringLiteral("File not found: {path}"), path); }

// --- Sending and file actions --------------------------------------------------------------------

MailAttachments SendFolderRun::_workflow_attachments_for_file(const QString &path, const Json &context,
                                                              std::shared_ptr<OpenedFile> *opened) const {
    MailAttachments files;
    QStringList paths;
    const bool attach_original = config_flag(config_section(_workflow.config, "attachments"), "attach_original", true);
    if (attach_original) {
        // A mail that should carry the file must not go out without it, nor with anything else
        // than what it is now: read from the descriptor it was checked on, its digest taken
        // from the bytes as they go into the mail.
        auto original = std::make_shared<OpenedFile>(OpenedFile::open(path));
        if (original->refusal() == FileRefusal::Missing) throw file_not_found(path);
        if (!original->is_open()) throw FileRefusedError(path, original->refusal());
        original->digest_reads();
        if (opened) *opened = original;
        files.add(std::move(original));
        paths << path;
    }
    paths << _engine._selected_attachment_files(_workflow.config, context);
    for (const QString &extra : dedupe_attachment_paths(paths)) {
        if (attach_original && extra == path) continue;  // the file itself, opened above
        if (AttachedFile file = _engine._open_attachment(_workflow, extra)) files.add(std::move(file));
    }
    return files;
}

namespace {

// Whether a failed file may succeed when tried again; an error that every try meets (no
// recipient, no account, a folder not there) uses up its attempts at once.
bool is_retryable_file_error(const std::exception &error) {
    if (const auto *app = dynamic_cast<const AppError *>(&error)) {
        switch (app->kind()) {
        case ErrorKind::Check:
        case ErrorKind::NotFound:
        case ErrorKind::Lookup:
            return false;
        default:
            break;
        }
    }
    const QString text = error_text(error).trimmed().toLower();
    static const char *const final_markers[] = {
        "authentication failed",  "invalid credentials",   "no recipient could be resolved",
        "workflow requires an smtp account", "address-book lookup is ambiguous", "folder not found",
        "mailbox folder not found", "not writable"};
    for (const char *marker : final_markers)
        if (text.contains(QLatin1String(marker))) return false;
    return true;
}

// Waits `milliseconds` between two mails, or less when the run is asked to stop.
void pause_unless_stopped(const RunnerServices &engine, qint64 milliseconds) {
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired() && !engine.stop_requested())
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(50, deadline.remainingTime())));
}

}  // namespace

void SendFolderRun::_send_file(const QString &path, const QString &key, const FileStamp &before) {
    FileRecord &record = _records.take_up(path, key, before);
    if (record.entry.isEmpty()) record.entry = draw_claimed_entry(path);
    std::optional<Recipients> recipients;
    QStringList attachments;
    bool mailed = false;
    try {
        Json context = _build_file_context(path);
        const Json variables = _extract_variables(path, context);
        for (auto it = variables.begin(); it != variables.end(); ++it) context[it.key()] = it.value();
        recipients = _engine._resolve_recipients(_workflow, context, nullptr, &_books);
        if (recipients->to.isEmpty())
            throw AppError(_engine.td(QStringLiteral("send_folder.no_recipient_resolved"),
                                      QStringLiteral("No recipient could be resolved for this file. Check the "
                                                     "address-book lookup and static To field.")),
                           ErrorKind::Check);
        std::shared_ptr<OpenedFile> original;
        MailAttachments files = _workflow_attachments_for_file(path, context, &original);
        attachments = files.paths();
        std::vector<SmtpRefusedRecipient> refused;
        // Rule: a file is possibly sent, and never mailed again by itself, once the end of its
        // message may have left; its record says so (Mailing) on disk before the end marker
        // goes, with the digest of the bytes its content carried and the entry it will be held
        // aside in, and a record taken back (Claimed) while the marker never went.
        _engine.send_record().send_noted_before_end(
            [&] {
                record.digest = original ? original->read_digest() : std::string();
                _records.move(record, FileState::Mailing, FileRecords::Write::Synced);
            },
            [&](const std::function<void()> &write_note) {
                _mailer.session().set_before_end(write_note);
                const auto no_note = qScopeGuard([this] { _mailer.session().set_before_end({}); });
                refused = _engine._send_template_email(_workflow, context, *recipients, files, nullptr,
                                                       QStringLiteral("send"), &_mailer);
            },
            [&] { _records.move(record, FileState::Claimed, FileRecords::Write::Synced); });
        _deliveries.push_back(_engine._note_delivery(_workflow, delivery_entry(
            QStringLiteral("sent"), path, recipients, attachments,
            _refused.delivery_detail(path, refused,
                                     _engine.td(QStringLiteral("send_folder.email_sent_successfully"),
                                                QStringLiteral("Email sent successfully."))))));
        ++_count.sent;
        mailed = true;
        _after_mail(record, before, files);
    } catch (const std::exception &error) {
        // Every later file would fail the same way: the run ends here with one error, and
        // the files stay where they are without an attempt against them. So too when the
        // watched folder went away: nothing can be told of the file.
        if (is_account_failure(error) || is_store_failure(error)) throw;
        fail_if_folder_gone(_source);
        if (mailed) return;  // its actions failed: told in its entry, done by a later run
        if (is_unconfirmed_send(error)) return _park_possibly_sent(record, path, error_text(error), recipients, attachments);
        // Nothing of its mail went out: the record stands as it did before it was taken up.
        const auto untaken = [&] {
            if (record.state != FileState::Claimed) return;
            if (record.attempts > 0) _records.move(record, FileState::Failed, FileRecords::Write::Later);
            else _records.forget(record);
        };
        if (const auto *unread = dynamic_cast<const FileRefusedError *>(&error)) {
            untaken();
            return _pass_over_unread(*unread);
        }
        // Taken away while it was being handled: there is nothing left to send or to park.
        // Unless the whole folder went (a drive pulled): then the run cannot go on.
        if (!file_stamp(path)) {
            untaken();
            fail_if_folder_gone(_source);
            ++_count.waiting_for_stability;
            return;
        }
        // The file changed while its mail was being written: the mail ended before its end,
        // so nothing went out; it is a new version now, mailed once it stands still.
        if (const auto *changed = dynamic_cast<const MailFileChangedError *>(&error); changed && changed->path() == path) {
            untaken();
            ++_count.waiting_for_stability;
            return;
        }
        _deliveries.push_back(_engine._note_delivery(
            _workflow, delivery_entry(QStringLiteral("failed"), path, recipients, attachments, error_text(error))));
        _record_failure(record, path, error);
    }
}

// Rule: a mailed version is remembered as mailed (Mailed, or Done when no action is left) only
// while the file at its path is still that version, by its stamp and, where the stamp cannot
// tell versions apart, by the digest of the bytes mailed; a file written again meanwhile keeps
// no record and goes out once it stands still. The record of the mail needs no disk sync of its
// own: its note is on disk, so a power cut that drops the record leaves the file possibly sent,
// never mailed twice, and the next synced write makes the record lasting too.
void SendFolderRun::_after_mail(FileRecord &record, const FileStamp &before, MailAttachments &files) {
    const QString path = record.path;
    _engine.drive().reached("mailed", path);
    const std::optional<FileStamp> after = file_stamp(path);
    if (after && !same_version(*after, before)) {
        _engine.send_record().write(SendRecord::Stage::AfterSend,
                                    [&] { _records.forget(record, FileRecords::Write::Unsynced); });
        return;
    }
    if (!after || !watched_file_numbers_last(_engine.drive(), path)) record.stamp.inode = 0;
    record.actions = _folders.actions_for(path);
    const bool pending = !record.actions.isEmpty();
    if (!pending) record.entry.clear();
    // Recorded before anything that reads the file again: a drive that stops answering then
    // leaves a mail recorded as sent, never one taken for possibly sent.
    _engine.send_record().write(SendRecord::Stage::AfterSend, [&] {
        _records.move(record, pending ? FileState::Mailed : FileState::Done, FileRecords::Write::Unsynced);
    });
    // Where the stamp cannot tell versions apart, the bytes mailed do.
    if (after && _version_at(record, path) == false) {
        _records.forget(record, FileRecords::Write::Unsynced);
        return;
    }
    if (!after) {
        fail_if_folder_gone(_source);
        return;
    }
    if (!pending) return;
    // The mail's files are closed before the file is moved or deleted: a drive such as exFAT
    // keeps a deleted file that is still open in its folder until it is closed.
    files = MailAttachments();
    try {
        _act(record);
    } catch (const std::exception &error) {
        if (is_account_failure(error) || is_store_failure(error)) throw;
        // The mail went out: the file is neither failed nor parked. It waits where it is
        // (held aside once taken out of its path, never put back), the user is told once in
        // its entry, and later runs do what is left without a word. A drive pulled meanwhile
        // ends the run.
        _note_not_moved(path, error, record.place == FilePlace::Held ? QFileInfo(record.entry).absolutePath() : QString());
        throw;
    }
}

// A file that may not be read (a link to a system file or to one of the program's own files)
// is no file to mail: it stays where it is, uncounted, and the user hears of it once.
void SendFolderRun::_pass_over_unread(const FileRefusedError &unread) {
    _engine._warn_refused_file(_workflow, unread.path(), unread.refusal());
    _records.flush();
}

// Counts a failed file, records its attempt and parks it at the limit. A failure in here
// (the file vanished, the error folder cannot be made) ends the run.
void SendFolderRun::_record_failure(FileRecord &record, const QString &path, const std::exception &error) {
    const QString message = error_text(error);
    ++_count.error_files;
    _restamp(record, path);
    // A final error uses all the attempts at once.
    const qint64 limit = _folders.error_retry_limit();
    record.attempts = int(is_retryable_file_error(error) ? record.attempts + 1 : limit);
    _engine.logger().log_event(QStringLiteral("error"), QStringLiteral("workflow_file_error"),
                               english_format(QStringLiteral("{workflow_name} failed for {file_name}"),
                                              {{QStringLiteral("workflow_name"), _workflow.name},
                                               {QStringLiteral("file_name"), QFileInfo(path).fileName()}}),
                               _workflow.id, std::nullopt, path, message);
    if (record.attempts < limit) {
        _records.move(record, FileState::Failed, FileRecords::Write::Synced);
        return;
    }
    _park(record, path, message, record.attempts);
}

// Rule: attempts count per version: a file that changed since its last failed attempt starts
// again from 0, and may be reported again.
void SendFolderRun::_restamp(FileRecord &record, const QString &path) {
    const std::optional<FileStamp> now = file_stamp(path);
    if (!now) throw file_not_found(path);
    if (file_fingerprint(record.key.toStdString(), *now) != record.fingerprint()) {
        record.attempts = 0;
        record.error_report_sent = false;
    }
    record.stamp = *now;
    if (!watched_file_numbers_last(_engine.drive(), path)) record.stamp.inode = 0;
}

void SendFolderRun::_park(FileRecord &record, const QString &path, const QString &message, int attempts) {
    record.attempts = std::max<int>(attempts, int(_folders.error_retry_limit()));
    ++_count.parked_errors;
    const bool in_place = !_move_parked_file(record);
    // The report names the file as listed; its record says whether it went out before.
    if (!record.error_report_sent &&
        _engine.reports().send_file_error_report(_workflow, path, message, attempts, in_place)) {
        record.error_report_sent = true;
        _records.save(record, FileRecords::Write::Synced);
    }
    _records.flush();
}

// Rule: a parked file goes to the error folder, its record saying before the move that the
// move is under way and after it that it is done, so a move a crash cut short is told from a
// file the user brought back; one parked where it stands (the error folder is its own) stays.
bool SendFolderRun::_move_parked_file(FileRecord &record) {
    const QString path = record.path;
    const bool in_place = same_file(_folders.error_target(path), path);
    record.actions.clear();
    record.place = FilePlace::Path;
    if (!in_place) {
        record.actions << QString::fromLatin1(ACTION_PARK);
        record.witness = entry_witness(_engine.drive(), path);
    }
    if (record.state != FileState::SetAside) _records.move(record, FileState::SetAside, FileRecords::Write::Synced);
    else _records.save(record, FileRecords::Write::Synced);
    if (in_place) return false;
    const QString parked_at = _move_file_to_error(record);
    if (QFileInfo(parked_at).fileName() != QFileInfo(path).fileName()) _note_free_names(path, {parked_at});
    record.actions.clear();
    record.witness.clear();
    record.place = FilePlace::Moved;
    record.target = parked_at;
    _records.save(record, FileRecords::Write::Synced);
    return true;
}

// The watched folder went away during the run (its drive pulled, a share dropped): what the
// run did so far is kept and the run fails with the system's reason, rather than counting the
// files it can no longer see as still changing.
void fail_if_folder_gone(const QString &source) {
    // Opened, not only looked at: a drive whose daemon is gone may still answer a look from
    // what the system holds of it, never an open.
    const int folder = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::close(folder);
        return;
    }
    // A folder the user may not read is there: the listing says so in its own words.
    if (errno == EACCES || errno == EPERM) return;
    const std::error_code code(errno, std::generic_category());
    throw FolderGoneError(not_found(QStringLiteral("Folder not found: {path}"), source).message(), system_error_text(code));
}


// --- Run ------------------------------------------------------------------------------------------

WorkflowExecutionResult SendFolderRun::run() {
    return keeping_done_work([this] { return _run(); },
                             [this] {
                                 if (!_count.sent && !_count.error_files) return std::pair<Json, QString>();
                                 WorkflowExecutionResult done = _result();
                                 return std::pair(std::move(done.stats), std::move(done.summary));
                             });
}

namespace {

// A run in address-book recipient mode needs a book, a file-name placeholder to look a row up
// by, and the book's recipient fields; checked before any file is touched.
void check_recipient_mode(RunnerServices &engine, const Workflow &workflow, RunAddressBooks &books) {
    const Json recipients = config_section(workflow.config, "recipients");
    if (config_text(recipients, "mode").trimmed().toLower() != QLatin1String("address_book")) return;
    if (!config_number(recipients, "address_book_id", 0))
        throw AppError(engine.td(QStringLiteral("workflow.runtime.address_book_required_for_mode"),
                                 QStringLiteral("Recipient mode 'address_book' requires selecting an address book.")),
                       ErrorKind::Check);
    if (filename_placeholder_keys(workflow.config).isEmpty())
        throw AppError(engine.td(QStringLiteral("workflow.runtime.send_folder_filename_lookup_required"),
                                 QStringLiteral("Send from Folder in address-book recipient mode requires one "
                                                "address-book placeholder in filename pattern (for example "
                                                "{customer_id}).")),
                       ErrorKind::Check);
    engine._validate_runtime_address_book_recipient_fields(workflow, true, &books);
}

void require_watched_folder(const QString &source) {
    const AppError missing = not_found(QStringLiteral("Folder not found: {path}"), source);
    if (source.isEmpty()) throw missing;
    struct stat info {};
    if (::stat(QFile::encodeName(source).constData(), &info) != 0)
        throw FolderGoneError(missing.message(), system_error_text(std::error_code(errno, std::generic_category())));
    if (!S_ISDIR(info.st_mode))
        throw FolderGoneError(missing.message(), system_error_text(std::make_error_code(std::errc::not_a_directory)));
    // A drive whose daemon is gone can still seem to hold the folder.
    fail_if_folder_gone(source);
}

// The pause between two mails, in milliseconds.
qint64 send_pause_ms(const Json &actions) {
    auto delay = actions.find("send_delay_ms");
    return delay == actions.end() ? 1000 : std::max<qint64>(0, json_whole_number(*delay, 0, QStringLiteral("send_delay_ms")));
}

}  // namespace

WorkflowExecutionResult SendFolderRun::_run() {
    check_recipient_mode(_engine, _workflow, _books);
    _source = watched_folder(_workflow.config);
    require_watched_folder(_source);
    _list_files_to_consider();
    const qint64 pause = send_pause_ms(_actions);
    _max_emails = std::max<qint64>(1, config_number(_actions, "max_emails_per_run", 100));

    // A listed file is mailed when it is stable, is not the version mailed before, may not
    // have gone out already, and is not parked at its retry limit; until the run is stopped or
    // has sent its most.
    bool stopped = false;
    for (const ListedFile *file : _matched) {
        const QString &path = file->path;
        if (_engine.stop_requested()) {
            stopped = true;
            break;
        }
        if (_count.sent >= _max_emails) {
            _limit_reached = true;
            break;
        }
        if (!_stability.is_stable(*file)) {
            ++_count.waiting_for_stability;
            continue;
        }
        // The memory key is fixed before the file can move: a moved file resolves elsewhere.
        const QString &key = file->key;
        // A file handled before is known by what the listing saw of it; one that changed
        // since is met as changed by the next pass.
        if (!file->stamp) {
            fail_if_folder_gone(_source);
            ++_count.waiting_for_stability;
            continue;
        }
        if (_handled_before(*file)) {
            ++_count.already_processed;
            continue;
        }
        // What the run does with the file, it does with the file as it is now.
        const std::optional<FileStamp> now = file_stamp(path);
        // Taken away since the listing (by the user, during this run): nothing to send, and
        // no reason to hold up the files after it.
        if (!now) {
            fail_if_folder_gone(_source);
            ++_count.waiting_for_stability;
            continue;
        }
        const std::string fingerprint = file_fingerprint(key.toStdString(), *now);
        if (FileRecord *record = _records.at(key)) {
            // Rule: a version whose record says its mail's end may have left is parked as
            // possibly sent, never mailed again by itself.
            if (record->state == FileState::Mailing && record->fingerprint() == fingerprint) {
                _park_possibly_sent(*record, path);
                continue;
            }
            // Rule: a file at its retry limit stays parked while it is unchanged, except one
            // this workflow moved to its error folder that is back in the watched folder as it
            // was: brought back to be sent, it goes out once more and its failures count from 0.
            if (_at_limit(*record, fingerprint)) {
                const Parked parked = _parked(*record, path);
                if (parked != Parked::Moved) {
                    ++_count.retry_skipped;
                    // A park cut short before its move is finished now.
                    if (parked == Parked::MoveUnderWay) _move_parked_file(*record);
                    continue;
                }
                record->attempts = 0;
                record->error_report_sent = false;
                record->possibly_sent = false;
                record->place = FilePlace::Path;
                record->target.clear();
            }
        }
        _send_file(path, key, *now);
        if (pause > 0 && _count.sent < _count.matched && _count.sent < _max_emails) pause_unless_stopped(_engine, pause);
    }
    // Files passed over as still changing, or as mailed before, may be the files of a drive
    // pulled meanwhile.
    fail_if_folder_gone(_source);
    if (_records.grew()) _records.cap(_present_keys());
    _records.bury();
    _records.flush(false);
    WorkflowExecutionResult result = _result();
    result.interrupted = stopped;
    return result;
}

void SendFolderRun::_list_files_to_consider() {
    _records.open(_upgrade_context());
    // What earlier versions recorded of their copies goes first, and only what they recorded
    // as their own; records in a folder that cannot be looked at now (its drive pulled) wait.
    if (OwnedPaths *earlier = _records.earlier_temporaries()) {
        remove_owned_leftovers(_engine.drive(), *earlier, QString::fromLatin1(TEMPORARY_SUFFIX),
                               [](const QString &path, const Json &) {
                                   return QFileInfo(QFileInfo(path).absolutePath()).isDir() ? LeftoverAction::Remove
                                                                                            : LeftoverAction::Keep;
                               });
        _records.drop_earlier_temporaries_when_done();
    }
    _settle_held();
    fail_if_folder_gone(_source);
    for (FileRecord *record : _records.unsettled())
        if (!record->entry.isEmpty()) _claim_folders.insert(QFileInfo(record->entry).absolutePath());
    _listed = _scan_source_files();
    // A drive pulled while the listing met what a killed run left ends the run here.
    fail_if_folder_gone(_source);
    _settle_absent();
    for (const ListedFile &file : _listed)
        if (_matches_filters(file)) _matched.push_back(&file);
    _count.matched = qint64(_matched.size()) + _finished_held_aside;
    _count.already_processed = _finished_held_aside;
    _notices.report(_engine, _workflow,
                    [this](const QString &name) { return name_may_match(name, _extensions, _pattern, _patterns); });
    // Notes that matter only while their file is in the folder.
    if (_records.any_waiting_notes()) _records.drop_waiting_notes_except(_present_keys());
    _records.flush();
}

WorkflowExecutionResult SendFolderRun::_result() const {
    const QString sent = QString::number(_count.sent);
    WorkflowExecutionResult result;
    if (_count.error_files) {
        result.status = _count.sent ? QStringLiteral("warning") : QStringLiteral("error");
        result.summary = _engine._format_translation(
            QStringLiteral("send_folder.summary_sent_with_errors"), QStringLiteral("Sent {sent} emails, {errors} file errors"),
            {{QStringLiteral("sent"), sent}, {QStringLiteral("errors"), QString::number(_count.error_files)}});
        result.summary += _refused.summary_ending();
    } else if (_count.sent) {
        result.status = QStringLiteral("success");
        result.summary = _engine._format_translation(QStringLiteral("send_folder.summary_sent"),
                                                     QStringLiteral("Sent {sent} emails"), {{QStringLiteral("sent"), sent}});
        result.summary += _refused.summary_ending();
        if (_limit_reached)
            result.summary += _engine.td(QStringLiteral("common.limit_reached_suffix"), QStringLiteral(" (run limit reached)"));
    } else {
        result.status = QStringLiteral("idle");
        result.record_history = false;
        if (_count.already_processed)
            result.summary = _engine.td(QStringLiteral("send_folder.summary_nothing_new"),
                                        QStringLiteral("Checked, nothing new to send"));
        else if (_count.waiting_for_stability)
            result.summary = _engine.td(QStringLiteral("send_folder.summary_waiting_for_stability"),
                                        QStringLiteral("Checked, waiting for files to finish copying"));
        else if (_count.matched)
            result.summary = _engine.td(QStringLiteral("send_folder.summary_no_email_sent"),
                                        QStringLiteral("Checked, no email was sent"));
        else
            result.summary = _engine.td(QStringLiteral("send_folder.summary_no_matching_files"),
                                        QStringLiteral("Checked, no matching files found"));
    }

    result.stats = Json::object();
    result.stats["matched"] = _count.matched;
    result.stats["sent"] = _count.sent;
    result.stats["skipped"] = 0;
    result.stats["already_processed"] = _count.already_processed;
    result.stats["waiting_for_stability"] = _count.waiting_for_stability;
    result.stats["error_files"] = _count.error_files;
    result.stats["parked_errors"] = _count.parked_errors;
    result.stats["retry_skipped"] = _count.retry_skipped;
    result.stats["max_emails_per_run"] = _max_emails;
    result.stats["limit_reached"] = _limit_reached;
    result.stats["delivery_details"] = _deliveries;
    _refused.count_into(result);

    const QString limit_text = _limit_reached ? _engine.td(QStringLiteral("common.limit_reached_sentence"),
                                                           QStringLiteral(" and the limit was reached."))
                                              : QStringLiteral(".");
    FormatArgs values;
    for (const char *key : {"matched", "sent", "skipped", "already_processed", "waiting_for_stability", "error_files",
                            "parked_errors", "retry_skipped", "max_emails_per_run"})
        values[QString::fromLatin1(key)] = value_text(result.stats[key]);
    values[QStringLiteral("limit_text")] = limit_text;
    result.detail = _engine._format_translation(
        QStringLiteral("send_folder.detail_summary"),
        QStringLiteral("Matched {matched} files. Sent {sent} emails. {skipped} were skipped without sending. "
                       "{already_processed} were already sent before. {waiting_for_stability} are still changing. "
                       "{error_files} hit processing errors. {parked_errors} reached the retry limit and were moved "
                       "to the error folder. {retry_skipped} were skipped after earlier failures. Max emails per run "
                       "was {max_emails_per_run}{limit_text}"),
        values);
    return result;
}

}  // namespace send_folder_detail

WorkflowExecutionResult run_send_from_folder(RunnerServices &engine, Workflow &workflow) {
    return send_folder_detail::SendFolderRun(engine, workflow).run();
}

}  // namespace envelorix
