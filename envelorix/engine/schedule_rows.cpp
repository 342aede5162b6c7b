#include "envelorix/engine/schedule_rows.h"

#include "envelorix/core/config_values.h"
#include "envelorix/engine/recipient_fields.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>

namespace envelorix {

namespace {

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
constexpr std::size_t CELL_DIGEST = 8;  // hex digits of one cell's digest
// Past this many pairs of rows for one To address, rows are not compared cell by cell.
constexpr std::size_t MAX_COMPARED_PAIRS = 4'000'000;

// 64 bits: among the rows of one book a chance collision is out of reach.
std::string digest(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(16).toStdString();
}
std::string digest(const QString &text) { return digest(text.toUtf8()); }

// FNV-1a: one cell's digest only tells cells apart within a few rows, and a book has many.
std::uint32_t cell_digest(const QByteArray &column, const QByteArray &value) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto add = [&hash](const QByteArray &bytes) {
        for (char byte : bytes) hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211ull;
    };
    add(column);
    hash = (hash ^ 0xffu) * 1099511628211ull;  // no byte of UTF-8: column and value stay apart
    add(value);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

std::vector<std::uint32_t> parse_cells(const std::string &cells) {
    std::vector<std::uint32_t> parsed;
    parsed.reserve(cells.size() / CELL_DIGEST);
    for (std::size_t at = 0; at + CELL_DIGEST <= cells.size(); at += CELL_DIGEST)
        parsed.push_back(static_cast<std::uint32_t>(std::stoul(cells.substr(at, CELL_DIGEST), nullptr, 16)));
    return parsed;
}

// Cells both rows hold (both sorted).
std::size_t shared_cells(const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b) {
    std::size_t shared = 0;
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        if (a[i] < b[j]) ++i;
        else if (b[j] < a[i]) ++j;
        else ++shared, ++i, ++j;
    }
    return shared;
}

// Whether one row can be the other edited: they keep more cells than either of them lost
// or gained. A row deleted and another added for its address, or two rows that swapped their
// To, share little beyond the address and are not taken for one another.
bool could_be_edited(const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b) {
    const std::size_t shared = shared_cells(a, b);
    return std::max(a.size(), b.size()) - shared < shared;
}

// Rows waiting for their mail and rows already handled both among `indices`.
bool mixed(const std::vector<OccurrenceRow> &rows, const std::vector<std::size_t> &indices) {
    bool waiting = false, handled = false;
    for (std::size_t index : indices) (rows[index].waiting() ? waiting : handled) = true;
    return waiting && handled;
}

// Rows of the list and of the book left over at every To address: a row that moved from one
// address to another is nearer to what it was than to a row of its new address, and an edit
// of one row is not told apart from a row that moved in where one is as near as the other.
struct Elsewhere {
    std::vector<std::size_t> listed, book;
};

// Pairs each of `book` with the one of `listed` it is nearest to cell by cell, where that
// row is nearest to it too, neither has another as near, not even at another address
// (`elsewhere`), and the one can be the other edited; repeated over the rows left, a few
// times. Paired entries are taken out of both lists.
void pair_nearest(const std::vector<OccurrenceRow> &rows, const std::vector<RowKey> &book,
                  std::vector<std::size_t> &listed, std::vector<std::size_t> &book_rows,
                  std::vector<std::size_t> &partner, const Elsewhere &elsewhere) {
    if (listed.empty() || book_rows.empty() || listed.size() * book_rows.size() > MAX_COMPARED_PAIRS) return;
    const std::string &to = book[book_rows.front()].to;
    // Cells in one row and not in the other: a cell changed counts twice.
    const auto distance = [](const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b) {
        return a.size() + b.size() - 2 * shared_cells(a, b);
    };
    std::vector<std::vector<std::uint32_t>> other_listed, other_book;
    for (std::size_t index : elsewhere.listed)
        if (rows[index].key.to != to) other_listed.push_back(parse_cells(rows[index].key.cells));
    for (std::size_t index : elsewhere.book)
        if (book[index].to != to) other_book.push_back(parse_cells(book[index].cells));
    const auto as_near_elsewhere = [&](const std::vector<std::uint32_t> &listed_row,
                                       const std::vector<std::uint32_t> &book_row, std::size_t d) {
        for (const auto &other : other_listed)
            if (distance(book_row, other) <= d) return true;
        for (const auto &other : other_book)
            if (distance(listed_row, other) <= d) return true;
        return false;
    };
    std::vector<std::vector<std::uint32_t>> listed_cells, book_cells;
    for (std::size_t index : listed) listed_cells.push_back(parse_cells(rows[index].key.cells));
    for (std::size_t index : book_rows) book_cells.push_back(parse_cells(book[index].cells));
    std::vector<bool> listed_left(listed.size(), true), book_left(book_rows.size(), true);
    for (int round = 0; round < 4; ++round) {
        // For each row left, its nearest on the other side, or NONE where two are as near.
        std::vector<std::size_t> listed_nearest(listed.size(), NONE), book_nearest(book_rows.size(), NONE);
        std::vector<std::size_t> listed_best(listed.size(), NONE), book_best(book_rows.size(), NONE);
        for (std::size_t l = 0; l < listed.size(); ++l) {
            if (!listed_left[l]) continue;
            for (std::size_t b = 0; b < book_rows.size(); ++b) {
                if (!book_left[b]) continue;
                const std::size_t d = distance(listed_cells[l], book_cells[b]);
                if (listed_best[l] == NONE || d < listed_best[l]) listed_best[l] = d, listed_nearest[l] = b;
                else if (d == listed_best[l]) listed_nearest[l] = NONE;
                if (book_best[b] == NONE || d < book_best[b]) book_best[b] = d, book_nearest[b] = l;
                else if (d == book_best[b]) book_nearest[b] = NONE;
            }
        }
        bool paired = false;
        for (std::size_t b = 0; b < book_rows.size(); ++b) {
            const std::size_t l = book_nearest[b];
            if (!book_left[b] || l == NONE || listed_nearest[l] != b) continue;
            if (!could_be_edited(listed_cells[l], book_cells[b])) continue;
            if (as_near_elsewhere(listed_cells[l], book_cells[b], book_best[b])) continue;
            partner[book_rows[b]] = listed[l];
            book_left[b] = listed_left[l] = false;
            paired = true;
        }
        if (!paired) break;
    }
    const auto keep_left = [](std::vector<std::size_t> &indices, const std::vector<bool> &left) {
        std::vector<std::size_t> kept;
        for (std::size_t k = 0; k < indices.size(); ++k)
            if (left[k]) kept.push_back(indices[k]);
        indices = std::move(kept);
    };
    keep_left(listed, listed_left);
    keep_left(book_rows, book_left);
}

}  // namespace

RowKey row_key(const QString &content, const QStringList &to) {
    QStringList addresses;
    for (const QString &address : to) addresses << extract_email_address(address).toLower();
    addresses.sort();
    addresses.removeDuplicates();
    const std::string whole = digest(content);
    return RowKey{whole, addresses.isEmpty() ? NO_TO_ADDRESS : digest(addresses.join(QLatin1Char('\n'))),
                  std::string(), whole};
}

RowKey row_key(const Json &row, const QStringList &to) {
    std::map<QByteArray, QByteArray> cells;  // sorted by column
    if (row.is_object())
        for (auto it = row.begin(); it != row.end(); ++it) {
            const QString value = value_text(it.value());
            if (!value.isEmpty()) cells[QByteArray::fromStdString(it.key())] = value.toUtf8();
        }
    QByteArray content;
    std::vector<std::uint32_t> digests;
    for (const auto &[column, value] : cells) {
        content += column + '\0' + value + '\0';
        digests.push_back(cell_digest(column, value));
    }
    std::sort(digests.begin(), digests.end());
    std::string hex;
    hex.reserve(digests.size() * CELL_DIGEST);
    for (std::uint32_t cell : digests)
        hex += QByteArray::number(cell, 16).rightJustified(CELL_DIGEST, '0').toStdString();
    RowKey key = row_key(QString(), to);
    key.content = digest(content);
    key.cells = std::move(hex);
    key.former.clear();
    return key;
}

std::string former_row_digest(const Json &row) { return digest(to_compact_json(row)); }

bool has_former_rows(const std::vector<OccurrenceRow> &rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const OccurrenceRow &row) { return row.key.content.empty() && !row.key.former.empty(); });
}

// "<content> <to> <cells>"; the version before kept "<content> <to>", its content digest
// taken over the row's columns in their order, empty cells too.
std::string stored_row_key(const RowKey &key) { return key.content + ' ' + key.to + ' ' + key.cells; }

RowKey row_key_from_stored(const Json &value) {
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    const std::size_t first = text.find(' ');
    if (first == std::string::npos) return RowKey{text, std::string(), std::string(), std::string()};
    const std::size_t second = text.find(' ', first + 1);
    if (second == std::string::npos)
        return RowKey{std::string(), text.substr(first + 1), std::string(), text.substr(0, first)};
    return RowKey{text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1),
                  std::string()};
}

bool OccurrenceRow::sending() const {
    return outcome.compare(0, row_outcome::SENDING.size(), row_outcome::SENDING) == 0;
}

QString OccurrenceRow::sending_label() const {
    return outcome.size() > row_outcome::SENDING.size()
               ? QString::fromStdString(outcome.substr(row_outcome::SENDING.size() + 1))
               : QString();
}

namespace {

// Rows kept by the version before are known by the digest it took: they take the cells of the
// book row of that digest.
void take_former_digests(std::vector<OccurrenceRow> &rows, const std::vector<RowKey> &book) {
    std::unordered_map<std::string_view, std::vector<std::size_t>> book_by_former;
    for (std::size_t index = 0; index < book.size(); ++index) book_by_former[book[index].former].push_back(index);
    std::unordered_map<std::string_view, std::size_t> former_used;
    for (OccurrenceRow &row : rows) {
        if (!row.key.content.empty() || row.key.former.empty()) continue;
        auto found = book_by_former.find(row.key.former);
        if (found == book_by_former.end()) continue;
        std::size_t &used = former_used[row.key.former];
        const RowKey &now = book[found->second[std::min(used++, found->second.size() - 1)]];
        row.key.content = now.content;
        row.key.cells = now.cells;
    }
}

// The list brought up to date with the book rows' partners: rows taken keep their place, new
// rows follow.
RowMatching bring_up_to_date(std::vector<OccurrenceRow> &rows, const std::vector<RowKey> &book,
                             const std::vector<std::size_t> &partner, const std::vector<bool> &unclear,
                             qint64 &next_id) {
    std::vector<bool> taken(rows.size(), false);
    for (std::size_t index = 0; index < book.size(); ++index)
        if (partner[index] != NONE) taken[partner[index]] = true;
    RowMatching matching;
    matching.row_of.assign(book.size(), NONE);
    std::vector<std::size_t> kept_at(rows.size(), NONE);
    std::vector<OccurrenceRow> kept;
    kept.reserve(rows.size() + book.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        OccurrenceRow &row = rows[index];
        // A row no book row took leaves the list, unless its mail may be out: then it stays,
        // departed, so that the same row back in the book is not mailed twice.
        if (!taken[index] && !row.departed()) {
            const bool may_be_out =
                row.sending() || row.outcome == row_outcome::SENT || row.outcome == row_outcome::POSSIBLY_SENT;
            if (!may_be_out) {
                matching.dropped.push_back(std::move(row));
                continue;
            }
            if (row.sending()) {
                matching.notes_lost.push_back(row);
                row.outcome = row_outcome::POSSIBLY_SENT;  // named once, as the run names it now
                matching.outcomes_written.push_back(row.id);
            }
            row.key.to = DEPARTED_ROW;
            matching.keys_written.push_back(row.id);
        }
        kept_at[index] = kept.size();
        kept.push_back(std::move(row));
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

}  // namespace

RowMatching match_occurrence_rows(std::vector<OccurrenceRow> &rows, const std::vector<RowKey> &book,
                                  qint64 &next_id) {
    std::vector<std::size_t> partner(book.size(), NONE);  // book row -> row of the list
    std::vector<bool> taken(rows.size(), false);
    std::vector<bool> unclear(book.size(), false);

    // A book row is the row of the occurrence with the same filled cells, else the departed
    // row with those cells, else the row left with its To addresses that is nearest to it cell
    // by cell, nearer to it than any other row left at any address and alike enough to be it
    // edited, else a new row waiting for its mail; but a book row left over where a handled
    // row of its To addresses is left over too may be that row edited, and is held back and
    // named instead.

    take_former_digests(rows, book);

    // Same cells. Identical rows pair in order; when fewer are left than the occurrence had,
    // and some of those were handled and some not, which of them went is open: the To stage
    // decides for them all.
    std::unordered_map<std::string_view, std::vector<std::size_t>> rows_by_content, book_by_content;
    std::unordered_map<std::string_view, std::vector<std::size_t>> departed_by_content;
    for (std::size_t index = 0; index < rows.size(); ++index)
        if (!rows[index].key.content.empty())
            (rows[index].departed() ? departed_by_content : rows_by_content)[rows[index].key.content].push_back(index);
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

    // A row whose mail may be out and that left the book or its address, back with the very
    // cells it had then (an edit undone), is that row: it is not mailed again.
    for (const auto &[content, book_rows] : book_by_content) {
        auto found = departed_by_content.find(content);
        if (found == departed_by_content.end()) continue;
        std::size_t next = 0;
        for (std::size_t index : book_rows) {
            if (partner[index] != NONE) continue;
            if (next == found->second.size()) break;
            partner[index] = found->second[next];
            taken[found->second[next++]] = true;
        }
    }

    // Same To addresses: nearest cell by cell, then in order.
    struct Group {
        std::vector<std::size_t> listed, book;
    };
    std::map<std::string_view, Group> groups;
    for (std::size_t index = 0; index < rows.size(); ++index)
        if (!taken[index] && !rows[index].departed()) groups[rows[index].key.to].listed.push_back(index);
    for (std::size_t index = 0; index < book.size(); ++index)
        if (partner[index] == NONE) groups[book[index].to].book.push_back(index);
    // Compared with every row left over at the other addresses, while that stays affordable;
    // past that, with those of its own address only.
    Elsewhere elsewhere;
    for (const auto &[to, group] : groups) {
        elsewhere.listed.insert(elsewhere.listed.end(), group.listed.begin(), group.listed.end());
        elsewhere.book.insert(elsewhere.book.end(), group.book.begin(), group.book.end());
    }
    if ((elsewhere.listed.size() + elsewhere.book.size()) * elsewhere.book.size() > MAX_COMPARED_PAIRS)
        elsewhere = Elsewhere();
    for (auto &[to, group] : groups) {
        if (group.book.empty()) continue;
        // A row without a To address is never mailed, and rows all waiting need no telling
        // apart.
        bool any_handled = false;
        for (std::size_t index : group.listed) any_handled |= !rows[index].waiting();
        if (to != NO_TO_ADDRESS && any_handled) pair_nearest(rows, book, group.listed, group.book, partner, elsewhere);
        any_handled = false;
        for (std::size_t index : group.listed) any_handled |= !rows[index].waiting();
        if (to == NO_TO_ADDRESS || !any_handled) {
            // Only rows waiting for their mail are left: which takes which changes nothing.
            for (std::size_t k = 0; k < std::min(group.listed.size(), group.book.size()); ++k)
                partner[group.book[k]] = group.listed[k];
            continue;
        }
        // Each may be a handled row edited: new rows, held back. The handled rows left stay
        // listed as departed where their mail may be out, so the same row back as it was is
        // still known.
        for (std::size_t index : group.book) unclear[index] = true;
    }
    return bring_up_to_date(rows, book, partner, unclear, next_id);
}

std::vector<std::size_t> hold_back_unclear_places(std::vector<OccurrenceRow> &rows,
                                                  const std::vector<std::string> &places) {
    // That version knew a row only by its place among the rows of its addresses: once the
    // book is edited, a row handled there and a row waiting there may have swapped places, so
    // where an address has both, none of its rows is mailed and each is named.
    std::map<std::string, std::vector<std::size_t>> by_address;
    for (std::size_t index = 0; index < rows.size() && index < places.size(); ++index)
        if (rows[index].key.to != NO_TO_ADDRESS)
            by_address[places[index].substr(0, places[index].find('#'))].push_back(index);
    std::vector<std::size_t> held;
    for (const auto &[address, indices] : by_address) {
        if (!mixed(rows, indices)) continue;
        for (std::size_t index : indices) {
            if (rows[index].sending()) continue;  // passed over as possibly sent, and named so
            rows[index].outcome = row_outcome::UNCLEAR;
            held.push_back(index);
        }
    }
    std::sort(held.begin(), held.end());
    return held;
}

}  // namespace envelorix
