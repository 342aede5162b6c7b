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

}  // namespace

QString first_mailbox_address(const QByteArray &from_value) {
    ensure_gmime_initialized();
    const QByteArray unfolded = unfold_header(from_value);
    // Strictly: a text the RFC does not read as mailboxes ("<a@x.test, b@x.test>") names none,
    // rather than the one a lenient reading guesses.
    GMimeParserOptions *options = g_mime_parser_options_new();
    g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    GObjectPtr<InternetAddressList> list(internet_address_list_parse(options, unfolded.constData()));
    g_mime_parser_options_free(options);
    return first_in(list.get());
}

}  // namespace envelorix
