#pragma once

// The follow-ups of answered messages (mark read, move to a folder) that are still to be
// done, kept in the run memory under KEY as {"folder\nUID": {"folder", "uid", "uidvalidity",
// "fingerprint", "reference", "identity", "named", "error"}}, members in the order they are
// next tried; reference and identity name the message in events.
//
// Whether a message is answered (again): a message whose follow-up is due is not answered,
// with "Send only once" off or on, until its follow-up succeeded or the message has left its
// folder; each run tries the due follow-ups of the folders it reads. The follow-up is noted
// due in the same write that records the answer (or finds an answer possibly sent), before
// it is tried, so a crash at any point after the answer leaves it due rather than forgotten.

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
    };

    explicit FollowUpsDue(Workflow &workflow) : _workflow(workflow) {}

    // Noted for an answered message of a folder with that UIDVALIDITY (none when the server
    // names none); a message without UID has no follow-up.
    void note(const FetchedMessage &message, std::optional<quint64> uid_validity, const QString &reference,
              const QString &identity);
    // Whether the message, as fetched, has its follow-up due. An entry for its folder and UID
    // that names another message (the folder was renumbered) is dropped.
    bool is_due(const FetchedMessage &message);
    // The follow-up went through, or the message has left its folder.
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

    static QString key_of(const FetchedMessage &message);

private:
    Json &_map() const;
    Workflow &_workflow;
};

}  // namespace envelorix
