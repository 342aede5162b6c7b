#include "envelorix/engine/schedule/rows.h"

#include "envelorix/core/config_values.h"
#include "envelorix/engine/shared/recipient_fields.h"

#include <QCryptographicHash>

#include <algorithm>
#include <optional>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace envelorix {

namespace {

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
constexpr std::size_t CELL_DIGEST = 16;        // hex digits of one cell's digest
constexpr std::size_t FORMER_CELL_DIGEST = 8;  // as the version before kept it
constexpr char EMPTY_CELL = '-';
// Past this many pairs of rows left over, rows are compared cell by cell only with those of
// their own To addresses, and past it there too, not at all.
constexpr std::size_t MAX_COMPARED_PAIRS = 4'000'000;
// The prefix of a departed row's To digest, as stored.
constexpr char DEPARTED_MARK = '~';
// How the version before stored a departed row's To: it kept none.
const std::string FORMER_DEPARTED = "departed";

// 64 bits: among the rows of one book a chance collision is out of reach.
std::string digest(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(16).toStdString();
}
std::string digest(const QString &text) { return digest(text.toUtf8()); }

// FNV-1a over 64 bits.
constexpr std::uint64_t FNV_BASIS = 14695981039346656037ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;
std::uint64_t fnv(std::uint64_t hash, const QByteArray &bytes) {
    for (char byte : bytes) hash = (hash ^ static_cast<unsigned char>(byte)) * FNV_PRIME;
    return hash;
}
std::uint64_t column_digest(const QByteArray &column) { return fnv(FNV_BASIS, column); }
std::uint64_t cell_digest(const QByteArray &column, const QByteArray &value) {
    // 0xff is no byte of UTF-8: column and value stay apart.
    return fnv((fnv(FNV_BASIS, column) ^ 0xffu) * FNV_PRIME, value);
}
// A cell's digest as the version before took it.
std::uint32_t former_cell_digest(std::uint64_t cell) { return static_cast<std::uint32_t>(cell ^ (cell >> 32)); }

// `digits` lower-case hex digits of `value`, appended to `out`.
void append_hex(std::string &out, std::uint64_t value, std::size_t digits) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (std::size_t shift = digits * 4; shift > 0; shift -= 4) out += DIGITS[(value >> (shift - 4)) & 0xf];
}
bool read_hex(std::string_view text, std::uint64_t &value) {
    value = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = value << 4 | std::uint64_t(digit);
    }
    return !text.empty();
}

// A row's filled cells as one run compares them.
struct Cells {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> by_column;  // (column, cell), by column
    std::vector<std::uint32_t> former;  // of a row kept by the version before: sorted, columns unknown
    bool by_columns = false;            // else `former`, or nothing to compare
    bool known = false;
};

Cells parse_cells(const RowKey &key, const ColumnSets &sets) {
    Cells parsed;
    if (key.columns.empty()) {
        if (key.cells.empty() || key.cells.size() % FORMER_CELL_DIGEST) return parsed;
        for (std::size_t at = 0; at < key.cells.size(); at += FORMER_CELL_DIGEST) {
            std::uint64_t value = 0;
            if (!read_hex(std::string_view(key.cells).substr(at, FORMER_CELL_DIGEST), value)) return Cells();
            parsed.former.push_back(static_cast<std::uint32_t>(value));
        }
        std::sort(parsed.former.begin(), parsed.former.end());
        parsed.known = true;
        return parsed;
    }
    const auto set = sets.find(key.columns);
    if (set == sets.end()) return parsed;
    std::size_t at = 0;
    for (std::uint64_t column : set->second) {
        if (at < key.cells.size() && key.cells[at] == EMPTY_CELL) {
            ++at;
            continue;
        }
        std::uint64_t value = 0;
        if (at + CELL_DIGEST > key.cells.size() ||
            !read_hex(std::string_view(key.cells).substr(at, CELL_DIGEST), value))
            return Cells();
        parsed.by_column.emplace_back(column, value);
        at += CELL_DIGEST;
    }
    if (at != key.cells.size()) return Cells();
    parsed.by_columns = parsed.known = true;
    return parsed;
}

bool has_column(const BookColumns &columns, std::uint64_t column) {
    return std::binary_search(columns.begin(), columns.end(), column);
}

// The cells of `cells` in columns of `columns`.
std::vector<std::pair<std::uint64_t, std::uint64_t>> within(const Cells &cells, const BookColumns &columns) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
    for (const auto &cell : cells.by_column)
        if (has_column(columns, cell.first)) kept.push_back(cell);
    return kept;
}

// A listed row and a book row cell by cell, on the columns both books have.
struct Overlap {
    std::size_t shared = 0, listed = 0, book = 0;
    // Cells in one row and not in the other: a cell changed counts twice.
    std::size_t distance() const { return listed + book - 2 * shared; }
    // Whether the one can be the other edited: they keep more cells than either lost or gained.
    bool alike() const { return std::max(listed, book) - shared < shared; }
};

using CellList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Overlap overlap(const CellList &listed, const CellList &book) {
    Overlap result{0, listed.size(), book.size()};
    for (std::size_t i = 0, j = 0; i < listed.size() && j < book.size();) {
        if (listed[i].first < book[j].first) ++i;
        else if (book[j].first < listed[i].first) ++j;
        else result.shared += listed[i++].second == book[j++].second;
    }
    return result;
}

Overlap overlap(const std::vector<std::uint32_t> &listed, const std::vector<std::uint32_t> &book) {
    Overlap result{0, listed.size(), book.size()};
    for (std::size_t i = 0, j = 0; i < listed.size() && j < book.size();) {
        if (listed[i] < book[j]) ++i;
        else if (book[j] < listed[i]) ++j;
        else ++result.shared, ++i, ++j;
    }
    return result;
}

}  // namespace

BookColumns book_columns(const std::vector<Json> &rows) {
    std::unordered_set<std::string> names;
    for (const Json &row : rows)
        if (row.is_object())
            for (auto it = row.begin(); it != row.end(); ++it) names.insert(it.key());
    BookColumns columns;
    columns.reserve(names.size());
    for (const std::string &name : names) columns.push_back(column_digest(QByteArray::fromStdString(name)));
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    return columns;
}

std::string stored_columns(const BookColumns &columns) {
    std::string text;
    text.reserve(columns.size() * CELL_DIGEST);
    for (std::uint64_t column : columns) append_hex(text, column, CELL_DIGEST);
    return text;
}

BookColumns columns_from_stored(const Json &value) {
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    BookColumns columns;
    for (std::size_t at = 0; at + CELL_DIGEST <= text.size(); at += CELL_DIGEST) {
        std::uint64_t column = 0;
        if (!read_hex(std::string_view(text).substr(at, CELL_DIGEST), column)) return {};
        columns.push_back(column);
    }
    std::sort(columns.begin(), columns.end());
    return columns;
}

RowKey row_key(const QString &content, const QStringList &to) {
    QStringList addresses;
    for (const QString &address : to) addresses << extract_email_address(address).toLower();
    addresses.sort();
    addresses.removeDuplicates();
    RowKey key;
    key.content = digest(content);
    key.to = addresses.isEmpty() ? NO_TO_ADDRESS : digest(addresses.join(QLatin1Char('\n')));
    key.former = key.content;
    return key;
}

RowKey row_key(const Json &row, const QStringList &to, const BookColumns &columns, const std::string &columns_id) {
    std::map<QByteArray, QByteArray> cells;  // sorted by column
    if (row.is_object())
        for (auto it = row.begin(); it != row.end(); ++it) {
            const QString value = value_text(it.value());
            if (!value.isEmpty()) cells[QByteArray::fromStdString(it.key())] = value.toUtf8();
        }
    QByteArray content;
    std::unordered_map<std::uint64_t, std::uint64_t> by_column;
    for (const auto &[column, value] : cells) {
        content += column + '\0' + value + '\0';
        by_column.emplace(column_digest(column), cell_digest(column, value));
    }
    RowKey key = row_key(QString(), to);
    key.content = digest(content);
    key.former.clear();
    key.columns = columns_id;
    key.cells.reserve(columns.size() + by_column.size() * CELL_DIGEST);
    for (std::uint64_t column : columns) {
        const auto cell = by_column.find(column);
        if (cell == by_column.end()) key.cells += EMPTY_CELL;
        else append_hex(key.cells, cell->second, CELL_DIGEST);
    }
    return key;
}

std::string former_row_digest(const Json &row) { return digest(to_compact_json(row)); }

bool has_former_rows(const std::vector<OccurrenceRow> &rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const OccurrenceRow &row) { return row.key.content.empty() && !row.key.former.empty(); });
}

// "<content> <to> <cells> <column set>", the To of a departed row marked with "~". The
// version before kept "<content> <to> <cells>" with a cell digest of 8 digits and "departed"
// in place of a departed row's To; the one before that "<content> <to>", its content digest
// taken over the row's columns in their order, empty cells too.
std::string stored_row_key(const RowKey &key) {
    return key.content + ' ' + (key.departed ? DEPARTED_MARK + key.to : key.to) + ' ' + key.cells + ' ' +
           key.columns;
}

RowKey row_key_from_stored(const Json &value) {
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
        const std::size_t blank = text.find(' ', at);
        fields.push_back(text.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        if (blank == std::string::npos) break;
        at = blank + 1;
    }
    RowKey key;
    if (fields.size() < 2) {
        key.content = text;
        return key;
    }
    if (fields.size() == 2) {
        key.to = fields[1];
        key.former = fields[0];
        return key;
    }
    key.content = fields[0];
    key.to = fields[1];
    key.cells = fields[2];
    if (fields.size() > 3) key.columns = fields[3];
    if (key.to == FORMER_DEPARTED && fields.size() == 3) {
        key.departed = true;
        key.to.clear();  // not kept: the row is known by its cells alone
    } else if (!key.to.empty() && key.to.front() == DEPARTED_MARK) {
        key.departed = true;
        key.to.erase(0, 1);
    }
    return key;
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

// Rows kept by the version before last are known by the digest it took: they take the cells
// of the book row of that digest.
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
        row.key.columns = now.columns;
    }
}

// What one matching knows of the list and the book.
class Matcher {
public:
    Matcher(std::vector<OccurrenceRow> &rows, const std::vector<RowKey> &book, const ColumnSets &sets)
        : _rows(rows), _book(book), _sets(sets), _partner(book.size(), NONE), _taken(rows.size(), false),
          _held(book.size(), false) {
        if (!book.empty() && sets.count(book.front().columns)) _columns = &sets.at(book.front().columns);
    }

    void same_cells();
    void alike_to_waiting();
    void hold_back();

    const std::vector<std::size_t> &partner() const { return _partner; }
    const std::vector<bool> &held() const { return _held; }

private:
    // Rows of the list in list order, and the first that may not be taken yet.
    struct Queue {
        std::vector<std::size_t> rows;
        std::size_t next = 0;
    };
    // The cells of a row in `columns`, one after the other, as one key.
    std::string _within_key(const Cells &cells, const BookColumns &columns) const;
    std::size_t _first_free(Queue &queue) const {
        while (queue.next < queue.rows.size() && _taken[queue.rows[queue.next]]) ++queue.next;
        return queue.next < queue.rows.size() ? queue.rows[queue.next] : NONE;
    }
    const Cells &_listed_cells(std::size_t index);
    const Cells &_book_cells(std::size_t index);
    // The two rows compared cell by cell; none where either has no cells to compare.
    std::optional<Overlap> _compare(std::size_t listed, std::size_t book);
    void _pair_nearest(std::vector<std::size_t> listed, std::vector<std::size_t> book_rows);

    std::vector<OccurrenceRow> &_rows;
    const std::vector<RowKey> &_book;
    const ColumnSets &_sets;
    const BookColumns *_columns = nullptr;  // of the book as it stands
    std::vector<std::size_t> _partner;      // book row -> row of the list
    std::vector<bool> _taken;               // row of the list -> taken
    std::vector<bool> _held;                // book row -> held back
    std::unordered_map<std::size_t, Cells> _listed_parsed, _book_parsed;
    std::unordered_map<std::size_t, CellList> _listed_within;
    std::map<std::pair<std::string, std::size_t>, CellList> _book_within;  // (set, book row)
    std::unordered_map<std::size_t, std::vector<std::uint32_t>> _book_former;
};

std::string Matcher::_within_key(const Cells &cells, const BookColumns &columns) const {
    std::string key;
    auto cell = cells.by_column.begin();
    for (std::uint64_t column : columns) {
        while (cell != cells.by_column.end() && cell->first < column) ++cell;
        if (cell != cells.by_column.end() && cell->first == column) append_hex(key, cell->second, CELL_DIGEST);
        else key += EMPTY_CELL;
    }
    return key;
}

const Cells &Matcher::_listed_cells(std::size_t index) {
    auto found = _listed_parsed.find(index);
    if (found == _listed_parsed.end())
        found = _listed_parsed.emplace(index, parse_cells(_rows[index].key, _sets)).first;
    return found->second;
}

const Cells &Matcher::_book_cells(std::size_t index) {
    auto found = _book_parsed.find(index);
    if (found == _book_parsed.end()) found = _book_parsed.emplace(index, parse_cells(_book[index], _sets)).first;
    return found->second;
}

// Same cells: the first row of the list not yet taken whose cells equal the book row's, on
// the columns both books have. Where the columns differ, only cells that leave no doubt: rows
// that differ only in a column one of the books lacks are not told apart by it, and are left
// to the steps below.
void Matcher::same_cells() {
    std::unordered_map<std::string_view, Queue> by_content;
    for (std::size_t index = 0; index < _rows.size(); ++index)
        if (!_rows[index].key.content.empty()) by_content[_rows[index].key.content].rows.push_back(index);
    // For each other column set the list's rows were keyed with: the columns it shares with
    // the book, and its rows by their cells there.
    struct Within {
        BookColumns shared;
        std::unordered_map<std::string, Queue> rows;
        std::unordered_set<std::string> doubtful;
    };
    std::map<std::string, Within> within_sets;
    if (_columns)
        for (std::size_t index = 0; index < _rows.size(); ++index) {
            const RowKey &key = _rows[index].key;
            if (key.columns.empty() || key.columns == _book.front().columns || !_sets.count(key.columns)) continue;
            const Cells &cells = _listed_cells(index);
            if (!cells.by_columns) continue;
            auto [at, added] = within_sets.try_emplace(key.columns);
            if (added) {
                const BookColumns &theirs = _sets.at(key.columns);
                std::set_intersection(theirs.begin(), theirs.end(), _columns->begin(), _columns->end(),
                                      std::back_inserter(at->second.shared));
            }
            at->second.rows[_within_key(cells, at->second.shared)].rows.push_back(index);
        }
    // A shared key of rows whose cells differ elsewhere leaves doubt, in the list or in the book.
    for (auto &[set, group] : within_sets) {
        std::unordered_map<std::string, std::string> content_of;
        const auto note = [&group, &content_of](const std::string &key, const std::string &content) {
            auto [at, added] = content_of.emplace(key, content);
            if (!added && at->second != content) group.doubtful.insert(key);
        };
        for (const auto &[key, queue] : group.rows)
            for (std::size_t index : queue.rows) note(key, "l" + _rows[index].key.content);
        content_of.clear();
        for (std::size_t index = 0; index < _book.size(); ++index)
            note(_within_key(_book_cells(index), group.shared), "b" + _book[index].content);
    }
    for (std::size_t index = 0; index < _book.size(); ++index) {
        std::size_t best = NONE;
        Queue *from = nullptr;
        const auto consider = [&](Queue &queue) {
            const std::size_t first = _first_free(queue);
            if (first < best) best = first, from = &queue;
        };
        if (auto found = by_content.find(_book[index].content); found != by_content.end()) consider(found->second);
        for (auto &[set, group] : within_sets) {
            const std::string key = _within_key(_book_cells(index), group.shared);
            if (group.doubtful.count(key)) continue;
            if (auto found = group.rows.find(key); found != group.rows.end()) consider(found->second);
        }
        if (!from) continue;
        ++from->next;
        _partner[index] = best;
        _taken[best] = true;
    }
}

std::optional<Overlap> Matcher::_compare(std::size_t listed, std::size_t book) {
    const Cells &theirs = _listed_cells(listed);
    const Cells &ours = _book_cells(book);
    if (!theirs.known || !ours.by_columns) return std::nullopt;
    if (!theirs.by_columns) {
        auto found = _book_former.find(book);
        if (found == _book_former.end()) {
            std::vector<std::uint32_t> former;
            for (const auto &cell : ours.by_column) former.push_back(former_cell_digest(cell.second));
            std::sort(former.begin(), former.end());
            found = _book_former.emplace(book, std::move(former)).first;
        }
        return overlap(theirs.former, found->second);
    }
    const std::string &set = _rows[listed].key.columns;
    if (_columns && set == _book[book].columns) return overlap(theirs.by_column, ours.by_column);
    auto listed_within = _listed_within.find(listed);
    if (listed_within == _listed_within.end())
        listed_within = _listed_within.emplace(listed, _columns ? within(theirs, *_columns) : CellList()).first;
    auto book_within = _book_within.find({set, book});
    if (book_within == _book_within.end())
        book_within = _book_within.emplace(std::pair{set, book}, within(ours, _sets.at(set))).first;
    return overlap(listed_within->second, book_within->second);
}

// Pairs a book row with a waiting row of `listed` where each is the other's one nearest cell by
// cell (rows handled count as the nearest too, but are never taken) and the one can be the
// other edited; repeated over the rows left, a few times.
void Matcher::_pair_nearest(std::vector<std::size_t> listed, std::vector<std::size_t> book_rows) {
    if (listed.empty() || book_rows.empty() || listed.size() * book_rows.size() > MAX_COMPARED_PAIRS) return;
    std::vector<bool> listed_left(listed.size(), true), book_left(book_rows.size(), true);
    for (int round = 0; round < 4; ++round) {
        // For each row left, its nearest on the other side, or NONE where two are as near.
        std::vector<std::size_t> listed_nearest(listed.size(), NONE), book_nearest(book_rows.size(), NONE);
        std::vector<std::size_t> listed_best(listed.size(), NONE), book_best(book_rows.size(), NONE);
        for (std::size_t l = 0; l < listed.size(); ++l) {
            if (!listed_left[l]) continue;
            for (std::size_t b = 0; b < book_rows.size(); ++b) {
                if (!book_left[b]) continue;
                const std::optional<Overlap> compared = _compare(listed[l], book_rows[b]);
                if (!compared) continue;
                const std::size_t d = compared->distance();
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
            if (!_rows[listed[l]].waiting() || !_compare(listed[l], book_rows[b])->alike()) continue;
            _partner[book_rows[b]] = listed[l];
            _taken[listed[l]] = true;
            book_left[b] = listed_left[l] = false;
            paired = true;
        }
        if (!paired) break;
    }
}

// Alike: a book row left over that is alike to a waiting row left over, nearer to it than to
// any other row left, is that row edited.
void Matcher::alike_to_waiting() {
    std::vector<std::size_t> listed, book_rows;
    bool any_waiting = false;
    for (std::size_t index = 0; index < _rows.size(); ++index)
        if (!_taken[index]) {
            listed.push_back(index);
            any_waiting |= _rows[index].waiting();
        }
    for (std::size_t index = 0; index < _book.size(); ++index)
        if (_partner[index] == NONE) book_rows.push_back(index);
    if (!any_waiting || book_rows.empty()) return;
    if (listed.size() * book_rows.size() <= MAX_COMPARED_PAIRS) return _pair_nearest(listed, book_rows);
    // Too many to compare each with each: rows compared with those of their To addresses.
    std::map<std::string_view, std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> by_to;
    for (std::size_t index : listed) by_to[_rows[index].key.to].first.push_back(index);
    for (std::size_t index : book_rows) by_to[_book[index].to].second.push_back(index);
    for (auto &[to, group] : by_to) _pair_nearest(group.first, group.second);
}

// Held back: a book row left over whose To addresses are those of a handled row no longer in
// the book with its cells.
void Matcher::hold_back() {
    std::unordered_set<std::string_view> handled_to;
    for (std::size_t index = 0; index < _rows.size(); ++index) {
        const OccurrenceRow &row = _rows[index];
        if (!_taken[index] && !row.waiting() && !row.key.to.empty() && row.key.to != NO_TO_ADDRESS)
            handled_to.insert(row.key.to);
    }
    for (std::size_t index = 0; index < _book.size(); ++index)
        _held[index] = _partner[index] == NONE && handled_to.count(_book[index].to);
}

// The list brought up to date with the book rows' partners: rows taken keep their place, new
// rows follow.
RowMatching bring_up_to_date(std::vector<OccurrenceRow> &rows, const std::vector<RowKey> &book,
                             const std::vector<std::size_t> &partner, const std::vector<bool> &held,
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
        // A row no book row took leaves the list, unless it was handled for an address: then it
        // stays, departed, so that the same row back in the book is not mailed twice and a row
        // new at its address is held back.
        if (!taken[index] && !row.departed()) {
            if (row.waiting() || row.key.to == NO_TO_ADDRESS) {
                matching.dropped.push_back(std::move(row));
                continue;
            }
            if (row.sending()) {
                matching.notes_lost.push_back(row);
                row.outcome = row_outcome::POSSIBLY_SENT;  // named once, as the run names it now
                matching.outcomes_written.push_back(row.id);
            }
            row.key.departed = true;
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
            if (held[index]) {
                kept[at].outcome = row_outcome::UNCLEAR;
                matching.outcomes_written.push_back(kept[at].id);
                matching.unclear.push_back(index);
            }
        } else if (!(kept[at].key == book[index])) {
            kept[at].key = book[index];
            matching.keys_written.push_back(kept[at].id);
        }
        matching.row_of[index] = at;
    }
    rows = std::move(kept);
    return matching;
}

}  // namespace

RowMatching match_occurrence_rows(std::vector<OccurrenceRow> &rows, const std::vector<RowKey> &book,
                                  const ColumnSets &sets, qint64 &next_id) {
    take_former_digests(rows, book);
    // A book row is, in this order: (1) the row of the list whose cells equal its own on the
    // columns both books have, handled or waiting, the k-th book row of some cells the k-th
    // listed row of them; (2) a waiting row of the list alike to it (nearer to it than any
    // other row left, handled ones too, nearest to it of the book rows, and keeping more cells
    // than it changed): that row edited, mailed with its new cells; (3) held back for this
    // occurrence and named, where its To addresses are those of a handled row no longer in the
    // book with its cells, since it may be that row edited; (4) else a new row, mailed; so
    // likeness never takes a book row for a handled one.
    Matcher matcher(rows, book, sets);
    matcher.same_cells();
    matcher.alike_to_waiting();
    matcher.hold_back();
    return bring_up_to_date(rows, book, matcher.partner(), matcher.held(), next_id);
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
        bool waiting = false, handled = false;
        for (std::size_t index : indices) (rows[index].waiting() ? waiting : handled) = true;
        if (!waiting || !handled) continue;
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
