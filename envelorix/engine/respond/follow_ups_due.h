#pragma once

// The follow-ups of answered messages (mark read, move to a folder) that are still to be
// done, kept in the run memory under KEY as {"folder\nUID": {"folder", "uid", "uidvalidity",
// "fingerprint", "reference", "identity", "named", "error", "copied", "copy_uid",
// "copy_uidvalidity"}}, members in the order they are next tried; reference and identity name
// the message in events.
//
// Whether a message is answered (again): a message whose follow-up is due is not answered,
// with "Send only once" off or on, until its follow-up succeeded or the message has left its
// folder; each run tries the due follow-ups of the folders it reads. The follow-up is noted
// due in the same write that records the answer (or finds an answer possibly sent), before
// it is tried, so a crash at any point after the answer leaves it due rather than forgotten.
// Which message it is due for: a follow-up belongs to the message it was made for, its UID
// under its folder's UIDVALIDITY; a Message-ID carries it over only when the folder's
// UIDVALIDITY changed, and only to the one message that then bears it (none or several, and
// it is dropped and named). Memory of a version that kept no follow-ups is carried over by
// the message's fingerprint, once.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/services/mail_service.h"

#include <QString>
#include <optional>
#include <vector>

namespace envelorix {

class FollowUpsDue {
public:
    static constexpr const char *KEY = "follow_ups_due";

    struct Entry {
        QString key;
        QString folder;
        QString uid;
        std::optional<quint64> uid_validity;
        QString reference;  // as the statistics name the message
        QString identity;   // where it is and who wrote what
        QString fingerprint;
        // The message's copy in the target folder, made by an earlier try (a server without
        // MOVE whose delete then failed): not made again while it is there.
        TargetCopy copy;
        // The message's Message-ID as remembered (in lower case); empty when it has none.
        QString message_id() const;
    };

    explicit FollowUpsDue(Workflow &workflow) : _workflow(workflow) {}

    // Noted for an answered message of a folder with that UIDVALIDITY (none when the server
    // names none); a message without UID has no follow-up.
    // `fingerprint`: the message's, as message_fingerprint gives it.
    void note(const FetchedMessage &message, const QString &fingerprint, std::optional<quint64> uid_validity,
              const QString &reference, const QString &identity);
    // Whether the message, as fetched from a folder with that UIDVALIDITY, is held back for a
    // follow-up: its own, or one noted before the folder was renumbered that a retry has not
    // yet carried over or dropped (for its UID, or bearing its fingerprint). An entry of no
    // folder yet (see from_earlier_answers) bearing its fingerprint becomes its own.
    bool is_due(const FetchedMessage &message, const QString &fingerprint, std::optional<quint64> uid_validity);
    // The entry, noted before its folder was renumbered, now names the one message bearing its
    // Message-ID: this UID under that UIDVALIDITY. What an earlier try copied is forgotten (the
    // copy is of the message as it was known then). Gives its new key; where that message has a
    // follow-up of its own already, that one stays and this entry goes.
    QString carry_over(const QString &key, const QString &uid, std::optional<quint64> uid_validity);
    // What the message's tries left in the target folder.
    void copied(const QString &key, const TargetCopy &copy);
    // The follow-up went through, or the message has left its folder, or the follow-up was
    // dropped.
    void done(const QString &key);
    void done(const FetchedMessage &message) { done(key_of(message)); }
    // The follow-up failed again: the entry keeps the error and goes last in line. True the
    // first time, when the failure is to be named.
    bool failed(const QString &key, const QString &error);
    bool failed(const FetchedMessage &message, const QString &error) { return failed(key_of(message), error); }
    // The entries of a folder in the order they are tried, at most limit.
    std::vector<Entry> of_folder(const QString &folder, int limit) const;
    // Follow-ups of folders the workflow no longer reads can never be done or matter.
    void keep_only_folders(const QStringList &folders);
    // Memory from a version that kept no follow-ups: with "Send only once" off it answered a
    // message again at each run while its follow-up failed. Every message it answered
    // (`answered`, by fingerprint) counts as having its follow-up due, in no folder yet: one
    // still found is not answered again, and its follow-up is tried. True when it was such
    // memory (this workflow's follow-ups were never kept).
    bool from_earlier_answers(const Json &answered);

    static QString key_of(const FetchedMessage &message);

private:
    Json &_map() const;
    // Rewrites the entry under the message's folder and UID; gives its new key.
    QString _rekey(std::string key, const QString &folder, const QString &uid,
                   std::optional<quint64> uid_validity);
    Workflow &_workflow;
};

}  // namespace envelorix
