// The reading half of BackupArchiveService: one connection per source folder, the search, and
// the messages fetched in batches of UIDs whose answers are handled one by one as they arrive.

#include "envelorix/engine/backup_archive_service.h"

#include "envelorix/mail/imap_client.h"
#include "envelorix/mail/uid_set.h"
#include "envelorix/services/mail_service.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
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
                                                      bool undeleted_only) const {
    FolderConnection connection(_mail_service, account);
    ImapClient &mailbox = *connection.get();
    const ImapResponse selected = mailbox.select(folder);

    // Incremental: the messages above the highest UID handled by the last complete run, oldest
    // first, so that a run the cap stops leaves nothing below its mark. A new UIDVALIDITY
    // renumbered the folder: all of it again.
    std::optional<quint64> after_uid;
    const std::optional<quint64> validity = uid_validity(selected);
    if (folder_mark && validity && folder_mark->is_object() &&
        json_unsigned(*folder_mark, "uidvalidity") == validity)
        after_uid = json_unsigned(*folder_mark, "uid");

    QByteArray criterion = "ALL";
    const Filters filters = _backup_filters(workflow, QDateTime::currentDateTime());
    const auto cutoff = folder_mark ? std::nullopt : filters.cutoff;
    if (after_uid) {
        criterion = "UID " + QByteArray::number(*after_uid + 1) + ":*";
    } else if (cutoff) {
        // SEARCH SINCE compares whole days in the server's zone: a day earlier, then exactly.
        criterion = "SINCE " + QLocale::c().toString(cutoff->date().addDays(-1), QStringLiteral("d-MMM-yyyy")).toLatin1();
    }
    if (undeleted_only) criterion = criterion == "ALL" ? QByteArray("UNDELETED") : criterion + " UNDELETED";
    std::vector<quint64> uids;
    for (const QByteArray &uid : mailbox.uid_search(criterion))
        if (!after_uid || uid.toULongLong() > *after_uid) uids.push_back(uid.toULongLong());
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (!folder_mark) std::reverse(uids.begin(), uids.end());  // newest first

    // The mark moves only over messages handled: after a failure, to the end of the unbroken
    // run of handled UIDs from the oldest of the batch.
    std::optional<quint64> handled_up_to = after_uid;
    const auto set_mark = [&] {
        if (folder_mark && validity)
            *folder_mark = Json{{"uidvalidity", *validity}, {"uid", handled_up_to.value_or(0)}};
    };

    // A message counts as handled once it was passed over or handed on. Its arrival time
    // comes with it, or in an earlier answer line of its own.
    const auto take = [&](quint64 uid, const ImapLine *line, const std::optional<QDateTime> &told_before) {
        const QByteArray bytes = line && !line->literals.isEmpty() ? line->literals.first() : QByteArray();
        if (bytes.isEmpty()) return;
        std::optional<QDateTime> arrived = internal_date(*line);
        if (!arrived) arrived = told_before;
        if (_matches_filters(filters, bytes, arrived)) handle(QString::number(uid), bytes);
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
                // A batch refused as a whole: each message it did not bring is asked for alone,
                // and one the server still will not give is passed over.
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    if (done[i]) continue;
                    _check_stop();
                    const ImapResponse single = mailbox.uid_fetch(QByteArray::number(batch[i]), FETCH_ITEMS);
                    const ImapLine *line = nullptr;
                    for (const ImapLine &candidate : single.untagged)
                        if (!candidate.literals.isEmpty() && fetched_uid(candidate) == batch[i]) line = &candidate;
                    take(batch[i], line, std::nullopt);
                    done[i] = true;
                }
            }
        } catch (...) {
            if (folder_mark) {
                for (std::size_t i = 0; i < batch.size() && done[i]; ++i) handled_up_to = batch[i];
                set_mark();
            }
            throw;
        }
        // The server sent everything it had: what it did not send is gone from the folder.
        if (folder_mark) handled_up_to = batch.back();
        next += count;
    }
    set_mark();
    return capped;
}

}  // namespace envelorix
