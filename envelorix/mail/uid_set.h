#pragma once

// A set of message UIDs kept as ascending, disjoint ranges and written the way IMAP writes
// a UID set ("3:5,9"), so that long runs of UIDs stay short.

#include <QByteArray>
#include <QtGlobal>
#include <optional>
#include <utility>
#include <vector>

namespace envelorix {

// The largest number IMAP allows: UIDs, UIDVALIDITY, message numbers and counts, literal sizes.
constexpr quint64 MAX_IMAP_NUMBER = 4294967295;

// The value of a text of digits when it is a number IMAP allows and at least `least`;
// nothing for a sign, any other character, an empty text or a value out of range.
std::optional<quint64> imap_number(const QByteArray &digits, quint64 least = 0);
// A UID: 1 to MAX_IMAP_NUMBER.
inline std::optional<quint64> parse_uid(const QByteArray &text) { return imap_number(text, 1); }

class UidSet {
public:
    UidSet() = default;
    // Any order; repeats count once.
    explicit UidSet(std::vector<quint64> uids);

    // Nothing for a text that is not such a set (UIDs run from 1 to MAX_IMAP_NUMBER).
    static std::optional<UidSet> parse(const QByteArray &text);
    QByteArray text() const;

    bool empty() const { return _ranges.empty(); }
    bool contains(quint64 uid) const;
    void insert(quint64 uid);
    // The UIDs of this set that are also in `present` (ascending, no repeats), each run of them
    // that no other UID of `present` interrupts joined into one range: a UID between them that
    // is not present has nothing to read.
    UidSet within(const std::vector<quint64> &present) const;
    std::size_t range_count() const { return _ranges.size(); }
    // Drops the ranges just above the lowest until at most `count` remain: the lowest range
    // and the highest ones stay.
    void keep_lowest_and_highest_ranges(std::size_t count);

private:
    std::vector<std::pair<quint64, quint64>> _ranges;  // first and last UID of each range
};

}  // namespace envelorix
