// Send on schedule over generated sequences, against the SMTP test server on loopback: the
// user edits the address book between the runs of one scheduled time (a cell of a row, To in
// other letter case, Cc, To to another address or back to one it had, the To of two rows
// swapped, rows added, copied, added alike to another in all but one cell, deleted, put back
// after a run with a cell fixed, replaced by a new invoice for the same address, moved and
// sorted, columns added and removed, empty or filled, one value fixed in all rows of an
// address, the book imported again with its columns in another order), runs mail one row or
// several, the program restarts, and is killed at a store write or an SMTP step; the workflow
// takes each row's own address, or one fixed To for every row. Most rows are invoices of a
// few people: alike in all but a cell or two.
//
// A small model of the occurrence (schedule_rows_model.h) says, run by run, which mails go out
// and which rows are named, and the program must do just that; after a kill the model follows
// every state the store may hold that agrees with what the run showed. When the occurrence
// closes, every row of the book that has a To was mailed as it stands or named as it stands,
// each by a mail or a name of its own, no row excepted: none left out silently, none twice.
// A failure prints its seed and the steps before it; ENVELORIX_TEST_SEED replays one.

#include "envelorix/core/utils.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/mail/mail_errors.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/record_transfer_service.h"
#include "tests/engine/schedule/schedule_rows_model.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/mail_test_servers.h"
#include "tests/support/mime_structure.h"
#include "tests/support/store_write_fault.h"

#include <QTest>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

using namespace envelorix;
using namespace envelorix::test;
using namespace envelorix::test::rows_model;

namespace {

// The server takes a mail to the last one and drops the connection before it answers: the
// row is possibly sent.
const QStringList ADDRESSES = {"ann@example.test", "bo@example.test", "cy@example.test", "dee@example.test",
                               "eve@example.test", SmtpTestServer::DROPPED_RECIPIENT};
const QStringList CC_ADDRESSES = {"cc1@example.test", "cc2@example.test"};
const QStringList COLUMNS = {"ref", "name", "amount", "email", "cc"};
const QStringList AMOUNTS = {"10", "20", "30"};

// The workflow's To for every row, or empty: each row's own address.
QString fixed_to;

// A row of the book, every column of the book in it. `uid` is the model's own, for the log.
struct Row {
    int uid = 0;
    std::map<QString, QString> cells;
    QString cell(const QString &column) const {
        const auto found = cells.find(column);
        return found == cells.end() ? QString() : found->second;
    }
    QString to() const { return fixed_to.isEmpty() ? cell("email").toLower() : fixed_to; }
    QString text() const {
        QStringList filled;
        for (const auto &[column, value] : cells)
            if (!value.isEmpty()) filled << column + '=' + value;
        return QStringLiteral("%1{%2}").arg(uid).arg(filled.join(' '));
    }
};

QString rows_json(const std::vector<Row> &rows, const QStringList &columns) {
    Json list = Json::array();
    for (const Row &row : rows) {
        Json cells = Json::object();
        for (const QString &column : columns) cells[column.toStdString()] = row.cell(column);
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

// Whether every item can have one of its choices, no choice taken twice (augmenting paths).
bool all_matched(const std::vector<std::vector<std::size_t>> &items) {
    std::map<std::size_t, std::size_t> owner;
    std::function<bool(std::size_t, std::set<std::size_t> &)> place = [&](std::size_t item,
                                                                          std::set<std::size_t> &seen) {
        for (std::size_t choice : items[item]) {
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
        std::set<std::size_t> seen;
        if (!place(item, seen)) return false;
    }
    return true;
}

// A kill of one run: none, a store write (after `writes` good ones) or an SMTP step.
struct Kill {
    int store_writes = -1;
    SmtpKill smtp;
};

class Sequence {
public:
    Sequence(SmtpTestServer &server, StoreWriteFault &fault, quint32 seed)
        : _server(server), _fault(fault), _random(seed), _seed(seed) {}

    // Empty when every step held, else what failed, with the seed and the steps before it.
    QString run(int steps) {
        begin({_new_row(), _new_row(), _new_row(), _new_row()});
        for (int step = 0; step < steps && _failure.isEmpty() && !_month_turned; ++step) {
            const int edits = _pick(0, 3);
            for (int edit = 0; edit < edits; ++edit) _edit();
            _save_book();
            if (_pick(0, 4) == 0) {
                _log << QStringLiteral("restart");
                _start();
            }
            static const int limits[] = {1, 1, 2, 3, 100};
            Kill kill;
            const int chance = _pick(0, 9);
            if (chance == 0) kill.store_writes = _pick(0, 60);
            if (chance == 1) kill.smtp = SmtpKill{_pick(1, 24), _pick(0, 1) == 1, 0};
            pass(limits[_pick(0, 4)], kill);
        }
        return report();
    }

    // --- Steps a fixed case takes ---------------------------------------------------------
    void begin(std::vector<Row> rows) {
        _start();
        _book = std::move(rows);
        _save_book();
    }
    void edit(const QString &what, const std::function<void(std::vector<Row> &)> &change) {
        change(_book);
        _log << what;
        _save_book();
    }
    static Row invoice(int uid, const QString &ref, const QString &name, const QString &amount, const QString &email) {
        return Row{uid, {{"ref", ref}, {"name", name}, {"amount", amount}, {"email", email}, {"cc", ""}}};
    }
    // One run; what it must show.
    void pass(int limit, const Kill &kill = {});
    QString report() const {
        if (_failure.isEmpty()) return {};
        return QStringLiteral("seed %1: %2\n  ").arg(_seed).arg(_failure) +
               _log.mid(std::max(0, int(_log.size()) - 60)).join(QStringLiteral("\n  "));
    }
    bool open() const { return _open_occurrence().has_value(); }
    // The mails and names so far, "subject -> recipients" and "held back label" or "possibly
    // sent label".
    QStringList shown() const { return _shown; }

private:
    int _pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(_random); }
    Row _new_row();
    Row &_any_row() { return _book[_pick(0, int(_book.size()) - 1)]; }
    void _edit();
    void _edit_rows(int kind);
    void _edit_columns(int kind);
    void _save_book();
    void _start();
    std::optional<QString> _open_occurrence() const {
        const auto workflow = _process.storage->get_workflow(_workflow_id);
        return workflow ? open_schedule_occurrence(workflow->config) : std::nullopt;
    }
    Book _model_book() const;
    void _observe(std::vector<std::pair<QString, QString>> &mails, std::vector<std::pair<QString, QString>> &events);
    void _follow(const Book &book, int limit, bool killed, bool open_after,
                 const std::vector<std::pair<QString, QString>> &mails,
                 const std::vector<std::pair<QString, QString>> &events);
    QString _covered(const Book &book, const Occurrence &occurrence) const;
    void _fail(const QString &what) {
        if (_failure.isEmpty()) _failure = what;
    }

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
    std::vector<std::pair<int, Row>> _deleted;  // the run count at its deletion, the row
    QStringList _columns = COLUMNS;             // in the order the book stores them
    bool _import = false;                       // the next save is an import
    int _uids = 0, _names = 0, _runs = 0;
    std::map<QString, QString> _person;  // the name on the invoices of each address
    std::vector<Occurrence> _branches{Occurrence()};  // what the store may hold
    QStringList _shown;
    bool _month_turned = false;
    QStringList _log;
    QString _failure;
};

Row Sequence::_new_row() {
    Row row;
    row.uid = ++_uids;
    const QString email = _pick(0, 9) == 0 ? QString() : ADDRESSES[_pick(0, int(ADDRESSES.size()) - 1)];
    QString &person = _person[email.toLower()];
    if (person.isEmpty() || _pick(0, 5) == 0) person = QStringLiteral("N%1").arg(++_names);
    for (const QString &column : _columns) row.cells[column] = QString();
    row.cells["ref"] = QStringLiteral("R%1").arg(row.uid);
    row.cells["name"] = person;
    row.cells["amount"] = AMOUNTS[_pick(0, int(AMOUNTS.size()) - 1)];
    row.cells["email"] = email;
    return row;
}

void Sequence::_edit() {
    int kind = _pick(0, 19);
    // Small books, where rows share addresses: past a dozen rows, a row goes.
    if (_book.size() > 12 && (kind == 4 || kind == 5 || kind == 6 || kind == 9)) kind = 7;
    if (kind == 10 || kind == 11 || kind == 12 || kind == 13) _edit_columns(kind);
    else _edit_rows(kind);
}

void Sequence::_edit_rows(int kind) {
    const int at = _pick(0, int(_book.size()) - 1);
    Row &row = _book[at];
    const auto insert = [this](const Row &added, const QString &what) {
        const int place = _pick(0, int(_book.size()));
        _book.insert(_book.begin() + place, added);
        _log << QStringLiteral("%1 at %2: %3").arg(what).arg(place).arg(added.text());
    };
    switch (kind) {
    case 0:
        row.cells["name"] = QStringLiteral("N%1").arg(++_names);
        _log << QStringLiteral("edit %1: name %2").arg(row.uid).arg(row.cell("name"));
        break;
    case 1:
        if (row.cell("email").isEmpty()) return;
        row.cells["email"] = row.cell("email") == row.cell("email").toLower() ? row.cell("email").toUpper()
                                                                              : row.cell("email").toLower();
        _log << QStringLiteral("edit %1: To in other letters %2").arg(row.uid).arg(row.cell("email"));
        break;
    case 2:
        row.cells["cc"] = _pick(0, 2) == 0 ? QString() : CC_ADDRESSES[_pick(0, 1)];
        _log << QStringLiteral("edit %1: Cc '%2'").arg(row.uid).arg(row.cell("cc"));
        break;
    case 3:
        // Any address: one it never had, or one it had (and was mailed at) before.
        row.cells["email"] = _pick(0, 5) == 0 ? QString() : ADDRESSES[_pick(0, int(ADDRESSES.size()) - 1)];
        _log << QStringLiteral("edit %1: To '%2'").arg(row.uid).arg(row.cell("email"));
        break;
    case 4:
    case 5:
        insert(_new_row(), QStringLiteral("add"));
        break;
    case 6: {
        Row copy = row;
        copy.uid = ++_uids;
        insert(copy, QStringLiteral("copy of %1").arg(row.uid));
        break;
    }
    case 7:
        if (_book.size() < 2) return;
        _log << QStringLiteral("delete %1").arg(row.uid);
        _deleted.emplace_back(_runs, row);
        _book.erase(_book.begin() + at);
        break;
    case 8: {
        const Row moved = row;
        _book.erase(_book.begin() + at);
        insert(moved, QStringLiteral("move %1").arg(moved.uid));
        break;
    }
    case 9: {
        // Another invoice of the same person: alike in all but its number, or its amount too.
        Row alike = row;
        alike.uid = ++_uids;
        alike.cells["ref"] = QStringLiteral("R%1").arg(alike.uid);
        if (_pick(0, 2) == 0) alike.cells["amount"] = AMOUNTS[_pick(0, int(AMOUNTS.size()) - 1)];
        insert(alike, QStringLiteral("alike to %1").arg(row.uid));
        break;
    }
    case 14: {
        // A row deleted before the last run put back, as it was or with a cell fixed.
        std::vector<std::size_t> earlier;
        for (std::size_t index = 0; index < _deleted.size(); ++index)
            if (_deleted[index].first < _runs) earlier.push_back(index);
        if (earlier.empty()) return;
        const std::size_t chosen = earlier[_pick(0, int(earlier.size()) - 1)];
        Row back = _deleted[chosen].second;
        _deleted.erase(_deleted.begin() + std::ptrdiff_t(chosen));
        const int fix = _pick(0, 2);
        if (fix == 1) back.cells["amount"] = back.cell("amount") + QLatin1Char('5');
        if (fix == 2) back.cells["name"] = QStringLiteral("N%1").arg(++_names);
        for (const QString &column : _columns) back.cells.try_emplace(column, QString());
        for (auto it = back.cells.begin(); it != back.cells.end();)
            it = _columns.contains(it->first) ? std::next(it) : back.cells.erase(it);
        insert(back, fix ? QStringLiteral("put back with a cell fixed") : QStringLiteral("put back"));
        break;
    }
    case 15: {
        Row &other = _any_row();
        if (&other == &row) return;
        std::swap(row.cells["email"], other.cells["email"]);
        _log << QStringLiteral("swap To of %1 and %2").arg(row.uid).arg(other.uid);
        break;
    }
    case 16: {
        // Deleted, and a new invoice for its address in its place.
        Row added = _new_row();
        added.cells["email"] = row.cell("email");
        added.cells["name"] = row.cell("name");
        _log << QStringLiteral("replace %1 by %2").arg(row.uid).arg(added.text());
        _deleted.emplace_back(_runs, row);
        row = added;
        break;
    }
    case 17:
        row.cells["amount"] = AMOUNTS[_pick(0, int(AMOUNTS.size()) - 1)];
        _log << QStringLiteral("edit %1: amount %2").arg(row.uid).arg(row.cell("amount"));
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

void Sequence::_edit_columns(int kind) {
    QStringList mine;
    for (const QString &column : _columns)
        if (!COLUMNS.contains(column)) mine << column;
    switch (kind) {
    case 10:
        // A column added, empty in every row, or one added before removed, filled or not.
        if (!mine.isEmpty() && _pick(0, 1)) {
            const QString column = mine[_pick(0, int(mine.size()) - 1)];
            _columns.removeAll(column);
            for (Row &each : _book) each.cells.erase(column);
            _log << QStringLiteral("column %1 removed").arg(column);
        } else {
            const QString column = QStringLiteral("x%1").arg(++_names);
            _columns.insert(_pick(0, int(_columns.size())), column);
            for (Row &each : _book) each.cells[column] = QString();
            _log << QStringLiteral("column %1 added").arg(column);
        }
        break;
    case 11: {
        // A cell of an added column filled in one row, or in every row.
        if (mine.isEmpty()) return;
        const QString column = mine[_pick(0, int(mine.size()) - 1)];
        const bool every = _pick(0, 2) == 0;
        for (Row &each : _book)
            if (every || &each == &_book.front()) each.cells[column] = QStringLiteral("V%1").arg(++_names);
        _log << QStringLiteral("%1 filled in %2")
                    .arg(column, every ? QStringLiteral("every row") : QStringLiteral("the first row"));
        break;
    }
    case 12: {
        // One value fixed in every row of an address (a name spelt anew for all of them).
        const QString email = _any_row().cell("email").toLower();
        if (email.isEmpty()) return;
        const QString name = QStringLiteral("N%1").arg(++_names);
        _person[email] = name;
        for (Row &each : _book)
            if (each.cell("email").toLower() == email) each.cells["name"] = name;
        _log << QStringLiteral("name %1 in every row of %2").arg(name, email);
        break;
    }
    default:
        // Imported again as a record, matched by its name, its columns in another order.
        std::shuffle(_columns.begin(), _columns.end(), _random);
        _import = true;
        _log << QStringLiteral("imported again: ") + _columns.join(QLatin1Char(','));
    }
}

void Sequence::_save_book() {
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

void Sequence::_start() {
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
    letter.subject_template = QStringLiteral("{ref}/{name}/{amount}");
    letter.plain_text_template = QStringLiteral("For {email}");
    const qint64 template_id = _process.storage->save_mail_template(letter);
    AddressBook book;
    book.name = QStringLiteral("Customers");
    book.columns_json = to_compact_json(Json(COLUMNS));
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
    // Monthly: the occurrence a run serves stays the same through the sequence, unless the
    // month turns under it (the sequence then ends there).
    workflow.config["schedule"] = {{"schedule_type", "monthly"}, {"day_of_month", 1}, {"time_of_day", "00:00"}};
    _workflow_id = _process.storage->save_workflow(workflow);
}

// The book as the program reads it, row by row as the model needs it.
Book Sequence::_model_book() const {
    Book book;
    book.columns = Columns(_columns.begin(), _columns.end());
    for (std::size_t index = 0; index < _book.size(); ++index) {
        const Row &row = _book[index];
        BookRow model;
        for (const auto &[column, value] : row.cells)
            if (!value.isEmpty()) model.cells.emplace(column, value);
        model.to = row.to();
        if (!model.to.isEmpty()) model.rcpt << model.to;
        if (!row.cell("cc").isEmpty()) model.rcpt << row.cell("cc").toLower();
        model.subject = row.cell("ref") + '/' + row.cell("name") + '/' + row.cell("amount");
        const QString shown = row.cell("email").trimmed().isEmpty() ? row.cell("name") : row.cell("email").trimmed();
        model.label = QStringLiteral("Row %1 (%2)").arg(index + 1).arg(shown);
        book.rows.push_back(model);
    }
    return book;
}

// The mails the server took and the rows named since the last look, in order.
void Sequence::_observe(std::vector<std::pair<QString, QString>> &mails,
                        std::vector<std::pair<QString, QString>> &events) {
    for (const ReceivedMail &mail : _server.received()) {
        QStringList rcpt;
        for (const QString &address : mail.rcpt_tos) rcpt << address.toLower();
        mails.emplace_back(top_header(mail.data, "Subject"), rcpt.join(','));
    }
    _server.clear();
    std::vector<EventRecord> named;
    for (const EventRecord &event : _process.storage->list_events(std::nullopt)) {
        const qint64 id = event.id.value_or(0);
        if (id <= _last_event) continue;
        if (event.event_type == LEFT_OUT || event.event_type == POSSIBLY_SENT) named.push_back(event);
    }
    for (const EventRecord &event : _process.storage->list_events(std::nullopt))
        _last_event = std::max(_last_event, event.id.value_or(0));
    std::sort(named.begin(), named.end(),
              [](const EventRecord &a, const EventRecord &b) { return a.id.value_or(0) < b.id.value_or(0); });
    for (const EventRecord &event : named) events.emplace_back(event.event_type, event.reference);
}

void Sequence::pass(int limit, const Kill &kill) {
    if (!_failure.isEmpty()) return;
    const Json schedule = _process.storage->get_workflow(_workflow_id)->config["schedule"];
    const QString key_before = schedule_occurrence_key(schedule, naive_now());
    const std::optional<QString> open_before = _open_occurrence();
    Workflow workflow = *_process.storage->get_workflow(_workflow_id, false);
    workflow.config["actions"]["max_emails_per_run"] = limit;
    _process.storage->save_workflow(workflow);
    const Book book = _model_book();

    _smtp_kill = kill.smtp;
    if (kill.store_writes >= 0) _fault.fail_after_writes(kill.store_writes);
    try {
        _process.engine->run_workflow(*_process.storage->get_workflow(_workflow_id));
    } catch (const std::exception &) {
        // a killed run ends on the failed write or connection; the model looks at the rest
    }
    const bool killed = dead();
    _fault.set_failing(false);
    _smtp_kill = SmtpKill();
    ++_runs;
    _log << QStringLiteral("run %1, limit %2%3")
                .arg(_runs)
                .arg(limit)
                .arg(killed ? QStringLiteral(", killed") : QString());
    QStringList rows;
    for (const Row &row : _book) rows << row.text();
    _log << QStringLiteral("  book [%1] ").arg(_columns.join(',')) + rows.join(QLatin1Char(' '));
    if (killed) _start();
    if (schedule_occurrence_key(schedule, naive_now()) != key_before || (open_before && *open_before != key_before)) {
        _log << QStringLiteral("the month turned: the sequence ends here");
        _month_turned = true;
        return;
    }
    std::vector<std::pair<QString, QString>> mails, events;
    _observe(mails, events);
    // A run names the rows it holds back before it mails any.
    for (const auto &[type, reference] : events) {
        _log << QStringLiteral("  %1: %2").arg(type, reference);
        _shown << (type == LEFT_OUT ? QStringLiteral("held back ") : QStringLiteral("possibly sent ")) + reference;
    }
    for (const auto &[subject, rcpt] : mails) {
        _log << QStringLiteral("  mail %1 -> %2").arg(subject, rcpt);
        _shown << subject + QStringLiteral(" -> ") + rcpt;
    }
    _follow(book, limit, killed, _open_occurrence().has_value(), mails, events);
}

// Keeps the states of the model that show what the run showed; after a kill, each state the
// run may have left the store in.
void Sequence::_follow(const Book &book, int limit, bool killed, bool open_after,
                       const std::vector<std::pair<QString, QString>> &mails,
                       const std::vector<std::pair<QString, QString>> &events) {
    std::map<QString, Occurrence> next;
    QStringList predicted;
    for (const Occurrence &branch : _branches) {
        const std::vector<Atom> atoms = Run(branch, book, limit, SmtpTestServer::DROPPED_RECIPIENT).atoms();
        std::size_t mail = 0, event = 0;
        const auto keep = [&](const Occurrence &state, bool closes) {
            if (mail != mails.size() || event != events.size() || state.open != open_after) return;
            if (closes) {
                const QString missing = _covered(book, state);
                if (!missing.isEmpty()) return _fail(missing);
                Occurrence closed;
                next.emplace(closed.canonical(), closed);
                return;
            }
            next.emplace(state.canonical(), state);
        };
        if (killed) keep(branch, false);
        QStringList shows;
        for (std::size_t index = 0; index < atoms.size(); ++index) {
            const Atom &atom = atoms[index];
            if (atom.kind == Atom::Mail) {
                shows << QStringLiteral("mail %1 -> %2").arg(atom.first, atom.second);
                if (mail == mails.size() || mails[mail] != std::pair{atom.first, atom.second}) break;
                ++mail;
            } else if (atom.kind == Atom::Event) {
                shows << QStringLiteral("%1: %2").arg(atom.first, atom.second);
                if (event == events.size() || events[event] != std::pair{atom.first, atom.second}) break;
                ++event;
            }
            const bool last = index + 1 == atoms.size();
            // Only the last step closes an occurrence.
            if (killed || last) keep(atom.after, !atom.after.open);
        }
        if (predicted.isEmpty()) predicted = shows;
    }
    if (!_failure.isEmpty()) return;
    if (next.empty()) {
        _log << QStringLiteral("  the model: ") + predicted.join(QStringLiteral(" | "));
        return _fail(QStringLiteral("the run did not do what the rule says"));
    }
    if (next.size() > 256) return _fail(QStringLiteral("the model lost track of the states the store may hold"));
    _branches.clear();
    for (auto &[canonical, state] : next) _branches.push_back(std::move(state));
}

// Empty when every row of the book with a To was mailed or named as it stands, each by a mail
// or name of its own; else what is missing.
QString Sequence::_covered(const Book &book, const Occurrence &occurrence) const {
    std::vector<std::vector<std::size_t>> shown_by;
    QStringList due;
    for (const BookRow &row : book.rows) {
        if (row.to.isEmpty()) continue;
        std::vector<std::size_t> choices;
        for (std::size_t index = 0; index < occurrence.evidence.size(); ++index)
            if (shows(occurrence.evidence[index], row.cells, book.columns)) choices.push_back(index);
        shown_by.push_back(choices);
        due << row.label;
    }
    if (all_matched(shown_by)) return {};
    return QStringLiteral("the occurrence closed with a row neither mailed nor named as it stands, among ") +
           due.join(QStringLiteral(", "));
}

}  // namespace

class ScheduledSendSequencesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        const QString error = _server.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanupTestCase() { _server.stop(); }
    void init() {
        _server.clear();
        _fault.skip_syncs(true);
    }

    // ENVELORIX_TEST_SEED replays another.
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
        Sequence sequence(_server, _fault, seed);
        const QString failure = sequence.run(300);
        if (!failure.isEmpty()) {
            for (const QString &line : failure.split(QLatin1Char('\n'))) qWarning().noquote() << line;
            QFAIL("a generated sequence failed: its seed and its last steps are above");
        }
    }

    // Invoices alike in most cells, one mail a run: a mailed row deleted and a new invoice
    // for its address added; a mailed row deleted, a run, and the row put back with a cell
    // fixed; a mailed row edited in two cells and a new invoice one cell from it added. Each
    // row so left in doubt is held back and named, and every other row mailed once.
    void rows_alike_in_most_cells_data() {
        QTest::addColumn<int>("sequence");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("a mailed row replaced by a new invoice for its address")
            << 1
            << QStringList{"R1/Ann/10 -> ann@example.test", "held back Row 1 (ann@example.test)",
                           "R2/Ann/20 -> ann@example.test", "R3/Bo/10 -> bo@example.test"};
        QTest::newRow("a mailed row deleted, then put back with a cell fixed")
            << 2
            << QStringList{"R1/Ann/10 -> ann@example.test", "R2/Ann/20 -> ann@example.test",
                           "held back Row 1 (ann@example.test)", "R3/Bo/10 -> bo@example.test"};
        QTest::newRow("a mailed row edited in two cells, a new invoice one cell from it")
            << 3
            << QStringList{"R1/Ann/10 -> ann@example.test", "held back Row 1 (ann@example.test)",
                           "held back Row 2 (ann@example.test)", "R2/Ann/20 -> ann@example.test",
                           "R3/Bo/10 -> bo@example.test"};
    }
    void rows_alike_in_most_cells() {
        QFETCH(int, sequence);
        QFETCH(QStringList, shown);
        fixed_to.clear();
        Sequence steps(_server, _fault, 0);
        steps.begin({Sequence::invoice(1, "R1", "Ann", "10", "ann@example.test"),
                     Sequence::invoice(2, "R2", "Ann", "20", "ann@example.test"),
                     Sequence::invoice(3, "R3", "Bo", "10", "bo@example.test")});
        steps.pass(1);
        if (sequence == 1) {
            steps.edit("R1 deleted, R4 for its address on top", [](std::vector<Row> &rows) {
                rows.front() = Sequence::invoice(4, "R4", "Ann", "10", "ann@example.test");
            });
        } else if (sequence == 2) {
            steps.edit("R1 deleted", [](std::vector<Row> &rows) { rows.erase(rows.begin()); });
            steps.pass(1);
            steps.edit("R1 back with its amount fixed", [](std::vector<Row> &rows) {
                rows.insert(rows.begin(), Sequence::invoice(1, "R1", "Ann", "15", "ann@example.test"));
            });
        } else {
            steps.edit("R1 fixed in two cells, R4 one cell from what R1 was on top", [](std::vector<Row> &rows) {
                rows.front().cells["amount"] = "12";
                rows.front().cells["name"] = "Anne";
                rows.insert(rows.begin(), Sequence::invoice(4, "R4", "Ann", "10", "ann@example.test"));
            });
        }
        for (int run = 0; run < 5 && steps.open(); ++run) steps.pass(1);
        const QString failure = steps.report();
        if (!failure.isEmpty()) {
            for (const QString &line : failure.split(QLatin1Char('\n'))) qWarning().noquote() << line;
            QFAIL("the sequence failed: its steps are above");
        }
        QCOMPARE(steps.shown(), shown);
    }

private:
    SmtpTestServer _server;
    StoreWriteFault _fault;
};

QTEST_GUILESS_MAIN(ScheduledSendSequencesTest)
#include "tst_scheduled_send_sequences.moc"
