// The reading half of BackupArchiveService: one connection per source folder, the search, and
// the messages fetched in batches of UIDs whose answers are handled one by one as they arrive.

#include "envelorix/engine/backup/service.h"

#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/mail/mail_text.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/mail/uid_set.h"
#include "envelorix/services/mail_service.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace envelorix {

namespace {

// When the server received the message (INTERNALDATE of a FETCH answer).
std::optional<QDateTime> internal_date(const ImapLine &line) {
    static const QRegularExpression item(
        QStringLiteral("^\\s*([0-9]{1,2})-([A-Za-z]{3})-([0-9]{4}) ([0-9]{2}):([0-9]{2}):([0-9]{2}) "
                       "([+-])([0-9]{2})([0-9]{2})$"),
        QRegularExpression::CaseInsensitiveOption);
    static const QStringList months = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
    const auto told = fetch_item(line, "INTERNALDATE");
    if (!told) return std::nullopt;
    const auto match = item.match(QString::fromLatin1(*told));
    if (!match.hasMatch()) return std::nullopt;
    const QDate date(match.captured(3).toInt(), int(months.indexOf(match.captured(2).toLower())) + 1,
                     match.captured(1).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    const int offset = (match.captured(7) == QLatin1String("-") ? -60 : 60) *
                       (match.captured(8).toInt() * 60 + match.captured(9).toInt());
    const QDateTime moment(date, time, Qt::OffsetFromUTC, offset);
    if (!moment.isValid()) return std::nullopt;
    return moment;
}

// One logged-in connection for the search and the downloads of one folder.
class FolderConnection {
public:
    FolderConnection(const MailService &service, const IMAPAccount &account)
        : _mailbox(service._open_imap_connection(account)) {
        service._login_imap(*_mailbox, account);
    }
    // The folder is read: the server's farewell is not waited for.
    ~FolderConnection() { _mailbox->logout(false); }
    FolderConnection(const FolderConnection &) = delete;
    FolderConnection &operator=(const FolderConnection &) = delete;
    ImapClient *get() const { return _mailbox.get(); }

private:
    std::unique_ptr<ImapClient> _mailbox;
};

const QByteArray FETCH_ITEMS = "(UID INTERNALDATE BODY.PEEK[])";
// The item that carries the message in the answers to FETCH_ITEMS.
const QByteArray MESSAGE_ITEM = "BODY[]";

}  // namespace

QString BackupArchiveService::_folders_not_opened_text(const Json &not_opened) const {
    if (not_opened.empty()) return QString();
    QStringList folders;
    for (const Json &entry : not_opened) folders << py_str(entry.value("folder", Json("")));
    return _format("backup_workflow.detail_folders_not_opened", QStringLiteral(" Folders that could not be opened: {folders}."),
                   {{QStringLiteral("folders"), folders.join(QStringLiteral(", "))}});
}

// A folder the server would not open is named in the run's entries; the run warns of it.
void BackupArchiveService::_note_folder_failed(Json &details, Json &not_opened, const QString &folder,
                                              const std::exception &error) const {
    const QString reason = QString::fromUtf8(error.what());
    details.push_back(_delivery_entry(QStringLiteral("failed"), folder, {}, reason));
    not_opened.push_back(Json{{"folder", folder}, {"error", reason}});
}

// One folder's run through its steps: select (the folder opened, the mark read, the UIDs
// searched), fetch (a window of UID FETCH commands in flight), decide (each message against the
// rules) and write (each batch settled into the mark once its messages are handed on).
class BackupArchiveService::FolderFetch {
public:
    FolderFetch(const BackupArchiveService &service, ImapClient &mailbox, const QString &folder,
                const std::function<qint64()> &room, const MessageHandler &handle, Json *folder_mark,
                QList<quint64> *not_delivered, Json *unchecked, const UncheckedTries &tries)
        : _service(service), _mailbox(mailbox), _folder(folder), _room(room), _handle(handle),
          _folder_mark(folder_mark), _not_delivered(not_delivered), _unchecked(unchecked), _tries(tries) {}

    void select(const Workflow &workflow, bool undeleted_only, QList<quint64> *not_carried);
    // True when the cap stopped it.
    bool fetch();

private:
    // One UID FETCH of the window: its messages, ascending, and what came of each so far.
    struct Batch {
        std::vector<quint64> uids;
        std::vector<bool> done;
        std::vector<std::optional<QDateTime>> arrivals;
        std::optional<ImapResponse> answer;  // once its command ended
        std::optional<std::size_t> position(quint64 uid) const {
            const auto it = std::lower_bound(uids.begin(), uids.end(), uid);
            if (it == uids.end() || *it != uid) return std::nullopt;
            return std::size_t(it - uids.begin());
        }
        bool complete() const { return answer && answer->ok() && std::all_of(done.begin(), done.end(), [](bool d) { return d; }); }
    };

    QByteArray _plan(const Workflow &workflow, bool undeleted_only, std::optional<quint64> validity,
                     QList<quint64> *not_carried);
    // found: the criterion's answer when it was already asked for.
    std::vector<quint64> _search(const QByteArray &criterion, const QByteArray &undeleted,
                                 std::optional<std::vector<quint64>> found);
    void _forget_unlisted_tries();
    int _tries_of(quint64 uid) const;
    void _take(quint64 uid, const QByteArray &bytes, const std::optional<QDateTime> &arrived);
    void _on_message(const ImapLine &line);
    bool _fill_window();
    void _read_oldest();
    void _settle_ended();
    void _settle(Batch &batch);
    void _settle_after_failure();
    void _handled(quint64 uid);
    void _still_to_fetch(quint64 uid);
    void _settle_by_date(const std::vector<quint64> &left);
    void _set_mark();

    const BackupArchiveService &_service;
    ImapClient &_mailbox;
    const QString &_folder;
    const std::function<qint64()> &_room;
    const MessageHandler &_handle;
    Json *_folder_mark;
    QList<quint64> *_not_delivered;
    Json *_unchecked;
    const UncheckedTries &_tries;

    FolderMark _mark;
    std::optional<quint64> _validity;
    Filters _filters, _without_cutoff;
    bool _by_date = false;
    quint64 _highest = 0;                          // going by date: the highest UID present
    std::vector<QByteArray> _carried;              // Message-IDs an earlier numbering still had to fetch
    std::map<quint64, QByteArray> _carried_uids;   // found again by Message-ID: where they are now
    std::vector<quint64> _uids;                    // to fetch, in the order they are asked for
    std::set<quint64> _set_aside;                  // a rule could not be checked against them
    std::size_t _next = 0;                         // the first of _uids not yet asked for
    std::deque<Batch> _window;                     // asked for and not yet settled, oldest first
    qint64 _bytes_read = 0, _messages_read = 0;
};

// --- Select ---------------------------------------------------------------------------------

void BackupArchiveService::FolderFetch::select(const Workflow &workflow, bool undeleted_only,
                                               QList<quint64> *not_carried) {
    // The search the stored mark asks for goes with the SELECT when the folder keeps its
    // numbering, as it almost always does; its answer counts only when the folder's answer leads
    // to the same search, and the folder is searched again otherwise.
    std::optional<quint64> stored_validity;
    if (_folder_mark && _folder_mark->is_object()) stored_validity = json_unsigned(*_folder_mark, "uidvalidity");
    const QByteArray foreseen = _plan(workflow, undeleted_only, stored_validity, nullptr);
    const bool foreseeable = !_by_date;  // going by date, the search waits for the highest UID
    ImapClient::SelectedSearch opened;
    if (foreseeable) {
        opened = _mailbox.select_and_search(_folder, foreseen);
    } else {
        opened.selected = _mailbox.select(_folder);
    }
    const ImapResponse &selected = opened.selected;
    if (!selected.ok())
        throw ImapFolderNotSelectedError(
            _service._format("backup_workflow.folder_not_selected",
                             QStringLiteral("The folder {folder} could not be opened: {reason}"),
                             {{QStringLiteral("folder"), _folder},
                              {QStringLiteral("reason"),
                               decode_utf8_dropping_invalid(selected.status + ' ' + selected.text).trimmed()}}),
            selected.status + ' ' + selected.text);

    _validity = uid_validity(selected);
    const QByteArray criterion = _plan(workflow, undeleted_only, _validity, not_carried);
    // Going by date, every message present before the search is passed over or handled once
    // the run went through the folder: the mark then covers up to the highest UID present.
    // A message that arrives later has a higher UID and is the next run's.
    if (_by_date && _mailbox.message_count().value_or(0) > 0)
        for (const quint64 uid : _mailbox.uid_search("UID *")) _highest = std::max(_highest, uid);
    std::optional<std::vector<quint64>> found;
    if (opened.uids && criterion == foreseen && !_by_date) found = std::move(opened.uids);
    _uids = _search(criterion, undeleted_only ? QByteArray(" UNDELETED") : QByteArray(), std::move(found));
    _forget_unlisted_tries();
}

// What the run goes by in a folder of this UIDVALIDITY (none: not known): the mark, the rules,
// whether it goes by date and the Message-IDs of messages an earlier numbering still had to
// fetch; gives the search criterion.
QByteArray BackupArchiveService::FolderFetch::_plan(const Workflow &workflow, bool undeleted_only,
                                                    std::optional<quint64> validity, QList<quint64> *not_carried) {
    // Since the last run: the messages above the highest UID the last runs handled, and those
    // they were still to fetch, oldest first, so that a run the cap stops leaves nothing below
    // its mark.
    _mark = {};
    _carried.clear();
    _by_date = false;
    _filters = _backup_filters(workflow, QDateTime::currentDateTime());
    _filters.stop = _service._stop_requested;
    _filters.readers = &_service._mail_service.message_readers();
    // Without a mark to go by (none yet, or one of an earlier UIDVALIDITY, whose UIDs now name
    // other messages or none) the folder goes back to the start of the last complete run, as far
    // as the arrival times tell.
    if (_folder_mark) {
        if (_folder_mark->is_object() && validity && json_unsigned(*_folder_mark, "uidvalidity") == validity) {
            _mark = FolderMark::read(*_folder_mark);
        } else {
            _filters.cutoff = _last_run_cutoff(workflow);
            _by_date = _filters.cutoff.has_value();
        }
        // Rule: in a renumbered folder a message is selected when it arrived since the start of
        // the last complete run, or when it has the Message-ID of a message the mark of the old
        // numbering still had to fetch; one of those whose Message-ID is unknown is named.
        if (_by_date && _folder_mark->is_object()) {
            const FolderMark renumbered = FolderMark::read(*_folder_mark);
            for (const quint64 uid : renumbered.retry) {
                const auto id = renumbered.message_ids.find(uid);
                if (id != renumbered.message_ids.end() && !id->second.isEmpty()) _carried.push_back(id->second);
                else if (not_carried) *not_carried << uid;
            }
        }
    }
    _without_cutoff = _filters;
    _without_cutoff.cutoff.reset();
    QByteArray criterion = "ALL";
    if (_mark.uid) {
        criterion = "UID " + QByteArray::number(*_mark.uid + 1) + ":*";
        if (!_mark.retry.empty())
            criterion = "UID " + UidSet(_mark.retry).text() + ',' + QByteArray::number(*_mark.uid + 1) + ":*";
    } else if (_filters.cutoff) {
        // SEARCH SINCE compares whole days in the server's zone: a day earlier, then exactly.
        criterion = "SINCE " +
                    QLocale::c().toString(_filters.cutoff->date().addDays(-1), QStringLiteral("d-MMM-yyyy")).toLatin1();
    }
    if (undeleted_only) criterion = criterion == "ALL" ? QByteArray("UNDELETED") : criterion + " UNDELETED";
    return criterion;
}

// The UIDs to fetch, ascending, or newest first without a mark to keep.
std::vector<quint64> BackupArchiveService::FolderFetch::_search(const QByteArray &criterion,
                                                                const QByteArray &undeleted,
                                                                std::optional<std::vector<quint64>> found) {
    std::vector<quint64> uids;
    if (!_by_date || _highest > 0)
        for (const quint64 uid : found ? *found : _mailbox.uid_search(criterion))
            if (!_mark.uid || uid > *_mark.uid || _mark.is_retry(uid)) uids.push_back(uid);
    for (const QByteArray &id : _carried)
        for (const quint64 uid :
             _mailbox.uid_search("HEADER Message-ID " + ImapClient::string_argument(id).bytes + undeleted)) {
            _carried_uids[uid] = id;
            uids.push_back(uid);
        }
    if (_by_date)
        uids.erase(std::remove_if(uids.begin(), uids.end(), [&](quint64 uid) { return uid > _highest; }), uids.end());
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    // A message still to fetch that the search no longer finds is gone from the folder.
    _mark.retry.erase(std::remove_if(_mark.retry.begin(), _mark.retry.end(),
                                     [&](quint64 uid) { return !std::binary_search(uids.begin(), uids.end(), uid); }),
                      _mark.retry.end());
    if (!_folder_mark) std::reverse(uids.begin(), uids.end());  // newest first
    return uids;
}

// How many earlier runs could not check the rules against each message the folder lists; a
// renumbered folder's counts name other messages, and those the search no longer lists are
// gone (or below the mark, handled).
void BackupArchiveService::FolderFetch::_forget_unlisted_tries() {
    Json *tried = _tries.folder;
    if (!tried) return;
    if (!tried->is_object() || !_validity || json_unsigned(*tried, "uidvalidity") != _validity)
        *tried = Json{{"uidvalidity", _validity.value_or(0)}, {"uids", Json::object()}};
    Json &counts = (*tried)["uids"];
    if (!counts.is_object()) counts = Json::object();
    std::vector<quint64> listed = _uids;
    std::sort(listed.begin(), listed.end());
    Json kept = Json::object();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        const auto uid = parse_uid(QByteArray::fromStdString(it.key()));
        if (uid && std::binary_search(listed.begin(), listed.end(), *uid) && it->is_number_unsigned())
            kept[it.key()] = *it;
    }
    counts = std::move(kept);
}

// --- Decide ---------------------------------------------------------------------------------

int BackupArchiveService::FolderFetch::_tries_of(quint64 uid) const {
    if (!_tries.folder) return 0;
    const Json &counts = (*_tries.folder)["uids"];
    const auto it = counts.find(std::to_string(uid));
    return it == counts.end() ? 0 : int(std::min<quint64>(it->get<quint64>(), RULE_CHECK_TRIES));
}

// A message counts as handled once it was passed over or handed on. One found again by its
// Message-ID was due before the folder was renumbered, whenever it arrived. One a rule could
// not be checked against is set aside like one the server did not send: kept to fetch again,
// and named.
void BackupArchiveService::FolderFetch::_take(quint64 uid, const QByteArray &bytes,
                                              const std::optional<QDateTime> &arrived) {
    const auto carried_id = _carried_uids.find(uid);
    const bool was_due = carried_id != _carried_uids.end() && _message_identity(bytes) == carried_id->second;
    const Filters &selecting = was_due ? _without_cutoff : _filters;
    Json *tried = _tries.folder;
    const auto count_try = [&](int runs) {
        if (tried) (*tried)["uids"][std::to_string(uid)] = runs;
    };
    const auto forget_tries = [&] {
        if (tried) (*tried)["uids"].erase(std::to_string(uid));
    };
    const QString name = QString::number(uid);
    // Rule: a message the rules cannot be checked against is set aside, named, and checked
    // again by the next runs; the RULE_CHECK_TRIES-th run that cannot check it decides
    // without the rules (a backup saves it, an archive leaves it in its folder) and names
    // it, and later runs decide so without checking while the folder still lists it.
    if (_tries_of(uid) >= RULE_CHECK_TRIES) {
        Filters date_only;
        date_only.cutoff = selecting.cutoff;
        if (_tries.take_at_last && _matches_filters(date_only, bytes, arrived))
            _handle(name, bytes);
        return;
    }
    QString reason;
    if (_matches_filters(selecting, bytes, arrived, &reason)) {
        forget_tries();
        _handle(name, bytes);
    } else if (reason.isEmpty()) {
        forget_tries();
    } else if (tried && _tries_of(uid) + 1 >= RULE_CHECK_TRIES) {
        count_try(RULE_CHECK_TRIES);
        if (_tries.decided)
            _tries.decided->push_back({{"folder", _folder.toStdString()}, {"uid", uid}, {"reason", reason.toStdString()}});
        if (_tries.take_at_last) _handle(name, bytes);
    } else {
        count_try(_tries_of(uid) + 1);
        _set_aside.insert(uid);
        if (_unchecked)
            _unchecked->push_back({{"folder", _folder.toStdString()}, {"uid", uid}, {"reason", reason.toStdString()}});
    }
}

// One FETCH answer line of any command in flight: the message taken, or its arrival noted.
// Its arrival time comes with it, or in an earlier answer line of its own.
void BackupArchiveService::FolderFetch::_on_message(const ImapLine &line) {
    const auto uid = fetch_answer_uid(line);
    if (!uid) return;
    for (Batch &batch : _window) {
        const auto index = batch.position(*uid);
        if (!index) continue;
        // Repeats are not the message.
        if (batch.done[*index]) return;
        if (const auto arrived = internal_date(line)) batch.arrivals[*index] = arrived;
        // An answer without the message, or with none of its bytes, is no message: like one the
        // answer left out, it is named and kept to fetch again.
        const auto message = fetch_item(line, MESSAGE_ITEM);
        if (!message || message->isEmpty()) return;
        _bytes_read += message->size();
        ++_messages_read;
        _service._check_stop();
        _take(*uid, *message, batch.arrivals[*index]);
        batch.done[*index] = true;
        return;
    }
}

// --- Fetch ----------------------------------------------------------------------------------

bool BackupArchiveService::FolderFetch::fetch() {
    bool capped = false;
    try {
        for (;;) {
            capped = _fill_window();
            if (_window.empty()) break;
            _read_oldest();
            _settle_ended();
        }
    } catch (...) {
        _settle_after_failure();
        throw;
    }
    _settle_by_date(std::vector<quint64>(_uids.begin() + qsizetype(_next), _uids.end()));
    _set_mark();
    return capped;
}

// Asks for the next batches while the window has room: a distant server then sends the next
// batch while the last one is written, not a round trip later. True when the cap ends the
// run: nothing in flight and no room left.
bool BackupArchiveService::FolderFetch::_fill_window() {
    const auto unfinished = [&] {
        qint64 messages = 0;
        for (const Batch &batch : _window) messages += std::count(batch.done.begin(), batch.done.end(), false);
        return messages;
    };
    while (_next < _uids.size() && _mailbox.fetches_in_flight() < std::size_t(FETCH_WINDOW_COMMANDS)) {
        const qint64 typical =
            _messages_read ? std::max<qint64>(1, _bytes_read / _messages_read) : FETCH_FIRST_GUESS_BYTES;
        const qint64 in_flight = unfinished();
        if (in_flight * typical >= FETCH_WINDOW_BYTES) break;
        // Never more than the room left, with what is in flight counted in, so a run the cap
        // ends fetches no message it cannot keep.
        const qint64 left = _room() - in_flight;
        if (left <= 0) return _window.empty();
        _service._check_stop();
        const std::size_t count = std::min<std::size_t>({std::size_t(FETCH_BATCH_MESSAGES), std::size_t(left),
                                                         std::size_t(std::max<qint64>(1, FETCH_BATCH_BYTES / typical)),
                                                         _uids.size() - _next});
        Batch batch;
        batch.uids.assign(_uids.begin() + qsizetype(_next), _uids.begin() + qsizetype(_next + count));
        std::sort(batch.uids.begin(), batch.uids.end());
        batch.done.assign(count, false);
        batch.arrivals.resize(count);
        _mailbox.uid_fetch_send(batch.uids, FETCH_ITEMS);
        _window.push_back(std::move(batch));
        _next += count;
    }
    return false;
}

// Reads until the oldest command in flight ends; every message that arrives meanwhile, of
// whichever batch, is taken as it comes.
void BackupArchiveService::FolderFetch::_read_oldest() {
    ImapClient::FetchAnswer ended = _mailbox.uid_fetch_next([this](const ImapLine &line) { _on_message(line); });
    for (Batch &batch : _window)
        if (!batch.answer) {
            batch.answer = std::move(ended.response);
            return;
        }
}

// --- Write ----------------------------------------------------------------------------------

// Settles the ended batches at the front of the window, in the order they were asked for. One
// that lacks messages needs the connection to itself to ask after them: the answers still in
// flight are read first.
void BackupArchiveService::FolderFetch::_settle_ended() {
    while (!_window.empty() && _window.front().answer) {
        if (!_window.front().complete())
            while (_mailbox.fetches_in_flight() > 0) _read_oldest();
        _settle(_window.front());
        _window.pop_front();
    }
}

void BackupArchiveService::FolderFetch::_settle(Batch &batch) {
    if (!batch.answer->ok()) {
        // A batch refused as a whole: each message it did not bring is asked for alone.
        for (std::size_t i = 0; i < batch.uids.size(); ++i) {
            if (batch.done[i]) continue;
            _service._check_stop();
            const ImapResponse single = _mailbox.uid_fetch(batch.uids[i], FETCH_ITEMS);
            std::optional<QDateTime> arrived;
            std::optional<QByteArray> message;
            for (const ImapLine &candidate : single.untagged) {
                if (fetch_answer_uid(candidate) != batch.uids[i]) continue;
                if (const auto told = internal_date(candidate)) arrived = told;
                if (const auto bytes = fetch_item(candidate, MESSAGE_ITEM); bytes && !bytes->isEmpty()) message = bytes;
            }
            if (!message) continue;
            _take(batch.uids[i], *message, arrived);
            batch.done[i] = true;
        }
    }
    // A listed message the server did not send is gone from the folder, or still to fetch:
    // the next run asks for it again.
    std::vector<quint64> absent;
    for (std::size_t i = 0; i < batch.uids.size(); ++i)
        if (!batch.done[i]) absent.push_back(batch.uids[i]);
    std::vector<quint64> still_there;
    if (!absent.empty()) {
        for (const quint64 uid : _mailbox.uid_search("UID " + UidSet(absent).text()))
            if (std::binary_search(absent.begin(), absent.end(), uid)) still_there.push_back(uid);
        std::sort(still_there.begin(), still_there.end());
    }
    for (const quint64 uid : batch.uids) {
        if (std::binary_search(still_there.begin(), still_there.end(), uid)) {
            _mark.still_to_fetch(uid);
            if (_not_delivered) *_not_delivered << uid;
        } else {
            _handled(uid);
        }
    }
}

// Rule: after a failure the mark covers every message handed on; one asked for before the last
// of them and not handed on is still to fetch; those after it are the next run's. Going by
// date, every selected message not handed on is still to fetch.
void BackupArchiveService::FolderFetch::_settle_after_failure() {
    if (_by_date) {
        std::vector<quint64> unsettled(_uids.begin() + qsizetype(_next), _uids.end());
        for (const Batch &batch : _window)
            for (std::size_t i = 0; i < batch.uids.size(); ++i)
                batch.done[i] ? _handled(batch.uids[i]) : unsettled.push_back(batch.uids[i]);
        _settle_by_date(unsettled);
    } else {
        std::vector<std::pair<quint64, bool>> asked;  // in the order asked for
        for (const Batch &batch : _window)
            for (std::size_t i = 0; i < batch.uids.size(); ++i) asked.emplace_back(batch.uids[i], batch.done[i]);
        const auto last_done = std::find_if(asked.rbegin(), asked.rend(), [](const auto &entry) { return entry.second; });
        for (auto it = asked.begin(); it != last_done.base(); ++it)
            it->second ? _handled(it->first) : _still_to_fetch(it->first);
    }
    _set_mark();
}

void BackupArchiveService::FolderFetch::_handled(quint64 uid) {
    if (!_set_aside.count(uid)) return _mark.handled(uid);
    _still_to_fetch(uid);
}

void BackupArchiveService::FolderFetch::_still_to_fetch(quint64 uid) {
    const auto carried_id = _carried_uids.find(uid);
    _mark.still_to_fetch(uid, carried_id == _carried_uids.end() ? QByteArray() : carried_id->second);
}

// Going by date, the selected messages not handled yet are still to fetch, and everything
// else up to the highest UID present is done.
void BackupArchiveService::FolderFetch::_settle_by_date(const std::vector<quint64> &left) {
    if (!_by_date) return;
    for (const quint64 uid : left) _still_to_fetch(uid);
    _mark.uid = std::max(_mark.uid.value_or(0), _highest);
}

void BackupArchiveService::FolderFetch::_set_mark() {
    if (_folder_mark && _validity) *_folder_mark = _mark.json(*_validity);
}

bool BackupArchiveService::_for_each_matching_message(const Workflow &workflow, const IMAPAccount &account,
                                                      const QString &folder, const std::function<qint64()> &room,
                                                      const MessageHandler &handle, Json *folder_mark,
                                                      bool undeleted_only, QList<quint64> *not_delivered,
                                                      Json *unchecked, QList<quint64> *not_carried,
                                                      const UncheckedTries &tries) const {
    FolderConnection connection(_mail_service, account);
    FolderFetch run(*this, *connection.get(), folder, room, handle, folder_mark, not_delivered, unchecked, tries);
    run.select(workflow, undeleted_only, not_carried);
    return run.fetch();
}

// --- Folder marks -------------------------------------------------------------------------------

QByteArray BackupArchiveService::_message_identity(const QByteArray &message) {
    const auto value = raw_message_header(message, "Message-ID");
    const QByteArray id = value ? value->simplified() : QByteArray();
    // Only what the server can be asked for as a quoted string (and the run memory keep as text).
    const bool printable = std::all_of(id.begin(), id.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e;
    });
    return printable ? id : QByteArray();
}

BackupArchiveService::FolderMark BackupArchiveService::FolderMark::read(const Json &stored) {
    FolderMark mark;
    mark.uid = json_unsigned(stored, "uid");
    if (!mark.uid) return {};
    if (auto it = stored.find("retry"); it != stored.end() && it->is_array())
        for (const Json &item : *it)
            if (item.is_number_unsigned() && item.get<quint64>() > 0 && item.get<quint64>() <= *mark.uid)
                mark.retry.push_back(item.get<quint64>());
    std::sort(mark.retry.begin(), mark.retry.end());
    mark.retry.erase(std::unique(mark.retry.begin(), mark.retry.end()), mark.retry.end());
    if (auto it = stored.find("retry_ids"); it != stored.end() && it->is_object())
        for (auto entry = it->begin(); entry != it->end(); ++entry)
            if (const auto uid = parse_uid(QByteArray::fromStdString(entry.key()));
                uid && mark.is_retry(*uid) && entry->is_string())
                mark.message_ids[*uid] = QByteArray::fromStdString(entry->get<std::string>());
    return mark;
}

bool BackupArchiveService::FolderMark::is_retry(quint64 candidate) const {
    return std::binary_search(retry.begin(), retry.end(), candidate);
}

void BackupArchiveService::FolderMark::handled(quint64 done) {
    if (is_retry(done)) retry.erase(std::lower_bound(retry.begin(), retry.end(), done));
    message_ids.erase(done);
    if (!uid || done > *uid) uid = done;
}

void BackupArchiveService::FolderMark::still_to_fetch(quint64 later, const QByteArray &message_id) {
    if (!is_retry(later)) retry.insert(std::lower_bound(retry.begin(), retry.end(), later), later);
    if (!message_id.isEmpty()) message_ids[later] = message_id;
    if (!uid || later > *uid) uid = later;
}

Json BackupArchiveService::FolderMark::json(quint64 validity) const {
    Json stored{{"uidvalidity", validity}, {"uid", uid.value_or(0)}};
    if (!retry.empty()) stored["retry"] = retry;
    // Their Message-IDs are all that finds them again once the server renumbers the folder.
    Json ids = Json::object();
    for (const auto &[retry_uid, message_id] : message_ids)
        if (is_retry(retry_uid)) ids[std::to_string(retry_uid)] = message_id.toStdString();
    if (!ids.empty()) stored["retry_ids"] = ids;
    return stored;
}

}  // namespace envelorix
