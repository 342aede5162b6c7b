#pragma once

// Which messages of a folder a responder run reads. Messages examined by earlier runs are
// passed over; of the rest, part of the budget goes to the oldest ones an earlier run found
// and left behind, so that they are reached in turn however fast newer mail arrives, and the
// rest to the newest.

#include "envelorix/core/json.h"
#include "envelorix/mail/uid_set.h"

#include <QtGlobal>
#include <optional>
#include <vector>

namespace envelorix {

// A run reads at most this many messages, whatever the number of folders.
constexpr int RESPOND_MESSAGE_BUDGET = 10;

// Of a folder's budget, the share that goes to messages left behind: half, rounded up, so
// that even a budget of one serves them in turn.
constexpr int respond_oldest_share(int budget) { return budget > 0 ? (budget + 1) / 2 : 0; }

// What earlier runs examined in one folder under its UIDVALIDITY, stored in the run memory
// as {"uidvalidity": n, "uids": "1:5,9", "found_up_to": m}.
struct ExaminedFolder {
    // Ranges kept between runs, which bounds the stored text. Under a long stream of new mail
    // each run can leave one more gap; the cap drops the ranges just above the lowest, whose
    // messages the oldest share then reads again, and never the lowest, below which every
    // message was examined.
    static constexpr std::size_t RANGE_LIMIT = 1000;

    quint64 uid_validity = 0;
    UidSet uids;
    // The highest UID a run's search found: an unexamined message at or below it was left
    // behind by a run that read newer mail.
    quint64 found_up_to = 0;

    // Nothing for an entry that is not such an object.
    static std::optional<ExaminedFolder> from_json(const Json &entry);
    Json to_json() const;
    // The folder as this run finds it: what is no longer found is dropped, the ranges are
    // capped, and found is the highest UID yet. found: every UID the search found, ascending,
    // no repeats.
    ExaminedFolder found_now(const std::vector<quint64> &found) const;
};

// From every UID the search found (ascending, no repeats), the unexamined ones a run reads,
// at most budget, in the order they are answered: newest first. When more are unexamined than
// the budget holds, up to respond_oldest_share(budget) of them are the oldest left behind (at
// or below left_behind_up_to), oldest first, and the rest the newest; the two take turns,
// an older one first, so that the older share holds for what a run limit lets through too.
std::vector<quint64> choose_unexamined(const std::vector<quint64> &found, const UidSet &examined,
                                       quint64 left_behind_up_to, int budget);

}  // namespace envelorix
