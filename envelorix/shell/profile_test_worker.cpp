/*
 * Runs the SMTP test and then the IMAP test for whichever of the two accounts is given. It turns
 * the servers' answers, or the first exception, into an outcome whose text has both passwords
 * masked.
 */
#include "envelorix/shell/profile_test_worker.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/services/mail_service.h"

#include <QStringList>

namespace envelorix {

ProfileTestOutcome run_profile_connection_test(const MailService &mail_service,
                                               const std::optional<SMTPAccount> &smtp_account,
                                               const std::optional<IMAPAccount> &imap_account) {
    // A server may echo the password in its answer; the profile wizard hides it the same way.
    QStringList secrets;
    if (smtp_account) secrets << smtp_account->password;
    if (imap_account) secrets << imap_account->password;
    QStringList results;
    try {
        if (smtp_account) results << mail_service.test_smtp(*smtp_account);
        if (imap_account) results << mail_service.test_imap(*imap_account);
    } catch (const std::exception &error) {
        return {false, masked_secrets(error_text(error), secrets)};
    } catch (...) {
        return {false, QStringLiteral("Unknown error")};
    }
    // With neither account given, the outcome is ok with an empty detail; otherwise the answers
    // stand one per line, SMTP's first.
    return {true, masked_secrets(results.join(QLatin1Char('\n')), secrets)};
}

}  // namespace envelorix
