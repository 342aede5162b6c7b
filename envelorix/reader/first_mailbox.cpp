#include "envelorix/reader/first_mailbox.h"

#include "envelorix/mail/gmime_support.h"
#include "envelorix/mail/mail_text.h"

namespace envelorix {

namespace {

QString first_in(InternetAddressList *list) {
    const int count = list ? internet_address_list_length(list) : 0;
    for (int i = 0; i < count; ++i) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address))
            return QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))).trimmed();
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            InternetAddressList *members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
            if (members && internet_address_list_length(members) > 0) return first_in(members);
        }
    }
    return {};
}

// Whether the angle brackets pair up, each pair around one address at most: GMime's strict
// parser reads no mailbox otherwise, and GMime 3.2 leaves a string of its own behind when it
// gives up there (on "<a@x.test, b@x.test>" or a stray ">"), so such a text is told apart first.
bool brackets_pair_up(const QByteArray &value) {
    bool quoted = false;
    int comments = 0;
    bool in_angle = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && (quoted || comments > 0)) {
            ++i;
        } else if (quoted) {
            quoted = c != '"';
        } else if (comments > 0) {
            comments += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comments = 1;
        } else if (c == '<') {
            if (in_angle) return false;
            in_angle = true;
        } else if (c == '>') {
            if (!in_angle) return false;
            in_angle = false;
        } else if (in_angle && (c == ',' || c == ';')) {
            return false;
        }
    }
    return true;
}

}  // namespace

QString first_mailbox_address(const QByteArray &from_value) {
    ensure_gmime_initialized();
    const QByteArray unfolded = unfold_header(from_value);
    if (!brackets_pair_up(unfolded)) return {};
    // Strictly: a text the RFC does not read as mailboxes names none, rather than the one a
    // lenient reading guesses.
    GMimeParserOptions *options = g_mime_parser_options_new();
    g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    GObjectPtr<InternetAddressList> list(internet_address_list_parse(options, unfolded.constData()));
    g_mime_parser_options_free(options);
    return first_in(list.get());
}

}  // namespace envelorix
