#pragma once

// One connection test of a mail profile, run as a worker job: SMTP first, then IMAP,
// stopping at the first failure. It touches no widget and throws nothing.

#include "envelorix/core/models.h"

#include <QString>
#include <optional>

namespace envelorix {

class MailService;

struct ProfileTestOutcome {
    bool ok = false;
    QString detail;  // the servers' answers or the failure, with the passwords masked
};

ProfileTestOutcome run_profile_connection_test(const MailService &mail_service,
                                               const std::optional<SMTPAccount> &smtp_account,
                                               const std::optional<IMAPAccount> &imap_account);

}  // namespace envelorix
