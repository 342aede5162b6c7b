// Runner of the category "schedule": mails the workflow's template once to the static
// recipients, or once per address-book row, top to bottom.
//
// Progress is kept per schedule occurrence in the run memory and written to the store after
// every row: a run stopped at close or by its run limit leaves the occurrence open, and the
// next run goes on with the rows not yet handled, never mailing a row twice. A run that
// handled every row closes it, so the next occurrence, or a later Run now, mails everyone
// again. When the following occurrence comes first, the history names the rows the open one
// never mailed. A row is noted as being sent before its mail goes to the server; a note
// left standing (a crash, a store that refused the record) means the mail may have gone
// out, and the row is passed over with a warning rather than mailed again. The occurrence
// keeps a list of its rows (rows.h), so that rows the user edits, adds, deletes or
// sorts between its runs are still told apart.

#include "envelorix/core/errors.h"
#include "envelorix/engine/shared/run_texts.h"
#include "envelorix/engine/shared/recipient_fields.h"
#include "envelorix/engine/shared/refused_recipients.h"
#include "envelorix/engine/shared/run_address_books.h"
#include "envelorix/engine/shared/run_failure.h"
#include "envelorix/engine/shared/schedule_helper.h"
#include "envelorix/engine/schedule/rows.h"
#include "envelorix/engine/shared/workflow_reports.h"
#include "envelorix/services/address_book_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/schedule/runner.h"
#include "envelorix/core/utils.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace envelorix {

namespace {

const char *const PROGRESS_KEY = SCHEDULE_PROGRESS_KEY;

// How the progress of an occurrence names its rows. Progress without a mark was written by
// the first version, which named a row by all its cells and its recipients; "recipients" by
// the next, which named it by its addresses; ROW_LIST by this one, which keeps a list of rows.
const char *const RECIPIENT_KEYS = "recipients";
const char *const ROW_LIST = "rows";

struct Delivery {
    Json context;
    Recipients recipients;
    QString label;
    RowKey key;  // how the occurrence's list of rows knows it
    const AddressBookRow *row = nullptr;  // the book's row, kept by the run's address books
};

QString field_text(const Json &section, const char *key) {
    auto it = section.find(key);
    return it == section.end() ? QString() : value_text(*it);
}

QString recipient_label_from_addresses(const QStringList &addresses, const QString &fallback) {
    return addresses.isEmpty() ? fallback : addresses.join(QStringLiteral(", "));
}

std::string sha1_hex(const QString &text) {
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().toStdString();
}

// The names the earlier versions gave the deliveries in their progress maps: all the row's
// cells and its recipients, or the addresses of To, Cc and Bcc (without display names or
// letter case); rows of the same name were told apart by their order.
std::vector<std::string> earlier_progress_keys(const std::vector<Delivery> &deliveries, bool by_addresses) {
    std::vector<std::string> keys;
    std::map<std::string, int> seen;
    for (const Delivery &delivery : deliveries) {
        QString named;
        if (by_addresses) {
            QStringList addresses;
            for (const QStringList *field : {&delivery.recipients.to, &delivery.recipients.cc, &delivery.recipients.bcc})
                for (const QString &address : *field) addresses << extract_email_address(address).toLower();
            addresses.sort();
            addresses.removeDuplicates();
            named = addresses.join(QLatin1Char('\n'));
        } else {
            Json identity = Json::object();
            identity["row"] = delivery.row ? *delivery.row : Json();
            identity["to"] = delivery.recipients.to;
            identity["cc"] = delivery.recipients.cc;
            identity["bcc"] = delivery.recipients.bcc;
            named = to_compact_json(identity);
        }
        const std::string digest = sha1_hex(named);
        keys.push_back(digest + '#' + std::to_string(seen[digest]++));
    }
    return keys;
}

// The member of an ordered map looked up from its newest end, where a run's changes are.
Json::object_t::iterator newest_member(Json::object_t &map, const std::string &name) {
    for (auto it = map.rbegin(); it != map.rend(); ++it)
        if (it->first == name) return std::prev(it.base());
    return map.end();
}

class ScheduledSendRun {
public:
    ScheduledSendRun(RunnerServices &engine, Workflow &workflow)
        : _engine(engine), _workflow(workflow), _mailer(engine.mail_service(), engine.storage()),
          _books(engine.storage()) {}

    // Also when the run ends by an error: the rows it passed over are named all the same.
    ~ScheduledSendRun() {
        if (_possibly_sent_rows.empty()) return;
        try {
            _engine.reports().send_possibly_sent_rows_report(_workflow, _possibly_sent_rows);
        } catch (...) {
            // Only the store can fail here; each row's warning event is already written.
        }
    }
    ScheduledSendRun(const ScheduledSendRun &) = delete;
    ScheduledSendRun &operator=(const ScheduledSendRun &) = delete;

    WorkflowExecutionResult run();

private:
    std::vector<Delivery> _scheduled_recipient_deliveries(const Json &base_context);
    QString _address_book_row_label(const Json &row, std::size_t index) const;
    QStringList _scheduled_attachments(const Json &context) const;
    QString _scheduled_run_detail(std::size_t deliveries, qint64 sent, const QStringList &skipped,
                                  const QStringList &failures, qint64 max_emails, bool limit_reached) const;
    // The occurrence's rows: read from the run memory (an earlier version's progress carried
    // over), matched with the book's rows, and stored again as matched.
    void _load_rows(const std::vector<Delivery> &deliveries);
    void _match_rows(const std::vector<Delivery> &deliveries);
    // The column sets of the occurrence's rows, read from the progress, and the id of the
    // book's own among them (added when new).
    void _load_column_sets(const std::vector<Delivery> &deliveries);
    // A new list: the book's columns are its first set.
    void _start_column_sets(const std::vector<Delivery> &deliveries);
    // The delivery's key as the occurrence's list keeps it.
    RowKey _key(const Delivery &delivery) const {
        RowKey key = delivery.key;
        if (delivery.row) key.columns = _book_set;
        return key;
    }
    void _store_matching();
    // Stores the named changes (none: the whole run memory) before any mail of the run: a
    // store that refuses them says that nothing was sent.
    void _persist_before_sending(const std::vector<RunMemoryChange> &changes);
    // A new occurrence: every delivery a row waiting for its mail, stored.
    void _start_rows(const std::vector<Delivery> &deliveries, const QDateTime &now);
    OccurrenceRow &_row(std::size_t delivery) { return _rows[_matching.row_of[delivery]]; }
    bool _newly_unclear(std::size_t delivery) const {
        return std::binary_search(_matching.unclear.begin(), _matching.unclear.end(), delivery);
    }
    // Sets the row's outcome in memory and in the progress ("" takes it back), not yet stored.
    void _set_outcome(OccurrenceRow &row, const std::string &outcome);
    // outcome: sent, skipped, failed or possibly sent; stored at once.
    void _mark_handled(OccurrenceRow &row, const std::string &outcome);
    // Notes the row as being with the server (or takes the note back) and stores that.
    void _note_sending(OccurrenceRow &row, const QString &label, bool sending);
    // Stores the named rows' outcomes, and nothing else.
    void _persist_outcome(const OccurrenceRow &row);
    // A warning event now, a line of the run's error report at its end.
    void _warn_possibly_sent(const QString &label) {
        _engine._warn_possibly_sent(_workflow, QStringLiteral("workflow_row_possibly_sent"), label);
        _possibly_sent_rows.emplace_back(label, possibly_sent_detail());
    }
    void _warn_unclear(const QString &label);
    // Why a row held back was not mailed: it may be a handled row edited, or (progress of an
    // earlier version) its place among the rows of its address left it open.
    QString _unclear_detail(const OccurrenceRow &row) const {
        if (_held_on_load.count(row.id))
            return _engine.td(QStringLiteral("schedule_workflow.row_left_out"),
                              QStringLiteral("Not mailed: it cannot be told apart from a row already handled at this "
                                             "scheduled time, so it may have been left out."));
        return _engine.td(QStringLiteral("schedule_workflow.row_held_back"),
                          QStringLiteral("Held back until the next scheduled time: a row already handled at this time "
                                         "for the same address has since been changed or removed, and this may be "
                                         "that row edited."));
    }
    void _record_rows_not_mailed(const std::vector<Delivery> &deliveries, qint64 max_emails);
    void _pause(qint64 milliseconds) const;

    // The steps of run(), and what they tell each other.
    struct Settings {
        qint64 pause = 1000;  // between two mails, in milliseconds
        qint64 max_emails = 100;
    };
    struct Tally {  // what the run did so far
        qint64 sent = 0, possibly_sent = 0, unclear = 0;
        bool limit_reached = false, stopped = false;
        QStringList skipped_messages, failures;
        Json details = Json::array();
    };
    Settings _settings() const;
    void _resume_or_start(const std::optional<QString> &open, const Json &schedule, const QDateTime &now,
                          const std::vector<Delivery> &deliveries, qint64 max_emails, Tally &tally);
    void _pass_possibly_sent(const Delivery &delivery, OccurrenceRow &row, Tally &tally,
                             const QStringList &attachments = {});
    void _send_row(const Delivery &delivery, OccurrenceRow &row, const std::vector<Delivery> &deliveries,
                   const Settings &settings, Tally &tally);
    // What the run did, also when it fails part-way.
    WorkflowExecutionResult _result(const std::vector<Delivery> &deliveries, qint64 max_emails,
                                    const Tally &tally) const;
    Json &_progress();

    RunnerServices &_engine;
    Workflow &_workflow;
    // Fixed at the start, so a run that lasts past the next scheduled time keeps its progress.
    QString _occurrence;
    std::vector<OccurrenceRow> _rows;  // the occurrence's rows, in the order first seen
    RowMatching _matching;  // of this run's deliveries to _rows
    qint64 _next_row_id = 0;
    BookColumns _book_columns;  // of the book as this run read it
    ColumnSets _sets;           // of the occurrence's rows
    std::string _book_set;      // the id of _book_columns among _sets
    bool _set_added = false;    // _book_set is new to the stored progress
    std::unordered_set<std::string> _held_on_load;  // ids of rows an earlier version's progress left unclear
    RefusedRecipients _refused{_engine, _workflow};
    std::vector<std::pair<QString, QString>> _possibly_sent_rows;  // label, reason
    RunMailer _mailer;  // one SMTP session for the run's mails
    RunAddressBooks _books;  // read once, for the checks and the deliveries alike
};

QString ScheduledSendRun::_address_book_row_label(const Json &row, std::size_t index) const {
    const QString number = QString::number(index);
    for (const char *column : {"email", "to", "name", "customer_id", "id"}) {
        const QString value = recipient_field_value(row, QString::fromLatin1(column)).trimmed();
        if (!value.isEmpty())
            return _engine._format_translation(QStringLiteral("schedule_workflow.row_with_value"),
                                               QStringLiteral("Row {index} ({value})"),
                                               {{QStringLiteral("index"), number}, {QStringLiteral("value"), value}});
    }
    return _engine._format_translation(QStringLiteral("schedule_workflow.row"), QStringLiteral("Row {index}"),
                                       {{QStringLiteral("index"), number}});
}

std::vector<Delivery> ScheduledSendRun::_scheduled_recipient_deliveries(const Json &base_context) {
    const Json recipients_config = config_section(_workflow.config, "recipients");
    std::vector<Delivery> deliveries;
    if (field_text(recipients_config, "mode").trimmed().toLower() != QLatin1String("address_book")) {
        Delivery delivery;
        delivery.context = base_context;
        delivery.recipients = render_recipient_config(recipients_config, base_context);
        delivery.label = recipient_label_from_addresses(
            delivery.recipients.to, _engine.td(QStringLiteral("schedule_workflow.static_recipients"), QStringLiteral("Static recipients")));
        const Json addresses = {{"to", delivery.recipients.to}, {"cc", delivery.recipients.cc},
                                {"bcc", delivery.recipients.bcc}};
        delivery.key = row_key(to_compact_json(addresses), delivery.recipients.to);
        deliveries.push_back(std::move(delivery));
    } else {
        const qint64 book_id = json_whole_number(recipients_config.value("address_book_id", Json()), 0,
                                                 QStringLiteral("address_book_id"));
        const AddressBook *book = book_id ? _books.book(book_id) : nullptr;
        if (!book) return {};
        _book_columns = book_columns(_books.rows(book_id));
        for (const AddressBookRow &row : _books.rows(book_id)) {
            Delivery delivery;
            delivery.context = base_context;
            for (auto it = row.begin(); it != row.end(); ++it) delivery.context[it.key()] = it.value();
            delivery.context["Addressbook"] = Json{{book->name.toStdString(), row}};
            delivery.recipients = recipients_from_row(recipients_config, delivery.context, row);
            delivery.label = _address_book_row_label(row, deliveries.size() + 1);
            delivery.row = &row;
            delivery.key = row_key(row, delivery.recipients.to, _book_columns, std::string());
            deliveries.push_back(std::move(delivery));
        }
    }
    return deliveries;
}

QStringList ScheduledSendRun::_scheduled_attachments(const Json &context) const {
    return _engine._selected_attachment_files(_workflow.config, context);
}

QString ScheduledSendRun::_scheduled_run_detail(std::size_t deliveries, qint64 sent, const QStringList &skipped,
                                                const QStringList &failures, qint64 max_emails,
                                                bool limit_reached) const {
    auto count = [this](const char *key, const QString &fallback, qint64 value) {
        return _engine._format_translation(QString::fromLatin1(key), fallback,
                                           {{QStringLiteral("count"), QString::number(value)}});
    };
    const QString limit_text = limit_reached ? _engine.td(QStringLiteral("common.limit_reached_sentence"),
                                                          QStringLiteral(" and the limit was reached."))
                                             : QStringLiteral(".");
    QStringList parts = {
        count("schedule_workflow.detail_prepared_deliveries", QStringLiteral("Prepared {count} scheduled recipient deliveries."),
              qint64(deliveries)),
        count("schedule_workflow.detail_sent_emails", QStringLiteral("Sent {count} emails."), sent),
        count("schedule_workflow.detail_skipped_recipients", QStringLiteral("Skipped {count} recipients."), skipped.size()),
        count("schedule_workflow.detail_failed_recipients", QStringLiteral("Failed {count} recipients."), failures.size()),
        _engine._format_translation(QStringLiteral("schedule_workflow.detail_max_emails"),
                                    QStringLiteral("Max emails per run was {count}{limit_text}"),
                                    {{QStringLiteral("count"), QString::number(max_emails)},
                                     {QStringLiteral("limit_text"), limit_text}})};
    if (!skipped.isEmpty())
        parts << _engine._format_translation(QStringLiteral("schedule_workflow.detail_skipped_list"),
                                             QStringLiteral("Skipped: {value}"),
                                             {{QStringLiteral("value"), skipped.join(QStringLiteral(" | "))}});
    if (!failures.isEmpty())
        parts << _engine._format_translation(QStringLiteral("schedule_workflow.detail_failed_list"),
                                             QStringLiteral("Failed: {value}"),
                                             {{QStringLiteral("value"), failures.join(QStringLiteral(" | "))}});
    return parts.join(QLatin1Char(' '));
}

// {"occurrence": key, "keys": ROW_LIST, "rows": {id: stored_row_key}, "handled": {id:
// outcome}, "columns": {id: stored_columns}} for the occurrence this run serves: every row it
// has seen, in the order first seen, the outcome of each row handled (row_outcome), in the
// order handled, and the column sets its rows were keyed with.
Json &ScheduledSendRun::_progress() {
    Json &progress = runtime_state(_workflow)[PROGRESS_KEY];
    if (!progress.is_object() || field_text(progress, "occurrence") != _occurrence)
        progress = Json{{"occurrence", _occurrence}, {"keys", ROW_LIST}};
    for (const char *map : {"rows", "handled", "columns"}) {
        // Looked at in place: a copy of the map would cost its size on every call.
        auto it = progress.find(map);
        if (it == progress.end() || !it->is_object()) progress[map] = Json::object();
    }
    return progress;
}

void ScheduledSendRun::_load_rows(const std::vector<Delivery> &deliveries) {
    Json &progress = runtime_state(_workflow)[PROGRESS_KEY];
    const QString keys = progress.is_object() ? field_text(progress, "keys") : QString();
    _rows.clear();
    if (keys == QLatin1String(ROW_LIST)) {
        Json &stored = _progress();
        std::unordered_map<std::string, std::string> outcomes;
        for (auto &[id, outcome] : stored["handled"].get_ref<Json::object_t &>())
            if (outcome.is_string()) outcomes.emplace(id, outcome.get<std::string>());
        const auto &rows = stored["rows"].get_ref<const Json::object_t &>();
        _rows.reserve(rows.size());
        for (const auto &[id, value] : rows) {
            auto outcome = outcomes.find(id);
            _rows.push_back(OccurrenceRow{id, row_key_from_stored(value),
                                          outcome == outcomes.end() ? std::string() : outcome->second});
            bool whole = false;
            const qint64 number = QString::fromStdString(id).toLongLong(&whole);
            if (whole) _next_row_id = std::max(_next_row_id, number + 1);
        }
        _load_column_sets(deliveries);
        return;
    }
    // Progress of an earlier version: its maps name the deliveries by their earlier keys, and
    // become the list of this occurrence's rows as the book stands now, in one write.
    const std::vector<std::string> earlier = earlier_progress_keys(deliveries, keys == QLatin1String(RECIPIENT_KEYS));
    const auto map = [&progress](const char *name) {
        const Json *found = progress.is_object() && progress.contains(name) ? &progress[name] : nullptr;
        return found && found->is_object() ? *found : Json::object();
    };
    const Json sent = map("sent"), passed = map("passed"), sending = map("sending");
    Json rows = Json::object(), handled = Json::object(), columns = Json::object();
    _start_column_sets(deliveries);
    if (!_book_set.empty()) columns[_book_set] = stored_columns(_book_columns);
    for (std::size_t index = 0; index < deliveries.size(); ++index) {
        OccurrenceRow row{std::to_string(_next_row_id++), _key(deliveries[index]), std::string()};
        const std::string &key = earlier[index];
        if (sending.contains(key))
            row.outcome = row_outcome::SENDING + ' ' + deliveries[index].label.toStdString();
        else if (sent.contains(key))
            row.outcome = row_outcome::SENT;
        else if (passed.contains(key))
            row.outcome = passed[key].is_string() ? passed[key].get<std::string>() : row_outcome::FAILED;
        _rows.push_back(std::move(row));
    }
    if (keys == QLatin1String(RECIPIENT_KEYS))
        for (std::size_t index : hold_back_unclear_places(_rows, earlier)) _held_on_load.insert(_rows[index].id);
    for (const OccurrenceRow &row : _rows) {
        rows.get_ref<Json::object_t &>().emplace_back(row.id, stored_row_key(row.key));
        if (!row.waiting()) handled.get_ref<Json::object_t &>().emplace_back(row.id, row.outcome);
    }
    progress = Json{{"occurrence", _occurrence}, {"keys", ROW_LIST}, {"rows", std::move(rows)},
                    {"handled", std::move(handled)}, {"columns", std::move(columns)}};
    _persist_before_sending({});
}

void ScheduledSendRun::_start_column_sets(const std::vector<Delivery> &deliveries) {
    _sets.clear();
    _book_set.clear();
    _set_added = false;
    if (deliveries.empty() || !deliveries.front().row) return;  // static recipients: no columns
    _book_set = "0";
    _sets.emplace(_book_set, _book_columns);
}

void ScheduledSendRun::_load_column_sets(const std::vector<Delivery> &deliveries) {
    _sets.clear();
    _book_set.clear();
    _set_added = false;
    Json &stored = _progress()["columns"];
    qint64 next = 0;
    for (const auto &[id, value] : stored.get_ref<const Json::object_t &>()) {
        _sets.emplace(id, columns_from_stored(value));
        bool whole = false;
        const qint64 number = QString::fromStdString(id).toLongLong(&whole);
        if (whole) next = std::max(next, number + 1);
    }
    if (deliveries.empty() || !deliveries.front().row) return;  // static recipients: no columns
    for (const auto &[id, columns] : _sets)
        if (columns == _book_columns) {
            _book_set = id;
            return;
        }
    _book_set = std::to_string(next);
    _sets.emplace(_book_set, _book_columns);
    stored[_book_set] = stored_columns(_book_columns);
    _set_added = true;
}

void ScheduledSendRun::_match_rows(const std::vector<Delivery> &deliveries) {
    std::vector<RowKey> book;
    book.reserve(deliveries.size());
    const bool former = has_former_rows(_rows);
    for (const Delivery &delivery : deliveries) {
        book.push_back(_key(delivery));
        if (former && delivery.row) book.back().former = former_row_digest(*delivery.row);
    }
    _matching = match_occurrence_rows(_rows, book, _sets, _next_row_id);
    // Rows the earlier version's progress could not tell apart are named with those of this
    // matching.
    if (_held_on_load.empty()) return;
    for (std::size_t index = 0; index < deliveries.size(); ++index)
        if (_held_on_load.count(_row(index).id) && _row(index).outcome == row_outcome::UNCLEAR)
            _matching.unclear.push_back(index);
    std::sort(_matching.unclear.begin(), _matching.unclear.end());
    _matching.unclear.erase(std::unique(_matching.unclear.begin(), _matching.unclear.end()), _matching.unclear.end());
}

void ScheduledSendRun::_store_matching() {
    if (_matching.keys_written.empty() && _matching.outcomes_written.empty() && _matching.dropped.empty() &&
        !_set_added)
        return;
    // The progress maps follow the list in one sweep: erasing from an ordered object one
    // entry at a time costs its size.
    Json &progress = _progress();
    std::unordered_map<std::string, const OccurrenceRow *> listed;
    for (const OccurrenceRow &row : _rows) listed.emplace(row.id, &row);
    Json::object_t rows, handled;
    rows.reserve(_rows.size());
    for (const OccurrenceRow &row : _rows) rows.emplace_back(row.id, stored_row_key(row.key));
    std::unordered_set<std::string> kept;
    for (const auto &[id, outcome] : progress["handled"].get_ref<const Json::object_t &>()) {
        auto row = listed.find(id);
        if (row == listed.end() || row->second->waiting()) continue;
        handled.emplace_back(id, row->second->outcome);
        kept.insert(id);
    }
    for (const OccurrenceRow &row : _rows)
        if (!row.waiting() && !kept.count(row.id)) handled.emplace_back(row.id, row.outcome);
    progress["rows"] = std::move(rows);
    progress["handled"] = std::move(handled);

    std::vector<RunMemoryChange> changes;
    if (_set_added) changes.push_back({PROGRESS_KEY, "columns", false, _book_set});
    _set_added = false;
    for (const std::string &id : _matching.keys_written) changes.push_back({PROGRESS_KEY, "rows", false, id});
    for (const std::string &id : _matching.outcomes_written) changes.push_back({PROGRESS_KEY, "handled", false, id});
    for (const OccurrenceRow &row : _matching.dropped) {
        changes.push_back({PROGRESS_KEY, "rows", true, row.id});
        if (!row.waiting()) changes.push_back({PROGRESS_KEY, "handled", true, row.id});
    }
    // Each named entry is looked up in its map: past a few, one comparison of the whole
    // memory with the stored one costs less.
    if (changes.size() > 64) changes.clear();
    _persist_before_sending(changes);
}

void ScheduledSendRun::_persist_before_sending(const std::vector<RunMemoryChange> &changes) {
    _engine._record_send(RunnerServices::SendRecord::BeforeSend, [&] {
        if (changes.empty()) _engine._persist_run_memory(_workflow);
        else _engine._persist_run_memory(_workflow, changes);
    });
}

void ScheduledSendRun::_start_rows(const std::vector<Delivery> &deliveries, const QDateTime &now) {
    _occurrence = schedule_occurrence_key(config_section(_workflow.config, "schedule"), now);
    // The occurrence itself first, without rows: its rows then go to the store one entry
    // each, in one write, and an open occurrence left without them has none handled.
    runtime_state(_workflow)[PROGRESS_KEY] = Json{{"occurrence", _occurrence}, {"keys", ROW_LIST}};
    _persist_before_sending({});
    _rows.clear();
    _rows.reserve(deliveries.size());
    _matching = RowMatching();
    std::vector<RunMemoryChange> changes = {{PROGRESS_KEY, "handled"}};
    _start_column_sets(deliveries);
    if (!_book_set.empty()) {
        _progress()["columns"][_book_set] = stored_columns(_book_columns);
        changes.push_back({PROGRESS_KEY, "columns", false, _book_set});
    }
    Json::object_t &rows = _progress()["rows"].get_ref<Json::object_t &>();
    rows.reserve(deliveries.size());
    for (std::size_t index = 0; index < deliveries.size(); ++index) {
        _rows.push_back(OccurrenceRow{std::to_string(_next_row_id++), _key(deliveries[index]), std::string()});
        rows.emplace_back(_rows.back().id, stored_row_key(_rows.back().key));
        changes.push_back({PROGRESS_KEY, "rows", false, _rows.back().id});
        _matching.row_of.push_back(index);
    }
    _persist_before_sending(changes);
}

void ScheduledSendRun::_set_outcome(OccurrenceRow &row, const std::string &outcome) {
    Json::object_t &handled = _progress()["handled"].get_ref<Json::object_t &>();
    // A row waiting for its mail has no entry: a new one is appended without a search.
    const auto entry = row.waiting() ? handled.end() : newest_member(handled, row.id);
    if (outcome.empty()) {
        if (entry != handled.end()) handled.erase(entry);
    } else if (entry != handled.end()) {
        entry->second = outcome;
    } else {
        handled.emplace_back(row.id, outcome);
    }
    row.outcome = outcome;
}

void ScheduledSendRun::_persist_outcome(const OccurrenceRow &row) {
    _engine._persist_run_memory(_workflow, {RunMemoryChange{PROGRESS_KEY, "handled", false, row.id}});
}

void ScheduledSendRun::_note_sending(OccurrenceRow &row, const QString &label, bool sending) {
    _set_outcome(row, sending ? row_outcome::SENDING + ' ' + label.toStdString() : std::string());
    _persist_outcome(row);
}

void ScheduledSendRun::_mark_handled(OccurrenceRow &row, const std::string &outcome) {
    _set_outcome(row, outcome);
    if (outcome == row_outcome::SENT)
        _engine._record_send(RunnerServices::SendRecord::AfterSend, [&] { _persist_outcome(row); });
    else
        _persist_outcome(row);
}

void ScheduledSendRun::_warn_unclear(const QString &label) {
    _engine.logger().log_event(
        QStringLiteral("warning"), QStringLiteral("workflow_row_left_out"),
        english_format(QStringLiteral("{workflow_name} could not tell {item} apart from a row it already handled in "
                                      "this scheduled run, and did not mail it"),
                       {{QStringLiteral("workflow_name"), _workflow.name}, {QStringLiteral("item"), label}}),
        _workflow.id, std::nullopt, label,
        QStringLiteral("The address book was changed between two runs of the same scheduled time in a way that leaves "
                       "rows for the same address that cannot be told apart (for example a mailed row was edited and "
                       "a row for its address was added). None of them is mailed again, so this row may have been "
                       "left out: check the sent mail of the account and send it by hand if it is missing."));
}

// The open occurrence ends unfinished: one history record names the rows it never mailed.
void ScheduledSendRun::_record_rows_not_mailed(const std::vector<Delivery> &deliveries, qint64 max_emails) {
    Json details = Json::array();
    for (const OccurrenceRow &lost : _matching.notes_lost) {
        _warn_possibly_sent(lost.sending_label());
        details.push_back(delivery_entry(QStringLiteral("skipped"), lost.sending_label(), std::nullopt, {},
                                         possibly_sent_detail()));
    }
    for (std::size_t index = 0; index < deliveries.size(); ++index) {
        const Delivery &delivery = deliveries[index];
        const OccurrenceRow &row = _row(index);
        QString detail;
        if (_newly_unclear(index)) {
            _warn_unclear(delivery.label);
            detail = _unclear_detail(row);
        } else if (row.sending()) {
            _warn_possibly_sent(delivery.label);
            detail = possibly_sent_detail();
        } else if (row.waiting()) {
            detail = _engine.td(QStringLiteral("schedule_workflow.not_mailed_before_next_run"),
                                QStringLiteral("Not mailed before the next scheduled run began."));
        } else {
            continue;
        }
        details.push_back(delivery_entry(QStringLiteral("skipped"), delivery.label, delivery.recipients, {}, detail));
    }
    if (details.empty()) return;
    WorkflowExecutionResult missed;
    missed.status = QStringLiteral("warning");
    missed.stats = Json{{"recipients_total", details.size()}, {"sent", 0}, {"skipped", details.size()},
                        {"failed", 0}, {"max_emails_per_run", max_emails}, {"limit_reached", false},
                        {"delivery_details", details}};
    const auto [summary, detail] = canonical_run_text(_workflow, missed);
    const QString now = timestamp_string();
    _engine.logger().log_run(_workflow.id, _workflow.name, _workflow.category, now, now, missed.status, summary,
                             detail, missed.stats);
}

// A stop request ends the pause, so shutdown never waits for it.
void ScheduledSendRun::_pause(qint64 milliseconds) const {
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired() && !_engine.stop_requested())
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(50, deadline.remainingTime())));
}

ScheduledSendRun::Settings ScheduledSendRun::_settings() const {
    const Json actions = config_section(_workflow.config, "actions");
    const auto delay = actions.find("send_delay_ms");
    Settings settings;
    settings.pause = delay == actions.end()
                         ? 1000
                         : std::max<qint64>(0, json_whole_number(*delay, 0, QStringLiteral("send_delay_ms")));
    settings.max_emails = std::max<qint64>(
        1, json_whole_number(actions.value("max_emails_per_run", Json()), 100, QStringLiteral("max_emails_per_run")));
    return settings;
}

void ScheduledSendRun::_resume_or_start(const std::optional<QString> &open, const Json &schedule,
                                        const QDateTime &now, const std::vector<Delivery> &deliveries,
                                        qint64 max_emails, Tally &tally) {
    if (open) {
        _occurrence = *open;
        _load_rows(deliveries);
    }
    if (open && !schedule_occurrence_superseded(schedule, *open, now)) {
        // Paused by the run limit or a stop: go on with it, the book as it stands now. Rows the
        // matching passes over are named before it is stored: a crash in between names them
        // again rather than never.
        _match_rows(deliveries);
        for (const OccurrenceRow &lost : _matching.notes_lost) {
            // Its mail may be out, and its row is gone or not told apart: named once, here.
            _warn_possibly_sent(lost.sending_label());
            tally.skipped_messages << lost.sending_label() + QStringLiteral(": ") + possibly_sent_detail();
            tally.details.push_back(delivery_entry(QStringLiteral("skipped"), lost.sending_label(), std::nullopt, {},
                                                   possibly_sent_detail()));
            ++tally.possibly_sent;
        }
        // Named now, wherever the run limit ends this run.
        for (std::size_t index : _matching.unclear) {
            const Delivery &delivery = deliveries[index];
            _warn_unclear(delivery.label);
            const QString detail = _unclear_detail(_row(index));
            tally.skipped_messages << delivery.label + QStringLiteral(": ") + detail;
            tally.details.push_back(
                delivery_entry(QStringLiteral("skipped"), delivery.label, delivery.recipients, {}, detail));
            ++tally.unclear;
        }
        _store_matching();
    } else {
        if (open) {
            _match_rows(deliveries);
            _record_rows_not_mailed(deliveries, max_emails);
        }
        _start_rows(deliveries, now);
    }
}

// A row whose mail may have gone out (noted before a crash, or never confirmed by the
// server) is passed over with a warning, never mailed again.
void ScheduledSendRun::_pass_possibly_sent(const Delivery &delivery, OccurrenceRow &row, Tally &tally,
                                           const QStringList &attachments) {
    _warn_possibly_sent(delivery.label);
    tally.skipped_messages << delivery.label + QStringLiteral(": ") + possibly_sent_detail();
    tally.details.push_back(delivery_entry(QStringLiteral("skipped"), delivery.label, delivery.recipients,
                                           attachments, possibly_sent_detail()));
    _mark_handled(row, row_outcome::POSSIBLY_SENT);
    ++tally.possibly_sent;
}

WorkflowExecutionResult ScheduledSendRun::_result(const std::vector<Delivery> &deliveries, qint64 max_emails,
                                                  const Tally &tally) const {
    const qint64 sent = tally.sent, failed = tally.failures.size(), skipped = tally.skipped_messages.size();
    WorkflowExecutionResult result;
    const FormatArgs counts = {{QStringLiteral("sent"), QString::number(sent)},
                               {QStringLiteral("failed"), QString::number(failed)}};
    if (failed) {
        result.status = sent ? QStringLiteral("warning") : QStringLiteral("error");
        result.summary = _engine._format_translation(QStringLiteral("schedule_workflow.summary_sent_failed"),
                                                     QStringLiteral("Sent {sent} scheduled emails, {failed} failed"),
                                                     counts);
    } else if (sent) {
        result.status = QStringLiteral("success");
        result.summary = _engine._format_translation(QStringLiteral("schedule_workflow.summary_sent"),
                                                     QStringLiteral("Sent {sent} scheduled emails"), counts);
    } else if (skipped) {
        result.status = QStringLiteral("idle");
        result.summary = _engine.td(QStringLiteral("schedule_workflow.summary_skipped_all"),
                                    QStringLiteral("Scheduled run skipped all recipients"));
    } else {
        // Every delivery was mailed by an earlier, interrupted run of this occurrence.
        result.status = QStringLiteral("idle");
        result.summary = _engine.td(QStringLiteral("schedule_workflow.summary_found_none"),
                                    QStringLiteral("Scheduled run found no recipients to send"));
    }
    // A row that may not have gone out, or may have been left out, wants the user's eye.
    if ((tally.possibly_sent || tally.unclear) && result.status != QLatin1String("error"))
        result.status = QStringLiteral("warning");
    result.summary += _refused.summary_ending();
    if (tally.limit_reached)
        result.summary += _engine.td(QStringLiteral("common.limit_reached_suffix"), QStringLiteral(" (run limit reached)"));
    result.detail = _scheduled_run_detail(deliveries.size(), sent, tally.skipped_messages, tally.failures, max_emails,
                                          tally.limit_reached);
    result.record_history = sent || failed || skipped;
    result.interrupted = tally.stopped;
    result.stats = Json::object();
    result.stats["recipients_total"] = deliveries.size();
    result.stats["sent"] = sent;
    result.stats["skipped"] = skipped;
    result.stats["failed"] = failed;
    result.stats["max_emails_per_run"] = max_emails;
    result.stats["limit_reached"] = tally.limit_reached;
    result.stats["delivery_details"] = tally.details;
    _refused.count_into(result);
    return result;
}

void ScheduledSendRun::_send_row(const Delivery &delivery, OccurrenceRow &row, const std::vector<Delivery> &deliveries,
                                 const Settings &settings, Tally &tally) {
    QStringList attachments;
    try {
        attachments = _scheduled_attachments(delivery.context);
        std::vector<SmtpRefusedRecipient> refused;
        _engine._send_noted(
            _mailer, [&] { _note_sending(row, delivery.label, true); },
            [&] {
                refused = _engine._send_template_email(_workflow, delivery.context, delivery.recipients, attachments,
                                                       nullptr, QStringLiteral("send"), &_mailer);
            },
            [&] { _note_sending(row, delivery.label, false); });
        const QString detail = _refused.delivery_detail(
            delivery.label, refused,
            _engine.td(QStringLiteral("schedule_workflow.sent_successfully"),
                       QStringLiteral("Scheduled email sent successfully.")));
        ++tally.sent;
        tally.details.push_back(_engine._note_delivery(
            _workflow, delivery_entry(QStringLiteral("sent"), delivery.label, delivery.recipients, attachments, detail)));
        _mark_handled(row, row_outcome::SENT);
    } catch (const std::exception &error) {
        // A failing account or server fails every row alike: the run ends with one error
        // and the rows not yet mailed are left for the next run of this occurrence.
        if (is_account_failure(error) || is_store_failure(error)) {
            // With the rows handled before it.
            if (!tally.sent && tally.failures.isEmpty() && !tally.possibly_sent && !tally.unclear) throw;
            WorkflowExecutionResult done = _result(deliveries, settings.max_emails, tally);
            throw RunFailedPartway(std::current_exception(), std::move(done.stats), std::move(done.summary));
        }
        if (is_unconfirmed_send(error)) {
            _pass_possibly_sent(delivery, row, tally, attachments);
        } else {
            tally.failures << delivery.label + QStringLiteral(": ") + error_text(error);
            tally.details.push_back(_engine._note_delivery(
                _workflow, delivery_entry(QStringLiteral("failed"), delivery.label, delivery.recipients, attachments,
                                          error_text(error))));
            _mark_handled(row, row_outcome::FAILED);
        }
    }
}

WorkflowExecutionResult ScheduledSendRun::run() {
    const QDateTime now = naive_now();
    const Json schedule = config_section(_workflow.config, "schedule");
    const auto open = open_schedule_occurrence(_workflow.config);
    _engine._validate_runtime_address_book_recipient_fields(_workflow, true, &_books);
    const std::vector<Delivery> deliveries = _scheduled_recipient_deliveries(base_context());
    if (deliveries.empty())
        throw AppError(_engine.td(QStringLiteral("schedule_workflow.no_recipients"),
                                  QStringLiteral("Scheduled workflow has no recipients")),
                       ErrorKind::Check);
    const Settings settings = _settings();
    Tally tally;
    _resume_or_start(open, schedule, now, deliveries, settings.max_emails, tally);

    for (std::size_t index = 0; index < deliveries.size(); ++index) {
        const Delivery &delivery = deliveries[index];
        OccurrenceRow &row = _row(index);
        if (!row.waiting()) {  // handled by an earlier run of this occurrence, or unclear
            if (row.sending()) _pass_possibly_sent(delivery, row, tally);
            continue;
        }
        if (tally.sent >= settings.max_emails) {
            tally.limit_reached = true;
            break;
        }
        if (_engine.stop_requested()) {
            tally.stopped = true;
            break;
        }
        if (delivery.recipients.to.isEmpty()) {
            tally.skipped_messages << _engine._format_translation(
                QStringLiteral("schedule_workflow.skipped_no_recipient"),
                QStringLiteral("{label}: no recipient email resolved"), {{QStringLiteral("label"), delivery.label}});
            tally.details.push_back(delivery_entry(
                QStringLiteral("skipped"), delivery.label, delivery.recipients, {},
                _engine.td(QStringLiteral("schedule_workflow.no_recipient_email_resolved"),
                           QStringLiteral("No recipient email resolved."))));
            _mark_handled(row, row_outcome::SKIPPED);
            continue;
        }
        _send_row(delivery, row, deliveries, settings, tally);
        if (settings.pause > 0 && index + 1 < deliveries.size() && tally.sent < settings.max_emails)
            _pause(settings.pause);
    }
    // Every row handled closes the occurrence; the run limit and a stop only pause it.
    if (!tally.stopped && !tally.limit_reached) runtime_state(_workflow).erase(PROGRESS_KEY);

    return _result(deliveries, settings.max_emails, tally);
}

}  // namespace

WorkflowExecutionResult run_scheduled_send(RunnerServices &engine, Workflow &workflow) {
    return ScheduledSendRun(engine, workflow).run();
}

}  // namespace envelorix
