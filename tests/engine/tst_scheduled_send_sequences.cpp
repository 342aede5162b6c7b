// Send on schedule over generated sequences, against the SMTP test server on loopback: the
// user edits the address book between the runs of one scheduled time (every kind of edit:
// cells, To in other letter case, Cc, To to another address and back to the one a row was
// mailed at, the To of two rows swapped, rows added, copied, deleted, moved and sorted, a
// new row at an address a mailed row has left, columns added and removed, one value fixed
// in all rows of an address, the book imported again with its columns in another order),
// runs mail one row or several, the program restarts, and is killed at a store write or an
// SMTP step; the workflow takes each row's own address, or one fixed To for every row. A
// small model says what must have gone out: no row is mailed twice, every mail is a row as
// it stood at its run, and every row the book holds when the occurrence closes got its mail
// or was named in a warning, no row excepted (a row with the very cells and To of a mail that
// went out had that one). The generator labels each edit as one a rule can follow (a few
// cells of one row, columns, a value fixed across the rows of an address, re-imports) or not
// (several rows of one address changed at once, a row changed in most of its cells, copies,
// a kill): only after the second kind may a warning name a row as left out.
// A failure prints its seed and the steps before it; ENVELORIX_TEST_SEED replays one.

#include "envelorix/core/utils.h"
#include "envelorix/engine/schedule_helper.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/record_transfer_service.h"
#include "tests/support/mail_service_options.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/store_write_fault.h"

#include <QTest>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// The server takes a mail to the last one and drops the connection before it answers: the
// row is possibly sent, and stays so through every edit.
const QStringList ADDRESSES = {"ann@example.test", "bo@example.test", "cy@example.test", "dee@example.test",
                               "eve@example.test", "fay@example.test", SmtpTestServer::DROPPED_RECIPIENT};
const QStringList CC_ADDRESSES = {"cc1@example.test", "cc2@example.test"};
const QStringList COLUMNS = {"ref", "name", "email", "cc"};

// The workflow's To for every row, or empty: each row's own address.
QString fixed_to;

// A row of the book. `uid` is the model's own: the program never sees it. A copy has its own
// uid and the same cells.
struct Row {
    int uid = 0;
    QString ref, name, email, cc;
    std::map<QString, QString> added;  // cells of the columns added during the sequence
    QString to() const { return fixed_to.isEmpty() ? email.toLower() : fixed_to; }
    // Empty cells do not count: a column added empty changes no row.
    bool same_cells(const Row &other) const {
        const auto filled = [](const std::map<QString, QString> &cells) {
            std::map<QString, QString> kept;
            for (const auto &[column, value] : cells)
                if (!value.isEmpty()) kept.emplace(column, value);
            return kept;
        };
        return ref == other.ref && name == other.name && email == other.email && cc == other.cc &&
               filled(added) == filled(other.added);
    }
    // The filled cells, as (column, value).
    std::set<std::pair<QString, QString>> cells() const {
        std::set<std::pair<QString, QString>> filled;
        for (const auto &[column, value] : std::map<QString, QString>{{"ref", ref}, {"name", name}, {"email", email}, {"cc", cc}})
            if (!value.isEmpty()) filled.emplace(column, value);
        for (const auto &[column, value] : added)
            if (!value.isEmpty()) filled.emplace(column, value);
        return filled;
    }
    std::size_t shared(const Row &other) const {
        const auto now = cells(), was = other.cells();
        std::size_t count = 0;
        for (const auto &cell : now) count += was.count(cell);
        return count;
    }
    // Cells in one row and not in the other.
    std::size_t distance(const Row &other) const {
        return cells().size() + other.cells().size() - 2 * shared(other);
    }
    // An edit the program can follow: the row kept more cells than it lost or gained.
    bool kept_most_of(const Row &before) const {
        const std::size_t kept = shared(before);
        return std::max(cells().size(), before.cells().size()) - kept < kept;
    }
};

// The rows with their columns in the order given.
QString rows_json(const std::vector<Row> &rows, const QStringList &columns) {
    Json list = Json::array();
    for (const Row &row : rows) {
        Json cells = Json::object();
        for (const QString &column : columns) {
            const auto added = row.added.find(column);
            const QString value = column == "ref"            ? row.ref
                                  : column == "name"         ? row.name
                                  : column == "email"        ? row.email
                                  : column == "cc"           ? row.cc
                                  : added != row.added.end() ? added->second
                                                             : QString();
            cells[column.toStdString()] = value;
        }
        list.push_back(cells);
    }
    return to_compact_json(list);
}

// The program killed at an SMTP step: before the client's n-th write, or after it (after the
// end of a message: once the server has answered it). From then on the store takes no
// write and no connection works, until the next start.
struct SmtpKill {
    int step = 0;  // 0: none
    bool after = false;
    int writes = 0;
};

bool dead() { return StoreWriteFault::failing_flag().load(); }

class KillingTransport : public MailTransport {
public:
    explicit KillingTransport(SmtpKill *kill) : _inner(default_mail_transport_factory()()), _kill(kill) {}
    void open(const QString &host, quint16 port, bool implicit_tls, int timeout_ms) override {
        check();
        _inner->open(host, port, implicit_tls, timeout_ms);
    }
    void start_tls(const QString &host, int timeout_ms) override {
        check();
        _inner->start_tls(host, timeout_ms);
    }
    QByteArray read_some(int timeout_ms) override {
        if (_answer_then_die) {
            QByteArray answer;
            while (!answer.endsWith("\r\n")) answer += _inner->read_some(timeout_ms);
            die();
        }
        check();
        return _inner->read_some(timeout_ms);
    }
    qint64 bytes_pending() override { return _inner->bytes_pending(); }
    void write_all(const QByteArray &data, int timeout_ms) override {
        check();
        const bool here = ++_kill->writes == _kill->step;
        if (here && !_kill->after) die();
        _inner->write_all(data, timeout_ms);
        if (here && (data == ".\r\n" || data.endsWith("\r\n.\r\n"))) _answer_then_die = true;
        else if (here) die();
    }
    void close() noexcept override { _inner->close(); }

private:
    static void check() {
        if (dead()) throw MailConnectionError(QStringLiteral("The program was killed."));
    }
    [[noreturn]] static void die() {
        StoreWriteFault::failing_flag().store(true);
        throw MailConnectionError(QStringLiteral("The program was killed."));
    }
    std::unique_ptr<MailTransport> _inner;
    SmtpKill *_kill;
    bool _answer_then_die = false;
};

// One start of the program on the data folder.
struct Process {
    std::shared_ptr<Storage> storage;
    std::shared_ptr<LoggingService> logger;
    std::shared_ptr<TestWorkflowService> engine;
};

using Identity = std::pair<int, QString>;  // a row at a To address: mailed at most once

// Whether every item can have one of its choices, no choice taken twice (augmenting paths).
template <typename Choice>
bool all_matched(const std::vector<std::vector<Choice>> &items) {
    std::map<Choice, std::size_t> owner;
    std::function<bool(std::size_t, std::set<Choice> &)> place = [&](std::size_t item, std::set<Choice> &seen) {
        for (const Choice &choice : items[item]) {
            if (!seen.insert(choice).second) continue;
            auto taken = owner.find(choice);
            if (taken == owner.end() || place(taken->second, seen)) {
                owner[choice] = item;
                return true;
            }
        }
        return false;
    };
    for (std::size_t item = 0; item < items.size(); ++item) {
        std::set<Choice> seen;
        if (!place(item, seen)) return false;
    }
    return true;
}

// What the model knows of the open occurrence.
struct Occurrence {
    // Each mail of the occurrence: the rows it may have been for, each as (uid, To). Rows with
    // the same cells cannot be told apart, neither can a row and one that took its place.
    std::vector<std::vector<Identity>> mails;
    std::map<int, std::set<QString>> had;       // the To addresses each row has had
    std::set<std::tuple<int, int, QString>> taken_for;  // (row, row whose former cells it has, To)
    QStringList warned;  // the To address of each row a warning named (lower case)
    // Rows whose name a value fixed across every row of their address changed since the
    // last run that went to its end: an edit a rule can follow.
    std::set<int> fixed;
    // The book at the last run that went to its end, then at each killed run since.
    std::vector<std::vector<Row>> seen;
    // Each row's cells when a mail that can only have been its own went out.
    std::map<int, Row> mailed_as;
    // For each mail, the rows it was written from as they stood then: a row that has the very
    // cells of one of them later (a row back as it was, or one edited to equal a row that has
    // left) had that mail; another would be its exact copy to the same people.
    std::vector<std::vector<Row>> mailed_rows;
    bool after_kill = false;  // a run was killed since the last one that went to its end
    bool started = false;
};

class Sequence {
public:
    Sequence(SmtpTestServer &server, StoreWriteFault &fault, quint32 seed)
        : _server(server), _fault(fault), _random(seed), _seed(seed) {}

    // Empty when every step held, else what failed, with the seed and the steps before it.
    QString run(int steps) {
        _start();
        _book = {_new_row(), _new_row(), _new_row(), _new_row()};
        _save_book();
        for (int step = 0; step < steps && _failure.isEmpty(); ++step) {
            const int edits = _pick(0, 3);
            for (int edit = 0; edit < edits; ++edit) _edit();
            _save_book();
            if (_pick(0, 4) == 0) {
                _log << QStringLiteral("restart");
                _start();
            }
            _pass();
        }
        if (_failure.isEmpty()) return {};
        return QStringLiteral("seed %1: %2\n  ").arg(_seed).arg(_failure) + _log.mid(std::max(0, int(_log.size()) - 60)).join(QStringLiteral("\n  "));
    }

private:
    int _pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(_random); }

    Row _new_row() {
        Row row;
        row.uid = ++_uids;
        row.ref = QStringLiteral("R%1").arg(row.uid);
        row.name = QStringLiteral("N%1").arg(++_names);
        row.email = _pick(0, 9) == 0 ? QString() : ADDRESSES[_pick(0, int(ADDRESSES.size()) - 1)];
        return row;
    }

    void _edit() {
        const int at = _pick(0, int(_book.size()) - 1);
        Row &row = _book[at];
        int kind = _pick(0, 16);
        // Small books, where rows share addresses: past a dozen rows, a row goes.
        if (_book.size() > 12 && (kind == 4 || kind == 5 || kind == 6)) kind = 7;
        switch (kind) {
        case 0:
            row.name = QStringLiteral("N%1").arg(++_names);
            _log << QStringLiteral("edit %1: name %2").arg(row.uid).arg(row.name);
            break;
        case 1:
            if (row.email.isEmpty()) return;
            row.email = row.email == row.email.toLower() ? row.email.left(1).toUpper() + row.email.mid(1).toUpper()
                                                         : row.email.toLower();
            _log << QStringLiteral("edit %1: To in other letters %2").arg(row.uid).arg(row.email);
            break;
        case 2:
            row.cc = _pick(0, 2) == 0 ? QString() : CC_ADDRESSES[_pick(0, 1)];
            _log << QStringLiteral("edit %1: Cc '%2'").arg(row.uid).arg(row.cc);
            break;
        case 3: {
            // Never back to an address it had in this occurrence: that address got its mail.
            QStringList fresh;
            for (const QString &address : ADDRESSES)
                if (!_occurrence.had[row.uid].count(address) && address != row.to()) fresh << address;
            if (_pick(0, 5) == 0) fresh = {QString()};
            if (fresh.isEmpty()) return;
            row.email = fresh[_pick(0, int(fresh.size()) - 1)];
            _log << QStringLiteral("edit %1: To '%2'").arg(row.uid).arg(row.email);
            break;
        }
        case 4:
        case 5: {
            const Row added = _new_row();
            const int place = _pick(0, 1) ? 0 : _pick(0, int(_book.size()));
            _book.insert(_book.begin() + place, added);
            _log << QStringLiteral("add %1 at %2: %3").arg(added.uid).arg(place).arg(added.email);
            break;
        }
        case 6: {
            Row copy = row;
            copy.uid = ++_uids;
            _occurrence.had[copy.uid] = _occurrence.had[row.uid];
            _log << QStringLiteral("copy %1 as %2").arg(row.uid).arg(copy.uid);
            _book.insert(_book.begin() + _pick(0, int(_book.size())), copy);
            break;
        }
        case 7:
            if (_book.size() < 2) return;
            _log << QStringLiteral("delete %1").arg(row.uid);
            _book.erase(_book.begin() + at);
            break;
        case 8: {
            const Row moved = row;
            _book.erase(_book.begin() + at);
            const int place = _pick(0, int(_book.size()));
            _book.insert(_book.begin() + place, moved);
            _log << QStringLiteral("move %1 to %2").arg(moved.uid).arg(place);
            break;
        }
        case 10: {
            // A column added, empty in every row; or the first one added removed, where empty.
            QStringList mine;
            for (const QString &column : _columns)
                if (!COLUMNS.contains(column)) mine << column;
            bool empty = !mine.isEmpty();
            for (const Row &each : _book) {
                const auto cell = each.added.find(mine.value(0));
                empty &= cell == each.added.end() || cell->second.isEmpty();
            }
            if (empty && _pick(0, 1)) {
                _columns.removeAll(mine.front());
                for (Row &each : _book) each.added.erase(mine.front());
                _log << QStringLiteral("column %1 removed").arg(mine.front());
            } else {
                const QString column = QStringLiteral("x%1").arg(++_names);
                _columns.insert(_pick(0, int(_columns.size())), column);
                for (Row &each : _book) each.added[column] = QString();
                _log << QStringLiteral("column %1 added").arg(column);
            }
            break;
        }
        case 11: {
            // A cell of an added column filled in one row: an edit of that row.
            QStringList mine;
            for (const QString &column : _columns)
                if (!COLUMNS.contains(column)) mine << column;
            if (mine.isEmpty()) return;
            const QString column = mine[_pick(0, int(mine.size()) - 1)];
            row.added[column] = QStringLiteral("V%1").arg(++_names);
            _log << QStringLiteral("edit %1: %2 %3").arg(row.uid).arg(column, row.added[column]);
            break;
        }
        case 12: {
            // One value fixed in every row of an address (a name spelt anew for all of them).
            if (row.email.isEmpty()) return;
            // Rows it leaves alike can no longer be told apart: then not an edit a rule follows.
            const QString email = row.email.toLower(), name = QStringLiteral("N%1").arg(++_names);
            std::vector<Row *> fixed;
            for (Row &each : _book)
                if (each.email.toLower() == email) {
                    each.name = name;
                    fixed.push_back(&each);
                }
            bool alike = false;
            for (const Row *one : fixed)
                for (const Row *other : fixed) alike |= one != other && one->same_cells(*other);
            for (const Row *each : fixed) {
                if (alike) _occurrence.fixed.erase(each->uid);
                else _occurrence.fixed.insert(each->uid);
            }
            _log << QStringLiteral("name %1 in every row of %2%3")
                        .arg(name, email, alike ? QStringLiteral(", rows now alike") : QString());
            break;
        }
        case 14: {
            // An address changed after the row's mail, changed back: the row has again the very
            // cells it was mailed with.
            std::vector<Row *> undoable;
            for (Row &each : _book) {
                const auto mailed = _occurrence.mailed_as.find(each.uid);
                if (mailed == _occurrence.mailed_as.end() || mailed->second.email.isEmpty()) continue;
                Row address_only = each;
                address_only.email = mailed->second.email;
                if (each.email != mailed->second.email && address_only.same_cells(mailed->second))
                    undoable.push_back(&each);
            }
            if (undoable.empty()) return;
            Row &undone = *undoable[_pick(0, int(undoable.size()) - 1)];
            undone.email = _occurrence.mailed_as[undone.uid].email;
            _log << QStringLiteral("edit %1: To back to '%2', as mailed").arg(undone.uid).arg(undone.email);
            break;
        }
        case 15: {
            // Two rows swap their To: each at an address it never had in this occurrence.
            const int with = _pick(0, int(_book.size()) - 1);
            Row &other = _book[with];
            if (with == at || row.email.toLower() == other.email.toLower()) return;
            if (fixed_to.isEmpty() &&
                (_occurrence.had[row.uid].count(other.to()) || _occurrence.had[other.uid].count(row.to())))
                return;
            std::swap(row.email, other.email);
            _log << QStringLiteral("swap To of %1 and %2").arg(row.uid).arg(other.uid);
            break;
        }
        case 16: {
            // A new row at an address a mailed row has left (deleted, or moved to another), or
            // a mailed row deleted and a new one added for its address in the same edit.
            QStringList left;
            for (const std::vector<Row> &rows : _occurrence.mailed_rows)
                for (const Row &was : rows) {
                    bool still = false;
                    for (const Row &each : _book) still |= each.uid == was.uid && each.to() == was.to();
                    if (!still && !was.email.isEmpty()) left << was.email;
                }
            Row added = _new_row();
            if (!left.isEmpty()) {
                added.email = left[_pick(0, int(left.size()) - 1)];
                const int place = _pick(0, int(_book.size()));
                _book.insert(_book.begin() + place, added);
                _log << QStringLiteral("add %1 at %2 where a mailed row left: %3").arg(added.uid).arg(place).arg(added.email);
            } else if (_occurrence.mailed_as.count(row.uid) && !row.email.isEmpty()) {
                added.email = row.email;
                _log << QStringLiteral("delete %1, add %2 for its address %3").arg(row.uid).arg(added.uid).arg(added.email);
                row = added;
            }
            break;
        }
        case 13:
            // Imported again as a record, matched by its name, its columns in another order.
            std::shuffle(_columns.begin(), _columns.end(), _random);
            _import = true;
            _log << QStringLiteral("imported again: ") + _columns.join(QLatin1Char(','));
            break;
        default:
            if (_pick(0, 1)) {
                std::reverse(_book.begin(), _book.end());
                _log << QStringLiteral("reverse");
            } else {
                std::stable_sort(_book.begin(), _book.end(), [](const Row &a, const Row &b) { return a.to() < b.to(); });
                _log << QStringLiteral("sort by To");
            }
        }
    }

    void _save_book() {
        AddressBook book = _process.storage->list_address_books().front();
        book.entries_json = rows_json(_book, _columns);
        book.columns_json = to_compact_json(Json(_columns));
        if (!_import) {
            _process.storage->save_address_book(book);
            return;
        }
        _import = false;
        MailProfileRepository profiles(*_process.storage);
        const RecordTransferService transfer(*_process.storage, profiles);
        ImportReport report;
        transfer.import_address_books({Json{{"name", book.name.toStdString()}, {"columns_json", book.columns_json},
                                            {"entries_json", book.entries_json}}},
                                      report);
        if (report.updated != 1) _fail(QStringLiteral("the import did not update the book"));
    }

    void _start() {
        _process = Process();  // the old one goes first: nothing of it lives on
        _process.storage = _folder.open_storage();
        _process.logger = std::make_shared<LoggingService>(*_process.storage);
        WorkflowServiceOptions options = test::engine_options();
        options.mail.transport_factory = [this] { return std::make_unique<KillingTransport>(&_smtp_kill); };
        _process.engine = std::make_shared<TestWorkflowService>(
            _process.storage, _process.logger, [] { return QStringLiteral("en"); }, std::move(options));
        if (_workflow_id) return;
        const qint64 account_id = _process.storage->save_smtp_account(_server.account(QStringLiteral("plain")));
        MailTemplate letter;
        letter.name = QStringLiteral("Letter");
        letter.lang_code = QStringLiteral("en");
        letter.is_default_language = true;
        letter.subject_template = QStringLiteral("{ref} {name}");
        letter.plain_text_template = QStringLiteral("For {email}");
        const qint64 template_id = _process.storage->save_mail_template(letter);
        AddressBook book;
        book.name = QStringLiteral("Customers");
        book.columns_json = QStringLiteral(R"(["ref", "name", "email", "cc"])");
        const qint64 book_id = _process.storage->save_address_book(book);
        Workflow workflow;
        workflow.name = QStringLiteral("Monthly letter");
        workflow.category = CATEGORY_SCHEDULE;
        workflow.smtp_account_id = account_id;
        workflow.config = default_workflow_config(CATEGORY_SCHEDULE);
        workflow.config["recipients"]["mode"] = "address_book";
        workflow.config["recipients"]["to"] = fixed_to;
        workflow.config["recipients"]["address_book_id"] = book_id;
        workflow.config["template"]["template_id"] = template_id;
        workflow.config["template"]["language_mode"] = "";
        workflow.config["template"]["body_format"] = "text_only";
        workflow.config["actions"]["send_delay_ms"] = 0;
        // Monthly: the occurrence a run serves stays the same through the sequence, unless
        // the month turns under it (the model then follows the new one).
        workflow.config["schedule"] = {{"schedule_type", "monthly"}, {"day_of_month", 1}, {"time_of_day", "00:00"}};
        _workflow_id = _process.storage->save_workflow(workflow);
    }

    std::optional<QString> _open_occurrence() const {
        const auto workflow = _process.storage->get_workflow(_workflow_id);
        return workflow ? open_schedule_occurrence(workflow->config) : std::nullopt;
    }

    // The edits since the last run that went to its end, To address by To address: the
    // addresses whose rows the program may no longer tell apart (two edits or more touched
    // them, rows there have the same cells, a row has the former cells of another that changed
    // since, or a run was killed since), where it may leave a
    // row out (with a warning) or take one row for another. Notes which rows it may take for
    // which. Edits that change no row's filled cells (columns added empty or removed empty,
    // rows moved or sorted, the book imported again in another column order) touch nothing,
    // and neither does a value fixed across every row of an address: a rule follows those.
    std::set<QString> _blurred_addresses() {
        std::set<QString> blurred;
        if (_occurrence.seen.empty()) return blurred;
        const std::vector<Row> &before = _occurrence.seen.front();
        const std::vector<Row> &current = _book;
        std::set<QString> addresses;
        for (const auto *rows : {&before, &current})
            for (const Row &row : *rows)
                if (!row.to().isEmpty()) addresses.insert(row.to());
        const auto find = [](const std::vector<Row> &rows, int uid) -> const Row * {
            for (const Row &row : rows)
                if (row.uid == uid) return &row;
            return nullptr;
        };
        for (const QString &to : addresses) {
            int touches = 0;
            bool copies = false;
            for (const auto *rows : {&before, &current})
                for (std::size_t i = 0; i < rows->size(); ++i)
                    for (std::size_t j = i + 1; j < rows->size(); ++j)
                        copies |= (*rows)[i].to() == to && (*rows)[i].same_cells((*rows)[j]);
            // A row that now has the very cells another row had at a run since, that row changed
            // or gone: no rule tells which of them that row is now.
            for (const std::vector<Row> &rows : _occurrence.seen)
                for (const Row &was : rows) {
                    const Row *other = find(_book, was.uid);
                    if (was.to() != to || (other && other->same_cells(was))) continue;
                    for (const Row &row : current) copies |= row.uid != was.uid && row.same_cells(was);
                }
            for (const Row &row : before) {
                const Row *now = find(_book, row.uid);
                if (row.to() == to && (!now || now->to() != to)) ++touches;
            }
            for (const Row &row : _book) {
                if (row.to() != to) continue;
                const Row *was = find(before, row.uid);
                if (was && was->to() == to && was->same_cells(row)) continue;
                // So many of its cells changed that it may be another row, or another row (at
                // any address) is as near to what it was, or it is as near to what another row
                // was: no rule tells it apart, and it may be held back.
                if (was && was->to() == to) {
                    const std::size_t self = row.distance(*was);
                    bool near_other = !row.kept_most_of(*was);
                    for (const Row &other : current) near_other |= other.uid != row.uid && other.distance(*was) <= self;
                    for (const Row &other : before) near_other |= other.uid != row.uid && row.distance(other) <= self;
                    if (near_other) {
                        touches += 2;
                        continue;
                    }
                }
                // A value fixed across the rows of an address, and nothing else: followed.
                if (was && was->to() == to && _occurrence.fixed.count(row.uid)) {
                    Row renamed = *was;
                    renamed.name = row.name;
                    if (renamed.same_cells(row)) continue;
                }
                ++touches;
            }
            if (touches < 2 && !copies && !_occurrence.after_kill) continue;
            blurred.insert(to);
            // A row that now has the former cells of another row that changed since (a copy
            // made before an edit, an edit that makes a row equal another's former self) can
            // be taken for that row.
            for (const std::vector<Row> &rows : _occurrence.seen)
                for (const Row &was : rows) {
                    const Row *other = find(_book, was.uid);
                    if (was.to() != to || (other && other->same_cells(was))) continue;
                    for (const Row &row : _book)
                        if (row.uid != was.uid && row.same_cells(was))
                            _occurrence.taken_for.insert({row.uid, was.uid, to});
                }
        }
        return blurred;
    }

    void _pass() {
        const std::set<QString> blurred = _blurred_addresses();
        const std::optional<QString> open_before = _open_occurrence();
        Workflow workflow = *_process.storage->get_workflow(_workflow_id, false);
        static const int limits[] = {1, 1, 2, 3, 100};
        const int limit = limits[_pick(0, 4)];
        workflow.config["actions"]["max_emails_per_run"] = limit;
        _process.storage->save_workflow(workflow);

        _smtp_kill = SmtpKill();
        const int kill = _pick(0, 9);
        if (kill == 0) _fault.fail_after_writes(_pick(0, 60));
        if (kill == 1) _smtp_kill = SmtpKill{_pick(1, 24), _pick(0, 1) == 1, 0};
        const qint64 last_event = _last_event;
        try {
            _process.engine->run_workflow(*_process.storage->get_workflow(_workflow_id));
        } catch (const std::exception &) {
            // a killed run ends on the failed write or connection; the model looks at the rest
        }
        const bool killed = dead();
        _fault.set_failing(false);
        _smtp_kill = SmtpKill();
        _log << QStringLiteral("run, limit %1%2").arg(limit).arg(killed ? QStringLiteral(", killed") : QString());
        QStringList book;
        for (const Row &row : _book) book << QStringLiteral("%1:%2/%3/%4/%5").arg(row.uid).arg(row.ref, row.name, row.email, row.cc);
        _log << QStringLiteral("  book ") + book.join(QLatin1Char(' '));
        if (killed) _start();

        const std::optional<QString> open_after = _open_occurrence();
        if (open_before && open_after && *open_before != *open_after) {
            _log << QStringLiteral("the month turned: a new occurrence");
            _occurrence = Occurrence();
        }
        if (!_occurrence.started) {
            _occurrence = Occurrence();
            _occurrence.started = true;
            for (const Row &row : _book) _occurrence.had[row.uid].insert(row.to());
        }
        for (const Row &row : _book) _occurrence.had[row.uid].insert(row.to());

        // Every mail is one row as it stands now, mailed once in the occurrence.
        const std::vector<ReceivedMail> mails = _server.received();
        int mailed = 0;
        _server.clear();
        for (std::size_t index = 0; index < mails.size(); ++index) {
            const ReceivedMail &mail = mails[index];
            // A mail the server never confirmed counts against no run limit.
            mailed += mail.rcpt_tos.value(0).toLower() != SmtpTestServer::DROPPED_RECIPIENT;
            const QString subject = top_header(mail.data, "Subject");
            QStringList rcpt;
            for (const QString &address : mail.rcpt_tos) rcpt << address.toLower();
            std::vector<Identity> candidates;
            std::vector<Row> written_from;
            for (const Row &row : _book) {
                QStringList expected = {row.to()};
                if (!row.cc.isEmpty()) expected << row.cc;
                if (row.ref + QLatin1Char(' ') + row.name != subject || expected != rcpt) continue;
                candidates.emplace_back(row.uid, row.to());
                written_from.push_back(row);
                for (const auto &[taker, taken, to] : _occurrence.taken_for) {
                    if (to != row.to()) continue;
                    if (taker == row.uid) candidates.emplace_back(taken, to);
                    if (taken == row.uid) candidates.emplace_back(taker, to);
                }
            }
            _log << QStringLiteral("  mail %1 -> %2").arg(subject, rcpt.join(QLatin1Char(',')));
            if (candidates.empty()) return _fail(QStringLiteral("a mail for no row as it stands: ") + subject);
            if (candidates.size() == 1)
                for (const Row &row : _book)
                    if (row.uid == candidates.front().first) _occurrence.mailed_as[row.uid] = row;
            _occurrence.mails.push_back(candidates);
            _occurrence.mailed_rows.push_back(written_from);
            if (!all_matched(_occurrence.mails)) return _fail(QStringLiteral("a row mailed twice: ") + subject);
        }
        if (!killed && mailed > limit) return _fail(QStringLiteral("%1 mails in a run limited to %2").arg(mailed).arg(limit));
        // Warnings name rows that may be left out or may have gone out.
        for (const EventRecord &event : _process.storage->list_events(std::nullopt)) {
            _last_event = std::max(_last_event, event.id.value_or(0));
            if (event.id.value_or(0) <= last_event) continue;
            const bool left_out = event.event_type == QLatin1String("workflow_row_left_out");
            if (!left_out && event.event_type != QLatin1String("workflow_row_possibly_sent")) continue;
            _log << QStringLiteral("  warning %1: %2").arg(event.event_type, event.reference);
            // "Row N (address)": the address is all that names the row past this run.
            const QString named = event.reference.toLower();
            const qsizetype open = named.lastIndexOf(QLatin1Char('('));
            const QString to = !fixed_to.isEmpty() ? fixed_to : open < 0 ? QString() : named.mid(open + 1).chopped(1);
            _occurrence.warned << to;
            if (left_out && !blurred.count(to))
                return _fail(QStringLiteral("a row named as left out after plain edits: ") + event.reference);
        }
        const bool closed = !open_after && (open_before || !mails.empty() || !killed);
        if (!closed) {
            if (killed) {
                _occurrence.after_kill = true;
                _occurrence.seen.push_back(_book);
            } else {
                _occurrence.seen = {_book};
                _occurrence.after_kill = false;
                _occurrence.fixed.clear();
            }
            return;
        }
        // Closed: every row of the book got its mail, or a warning or an edit excuses it.
        std::vector<std::vector<std::size_t>> due;  // for each row due its mail: the mails it may have had
        std::vector<const Row *> due_rows;
        for (const Row &row : _book) {
            if (row.to().isEmpty()) continue;
            // A mail that may have been this row's, or a warning that names a row at its address.
            std::vector<std::size_t> had;
            for (std::size_t mail = 0; mail < _occurrence.mails.size(); ++mail) {
                for (const Identity &candidate : _occurrence.mails[mail])
                    if (candidate == Identity{row.uid, row.to()}) had.push_back(mail);
                for (const Row &was : _occurrence.mailed_rows[mail])
                    if (was.to() == row.to() && was.same_cells(row)) had.push_back(mail);
            }
            for (qsizetype warning = 0; warning < _occurrence.warned.size(); ++warning)
                if (_occurrence.warned[warning] == row.to()) had.push_back(_occurrence.mails.size() + warning);
            due.push_back(had);
            due_rows.push_back(&row);
        }
        if (!all_matched(due)) {
            QStringList rows;
            for (const Row *row : due_rows) rows << QString::number(row->uid);
            return _fail(QStringLiteral("a row never mailed, among rows ") + rows.join(QLatin1Char(' ')));
        }
        _log << QStringLiteral("  occurrence closed");
        _occurrence = Occurrence();
    }

    void _fail(const QString &what) { _failure = what; }

    SmtpTestServer &_server;
    StoreWriteFault &_fault;
    std::mt19937 _random;
    quint32 _seed;
    TempDataDir _folder;
    Process _process;
    SmtpKill _smtp_kill;
    qint64 _workflow_id = 0;
    qint64 _last_event = 0;
    std::vector<Row> _book;
    QStringList _columns = COLUMNS;  // in the order the book stores them
    bool _import = false;            // the next save is an import
    int _uids = 0;
    int _names = 0;
    Occurrence _occurrence;
    QStringList _log;
    QString _failure;
};

}  // namespace

class ScheduledSendSequencesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }

    // ENVELORIX_TEST_SEED replays another sequence.
    void edits_runs_restarts_and_kills_data() {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<QString>("to");
        const QString office = QStringLiteral("office@example.test");
        if (const QByteArray given = qgetenv("ENVELORIX_TEST_SEED"); !given.isEmpty()) {
            QTest::newRow("given seed") << given.toUInt() << QString();
            QTest::newRow("given seed, one fixed To") << given.toUInt() << office;
            return;
        }
        for (quint32 seed : {20261216u, 1108u, 2026u})
            QTest::newRow(qPrintable(QString::number(seed))) << seed << QString();
        for (quint32 seed : {20261217u, 60u})
            QTest::newRow(qPrintable(QStringLiteral("%1, one fixed To").arg(seed))) << seed << office;
    }
    void edits_runs_restarts_and_kills() {
        QFETCH(quint32, seed);
        QFETCH(QString, to);
        fixed_to = to;
        _server.clear();
        _fault.skip_syncs(true);
        Sequence sequence(_server, _fault, seed);
        const QString failure = sequence.run(300);
        if (!failure.isEmpty()) {
            for (const QString &line : failure.split(QLatin1Char('\n'))) qWarning().noquote() << line;
            QFAIL("a generated sequence failed: its seed and its last steps are above");
        }
    }

private:
    SmtpTestServer _server;
    StoreWriteFault _fault;
};

QTEST_GUILESS_MAIN(ScheduledSendSequencesTest)
#include "tst_scheduled_send_sequences.moc"
