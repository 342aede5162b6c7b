// The reading half of BackupArchiveService: one connection per source folder, the search, and
// the messages fetched in batches of UIDs whose answers are handled one by one as they arrive.

#include "envelorix/engine/backup_archive_service.h"

#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/mime_reader.h"
#include "envelorix/mail/uid_set.h"
#include "envelorix/services/mail_service.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace envelorix {

namespace {

// When the server received the message (INTERNALDATE of a FETCH answer).
std::optional<QDateTime> internal_date(const ImapLine &line) {
    static const QRegularExpression item(
        QStringLiteral("INTERNALDATE \"\\s*([0-9]{1,2})-([A-Za-z]{3})-([0-9]{4}) ([0-9]{2}):([0-9]{2}):([0-9]{2}) "
                       "([+-])([0-9]{2})([0-9]{2})\""),
        QRegularExpression::CaseInsensitiveOption);
    static const QStringList months = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
    const auto match = item.match(QString::fromLatin1(line.text));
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
    ~FolderConnection() { _mailbox->logout(); }
    FolderConnection(const FolderConnection &) = delete;
    FolderConnection &operator=(const FolderConnection &) = delete;
    ImapClient *get() const { return _mailbox.get(); }

private:
    std::unique_ptr<ImapClient> _mailbox;
};

const QByteArray FETCH_ITEMS = "(UID INTERNALDATE BODY.PEEK[])";

// The number of messages a SELECT answer names.
quint64 message_count(const ImapResponse &selected) {
    static const QRegularExpression exists(QStringLiteral("^\\* ([0-9]+) EXISTS"), QRegularExpression::CaseInsensitiveOption);
    quint64 count = 0;
    for (const ImapLine &line : selected.untagged)
        if (const auto match = exists.match(QString::fromLatin1(line.text)); match.hasMatch())
            count = imap_number(match.captured(1).toLatin1()).value_or(0);
    return count;
}

}  // namespace

bool BackupArchiveService::_for_each_matching_message(const Workflow &workflow, const IMAPAccount &account,
                                                      const QString &folder, const std::function<qint64()> &room,
                                                      const MessageHandler &handle, Json *folder_mark,
                                                      bool undeleted_only, QList<quint64> *not_delivered,
                                                      Json *unchecked, QList<quint64> *not_carried,
                                                      const UncheckedTries &tries) const {
    FolderConnection connection(_mail_service, account);
    ImapClient &mailbox = *connection.get();
    const ImapResponse selected = mailbox.select(folder);

    // Since the last run: the messages above the highest UID the last runs handled, and those
    // they were still to fetch, oldest first, so that a run the cap stops leaves nothing below
    // its mark.
    FolderMark mark;
    const std::optional<quint64> validity = uid_validity(selected);
    Filters filters = _backup_filters(workflow, QDateTime::currentDateTime());
    filters.stop = _stop_requested;
    // Without a mark to go by (none yet, or one of an earlier UIDVALIDITY, whose UIDs now name
    // other messages or none) the folder goes back to the start of the last complete run, as far
    // as the arrival times tell.
    bool by_date = false;
    std::vector<QByteArray> carried;  // Message-IDs of the messages an earlier numbering still had to fetch
    if (folder_mark) {
        if (folder_mark->is_object() && validity && json_unsigned(*folder_mark, "uidvalidity") == validity) {
            mark = FolderMark::read(*folder_mark);
        } else {
            filters.cutoff = _last_run_cutoff(workflow);
            by_date = filters.cutoff.has_value();
        }
        // Rule: in a renumbered folder a message is selected when it arrived since the start of
        // the last complete run, or when it has the Message-ID of a message the mark of the old
        // numbering still had to fetch; one of those whose Message-ID is unknown is named.
        if (by_date && folder_mark->is_object()) {
            const FolderMark renumbered = FolderMark::read(*folder_mark);
            for (const quint64 uid : renumbered.retry) {
                const auto id = renumbered.message_ids.find(uid);
                if (id != renumbered.message_ids.end() && !id->second.isEmpty()) carried.push_back(id->second);
                else if (not_carried) *not_carried << uid;
            }
        }
    }
    const QByteArray undeleted = undeleted_only ? " UNDELETED" : "";
    // Going by date, every message present before the search is passed over or handled once
    // the run went through the folder: the mark then covers up to the highest UID present.
    // A message that arrives later has a higher UID and is the next run's.
    quint64 highest = 0;
    if (by_date && message_count(selected) > 0)
        for (const quint64 uid : mailbox.uid_search("UID *")) highest = std::max(highest, uid);

    QByteArray criterion = "ALL";
    if (mark.uid) {
        criterion = "UID " + QByteArray::number(*mark.uid + 1) + ":*";
        if (!mark.retry.empty())
            criterion = "UID " + UidSet(mark.retry).text() + ',' + QByteArray::number(*mark.uid + 1) + ":*";
    } else if (filters.cutoff) {
        // SEARCH SINCE compares whole days in the server's zone: a day earlier, then exactly.
        criterion = "SINCE " +
                    QLocale::c().toString(filters.cutoff->date().addDays(-1), QStringLiteral("d-MMM-yyyy")).toLatin1();
    }
    if (undeleted_only) criterion = criterion == "ALL" ? QByteArray("UNDELETED") : criterion + undeleted;
    std::vector<quint64> uids;
    if (!by_date || highest > 0)
        for (const quint64 uid : mailbox.uid_search(criterion))
            if (!mark.uid || uid > *mark.uid || mark.is_retry(uid)) uids.push_back(uid);
    std::map<quint64, QByteArray> carried_uids;  // where they are now
    for (const QByteArray &id : carried)
        for (const quint64 uid : mailbox.uid_search("HEADER Message-ID " + ImapClient::string_argument(id).bytes + undeleted)) {
            carried_uids[uid] = id;
            uids.push_back(uid);
        }
    if (by_date) uids.erase(std::remove_if(uids.begin(), uids.end(), [&](quint64 uid) { return uid > highest; }), uids.end());
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (!folder_mark) std::reverse(uids.begin(), uids.end());  // newest first
    // A message still to fetch that the search no longer finds is gone from the folder.
    mark.retry.erase(std::remove_if(mark.retry.begin(), mark.retry.end(),
                                    [&](quint64 uid) { return !std::binary_search(uids.begin(), uids.end(), uid); }),
                     mark.retry.end());
    const auto set_mark = [&] {
        if (folder_mark && validity) *folder_mark = mark.json(*validity);
    };
    // Going by date, the selected messages not handled yet are still to fetch, and everything
    // else up to the highest UID present is done.
    const auto settle_by_date = [&](const std::vector<quint64> &left) {
        if (!by_date) return;
        for (const quint64 uid : left) {
            const auto carried_id = carried_uids.find(uid);
            mark.still_to_fetch(uid, carried_id == carried_uids.end() ? QByteArray() : carried_id->second);
        }
        mark.uid = std::max(mark.uid.value_or(0), highest);
    };

    // How many earlier runs could not check the rules against each message the folder lists; a
    // renumbered folder's counts name other messages, and those the search no longer lists are
    // gone (or below the mark, handled).
    Json *tried = tries.folder;
    if (tried) {
        if (!tried->is_object() || !validity || json_unsigned(*tried, "uidvalidity") != validity)
            *tried = Json{{"uidvalidity", validity.value_or(0)}, {"uids", Json::object()}};
        Json &counts = (*tried)["uids"];
        if (!counts.is_object()) counts = Json::object();
        std::vector<quint64> listed = uids;
        std::sort(listed.begin(), listed.end());
        Json kept = Json::object();
        for (auto it = counts.begin(); it != counts.end(); ++it) {
            const auto uid = parse_uid(QByteArray::fromStdString(it.key()));
            if (uid && std::binary_search(listed.begin(), listed.end(), *uid) && it->is_number_unsigned())
                kept[it.key()] = *it;
        }
        counts = std::move(kept);
    }
    const auto tries_of = [&](quint64 uid) -> int {
        if (!tried) return 0;
        const Json &counts = (*tried)["uids"];
        const auto it = counts.find(std::to_string(uid));
        return it == counts.end() ? 0 : int(std::min<quint64>(it->get<quint64>(), RULE_CHECK_TRIES));
    };
    const auto count_try = [&](quint64 uid, int runs) {
        if (tried) (*tried)["uids"][std::to_string(uid)] = runs;
    };
    const auto forget_tries = [&](quint64 uid) {
        if (tried) (*tried)["uids"].erase(std::to_string(uid));
    };

    // A message counts as handled once it was passed over or handed on. Its arrival time
    // comes with it, or in an earlier answer line of its own. One found again by its
    // Message-ID was due before the folder was renumbered, whenever it arrived. One a rule could
    // not be checked against is set aside like one the server did not send: kept to fetch
    // again, and named.
    Filters without_cutoff = filters;
    without_cutoff.cutoff.reset();
    std::set<quint64> set_aside;
    const auto take = [&](quint64 uid, const ImapLine *line, const std::optional<QDateTime> &told_before) {
        const QByteArray bytes = line && !line->literals.isEmpty() ? line->literals.first() : QByteArray();
        if (bytes.isEmpty()) return;
        std::optional<QDateTime> arrived = internal_date(*line);
        if (!arrived) arrived = told_before;
        const auto carried_id = carried_uids.find(uid);
        const bool was_due = carried_id != carried_uids.end() && _message_identity(bytes) == carried_id->second;
        const Filters &selecting = was_due ? without_cutoff : filters;
        // Rule: a message the rules cannot be checked against is set aside, named, and checked
        // again by the next runs; the RULE_CHECK_TRIES-th run that cannot check it decides
        // without the rules (a backup saves it, an archive leaves it in its folder) and names
        // it, and later runs decide so without checking while the folder still lists it.
        if (tries_of(uid) >= RULE_CHECK_TRIES) {
            if (tries.take_at_last && _matches_filters(Filters{selecting.cutoff, {}, {}, {}}, bytes, arrived))
                handle(QString::number(uid), bytes);
            return;
        }
        QString reason;
        if (_matches_filters(selecting, bytes, arrived, &reason)) {
            forget_tries(uid);
            handle(QString::number(uid), bytes);
        } else if (reason.isEmpty()) {
            forget_tries(uid);
        } else if (tried && tries_of(uid) + 1 >= RULE_CHECK_TRIES) {
            count_try(uid, RULE_CHECK_TRIES);
            if (tries.decided)
                tries.decided->push_back(
                    {{"folder", folder.toStdString()}, {"uid", uid}, {"reason", reason.toStdString()}});
            if (tries.take_at_last) handle(QString::number(uid), bytes);
        } else {
            count_try(uid, tries_of(uid) + 1);
            set_aside.insert(uid);
            if (unchecked)
                unchecked->push_back({{"folder", folder.toStdString()}, {"uid", uid}, {"reason", reason.toStdString()}});
        }
    };
    const auto handled = [&](quint64 uid) {
        if (!set_aside.count(uid)) return mark.handled(uid);
        const auto carried_id = carried_uids.find(uid);
        mark.still_to_fetch(uid, carried_id == carried_uids.end() ? QByteArray() : carried_id->second);
    };

    bool capped = false;
    std::size_t next = 0;
    qint64 bytes_read = 0, messages_read = 0;
    while (next < uids.size()) {
        const qint64 left = room();
        if (left <= 0) {
            capped = true;
            break;
        }
        _check_stop();
        // Never more than the room left, so a run the cap ends fetches no message it cannot keep.
        const qint64 typical = messages_read ? std::max<qint64>(1, bytes_read / messages_read) : FETCH_FIRST_GUESS_BYTES;
        const std::size_t count = std::min<std::size_t>({std::size_t(FETCH_BATCH_MESSAGES), std::size_t(left),
                                                         std::size_t(std::max<qint64>(1, FETCH_BATCH_BYTES / typical)),
                                                         uids.size() - next});
        std::vector<quint64> batch(uids.begin() + qsizetype(next), uids.begin() + qsizetype(next + count));
        std::sort(batch.begin(), batch.end());
        std::vector<bool> done(batch.size(), false);
        std::vector<std::optional<QDateTime>> arrivals(batch.size());
        const auto position = [&](quint64 uid) -> std::optional<std::size_t> {
            auto it = std::lower_bound(batch.begin(), batch.end(), uid);
            if (it == batch.end() || *it != uid) return std::nullopt;
            return std::size_t(it - batch.begin());
        };
        try {
            const auto on_message = [&](const ImapLine &line) {
                const auto uid = fetch_answer_uid(line);
                const auto index = uid ? position(*uid) : std::nullopt;
                // Unasked answers, answers without the message and repeats are not the message.
                if (!index || done[*index]) return;
                if (line.literals.isEmpty()) {
                    if (const auto arrived = internal_date(line)) arrivals[*index] = arrived;
                    return;
                }
                bytes_read += line.literals.first().size();
                ++messages_read;
                _check_stop();
                take(*uid, &line, arrivals[*index]);
                done[*index] = true;
            };
            const ImapResponse answer = mailbox.uid_fetch_each(batch, FETCH_ITEMS, on_message);
            if (!answer.ok()) {
                // A batch refused as a whole: each message it did not bring is asked for alone.
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    if (done[i]) continue;
                    _check_stop();
                    const ImapResponse single = mailbox.uid_fetch(batch[i], FETCH_ITEMS);
                    const ImapLine *line = nullptr;
                    for (const ImapLine &candidate : single.untagged)
                        if (!candidate.literals.isEmpty() && fetch_answer_uid(candidate) == batch[i]) line = &candidate;
                    if (!line) continue;
                    take(batch[i], line, std::nullopt);
                    done[i] = true;
                }
            }
        } catch (...) {
            if (by_date) {
                std::vector<quint64> unsettled(uids.begin() + qsizetype(next + count), uids.end());
                for (std::size_t i = 0; i < batch.size(); ++i)
                    done[i] ? handled(batch[i]) : unsettled.push_back(batch[i]);
                settle_by_date(unsettled);
            } else {
                // The mark moves over the unbroken run of handled UIDs from the oldest of the batch.
                for (std::size_t i = 0; i < batch.size() && done[i]; ++i) handled(batch[i]);
            }
            set_mark();
            throw;
        }
        // A listed message the server did not send is gone from the folder, or still to fetch:
        // the next run asks for it again.
        std::vector<quint64> absent;
        for (std::size_t i = 0; i < batch.size(); ++i)
            if (!done[i]) absent.push_back(batch[i]);
        std::vector<quint64> still_there;
        if (!absent.empty()) {
            for (const quint64 uid : mailbox.uid_search("UID " + UidSet(absent).text()))
                if (std::binary_search(absent.begin(), absent.end(), uid)) still_there.push_back(uid);
            std::sort(still_there.begin(), still_there.end());
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const quint64 uid = batch[i];
            if (std::binary_search(still_there.begin(), still_there.end(), uid)) {
                mark.still_to_fetch(uid);
                if (not_delivered) *not_delivered << uid;
            } else {
                handled(uid);
            }
        }
        next += count;
    }
    settle_by_date(std::vector<quint64>(uids.begin() + qsizetype(next), uids.end()));
    set_mark();
    return capped;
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
