#include "envelorix/engine/schedule_rows.h"

#include "envelorix/engine/recipient_fields.h"

#include <QCryptographicHash>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace envelorix {

namespace {

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// 64 bits: among the rows of one book a chance collision is out of reach.
std::string digest(const QString &text) {
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(16).toStdString();
}

// Rows waiting for their mail and rows already handled both among `indices`.
bool mixed(const std::vector<OccurrenceRow> &rows, const std::vector<std::size_t> &indices) {
    bool waiting = false, handled = false;
    for (std::size_t index : indices) (rows[index].waiting() ? waiting : handled) = true;
    return waiting && handled;
}

}  // namespace

RowKey row_key(const QString &content, const QStringList &to) {
    QStringList addresses;
    for (const QString &address : to) addresses << extract_email_address(address).toLower();
    addresses.sort();
    addresses.removeDuplicates();
    return RowKey{digest(content), addresses.isEmpty() ? NO_TO_ADDRESS : digest(addresses.join(QLatin1Char('\n')))};
}

bool OccurrenceRow::sending() const {
    return outcome.compare(0, row_outcome::SENDING.size(), row_outcome::SENDING) == 0;
}

QString OccurrenceRow::sending_label() const {
    return outcome.size() > row_outcome::SENDING.size()
               ? QString::fromStdString(outcome.substr(row_outcome::SENDING.size() + 1))
               : QString();
}

RowMatching match_occurrence_rows(std::vector<OccurrenceRow> &rows, const std::vector<RowKey> &book,
                                  qint64 &next_id) {
    std::vector<std::size_t> partner(book.size(), NONE);  // book row -> row of the list
    std::vector<bool> taken(rows.size(), false);
    std::vector<bool> unclear(book.size(), false);

    // Which row of the occurrence a book row is: the row with the same cells, else the next
    // row not yet taken with the same To addresses, in order, else a new row waiting for its
    // mail; but where, for one To address, that pairing could hand a handled row's outcome to
    // a row still due its mail or the other way round, none of those book rows is mailed and
    // each is named as possibly left out.

    // Same cells. Identical rows pair in order; when fewer are left than the occurrence had,
    // and some of those were handled and some not, which of them went is open: the To stage
    // decides for them all.
    std::unordered_map<std::string_view, std::vector<std::size_t>> rows_by_content, book_by_content;
    for (std::size_t index = 0; index < rows.size(); ++index) rows_by_content[rows[index].key.content].push_back(index);
    for (std::size_t index = 0; index < book.size(); ++index) book_by_content[book[index].content].push_back(index);
    for (const auto &[content, book_rows] : book_by_content) {
        auto found = rows_by_content.find(content);
        if (found == rows_by_content.end()) continue;
        const std::vector<std::size_t> &listed = found->second;
        if (listed.size() > book_rows.size() && mixed(rows, listed)) continue;
        for (std::size_t k = 0; k < std::min(listed.size(), book_rows.size()); ++k) {
            partner[book_rows[k]] = listed[k];
            taken[listed[k]] = true;
        }
    }

    // Same To addresses, in order.
    struct Group {
        std::vector<std::size_t> listed, book;
    };
    std::unordered_map<std::string_view, Group> groups;
    for (std::size_t index = 0; index < rows.size(); ++index)
        if (!taken[index]) groups[rows[index].key.to].listed.push_back(index);
    for (std::size_t index = 0; index < book.size(); ++index)
        if (partner[index] == NONE) groups[book[index].to].book.push_back(index);
    for (const auto &[to, group] : groups) {
        if (group.book.empty()) continue;
        bool any_waiting = false, any_handled = false;
        for (std::size_t index : group.listed) (rows[index].waiting() ? any_waiting : any_handled) = true;
        // A row without a To address is never mailed: nothing to tell apart.
        const bool clear = to == NO_TO_ADDRESS || !any_handled ||
                           (!any_waiting && group.book.size() <= group.listed.size());
        for (std::size_t k = 0; k < std::min(group.listed.size(), group.book.size()); ++k) {
            partner[group.book[k]] = group.listed[k];
            taken[group.listed[k]] = true;
        }
        if (!clear)
            for (std::size_t index : group.book) unclear[index] = true;
    }

    // The list brought up to date: rows taken keep their place, new rows follow.
    RowMatching matching;
    matching.row_of.assign(book.size(), NONE);
    std::vector<std::size_t> kept_at(rows.size(), NONE);
    std::vector<OccurrenceRow> kept;
    kept.reserve(rows.size() + book.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (!taken[index]) {
            if (rows[index].sending()) matching.notes_lost.push_back(rows[index]);
            matching.dropped.push_back(std::move(rows[index]));
            continue;
        }
        kept_at[index] = kept.size();
        kept.push_back(std::move(rows[index]));
    }
    for (std::size_t index = 0; index < book.size(); ++index) {
        std::size_t at = partner[index] == NONE ? NONE : kept_at[partner[index]];
        if (at == NONE) {
            at = kept.size();
            kept.push_back(OccurrenceRow{std::to_string(next_id++), book[index], std::string()});
            matching.keys_written.push_back(kept[at].id);
        } else if (!(kept[at].key == book[index])) {
            kept[at].key = book[index];
            matching.keys_written.push_back(kept[at].id);
        }
        matching.row_of[index] = at;
        if (unclear[index] && kept[at].outcome != row_outcome::UNCLEAR) {
            if (kept[at].sending()) matching.notes_lost.push_back(kept[at]);
            kept[at].outcome = row_outcome::UNCLEAR;
            matching.outcomes_written.push_back(kept[at].id);
            matching.unclear.push_back(index);
        }
    }
    rows = std::move(kept);
    return matching;
}

}  // namespace envelorix
