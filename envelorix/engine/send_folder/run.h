#pragma once

// The run of the category "send_folder", shared by the files of this folder: the
// configuration, listing and file-name patterns (files.cpp), what the run knows of its files
// between runs (memory.cpp), the actions on a mailed file (actions.cpp), and the sending and
// the run itself (run.cpp). Not for use outside this folder: the engine calls the run
// through runner.h.

#include "envelorix/core/bounded_regex.h"
#include "envelorix/core/errors.h"
#include "envelorix/engine/shared/file_moves.h"
#include "envelorix/engine/shared/owned_files.h"
#include "envelorix/engine/shared/run_failure.h"
#include "envelorix/engine/send_folder/notices.h"
#include "envelorix/engine/send_folder/record.h"
#include "envelorix/engine/send_folder/stability.h"
#include "envelorix/engine/shared/refused_recipients.h"
#include "envelorix/engine/shared/run_address_books.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/shared/runner_services.h"
#include "envelorix/core/utils.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>
#include <system_error>

namespace envelorix::send_folder_detail {

namespace fs = std::filesystem;

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity NAME_CASE = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity NAME_CASE = Qt::CaseSensitive;
#endif

// Whether a watched file's number (inode) still tells it from another file from one run to the
// next (see file_moves::keeps_file_numbers). Where it does not, a version is told by its size
// and times, and where those are coarse, by its content.
bool watched_file_numbers_last(const file_moves::Drive &drive, const QString &path);
// Whether the version a look at `path` saw (`stamp`) is all its drive can tell of it: no file
// numbers that last, and times no finer than milliseconds (exFAT and FAT keep whole seconds or
// hundredths). A new version of the same size written within that time is told only by its content.
bool coarse_version(const file_moves::Drive &drive, const QString &path, const FileStamp &stamp);
// A digest of the file's content, read through its name; empty when it cannot be read.
std::string content_digest(const QString &path);
// Raises the system's reason when the watched folder `folder` is no longer there.
void fail_if_folder_gone(const QString &folder);

// A folder in which a run holds a file aside while it moves or deletes it: named at random
// for the one version it holds and recorded with that version before it is made.
inline const QString CLAIM_FOLDER_PREFIX = QStringLiteral(".envelorix-claim-");
// A claimed entry for the file at `path`: its name in a claim folder of a name drawn for it.
QString draw_claimed_entry(const QString &path);
// Whether a folder name has the form of a claim folder (the prefix and hexadecimal digits), as
// an earlier version, which recorded none, left them.
bool has_claim_folder_form(const QString &name);

// What a move of the entry at `path` changes of it: its number on the drive and the moment of
// its last status change, which a rename sets anew. Empty where that tells nothing from one run
// to the next (a drive that numbers its files anew at each mount), where the entry has another
// name too (a move cut short between a new link and the removal of the old one), or where it
// cannot be read.
std::string entry_witness(const file_moves::Drive &drive, const QString &path);

// Makes a result folder with its parents and notes its drive in `owned` (see make_used_folder):
// one a run used before that went with its drive, or one on a removable drive that is away, is
// not made under the drive's empty mount point. `earlier`: the result folders an earlier
// release wrote to, by the run memory as the run found it. Raises the error the user reads,
// naming the folder as chosen, where it cannot be made.
void make_result_folder(const QString &folder, OwnedPaths &owned, const RunnerServices &engine,
                        const std::vector<EarlierUsedFolder> &earlier);

// A mailed file stays where it is: its folder lets no file out. The text is the whole message.
class FilesStayError : public AppError {
public:
    explicit FilesStayError(const QString &message) : AppError(message, ErrorKind::Io) {}
};

AppError not_found(const QString &what, const QString &path);
AppError file_not_found(const QString &path);
// The size and modification time of the file as it is now; none when it is gone. Given an open
// `folder` (a descriptor) that holds it, the file is found by its name, from `name_at` in `path`.
std::optional<FileStamp> file_stamp(const QString &path, int folder = -1, qsizetype name_at = 0);
#ifdef Q_OS_UNIX
// The stamp of the entry `name` of the open folder `folder`, links followed.
std::optional<FileStamp> file_stamp_at(int folder, const char *name);
#endif
QString filename_pattern(const Json &filters);
QStringList filter_extensions(const Json &filters);

// A file-name pattern piece that holds placeholders, as a regular expression: "*", "?",
// "{name}" captures (repeats must match the first capture) in the typed text, everything
// else literal.
struct PlaceholderMatcher {
    QRegularExpression expression;
    QStringList names;  // capture group i + 1 holds names[i]
};

// The file-name patterns of a run (pieces separated by commas, "*" and "?" wildcards and
// "{name}" placeholders), rendered for a file's values and matched against its name. A value
// that fills a placeholder matches only itself: a file named "*.pdf" is no wildcard. Compiled
// forms are kept for the run.
class FileNamePatterns {
public:
    bool matches(const QString &name, const QString &pattern, const Json &context) const;
    // The values the placeholders of the first matching piece capture.
    std::optional<Json> placeholder_values(const QString &name, const QString &pattern, const Json &context) const;

private:
    // The matcher of a piece as rendered, compiled once per run.
    const std::optional<PlaceholderMatcher> &_placeholder_matcher(const PatternText &rendered) const;
    const QRegularExpression &_wildcard_expression(const PatternText &rendered) const;
    static QStringList _split(const QString &text);
    // The pattern's pieces rendered for a file's values.
    std::vector<PatternText> _rendered_pieces(const QString &pattern, const Json &context) const;
    static std::optional<PlaceholderMatcher> _compile(const PatternText &piece);

    // Rendered pattern pieces (as _cache_key gives them) and their compiled forms; bounded, as
    // a piece may hold the file's own values.
    mutable std::map<QString, std::optional<PlaceholderMatcher>> _placeholder_matchers;
    mutable std::map<QString, QRegularExpression> _wildcard_expressions;
    mutable std::optional<std::pair<QString, std::vector<PatternText>>> _plain_pattern_pieces;  // pattern, pieces
};

// Whether a name the listing met could be one the filters (`extensions`, `pattern`) take, as
// far as the name tells.
bool name_may_match(const QString &name, const QStringList &extensions, const QString &pattern,
                    const FileNamePatterns &patterns);

// A file of the listing and its memory key, its path with every link resolved.
struct ListedFile {
    QString path;
    QString key;
    std::optional<FileStamp> stamp;  // none when the file could not be read (it went away)
};


struct FileCounters {
    qint64 matched = 0, sent = 0, already_processed = 0, waiting_for_stability = 0, error_files = 0,
           parked_errors = 0, retry_skipped = 0;
};

// The watched folder as configured, "~" expanded.
QString watched_folder(const Json &workflow_config);

// Where a mailed or failed file goes, read from the workflow's actions and its watched folder:
// the answers every step after the mail shares.
struct ResultFolders {
    const Json &actions;
    const QString &source;
    // A result folder: the configured one ("~" expanded, relative to the working folder), else
    // `default_name` inside the watched folder; empty when there is neither.
    QString resolve(const char *key, const QString &default_name) const;
    QString error_target(const QString &path) const;
    qint64 error_retry_limit() const;
    // The actions after a mail of the file at `path` that change anything, in the order they
    // are done: the copies, then the move to the success folder or the delete. A copy folder
    // that is the file's own folder keeps the file as its copy, and it is then not deleted.
    QStringList actions_for(const QString &path) const;
};

class SendFolderRun {
public:
    SendFolderRun(RunnerServices &engine, Workflow &workflow)
        : _engine(engine),
          _workflow(workflow),
          _filters(config_section(workflow.config, "filters")),
          _pattern(filename_pattern(_filters)),
          _extensions(filter_extensions(_filters)),
          _actions(config_section(workflow.config, "actions")),
          _mailer(engine.mail_service(), engine.storage()),
          _books(engine.storage()) {}
    SendFolderRun(const SendFolderRun &) = delete;
    SendFolderRun &operator=(const SendFolderRun &) = delete;
    ~SendFolderRun() {
        // Whatever else happened, the memory handed back holds no record the cap dropped.
        // Should that fail, they stay: remembered a while longer, which sends nothing twice.
        try {
            _records.bury();
        } catch (...) {
        }
    }

    // A run that fails after it mailed or handled a file fails with what it did so far.
    WorkflowExecutionResult run();

private:
    WorkflowExecutionResult _run();
    // Reads the records (once, what an earlier version kept), lists the folder and keeps the
    // files the filters take (_matched), and settles the records of versions not in the listing.
    void _list_files_to_consider();
    FileRecords::Upgrade _upgrade_context();

    // Listing and filters
    // Kept in blocks: a listing of many files grows without copying itself or holding room to spare.
    std::deque<ListedFile> _scan_source_files();
    // Claim folders the listing met that no record names: left by an earlier version.
    void _finish_earlier_claims(const std::vector<QString> &earlier_claims);
    bool _matches_filters(const ListedFile &file);
    // Whether the name filter finds the file's name; Unchecked, kept for this version of the
    // file and this filter, when the engine could not tell within its budget.
    MatchOutcome _filter_outcome(const ListedFile &file, const QString &name);
    Json _build_file_context(const QString &path) const;
    Json _extract_variables(const QString &path, const Json &context);

    // Records
    // Whether the listed file is the version mailed before (its actions left to do finished
    // now); false when it is to be mailed.
    bool _handled_before(const ListedFile &file);
    bool _duplicate_prevention() const;
    // Before the listing: finishes what records of versions away from their listed path left
    // (copies and placeholders of killed runs, held versions' actions, unmailed versions held
    // aside, which go back).
    void _settle_held();
    // After it: settles records whose version is no longer at its path.
    void _settle_absent();
    // Finishes the actions of a mailed version held aside; true once they are all done.
    bool _finish_held(FileRecord &record);
    // Decides a placeholder a move of the record's version left (see the rule at its place);
    // false when the record went with it.
    bool _settle_placeholder(FileRecord &record);
    // The version went to `place` by a move a run cut short; false when its record went.
    bool _moved_to(FileRecord &record, const QString &place);
    const std::set<std::string> &_present_keys();
    // Parks a file whose mail may have gone out (a record left Mailing by a crash, or a mail
    // the server never confirmed: `cause`), as a file at its retry limit, with the warning.
    void _park_possibly_sent(FileRecord &record, const QString &path, const QString &cause = QString(),
                             const std::optional<Recipients> &recipients = std::nullopt,
                             const QStringList &attachments = {});
    // How a record at its retry limit was parked.
    enum class Parked { InPlace, MoveUnderWay, Moved };
    Parked _parked(const FileRecord &record, const QString &path) const;
    bool _at_limit(const FileRecord &record, const std::string &fingerprint) const;

    // Sending and file actions
    // `before`: the file as it was before it was read for its mail.
    void _send_file(const QString &path, const QString &key, const FileStamp &before);
    // After the server took the mail: the record, and the actions.
    void _after_mail(FileRecord &record, const FileStamp &before, MailAttachments &files);
    void _record_failure(FileRecord &record, const QString &path, const std::exception &error);
    // Takes the file at `path` as it is now into its record (see the rule at its place); raises
    // when it is gone.
    void _restamp(FileRecord &record, const QString &path);
    // Parks a file that reached its retry limit: into the error folder and reported once.
    void _park(FileRecord &record, const QString &path, const QString &message, int attempts);
    // Moves a parked file to the error folder; true when it went somewhere else than where it stood.
    bool _move_parked_file(FileRecord &record);
    // The original file first (when the mail carries it, its digest taken as it is read), then
    // the fixed attachments; raises FileRefusedError when the original may not be read.
    MailAttachments _workflow_attachments_for_file(const QString &path, const Json &context,
                                                   std::shared_ptr<OpenedFile> *original) const;
    void _pass_over_unread(const FileRefusedError &unread);

    // The actions of a mailed version, from where it is; false when what is there is not the
    // version that was mailed (nothing was done with it, and its record is gone). Raises when
    // an action fails: the version stays where it is, held aside or at its path, and waits.
    bool _act(FileRecord &record);
    // Takes the version out of the way of anyone writing to its path: into its claimed entry.
    // False when it is gone from its path; `refused` set where its folder takes no folder of
    // the program's, or no rename, and the version is acted on in place.
    bool _hold_aside(FileRecord &record, std::error_code &refused);
    // Whether what lies at `source` is the version the record mailed (by its stamp, and where
    // that cannot tell, by its digest); none when that cannot be told now (nothing there, or
    // its bytes cannot be read).
    std::optional<bool> _version_at(const FileRecord &record, const QString &source) const;
    // Deletes the mailed version at `source`, checked on its descriptor; false when it is not
    // that version. Bytes written between the check and the unlink go back beside it.
    bool _delete_checked(FileRecord &record, const QString &source);
    // A version held aside that was not mailed goes back beside its path, under a free name
    // when its name was taken; its record goes.
    void _put_back(FileRecord &record);
    // The record's claim folder goes once it holds nothing.
    void _release_claim_folder(FileRecord &record);
    // Whether the entry that is not there is known gone, not a drive that cannot be asked.
    bool _known_gone(const FileRecord &record, const QString &path) const;
    // Whether a copy holds the bytes the record mailed.
    file_moves::CopyCheck _copy_check(const FileRecord &record) const;
    // The files of `folder` cannot be moved, or, when the workflow `deletes` them, neither moved
    // nor deleted (`code` says why): told once per workflow and folder; raises FilesStayError.
    [[noreturn]] void _files_stay_in(const QString &folder, const std::error_code &code, bool deletes);
    void _note_free_names(const QString &path, const QStringList &renamed);
    void _note_not_moved(const QString &path, const std::exception &error, const QString &held_in);
    // Gives where the file went: its own path when the error folder is the file's folder.
    QString _move_file_to_error(FileRecord &record);

    WorkflowExecutionResult _result() const;

    RunnerServices &_engine;
    Workflow &_workflow;
    const Json _filters;
    // Of the filters, read once a run: they are the same for every file.
    const QString _pattern;
    const QStringList _extensions;
    const Json _actions;
    QString _source;
    const ResultFolders _folders{_actions, _source};
    ListingNotices _notices;
    FileRecords _records{_workflow, [this](const std::vector<RunMemoryChange> &changes, bool synced) {
                             _engine._persist_run_memory(_workflow, changes, synced);
                         }};
    FileStability _stability{_engine, _workflow, _filters, _records};
    std::deque<ListedFile> _listed;               // every file the scan found
    std::optional<std::set<std::string>> _present;  // their memory keys, made when first needed
    std::set<QString> _claim_folders;             // the claim folders records name
    FileCounters _count;
    // Files mailed before whose actions a run finished where a killed run held them aside:
    // matched and already processed, though no longer listed.
    qint64 _finished_held_aside = 0;
    qint64 _max_emails = 100;
    bool _limit_reached = false;
    Json _deliveries = Json::array();
    RefusedRecipients _refused{_engine, _workflow};
    // The rest of the filters, read where the first file needs them (so an invalid value
    // fails where it always did): they too are the same for every file.
    std::optional<QString> _regex_text;
    std::optional<std::pair<qint64, qint64>> _size_limits_kb;  // min, max
    std::optional<QString> _path_contains;
    mutable std::optional<bool> _duplicate_prevention_flag;
    // The filter and extraction expressions, compiled at first use.
    std::optional<BoundedRegex> _filter_regex;
    std::optional<QRegularExpression> _extraction_regex;
    FileNamePatterns _patterns;
    mutable std::optional<Json> _run_base_context;  // the date and time values, made once per run
    RunMailer _mailer;  // one SMTP session for the run's mails
    // The files to consider, in order.
    std::vector<const ListedFile *> _matched;
    RunAddressBooks _books;  // read once per run
    // The result folders an earlier release wrote to, taken before the run mails anything and
    // before the records read that release's memory: what this run mails is no sign of it.
    const FileRecords::EarlierUse _earlier_use = FileRecords::earlier_use(_workflow);
    const std::vector<EarlierUsedFolder> _earlier_folders =
        earlier_result_folders(_actions, _earlier_use.mailed, _earlier_use.parked_moved);
};

}  // namespace envelorix::send_folder_detail
