#pragma once

// A small model of one scheduled send over an address book, for the sequence tests: which
// rows the occurrence has listed, and what one run does with the book as it stands, step by
// step. It holds the cells themselves where the program holds digests, compares row with
// row where the program sorts and indexes, and knows nothing of the store.
//
// The rule by which a run finds a book row among the rows its occurrence has listed, in this
// order: (1) the first row not yet taken whose cells equal its own on the columns both books
// have (where those differ, only if no other row of either book has those cells there and
// others elsewhere); (2) a waiting row alike to it (keeping more cells than it changed) that is
// its one nearest of all rows left, of which it is the one nearest book row: that row edited;
// (3) held back and named, where its To is that of a handled row no longer in the book with its
// cells; (4) else a new row. Handled rows never taken are kept, departed; waiting ones go.

#include <QString>
#include <QStringList>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace envelorix::test::rows_model {

using Cells = std::map<QString, QString>;  // the filled cells, by column
using Columns = std::set<QString>;

struct BookRow {
    Cells cells;
    QString to;        // the To address as the program compares it; empty: none
    QStringList rcpt;  // the envelope's recipients, in lower case
    QString subject;
    QString label;     // how the program names the row
};

struct Book {
    Columns columns;
    std::vector<BookRow> rows;
};

enum class State { Waiting, Sending, Sent, PossiblySent, Skipped, Held };

struct Entry {
    Cells cells;
    Columns columns;  // of the book it was last seen in
    QString to;
    State state = State::Waiting;
    bool departed = false;
    QString sending_label;
};

// What the program has shown of the occurrence: each mail's row or each named row, as it
// stood then.
struct Evidence {
    Cells cells;
    Columns columns;
};

struct Occurrence {
    bool open = false;
    std::vector<Entry> entries;
    std::vector<Evidence> evidence;

    // The state, for telling two apart (the evidence aside).
    QString canonical() const {
        QStringList parts{open ? QStringLiteral("open") : QStringLiteral("closed")};
        for (const Entry &entry : entries) {
            QStringList cells;
            for (const auto &[column, value] : entry.cells) cells << column + '=' + value;
            parts << QStringLiteral("%1|%2|%3|%4|%5|%6")
                         .arg(cells.join(','), QStringList(entry.columns.begin(), entry.columns.end()).join(','),
                              entry.to)
                         .arg(int(entry.state))
                         .arg(entry.departed)
                         .arg(entry.sending_label);
        }
        return parts.join(';');
    }
};

// One thing a run does: what it shows (a mail, or an event naming a row) and the occurrence
// as the store holds it once that is done.
struct Atom {
    enum Kind { Write, Mail, Event } kind = Write;
    QString first, second;  // Mail: subject, recipients; Event: type, reference
    Occurrence after;
};

inline const QString LEFT_OUT = QStringLiteral("workflow_row_left_out");
inline const QString POSSIBLY_SENT = QStringLiteral("workflow_row_possibly_sent");

inline Cells within(const Cells &cells, const Columns &columns) {
    Cells kept;
    for (const auto &[column, value] : cells)
        if (columns.count(column)) kept.emplace(column, value);
    return kept;
}

inline Columns shared_columns(const Columns &a, const Columns &b) {
    Columns shared;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(shared, shared.end()));
    return shared;
}

// Whether a row's cells as the evidence shows them are those of `cells` now.
inline bool shows(const Evidence &evidence, const Cells &cells, const Columns &columns) {
    const Columns shared = shared_columns(evidence.columns, columns);
    return within(evidence.cells, shared) == within(cells, shared);
}

class Run {
public:
    Run(const Occurrence &before, const Book &book, int limit, const QString &dropped)
        : _state(before), _book(book), _limit(limit), _dropped(dropped) {}

    // Every step of the run, in order.
    std::vector<Atom> atoms() {
        if (_state.open) _match();
        else _start();
        _loop();
        return std::move(_atoms);
    }

private:
    void _emit(Atom::Kind kind, const QString &first = {}, const QString &second = {}) {
        _atoms.push_back(Atom{kind, first, second, _state});
    }
    void _show(const Cells &cells, const Columns &columns) { _state.evidence.push_back(Evidence{cells, columns}); }

    void _start() {
        _state = Occurrence{true, {}, {}};
        _emit(Atom::Write);  // the occurrence, without rows
        for (const BookRow &row : _book.rows) _state.entries.push_back(_new_entry(row));
        _emit(Atom::Write);
        for (std::size_t index = 0; index < _book.rows.size(); ++index) _entry_of.push_back(index);
    }

    Entry _new_entry(const BookRow &row) const {
        Entry entry;
        entry.cells = row.cells;
        entry.columns = _book.columns;
        entry.to = row.to;
        return entry;
    }

    bool _same(const Entry &entry, const BookRow &row) const {
        if (entry.cells == row.cells) return true;
        if (entry.columns == _book.columns) return false;
        const Columns shared = shared_columns(entry.columns, _book.columns);
        if (within(entry.cells, shared) != within(row.cells, shared)) return false;
        for (const Entry &other : _state.entries)
            if (other.columns == entry.columns && other.cells != entry.cells &&
                within(other.cells, shared) == within(entry.cells, shared))
                return false;
        for (const BookRow &other : _book.rows)
            if (other.cells != row.cells && within(other.cells, shared) == within(row.cells, shared)) return false;
        return true;
    }

    struct Near {
        std::size_t shared = 0, listed = 0, book = 0;
        std::size_t distance() const { return listed + book - 2 * shared; }
        bool alike() const { return std::max(listed, book) - shared < shared; }
    };
    Near _near(const Entry &entry, const BookRow &row) const {
        const Cells listed = within(entry.cells, _book.columns), book = within(row.cells, entry.columns);
        Near near{0, listed.size(), book.size()};
        for (const auto &[column, value] : listed) {
            const auto cell = book.find(column);
            near.shared += cell != book.end() && cell->second == value;
        }
        return near;
    }

    // The one of `candidates` nearest by `distance`, or none where two are as near.
    template <typename Distance>
    static std::optional<std::size_t> nearest(const std::vector<std::size_t> &candidates, Distance distance) {
        std::optional<std::size_t> best;
        std::size_t best_distance = 0;
        bool tie = false;
        for (std::size_t candidate : candidates) {
            const std::size_t d = distance(candidate);
            if (!best || d < best_distance) best = candidate, best_distance = d, tie = false;
            else if (d == best_distance) tie = true;
        }
        return tie ? std::nullopt : best;
    }

    void _pair_alike(std::vector<std::optional<std::size_t>> &partner, std::vector<bool> &taken) const {
        for (int round = 0; round < 4; ++round) {
            std::vector<std::size_t> listed, book;
            for (std::size_t index = 0; index < taken.size(); ++index)
                if (!taken[index]) listed.push_back(index);
            for (std::size_t index = 0; index < partner.size(); ++index)
                if (!partner[index]) book.push_back(index);
            std::vector<std::pair<std::size_t, std::size_t>> pairs;
            for (std::size_t row : book) {
                const auto entry = nearest(listed, [&](std::size_t l) {
                    return _near(_state.entries[l], _book.rows[row]).distance();
                });
                if (!entry || _state.entries[*entry].state != State::Waiting) continue;
                const auto back = nearest(book, [&](std::size_t b) {
                    return _near(_state.entries[*entry], _book.rows[b]).distance();
                });
                if (back == row && _near(_state.entries[*entry], _book.rows[row]).alike())
                    pairs.emplace_back(row, *entry);
            }
            for (const auto &[row, entry] : pairs) partner[row] = entry, taken[entry] = true;
            if (pairs.empty()) break;
        }
    }

    void _match() {
        const std::vector<Entry> &entries = _state.entries;
        std::vector<std::optional<std::size_t>> partner(_book.rows.size());
        std::vector<bool> taken(entries.size(), false);
        for (std::size_t row = 0; row < _book.rows.size(); ++row)
            for (std::size_t entry = 0; entry < entries.size(); ++entry)
                if (!taken[entry] && _same(entries[entry], _book.rows[row])) {
                    partner[row] = entry;
                    taken[entry] = true;
                    break;
                }
        _pair_alike(partner, taken);
        std::set<QString> handled_to;
        for (std::size_t entry = 0; entry < entries.size(); ++entry)
            if (!taken[entry] && entries[entry].state != State::Waiting && !entries[entry].to.isEmpty())
                handled_to.insert(entries[entry].to);

        // The list brought up to date: rows not taken go or stay departed, new rows follow.
        std::vector<Entry> kept;
        std::vector<std::optional<std::size_t>> kept_at(entries.size());
        for (std::size_t index = 0; index < entries.size(); ++index) {
            Entry entry = entries[index];
            if (!taken[index] && !entry.departed) {
                if (entry.state == State::Waiting || entry.to.isEmpty()) continue;
                if (entry.state == State::Sending) {
                    _show(entry.cells, entry.columns);
                    _emit(Atom::Event, POSSIBLY_SENT, entry.sending_label);
                    entry.state = State::PossiblySent;
                }
                entry.departed = true;
            }
            kept_at[index] = kept.size();
            kept.push_back(entry);
        }
        std::vector<std::size_t> held;
        for (std::size_t row = 0; row < _book.rows.size(); ++row) {
            const BookRow &book_row = _book.rows[row];
            if (partner[row]) {
                Entry &entry = kept[*kept_at[*partner[row]]];
                entry.cells = book_row.cells;
                entry.columns = _book.columns;
                entry.to = book_row.to;
                entry.departed = false;
                _entry_of.push_back(*kept_at[*partner[row]]);
                continue;
            }
            _entry_of.push_back(kept.size());
            kept.push_back(_new_entry(book_row));
            if (!book_row.to.isEmpty() && handled_to.count(book_row.to)) {
                kept.back().state = State::Held;
                held.push_back(row);
            }
        }
        // Named before the list is stored: a kill in between names them again.
        for (std::size_t row : held) {
            _show(_book.rows[row].cells, _book.columns);
            _emit(Atom::Event, LEFT_OUT, _book.rows[row].label);
        }
        _state.entries = std::move(kept);
        _emit(Atom::Write);
    }

    void _loop() {
        int sent = 0;
        bool limit_reached = false;
        for (std::size_t row = 0; row < _book.rows.size(); ++row) {
            const BookRow &book_row = _book.rows[row];
            Entry &entry = _state.entries[_entry_of[row]];
            if (entry.state != State::Waiting) {
                if (entry.state == State::Sending) {
                    _show(book_row.cells, _book.columns);
                    _emit(Atom::Event, POSSIBLY_SENT, book_row.label);
                    entry.state = State::PossiblySent;
                    _emit(Atom::Write);
                }
                continue;
            }
            if (sent >= _limit) {
                limit_reached = true;
                break;
            }
            if (book_row.to.isEmpty()) {
                entry.state = State::Skipped;
                _emit(Atom::Write);
                continue;
            }
            entry.state = State::Sending;
            entry.sending_label = book_row.label;
            _emit(Atom::Write);  // the note, right before the end of the message
            _show(book_row.cells, _book.columns);
            _emit(Atom::Mail, book_row.subject, book_row.rcpt.join(','));
            if (book_row.to == _dropped) {  // never confirmed: possibly sent, counted against no limit
                _emit(Atom::Event, POSSIBLY_SENT, book_row.label);
                entry.state = State::PossiblySent;
            } else {
                entry.state = State::Sent;
                ++sent;
            }
            entry.sending_label.clear();
            _emit(Atom::Write);
        }
        if (!limit_reached) {
            _state.open = false;
            _state.entries.clear();
            _emit(Atom::Write);
        }
    }

    Occurrence _state;
    const Book &_book;
    const int _limit;
    const QString _dropped;
    std::vector<std::size_t> _entry_of;  // book row -> entry
    std::vector<Atom> _atoms;
};

}  // namespace envelorix::test::rows_model
