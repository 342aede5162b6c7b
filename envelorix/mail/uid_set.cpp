#include "envelorix/mail/uid_set.h"

#include <QList>

#include <algorithm>

namespace envelorix {

std::optional<quint64> imap_number(const QByteArray &digits, quint64 least) {
    if (digits.isEmpty()) return std::nullopt;
    quint64 value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checked digit by digit: however many digits, the value never wraps around.
        value = value * 10 + quint64(c - '0');
        if (value > MAX_IMAP_NUMBER) return std::nullopt;
    }
    if (value < least) return std::nullopt;
    return value;
}

UidSet::UidSet(std::vector<quint64> uids) {
    std::sort(uids.begin(), uids.end());
    for (const quint64 uid : uids) {
        if (!_ranges.empty() && uid <= _ranges.back().second + 1) {
            _ranges.back().second = std::max(_ranges.back().second, uid);
            continue;
        }
        _ranges.emplace_back(uid, uid);
    }
}

std::optional<UidSet> UidSet::parse(const QByteArray &text) {
    std::vector<std::pair<quint64, quint64>> ranges;
    if (text.isEmpty()) return UidSet();
    for (const QByteArray &item : text.split(',')) {
        const qsizetype colon = item.indexOf(':');
        const auto first = parse_uid(colon < 0 ? item : item.left(colon));
        const auto last = colon < 0 ? first : parse_uid(item.mid(colon + 1));
        if (!first || !last || *last < *first) return std::nullopt;
        ranges.emplace_back(*first, *last);
    }
    std::sort(ranges.begin(), ranges.end());
    UidSet set;
    for (const auto &range : ranges) {
        if (!set._ranges.empty() && range.first <= set._ranges.back().second + 1)
            set._ranges.back().second = std::max(set._ranges.back().second, range.second);
        else
            set._ranges.push_back(range);
    }
    return set;
}

QByteArray UidSet::text() const {
    QByteArray out;
    for (const auto &[first, last] : _ranges) {
        if (!out.isEmpty()) out += ',';
        out += QByteArray::number(first);
        if (last > first) out += ':' + QByteArray::number(last);
    }
    return out;
}

bool UidSet::contains(quint64 uid) const {
    // The first range that ends at or after uid.
    auto it = std::lower_bound(_ranges.begin(), _ranges.end(), uid,
                               [](const auto &range, quint64 value) { return range.second < value; });
    return it != _ranges.end() && it->first <= uid;
}

void UidSet::insert(quint64 uid) {
    if (uid == 0 || contains(uid)) return;
    auto it = std::lower_bound(_ranges.begin(), _ranges.end(), uid,
                               [](const auto &range, quint64 value) { return range.second < value; });
    it = _ranges.insert(it, {uid, uid});
    // Join with the neighbours the new UID touches.
    if (auto next = it + 1; next != _ranges.end() && next->first == uid + 1) {
        it->second = next->second;
        it = _ranges.erase(next) - 1;
    }
    if (it != _ranges.begin()) {
        auto previous = it - 1;
        if (previous->second + 1 == uid) {
            previous->second = it->second;
            _ranges.erase(it);
        }
    }
}

UidSet UidSet::within(const std::vector<quint64> &present) const {
    UidSet out;
    bool joining = false;
    for (const quint64 uid : present) {
        if (!contains(uid)) {
            joining = false;
        } else if (joining) {
            out._ranges.back().second = uid;
        } else {
            out._ranges.emplace_back(uid, uid);
            joining = true;
        }
    }
    return out;
}

void UidSet::keep_lowest_and_highest_ranges(std::size_t count) {
    if (_ranges.size() <= count) return;
    if (count == 0) {
        _ranges.clear();
        return;
    }
    _ranges.erase(_ranges.begin() + 1, _ranges.end() - std::ptrdiff_t(count - 1));
}

}  // namespace envelorix
