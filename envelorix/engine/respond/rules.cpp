// The responder's checks before a fetch, and its rules over a message: which rule holds,
// and with which address-book row.

#include "envelorix/engine/respond/run.h"

namespace envelorix::respond_detail {

// --- Checks before the fetch ------------------------------------------------------------------

void RespondRun::require_unique_values(const std::vector<AddressBookRow> &rows, const QString &column,
                                       const QString &label) const {
    if (const auto failure = workflow_rules::check_column_uniqueness(rows, column, label))
        throw check_error(failure->text(_engine.format_translation_fn()));
}

// A placeholder of the sender rule selects the row by the sender's address, so its column
// must hold addresses; every rule placeholder must select at most one row. The editor's source
// check applies the same rules before the workflow is saved.
void RespondRun::validate_responder_rules() const {
    if (!address_book_mode(_recipients)) return;
    const auto id = book_id(_recipients);
    if (!id)
        throw check_error(_engine.td(QStringLiteral("workflow.runtime.address_book_required_for_mode"),
                                     QStringLiteral("Recipient mode 'address_book' requires selecting an address book.")));
    const std::vector<AddressBookRow> &rows = _books.rows(*id);
    if (rows.empty()) return;

    for (const RuleField &rule : RULE_FIELDS) {
        const bool sender = rule.field == &FetchedMessage::from;
        for (const QString &column : placeholder_names(rule_text(_mailbox, rule))) {
            const QString label = QStringLiteral("%1 field '%2'").arg(QLatin1String(rule.label), column);
            if (sender) {
                if (const auto failure = workflow_rules::check_email_column_values(rows, column, label, true))
                    throw check_error(failure->text(_engine.format_translation_fn()));
            }
            require_unique_values(rows, column, label);
        }
    }
}

IMAPAccount RespondRun::imap_account() const {
    if (_workflow.imap_account_id)
        for (const IMAPAccount &account : _engine.storage().list_imap_accounts())
            if (account.id == _workflow.imap_account_id) return account;
    throw check_error(_engine.td(QStringLiteral("workflow.imap_required_runtime"),
                                 QStringLiteral("Workflow requires an IMAP account")));
}


// --- Rules ------------------------------------------------------------------------------------

RuleCheck RespondRun::rule_check(const FetchedMessage &message, const RuleField &rule, const Json &context) const {
    const QString text = rule_text(_mailbox, rule);
    if (render_regex_rule_template(text, context).trimmed().isEmpty()) return {MatchOutcome::NoMatch, {}, {}};
    // The subject as the user reads it, whatever its encoded words hold.
    // Searched where it stands: a copy of a large body would cost its size again.
    QStringView value = QStringView(message.*rule.field).trimmed();
    QString subject;
    if (rule.field == &FetchedMessage::subject) {
        subject = rule_header_text(value.toString()).trimmed();
        value = subject;
    }
    RuleCheck check = check_regex_rules(text, value, context, _rules_budget);
    check.field = QLatin1String(rule.field_name);
    return check;
}

const AddressBook *RespondRun::rule_address_book() const {
    const auto id = book_id(_recipients);
    return id ? _books.book(*id) : nullptr;
}

// Rules without placeholders only filter messages; the rules that name address-book fields
// pick the one row whose values make every one of them hold. No rule at all answers every
// message a person wrote (machine-sent mail was left out before). A rule that could not be
// checked leaves the message unchecked unless the outcome is known without it: another rule
// fails, or no row can be chosen whatever it gives.
std::optional<RespondRun::Match> RespondRun::match_context(const FetchedMessage &message, RuleCheck &check) const {
    _rules_budget = MatchBudget(BoundedRegex::TIME_LIMIT_MS, [this] { return _engine.stop_requested(); });
    check = RuleCheck{};
    Json base = build_email_context(message, stop());
    const bool has_placeholders = !responder_rule_placeholder_names(_mailbox).isEmpty();
    if (address_book_mode(_recipients)) {
        if (!book_id(_recipients))
            throw check_error(_engine.td(QStringLiteral("workflow.runtime.address_book_required_for_mode"),
                                         QStringLiteral("Recipient mode 'address_book' requires selecting an address book.")));
        if (!has_placeholders)
            throw check_error(_engine.td(
                QStringLiteral("workflow.runtime.respond_rule_placeholder_required"),
                QStringLiteral("Respond to Emails in address-book recipient mode requires at least one address-book "
                               "placeholder in sender, subject, or body rule.")));
    }
    std::vector<const RuleField *> selecting;
    for (const RuleField &rule : RULE_FIELDS) {
        const QString text = rule_text(_mailbox, rule);
        if (text.isEmpty()) continue;
        if (!placeholder_names(text).isEmpty()) {
            selecting.push_back(&rule);
        } else {
            check = both_hold(check, rule_check(message, rule, base));
            if (check.outcome == MatchOutcome::NoMatch) return std::nullopt;
        }
    }
    if (selecting.empty()) {
        if (!check.holds()) return std::nullopt;
        return Match{std::move(base), std::nullopt};  // moved: it holds the body twice
    }
    const RuleCheck fixed = check;
    check = RuleCheck{MatchOutcome::NoMatch, {}, {}};

    const auto book = rule_address_book();
    if (!book) return std::nullopt;
    // A row's values go into the message's context for its checks and come out after, so the
    // body, which may be large, is never copied per row.
    const auto put_row = [&](const AddressBookRow &row, std::vector<std::pair<std::string, std::optional<Json>>> *was) {
        const auto put = [&](const std::string &key, Json value) {
            if (was) {
                auto it = base.find(key);
                was->emplace_back(key, it == base.end() ? std::nullopt : std::optional<Json>(std::move(*it)));
            }
            base[key] = std::move(value);
        };
        for (auto it = row.begin(); it != row.end(); ++it) put(it.key(), it.value());
        put("Addressbook", Json{{book->name.toStdString(), row}});
    };
    std::optional<Json> chosen;  // the row of the first candidate
    std::size_t candidates = 0;
    std::optional<RuleCheck> row_unchecked;  // a row the rules could not be checked with
    for (const AddressBookRow &row : _books.rows(*book->id)) {
        if (_rules_budget.stopped()) {  // the run ends on the stop before this message is decided
            check = {MatchOutcome::Unchecked, {}, {}};
            return std::nullopt;
        }
        std::vector<std::pair<std::string, std::optional<Json>>> was;
        put_row(row, &was);
        RuleCheck row_check;
        for (const RuleField *rule : selecting) {
            row_check = both_hold(row_check, rule_check(message, *rule, base));
            if (row_check.outcome == MatchOutcome::NoMatch) break;
        }
        for (auto it = was.rbegin(); it != was.rend(); ++it) {
            if (it->second) base[it->first] = std::move(*it->second);
            else base.erase(it->first);
        }
        if (row_check.holds()) {
            if (++candidates == 1) chosen = row;
        } else if (row_check.outcome == MatchOutcome::Unchecked && !row_unchecked) {
            row_unchecked = row_check;
        }
    }
    if (candidates == 0 && !row_unchecked) return std::nullopt;
    if (!fixed.holds()) {
        check = fixed;
        return std::nullopt;
    }
    if (candidates > 1)
        throw check_error(_engine._format_translation(
            QStringLiteral("respond.address_book_lookup_ambiguous"),
            QStringLiteral("Responder address-book lookup is ambiguous for workflow '{workflow_name}'. The configured "
                           "sender/subject/body trigger matched {count} rows."),
            {{QStringLiteral("workflow_name"), _workflow.name},
             {QStringLiteral("count"), QString::number(candidates)}}));
    if (row_unchecked) {
        check = *row_unchecked;
        return std::nullopt;
    }
    check = RuleCheck{};
    put_row(*chosen, nullptr);
    return Match{std::move(base), std::move(chosen)};
}


}  // namespace envelorix::respond_detail
