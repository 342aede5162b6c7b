// The reading half of BackupArchiveService: one connection per source folder, the search, and
// the messages fetched in batches of UIDs whose answers are handled one by one as they arrive.

#include "envelorix/engine/backup_archive_service.h"

#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/uid_set.h"
#include "envelorix/services/mail_service.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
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

// The UID a FETCH answer names; none for one that names no UID (an unasked flag update).
std::optional<quint64> fetched_uid(const ImapLine &line) {
    static const QRegularExpression item(QStringLiteral("[( ]UID ([0-9]{1,19})[ )]"),
                                         QRegularExpression::CaseInsensitiveOption);
    const auto match = item.match(QString::fromLatin1(line.text));
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toULongLong();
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

}  // namespace

bool BackupArchiveService::_for_each_matching_message(const Workflow &workflow, const IMAPAccount &account,
                                                      const QString &folder, const std::function<qint64()> &room,
                                                      const MessageHandler &handle, Json *folder_mark,
                                                      bool undeleted_only, QList<quint64> *not_delivered,
                                                      Json *unchecked) const {
    FolderConnection connection(_mail_service, account);
    ImapClient &mailbox = *connection.get();
    const ImapResponse selected = mailbox.select(folder);

    // Since the last run: the messages above the highest UID the last runs handled, and those
    // they were still to fetch, oldest first, so that a run the cap stops leaves nothing below
    // its mark. A new UIDVALIDITY renumbered the folder: all of it again. A folder without a
    // mark yet goes back to the last complete run, as far as the arrival times tell.
    FolderMark mark;
    const std::optional<quint64> validity = uid_validity(selected);
    Filters filters = _backup_filters(workflow, QDateTime::currentDateTime());
    if (folder_mark) {
        if (!folder_mark->is_object()) filters.cutoff = _last_run_cutoff(workflow);
        else if (validity && json_unsigned(*folder_mark, "uidvalidity") == validity) mark = FolderMark::read(*folder_mark);
    }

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
    if (undeleted_only) criterion = criterion == "ALL" ? QByteArray("UNDELETED") : criterion + " UNDELETED";
    std::vector<quint64> uids;
    for (const QByteArray &uid : mailbox.uid_search(criterion))
        if (!mark.uid || uid.toULongLong() > *mark.uid || mark.is_retry(uid.toULongLong()))
            uids.push_back(uid.toULongLong());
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

    // A message counts as handled once it was passed over or handed on. Its arrival time
    // comes with it, or in an earlier answer line of its own. One a rule could not be checked
    // against is set aside like one the server did not send: kept to fetch again, and named.
    std::set<quint64> set_aside;
    const auto take = [&](quint64 uid, const ImapLine *line, const std::optional<QDateTime> &told_before) {
        const QByteArray bytes = line && !line->literals.isEmpty() ? line->literals.first() : QByteArray();
        if (bytes.isEmpty()) return;
        std::optional<QDateTime> arrived = internal_date(*line);
        if (!arrived) arrived = told_before;
        QString reason;
        if (_matches_filters(filters, bytes, arrived, &reason)) {
            handle(QString::number(uid), bytes);
        } else if (!reason.isEmpty()) {
            set_aside.insert(uid);
            if (unchecked)
                unchecked->push_back({{"folder", folder.toStdString()}, {"uid", uid}, {"reason", reason.toStdString()}});
        }
    };
    const auto handled = [&](quint64 uid) {
        if (set_aside.count(uid)) mark.still_to_fetch(uid);
        else mark.handled(uid);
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
                const auto uid = fetched_uid(line);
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
            const ImapResponse answer =
                mailbox.uid_fetch_each(UidSet(batch).text(), qsizetype(batch.size()), FETCH_ITEMS, on_message);
            if (!answer.ok()) {
                // A batch refused as a whole: each message it did not bring is asked for alone.
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    if (done[i]) continue;
                    _check_stop();
                    const ImapResponse single = mailbox.uid_fetch(QByteArray::number(batch[i]), FETCH_ITEMS);
                    const ImapLine *line = nullptr;
                    for (const ImapLine &candidate : single.untagged)
                        if (!candidate.literals.isEmpty() && fetched_uid(candidate) == batch[i]) line = &candidate;
                    if (!line) continue;
                    take(batch[i], line, std::nullopt);
                    done[i] = true;
                }
            }
        } catch (...) {
            // The mark moves over the unbroken run of handled UIDs from the oldest of the batch.
            for (std::size_t i = 0; i < batch.size() && done[i]; ++i) handled(batch[i]);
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
            for (const QByteArray &uid : mailbox.uid_search("UID " + UidSet(absent).text()))
                if (std::binary_search(absent.begin(), absent.end(), uid.toULongLong()))
                    still_there.push_back(uid.toULongLong());
            std::sort(still_there.begin(), still_there.end());
        }
        for (const quint64 uid : batch) {
            if (std::binary_search(still_there.begin(), still_there.end(), uid)) {
                mark.still_to_fetch(uid);
                if (not_delivered) *not_delivered << uid;
            } else {
                handled(uid);
            }
        }
        next += count;
    }
    set_mark();
    return capped;
}

// --- Folder marks -------------------------------------------------------------------------------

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
    return mark;
}

bool BackupArchiveService::FolderMark::is_retry(quint64 uid) const {
    return std::binary_search(retry.begin(), retry.end(), uid);
}

void BackupArchiveService::FolderMark::handled(quint64 uid) {
    if (is_retry(uid)) retry.erase(std::lower_bound(retry.begin(), retry.end(), uid));
    if (!this->uid || uid > *this->uid) this->uid = uid;
}

void BackupArchiveService::FolderMark::still_to_fetch(quint64 uid) {
    if (!is_retry(uid)) retry.insert(std::lower_bound(retry.begin(), retry.end(), uid), uid);
    if (!this->uid || uid > *this->uid) this->uid = uid;
}

Json BackupArchiveService::FolderMark::json(quint64 validity) const {
    Json stored{{"uidvalidity", validity}, {"uid", uid.value_or(0)}};
    if (!retry.empty()) stored["retry"] = retry;
    return stored;
}

}  // namespace envelorix
