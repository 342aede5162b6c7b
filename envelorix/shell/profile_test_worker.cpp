#include "envelorix/shell/profile_test_worker.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"
#include "envelorix/services/mail_service.h"

#include <QStringList>

namespace envelorix {

ProfileConnectionTestWorker::ProfileConnectionTestWorker(int request_id,
                                                         std::shared_ptr<const MailService> mail_service,
                                                         std::optional<SMTPAccount> smtp_account,
                                                         std::optional<IMAPAccount> imap_account)
    : _request_id(request_id),
      _mail_service(std::move(mail_service)),
      _smtp_account(std::move(smtp_account)),
      _imap_account(std::move(imap_account)) {}

void ProfileConnectionTestWorker::run() {
    // A server may echo the password in its answer; the profile wizard hides it the same way.
    QStringList secrets;
    if (_smtp_account) secrets << _smtp_account->password;
    if (_imap_account) secrets << _imap_account->password;
    QStringList results;
    try {
        if (_smtp_account) results << _mail_service->test_smtp(*_smtp_account);
        if (_imap_account) results << _mail_service->test_imap(*_imap_account);
    } catch (const std::exception &error) {
        Q_EMIT finished(_request_id, false, masked_secrets(error_text(error), secrets));
        return;
    } catch (...) {
        Q_EMIT finished(_request_id, false, QStringLiteral("Unknown error"));
        return;
    }
    Q_EMIT finished(_request_id, true, masked_secrets(results.join(QLatin1Char('\n')), secrets));
}

}  // namespace envelorix
