#pragma once

// Mailbox backup and archive: saves the messages of chosen IMAP folders as .eml files in a
// dated run folder (optionally packed into one ZIP), or moves them into an archive folder
// on the server. Messages are read with BODY.PEEK[], so a backup leaves every flag as it
// was, and each source folder is searched and read over one connection, in batches of UIDs
// whose messages are written one by one as they arrive; each folder's files are synced to
// disk once, before the run counts them.
//
// Messages are selected by when the server received them (INTERNALDATE), never by their Date
// header, which a sender sets and may leave out; "since last run" (forced by the incremental
// mode) selects by UID, since a message moved into a folder keeps its old arrival time. The
// service keeps nothing between runs; the engine keeps in the workflow's run memory under
// FOLDER_MARKS_KEY the UIDVALIDITY of each folder and the highest UID up to which every message
// is handled (saved and on disk, or moved), with the listed messages the server did not send
// yet, also after a run that failed or stopped part-way; and under CUTOFF_KEY the start time of
// the last completed run (a failed run must not make the next one skip messages), which a
// folder without a mark yet looks back to. What a local backup makes in its target folder and
// may remove or replace again is recorded under BACKUP_FILES_KEY (see BackupFiles).

#include "envelorix/core/errors.h"
#include "envelorix/core/json.h"
#include "envelorix/lang/translation.h"
#include "envelorix/core/models.h"
#include "envelorix/engine/shared/file_moves.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace envelorix {

class MailService;
class MessageReaders;
class OwnedPaths;

struct BackupArchiveExecutionResult {
    QString status = QStringLiteral("idle");
    QString summary;
    QString detail;
    Json stats = Json::object();
    bool record_history = true;
    bool interrupted = false;  // ended early on a stop request
};

class BackupArchiveService {
public:
    using BraceRenderer = std::function<QString(const QString &value, const Json &context)>;
    using ContextProvider = std::function<Json()>;
    // status, reference, attachments, detail; backup entries carry no recipients.
    using DeliveryEntryBuilder =
        std::function<Json(const QString &status, const QString &reference, const QStringList &attachments,
                           const QString &detail)>;
    using StopCheck = std::function<bool()>;
    // Local now; empty: the system clock.
    using Clock = std::function<QDateTime()>;

    static constexpr const char *CUTOFF_KEY = "last_completed_backup_started_at";
    static constexpr const char *FOLDER_MARKS_KEY = "backup_folder_uids";
    // Statistics: the messages a search listed and the server then did not send, each as
    // {"folder", "uid"}; they are fetched again by the next run.
    static constexpr const char *NOT_DELIVERED_KEY = "not_delivered_messages";
    // Statistics: the messages an earlier run was still to fetch from a folder the server has
    // renumbered since, and whose arrival it never told, each as {"folder", "uid"} with the UID
    // of the old numbering; nothing can find them again.
    static constexpr const char *NOT_CARRIED_KEY = "renumbered_messages_not_selected";
    static constexpr int MAX_BASE_NAME_LENGTH = 180;

    BackupArchiveService(const MailService &mail_service, BraceRenderer render_brace_template,
                         ContextProvider base_context, DeliveryEntryBuilder delivery_entry, TranslateFn td,
                         FormatTranslationFn format_translation, StopCheck stop_requested = {}, Clock clock = {},
                         file_moves::Drive drive = {});

    // What one UID FETCH asks for: at most this many messages, and about this many bytes as
    // judged by the messages of the folder read so far (a first batch counts on
    // FETCH_FIRST_GUESS_BYTES each). Each message is written as it arrives and none is kept;
    // the bytes bound what the network layers below hold at once. Measured on loopback with
    // 5 KB messages: larger batches gain no speed and cost memory (256 KB: about 2.5 MB more
    // peak), smaller ones gain nothing more.
    static constexpr int FETCH_BATCH_MESSAGES = 250;
    static constexpr qint64 FETCH_BATCH_BYTES = 128 * 1024;
    static constexpr qint64 FETCH_FIRST_GUESS_BYTES = 16 * 1024;
    // How far the fetch runs ahead of the messages written: further UID FETCH commands go out
    // before the last one is answered while those in flight are judged to bring less than
    // FETCH_WINDOW_BYTES, and at most FETCH_WINDOW_COMMANDS of them. Over a distant link the
    // server then sends without waiting for a round trip per batch; the bytes bound what the
    // network layers below may hold ahead of the writing.
    static constexpr qint64 FETCH_WINDOW_BYTES = 4 * 1024 * 1024;
    static constexpr int FETCH_WINDOW_COMMANDS = 64;

    // A stop request ends the run before its next message: nothing is packed or replaced,
    // and the result is idle without history.
    // Incremental local backup: folder_marks receives, folder name -> {"uidvalidity", "uid"},
    // how far the messages of each folder are on disk, synced. It is filled also when the run
    // fails or stops part-way, as long as the files written stay where they are (not while a
    // replacing run builds its folder apart), so the next run goes on after them.
    // A run that fails leaves in `done` the statistics of what it did before the error.
    // With `owned`, what a local backup makes and may remove again is recorded there (see
    // BackupFiles); without, nothing is ever taken for a leftover of an earlier run.
    // rule_tries (see RULE_TRIES_KEY) holds what the earlier runs left and receives what this
    // one leaves, also when it fails part-way; without it every run checks every rule anew.
    BackupArchiveExecutionResult run(const Workflow &workflow, const IMAPAccount &account,
                                     Json *folder_marks = nullptr, Json *done = nullptr,
                                     OwnedPaths *owned = nullptr, Json *rule_tries = nullptr) const;

    static QStringList _backup_source_folders(const Workflow &workflow);
    BackupArchiveExecutionResult _run_imap_backup_local(const Workflow &workflow, const IMAPAccount &account,
                                                        const QStringList &source_folders,
                                                        Json *folder_marks = nullptr, Json *done = nullptr,
                                                        OwnedPaths *owned = nullptr, Json *rule_tries = nullptr) const;
    BackupArchiveExecutionResult _run_imap_archive_move(const Workflow &workflow, const IMAPAccount &account,
                                                        const QStringList &source_folders,
                                                        Json *folder_marks = nullptr, Json *done = nullptr,
                                                        Json *rule_tries = nullptr) const;

    // The responder's rule test without placeholders: comma-separated alternatives, each a
    // case-insensitive regular expression searched anywhere in the text; raises for an
    // invalid one, and for one the engine could not check within its budget.
    static bool _matches_regex_rules(const QString &text, const QString &rule);
    // Statistics: the messages a rule could not be checked against, each as {"folder",
    // "uid", "reason"}; they are left for the next run, which checks them again.
    static constexpr const char *UNCHECKED_KEY = "unchecked_messages";
    // How many runs may fail to check the rules against one message: the last of them decides
    // without the rules (a backup saves the message, an archive leaves it in its folder).
    static constexpr int RULE_CHECK_TRIES = 3;
    // Statistics: the messages so decided by this run, each as {"folder", "uid", "reason"}.
    static constexpr const char *UNCHECKED_DECIDED_KEY = "unchecked_messages_decided";
    // Run memory: folder name -> {"uidvalidity", "uids": {UID: runs that could not check it}}.
    static constexpr const char *RULE_TRIES_KEY = "backup_rule_tries";
    // Whether the run selects by UID above each folder's mark ("since last run", also forced
    // by the incremental mode).
    static bool _uses_folder_marks(const Workflow &workflow);
    // When the last complete run started; what a folder that has no mark yet looks back to.
    static std::optional<QDateTime> _last_run_cutoff(const Workflow &workflow);
    // The earliest arrival the date strategy selects; none when it selects by arrival at all.
    static std::optional<QDateTime> _arrival_cutoff(const Workflow &workflow, const QDateTime &now);
    // Date strategy on the server's arrival time of the message; `now` is the current time.
    static bool _strategy_matches(const Workflow &workflow, const std::optional<QDateTime> &arrived,
                                  const QDateTime &now);
    bool _message_matches_backup_filters(const Workflow &workflow, const QByteArray &message,
                                         const std::optional<QDateTime> &arrived = std::nullopt) const;
    // The filters of a run, read from its configuration once rather than per message.
    struct Filters {
        std::optional<QDateTime> cutoff;  // earliest arrival selected; none: any
        QString sender_rule;
        QString subject_rule;
        QString body_rule;
        StopCheck stop;  // ends the reading and the rules of a message; the run stops
        const MessageReaders *readers = nullptr;  // what reads the body for the body rule
    };
    static Filters _backup_filters(const Workflow &workflow, const QDateTime &now);
    // A message a rule could not be checked against fails the filters with the reason in
    // `unchecked`; without `unchecked` that raises.
    static bool _matches_filters(const Filters &filters, const QByteArray &message,
                                 const std::optional<QDateTime> &arrived, QString *unchecked = nullptr);
    // The first text/plain part that is not an attachment, else a single-part message's
    // own payload; decoded with its charset, bad bytes dropped. Raises MailError for a message
    // a reader could not read within its limits, MailStoppedError when `stop` ends the reading.
    static QString _extract_body_text(const MessageReaders &readers, const QByteArray &message,
                                      const StopCheck &stop = {});

    // "date_subject_sender_uid", cut to MAX_BASE_NAME_LENGTH characters.
    static QString _backup_message_base_name(const QByteArray &message, const QString &uid);
    // Writes the message into folder under the first free name ("base.eml", "base_1.eml",
    // ...), each file created exclusively; gives its path. A failure names `target` (the
    // backup's target folder; the folder when empty) with the system's reason.
    QString _save_backup_message(const QString &folder, const QByteArray &message, const QString &uid,
                                 const QString &target = QString()) const;
    static QString _backup_message_date_prefix(const QString &date_header);
    // An RFC 5322 date; a date without a (known) zone is local time.
    static std::optional<QDateTime> _parse_message_date(const QString &text);

    // Packs every file below folder into zip_path: paths relative to folder with "/",
    // deflate, each entry with its file's modification time. An empty folder gives a valid
    // empty archive. On failure the partial archive is deleted and the error raised, naming
    // `target` (the zip's folder when empty).
    void _write_zip(const QString &folder, const QString &zip_path, bool exclusive,
                    const QString &target = QString()) const;

private:

    using MessageHandler = std::function<void(const QString &uid, const QByteArray &message)>;
    // Searches one folder over one connection and hands each message that passes the filters
    // to handle, newest first, in batches of UIDs no larger than the room left; true when the
    // cap stopped it. With folder_mark (incremental) only the messages above the mark, oldest
    // first, and the mark is moved over the messages handled, also when handling fails. With
    // undeleted_only, messages flagged \Deleted are passed over.
    // A message the search listed and the fetch did not bring, and that is still in the
    // folder, is added to not_delivered (and, with folder_mark, kept there to fetch again);
    // likewise a message a rule could not be checked against, to unchecked (see UNCHECKED_KEY).
    // A folder without a usable mark (none yet, or one of an earlier numbering) is selected by
    // arrival since the last complete run; the messages an earlier numbering's mark still had to
    // fetch are found again by their Message-ID, and those it cannot tell (never read, or
    // without one) are added, with their UIDs of the old numbering, to not_carried.
    // With tries, a message the rules could not be checked against counts its runs there (see
    // UncheckedTries).
    struct UncheckedTries {
        Json *folder = nullptr;     // this folder's entry of RULE_TRIES_KEY, updated in place
        bool take_at_last = false;  // at the last try the message is handed on, else left
        Json *decided = nullptr;    // receives the messages decided without their rules
    };
    class FolderFetch;  // its steps: select, fetch, decide, write
    bool _for_each_matching_message(const Workflow &workflow, const IMAPAccount &account, const QString &folder,
                                    const std::function<qint64()> &room, const MessageHandler &handle,
                                    Json *folder_mark, bool undeleted_only, QList<quint64> *not_delivered,
                                    Json *unchecked, QList<quint64> *not_carried,
                                    const UncheckedTries &tries) const;
    // How far a folder is handled: every UID up to uid, but those in retry, which are still in
    // the folder and still to fetch. Stored as {"uidvalidity", "uid"} and, when any, "retry"
    // and "retry_ids" (UID -> Message-ID, of those whose message was read).
    struct FolderMark {
        std::optional<quint64> uid;
        std::vector<quint64> retry;  // ascending
        std::map<quint64, QByteArray> message_ids;  // of UIDs in retry
        static FolderMark read(const Json &stored);
        bool is_retry(quint64 uid) const;
        void handled(quint64 uid);
        void still_to_fetch(quint64 uid, const QByteArray &message_id = {});
        Json json(quint64 validity) const;
    };
    // What tells a message apart when its UID no longer does: its Message-ID, unfolded; empty
    // when it has none in printable ASCII.
    static QByteArray _message_identity(const QByteArray &message);
    // Makes a folder of message files durable: its files, its name and its run folder's name.
    void _sync_backup_folder(const QString &folder, const QString &target) const;
    void _sync_entries(const QString &folder, const QString &target) const;
    AppError _sync_failure(const QString &target, const QString &error) const;
    // A failure in the target folder: the text of `key`, naming the target and the reason.
    AppError _target_failure(const char *key, const QString &english, const QString &target,
                             const QString &reason) const;
    QString _text(const char *key, const QString &fallback) const;
    QString _format(const char *key, const QString &fallback, const FormatArgs &values) const;
    void _check_stop() const;
    BackupArchiveExecutionResult _stopped_result() const;
    static void _warn_not_delivered(BackupArchiveExecutionResult &result, const Json &not_delivered);
    void _note_folder_failed(Json &details, Json &not_opened, const QString &folder, const std::exception &error) const;
    QString _folders_not_opened_text(const Json &not_opened) const;
    // What both runs below do alike over their source folders (source_folders_run.h).
    class SourceFoldersRun;
    // One local backup run, step by step (local_run.cpp).
    class LocalBackupRun;
    // One archive move run, step by step (archive_move_run.cpp).
    class ArchiveMoveRun;
    // What a run left behind: the folders it could not open, the messages the server did not
    // send, those set aside or decided without their rules, those lost to a renumbering.
    struct LeftBehind {
        const Json &not_opened;
        const Json &not_delivered;
        const Json &unchecked;
        const Json &decided;
        const Json &lost_to_renumbering;
    };
    // A run that left anything behind warns, and its detail names the folders it could not open.
    void _warn_left_behind(BackupArchiveExecutionResult &result, const LeftBehind &left) const;
    // What the run left behind, added to its statistics after the others.
    static void _count_left_behind(Json &stats, const LeftBehind &left);

    const MailService &_mail_service;
    BraceRenderer _render_brace_template;
    ContextProvider _base_context;
    DeliveryEntryBuilder _delivery_entry;
    TranslateFn _td;
    FormatTranslationFn _format_translation;
    StopCheck _stop_requested;
    Clock _clock;
    file_moves::Drive _drive;  // the drive a local backup writes to, as the engine meets it
};

}  // namespace envelorix
