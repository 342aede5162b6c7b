#include "envelorix/engine/respond/selection.h"

#include <algorithm>

namespace envelorix {

std::optional<ExaminedFolder> ExaminedFolder::from_json(const Json &entry) {
    const auto validity = json_unsigned(entry, "uidvalidity");
    if (!validity || !entry.contains("uids") || !entry["uids"].is_string()) return std::nullopt;
    const auto uids = UidSet::parse(QByteArray::fromStdString(entry["uids"].get<std::string>()));
    if (!uids) return std::nullopt;
    // Memory written before runs noted how far they found has nothing left behind yet.
    return ExaminedFolder{*validity, *uids, json_unsigned(entry, "found_up_to").value_or(0)};
}

Json ExaminedFolder::to_json() const {
    return {{"uidvalidity", uid_validity}, {"uids", uids.text().toStdString()}, {"found_up_to", found_up_to}};
}

ExaminedFolder ExaminedFolder::found_now(const std::vector<quint64> &found) const {
    ExaminedFolder now{uid_validity, uids.within(found),
                       std::max(found_up_to, found.empty() ? quint64(0) : found.back())};
    now.uids.keep_lowest_and_highest_ranges(RANGE_LIMIT);
    return now;
}

std::vector<quint64> choose_unexamined(const std::vector<quint64> &found, const UidSet &examined,
                                       quint64 left_behind_up_to, int budget) {
    std::vector<quint64> unexamined;
    for (const quint64 uid : found)
        if (!examined.contains(uid)) unexamined.push_back(uid);
    const std::size_t wanted = static_cast<std::size_t>(std::max(0, budget));
    std::size_t oldest = 0;
    if (unexamined.size() > wanted)
        while (oldest < static_cast<std::size_t>(respond_oldest_share(budget)) &&
               unexamined[oldest] <= left_behind_up_to)
            ++oldest;
    const std::size_t newest = std::min(unexamined.size(), wanted) - oldest;
    // Taking turns, so that a run stopped by its limit part-way still answers the older share.
    std::vector<quint64> chosen;
    chosen.reserve(oldest + newest);
    for (std::size_t i = 0; i < std::max(oldest, newest); ++i) {
        if (i < oldest) chosen.push_back(unexamined[i]);
        if (i < newest) chosen.push_back(unexamined[unexamined.size() - 1 - i]);
    }
    return chosen;
}

}  // namespace envelorix
