#pragma once

// The responder's rules over incoming messages, and what a message gives the answer to it:
// the context it is rendered with, the thread headers and the forwarded content.

#include "envelorix/core/json.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/services/mail_template_service.h"

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace envelorix {

// A rule is comma-separated alternatives, each a regular expression searched anywhere in
// the text without regard to case; a rule without alternatives holds always. The rule is
// split before `context` fills its "{key}" placeholders, so a value holding a comma stays
// one literal. An invalid expression raises.
QStringList split_regex_rules(const QString &rule);
bool matches_regex_rules(const QString &rule, const QString &value, const Json &context = Json::object());
// Each "{key}" of a context key (exact case) becomes the value's text, matched literally.
QString render_regex_rule_template(const QString &rule, const Json &context);
// Placeholder names of the sender, subject and body rules, each once, in order.
QStringList responder_rule_placeholder_names(const Json &mailbox);
Json build_email_context(const FetchedMessage &message);
QString message_fingerprint(const FetchedMessage &message);
// In-Reply-To and References naming the message; none when it has no Message-ID.
std::vector<std::pair<QString, QString>> thread_headers_for_message(const FetchedMessage &message);
// Subject, HTML and text of a forwarded message.
RenderedBundle compose_forward_email(const FetchedMessage &message);

}  // namespace envelorix
