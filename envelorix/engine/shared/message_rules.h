#pragma once

// The rules over incoming messages, as the responder and the archive move check them, and what
// a message gives the responder's answer to it: the context it is rendered with, the thread
// headers and the forwarded content.

#include "envelorix/core/bounded_regex.h"
#include "envelorix/core/json.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/services/mail_template_service.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <utility>
#include <vector>

namespace envelorix {

// What testing a rule, or all the rules of an item, found. Unchecked: the regular-expression
// engine ran out of its budget on `alternative` before the answer was known.
struct RuleCheck {
    MatchOutcome outcome = MatchOutcome::Match;
    QString alternative;  // as the rule writes it
    QString field;        // what it was tested against: "sender", "subject", "body"

    bool holds() const { return outcome == MatchOutcome::Match; }
    // "The rule '...' could not be checked against the ..." for an unchecked one.
    QString unchecked_text() const;
};

// All of several rules hold. One that fails decides, whatever the others gave; otherwise one
// that could not be checked leaves the answer unknown.
RuleCheck both_hold(const RuleCheck &first, const RuleCheck &second);

// Mail that a machine sent: out-of-office notes, list and bulk mail, bounces and our own
// answers coming back. Answering it could start a mail loop between two responders.
bool is_automatic_message(const FetchedMessage &message);

// A rule is comma-separated alternatives, each a regular expression searched anywhere in
// the text without regard to case; a rule without alternatives holds always. The rule is
// split before `context` fills its "{key}" placeholders, so a value holding a comma stays
// one literal. An alternative that matches decides; one the engine could not check leaves
// the rule unchecked unless a later one matches. An invalid expression raises. The searches
// take their time from `budget`, shared by the rules of one message (see MatchBudget); without
// one they have a budget of their own.
QStringList split_regex_rules(const QString &rule);
RuleCheck check_regex_rules(const QString &rule, QStringView value, const Json &context, MatchBudget &budget);
RuleCheck check_regex_rules(const QString &rule, QStringView value, const Json &context = Json::object());
// A subject as a rule reads it: encoded words decoded and line breaks (which decoding can
// bring) turned into one blank each, as the user sees it.
QString rule_header_text(const QString &header);
// Each "{key}" of a context key (exact case) becomes the value's text, matched literally.
QString render_regex_rule_template(const QString &rule, const Json &context);
// Placeholder names of the sender, subject and body rules, each once, in order.
QStringList responder_rule_placeholder_names(const Json &mailbox);
// The context an answer to the message is rendered with. Its cost grows with the body:
// `stop`, asked between pieces of a few MB, ends it with MailStoppedError when it says so.
Json build_email_context(const FetchedMessage &message, const std::function<bool()> &stop = {});
// What tells a message from another in the run memory: its Message-ID, else a digest of its
// addresses, subject, body and part names (`stop` as for the context).
QString message_fingerprint(const FetchedMessage &message, const std::function<bool()> &stop = {});
// In-Reply-To and References naming the message; none when it has no Message-ID.
std::vector<std::pair<QString, QString>> thread_headers_for_message(const FetchedMessage &message);
// Subject, HTML and text of a forwarded message. Takes the message's body and HTML, letting
// each go once it is written into the forward: a large message is not held twice over.
RenderedBundle compose_forward_email(FetchedMessage &&message);

}  // namespace envelorix
