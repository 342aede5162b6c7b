#pragma once

// One connection test of a mail profile on its own thread: SMTP first, then IMAP, stopping
// at the first failure. The worker touches no widget; its result travels by signal with the
// request id, so the window can drop a late answer to an earlier request.

#include "envelorix/core/models.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace envelorix {

class MailService;

class ProfileConnectionTestWorker : public QObject {
    Q_OBJECT
public:
    // The worker keeps its own share of the service, so the window may go away first.
    ProfileConnectionTestWorker(int request_id, std::shared_ptr<const MailService> mail_service,
                                std::optional<SMTPAccount> smtp_account, std::optional<IMAPAccount> imap_account);

    void run();

Q_SIGNALS:
    void finished(int request_id, bool ok, const QString &detail);

private:
    int _request_id;
    std::shared_ptr<const MailService> _mail_service;
    std::optional<SMTPAccount> _smtp_account;
    std::optional<IMAPAccount> _imap_account;
};

}  // namespace envelorix
