#pragma once

// The runner of the category "send_folder", shared by its source files: the configuration,
// listing and file-name patterns (workflow_send_folder_files.cpp), the run memory
// (workflow_send_folder_memory.cpp), and the sending, file actions and the run itself
// (workflow_send_folder.cpp). Not for use outside these files.

#include "envelorix/core/bounded_regex.h"
#include "envelorix/core/errors.h"
#include "envelorix/engine/file_moves.h"
#include "envelorix/engine/owned_files.h"
#include "envelorix/engine/run_failure.h"
#include "envelorix/engine/workflow_send_folder_failed.h"
#include "envelorix/engine/workflow_send_folder_notices.h"
#include "envelorix/engine/workflow_send_folder_stability.h"
#include "envelorix/engine/refused_recipients.h"
#include "envelorix/engine/run_address_books.h"
#include "envelorix/engine/schedule_helper.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_service.h"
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

// What the listing saw of a file: its size, its modification time (whole seconds since the
// epoch, and the nanoseconds within that second) and its identity on the disk.
struct FileStamp {
    qint64 size = 0;
    qint64 modified_secs = 0;
    qint64 modified_nsecs = 0;
    quint64 inode = 0;
};

// Whether a watched file's number (inode) still tells it from another file from one run to the
// next. A watched file is the user's, not an entry the program made, so is_recorded_entry (how
// the program knows its own claim folders, copies and placeholders) does not apply: the
// question is only whether this drive keeps its numbers (see file_moves::keeps_file_numbers),
// and where it does not, a version is told by its size and times, and where those are coarse,
// by its content.
bool watched_file_numbers_last(const file_moves::Drive &drive, const QString &path);
// Whether two looks at a file saw the same version of it: the fingerprint keeps whole
// seconds, and a file written again within the second differs only here.
bool same_version(const FileStamp &a, const FileStamp &b);
// The memory's note of the version of a file that was mailed: its fingerprint, then what the
// fingerprint leaves out. `mailed_version` reads it back, for the file as `listed`; none
// when the note is of another fingerprint.
// Where the drive's times and numbers cannot tell two versions apart, the note carries a
// digest of the content too (see content_digest), given back through `digest`.
std::string mailed_version_text(const std::string &fingerprint, const FileStamp &stamp, const std::string &digest = {});
std::optional<FileStamp> mailed_version(const Json &stored, const std::string &fingerprint, const FileStamp &listed,
                                        std::string *digest = nullptr);
// Whether the version a look at `path` saw (`stamp`) is all its drive can tell of it: no file
// numbers that last, and times no finer than milliseconds (exFAT and FAT keep whole seconds or
// hundredths). A new version of the same size written within that time is told only by its content.
bool coarse_version(const file_moves::Drive &drive, const QString &path, const FileStamp &stamp);
// A digest of the file's content; empty when it cannot be read.
std::string content_digest(const QString &path);
// Raises the system's reason when the watched folder `folder` is no longer there.
void fail_if_folder_gone(const QString &folder);
// The note of a file's mailed version whose actions are still to do; none when there is none.
const Json *pending_actions_note(const Workflow &workflow, const std::string &key);

// A folder in which a run holds a file aside while it moves or deletes it (see ClaimedFile),
// recorded in the run memory as the program's own before it is made: a folder of such a name
// that has no record is the user's, or left by an earlier version, and is never touched.
inline const QString CLAIM_FOLDER_PREFIX = QStringLiteral(".envelorix-claim-");
// Whether a folder name has the form of a claim folder (the prefix and hexadecimal digits), as
// an earlier version, which recorded none, left them.
bool has_claim_folder_form(const QString &name);
// Puts the file that a killed run left in a claim folder back into the folder around it and
// removes the claim folder when it is empty; gives where the file went (empty when there was none).
// A placeholder the move back needs (see file_moves::rename_without_replacing) is noted in
// `placeholders`.
QString restore_claimed_file(const file_moves::Drive &drive, const QString &claim_folder,
                             file_moves::TemporaryFileRecord *placeholders);

// What a move of the entry at `path` changes of it: its number on the drive and the moment of
// its last status change, which a rename sets anew. Empty where that tells nothing from one run
// to the next (a drive that numbers its files anew at each mount), where the entry has another
// name too (a move cut short between a new link and the removal of the old one), or where it
// cannot be read.
std::string entry_witness(const file_moves::Drive &drive, const QString &path);

// The run-memory member that notes, for each result folder a run used, the root of its drive.
inline constexpr char RESULT_FOLDERS_KEY[] = "result_folders";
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
// What tells one content of a file from another in the run memory; the same text from the
// key as the memory holds it, which spares a pass over every remembered file a conversion.
QString file_fingerprint(const QString &key, const FileStamp &stamp);
std::string file_fingerprint(const std::string &key, const FileStamp &stamp);
// The fingerprint of the file at `path` as it is now; raises when it is gone.
QString current_file_fingerprint(const QString &path);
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
    // Whether the actions after a mail take the file out of its folder (a move elsewhere or a
    // delete), and whether they change anything at all.
    bool file_leaves_its_folder(const QString &path) const;
    bool change_something(const QString &path) const;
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
        // Whatever else happened, the memory handed back holds no forgotten entry. Should
        // that fail, the entries stay: remembered a while longer, which sends nothing twice.
        try {
            _bury_forgotten();
        } catch (...) {
        }
    }

    // A run that fails after it mailed or handled a file fails with what it did so far.
    WorkflowExecutionResult run();

private:
    WorkflowExecutionResult _run();
    // Clears what a killed run left, lists the folder and keeps the files the filters take
    // (_matched), and settles the notes of files no longer there.
    void _list_files_to_consider();
    // Configuration

    // Listing and filters
    // Kept in blocks: a listing of many files grows without copying itself or holding room to spare.
    std::deque<ListedFile> _scan_source_files();
    // Finishes the claim folders the listing met (see _finish_held_aside); gives the files put back.
    QStringList _finish_claim_folders(const std::vector<QString> &earlier_claims, const std::vector<fs::path> &claims);
    bool _matches_filters(const ListedFile &file);
    // Whether the name filter finds the file's name; Unchecked, kept for this version of the
    // file and this filter, when the engine could not tell within its budget.
    MatchOutcome _filter_outcome(const ListedFile &file, const QString &name);
    Json _build_file_context(const QString &path) const;
    Json _extract_variables(const QString &path, const Json &context);

    // Run memory
    // A map of the run memory; none when it is absent (and then it is not made).
    Json *_runtime_section(const char *section);
    // Takes out of a file map of the memory the members of files no longer in the folder.
    void _drop_absent_files(const char *section);
    // The position of a file's member among the processed files, found through an index made
    // at first use: the map keeps its members in insertion order and finds one by reading them all.
    std::optional<std::size_t> _processed_position(const std::string &key) const;
    bool _was_file_already_processed(const std::string &key, const std::string &fingerprint) const;
    // Whether the listed file is the version mailed before (its actions left to do finished
    // now); false when it is to be mailed.
    bool _handled_before(const ListedFile &file);
    void _remember_processed_file(const QString &key, const QString &fingerprint);
    // Files whose mail was handed to the server and not yet recorded: {key: fingerprint}.
    Json &_sending_files() { return runtime_map(_workflow, "sending_files"); }
    bool _may_have_been_sent(const QString &key, const QString &fingerprint);
    // Notes that an earlier version left behind: one written for the next file while the
    // mail before it was with the server.
    void _settle_notes_written_ahead();
    void _forget_sending(const QString &key);
    // Parks a file whose mail may have gone out (a note left by a crash, or a mail the server
    // never confirmed: `cause`), as a file at its retry limit, with the possibly-sent warning.
    void _park_possibly_sent(const QString &path, const QString &key, const QString &cause = QString(),
                             const std::optional<Recipients> &recipients = std::nullopt,
                             const QStringList &attachments = {});
    // Notes of files no longer in the folder: parked while the store refused the write
    // that followed, or taken away by the user.
    void _drop_notes_of_absent_files();
    const std::set<std::string> &_present_keys();
    // Caps a file map of the run memory without forgetting a file still in the folder: a
    // forgotten file that is still there would be mailed again.
    void _cap_file_memory(const char *section);
    // Takes the entries the cap forgot out of the memory maps.
    void _bury_forgotten();
    Json &_pending_file_actions();
    // Notes a member of the memory as set or removed; _persist writes the noted ones.
    void _touch(const char *section, const QString &key, bool removed = false) {
        _changed.push_back({section, key.toStdString(), removed});
    }
    // `synced` false: without a disk sync of its own (see _send_file).
    void _persist(bool synced = true);

    // Sending and file actions
    // `before`: the file as it was before it was read for its mail.
    void _send_file(const QString &path, const QString &key, const FileStamp &before);
    std::string _note_pending_actions(const QString &path, const QString &key, const QString &fingerprint,
                                      const FileStamp &before, const std::optional<FileStamp> &after);
    void _after_mail(const QString &path, const QString &key, const FileStamp &mailed, const std::string &digest,
                     bool pending);
    void _record_failure(const QString &path, const QString &key, const std::exception &error);
    // Parks a file that reached its retry limit: into the error folder and reported once.
    void _park(const QString &path, const QString &key, const QString &message, int attempts);
    // Moves a parked file to the error folder; true when it went somewhere else than where it stood.
    bool _move_parked_file(const QString &path, const QString &key);
    // The original file first (when the mail carries it), then the fixed attachments; raises
    // FileRefusedError when the original may not be read.
    MailAttachments _workflow_attachments_for_file(const QString &path, const Json &context) const;
    void _pass_over_unread(const FileRefusedError &unread);
    // `held`: where a killed run left the file held aside, when it is there.
    // `digest`: the mailed version's content digest, where its note carries one.
    std::optional<QStringList> _apply_file_actions(const QString &path, const FileStamp &mailed,
                                                   const QString &held = QString(), const std::string &digest = {});
    // Finishes the actions of a mailed file that a killed run left held aside in
    // `claim_folder`; false when that file is to go back beside it instead.
    bool _finish_held_aside(const QString &claim_folder);
    // Whether the file actions take the file out of its folder (a move or a delete).
    // A claim folder beside `path`, recorded (not yet written) as the program's own.
    QString _new_claim_folder(const QString &path);
    // The claim folder for `path`: the one recorded with the note before its mail, else one
    // recorded now with a write of its own.
    QString _recorded_claim_folder(const QString &path);
    // Drops the records of claim folders no longer there as recorded, before the listing.
    void _drop_stale_claim_records();
    // The files of `folder` cannot be moved, or, when the workflow `deletes` them, neither moved
    // nor deleted (`code` says why): told once per workflow and folder; raises FilesStayError.
    [[noreturn]] void _files_stay_in(const QString &folder, const std::error_code &code, bool deletes);
    void _note_free_names(const QString &path, const QStringList &renamed);
    void _note_not_moved(const QString &path, const std::exception &error);
    bool _finish_file_actions(const QString &path, const QString &key, const FileStamp &mailed,
                              const std::string &digest = {});
    void _forget_mailed_version(const QString &key);
    void _note_mailed_version_left(const QString &path, const QString &key, const FileStamp &mailed,
                                   const std::string &digest = {});
    // Gives where the file went: its own path when the error folder is the file's folder.
    QString _move_file_to_error(const QString &path);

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
    FileStability _stability{_engine, _workflow, _filters,
                             [this](const QString &key, bool removed) { _touch("files_dated_ahead", key, removed); }};
    std::deque<ListedFile> _listed;               // every file the scan found
    std::optional<std::set<std::string>> _present;  // their memory keys, made when first needed
    FileCounters _count;
    // Files mailed before whose actions the scan finished where a killed run held them aside:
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
    mutable std::optional<bool> _duplicate_prevention;
    // The filter and extraction expressions, compiled at first use.
    std::optional<BoundedRegex> _filter_regex;
    std::optional<QRegularExpression> _extraction_regex;
    FileNamePatterns _patterns;
    mutable std::optional<Json> _run_base_context;  // the date and time values, made once per run
    // (key hash, position) of the processed-files members, sorted; entries are only added
    // during a run, at the end.
    mutable std::optional<std::vector<std::pair<std::size_t, std::size_t>>> _processed_index;
    RunMailer _mailer;  // one SMTP session for the run's mails
    using Parked = FailedFiles::Parked;
    FailedFiles _failed{_workflow,
                        {[this] { return _folders.error_retry_limit(); },
                         [this](const QString &key, bool removed) { _touch("failed_files", key, removed); },
                         [this] { _cap_file_memory("failed_files"); },
                         [this](const QString &path) { return _folders.error_target(path); },
                         [this](const QString &path) { return entry_witness(_engine.drive(), path); }}};
    // The files to consider, in order.
    std::vector<const ListedFile *> _matched;
    RunAddressBooks _books;  // read once per run
    // Members of the memory changed since it was last written; a file's handling touches a
    // few, so writing them costs the same however many files the memory remembers.
    std::vector<RunMemoryChange> _changed;
    // Entries the cap has forgotten that are still in the maps and in the store: taking one
    // out of a map moves every later entry, so they go out together, in batches, and leave the
    // store with the write after that (or with the run's last save). Until then the store
    // remembers them a while longer, which sends nothing twice. Only files no longer in the
    // folder are forgotten, so no lookup of this run meets one.
    std::map<std::string, std::unordered_set<std::string>> _forgotten;
    // Where the cap's last look through a map stopped: every entry before it is of a file still
    // there or forgotten already. Kept with the key just before it, by which a map that lost an
    // entry since (and so moved the rest) is told: the look then starts again from the oldest.
    struct CapLook {
        std::size_t next = 0;
        std::string key_before;
    };
    std::map<std::string, CapLook> _cap_looks;
    // The temporary files of copies into result folders, recorded before each is made.
    OwnedPaths _owned{_workflow, "partial_files", [this](const std::vector<RunMemoryChange> &changes) {
                          _changed.insert(_changed.end(), changes.begin(), changes.end());
                          _persist();
                      }};
    OwnedTemporaryFiles _temporary{_owned};
    // Taken before the run mails anything: what this run mails is no sign of an earlier release.
    const std::vector<EarlierUsedFolder> _earlier_folders = earlier_result_folders(_workflow.config);
    // The claim folders, recorded as the program's own. Their records ride on the writes of
    // the memory that the mail makes anyway: the note before its data, the record after it.
    OwnedPaths _claims{_workflow, "claim_folders", [this](const std::vector<RunMemoryChange> &changes) {
                           _changed.insert(_changed.end(), changes.begin(), changes.end());
                       }};
    std::optional<std::pair<QString, QString>> _claim_ahead;  // file path, claim folder recorded with its note
};

}  // namespace envelorix::send_folder_detail
