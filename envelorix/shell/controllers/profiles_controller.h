#pragma once

// The email profiles page: its list and detail, the profile wizard and what is stored from
// it, guarded deletes and the connection test of a profile.

#include "envelorix/core/models.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/shell/controllers/page_controller.h"

#include <optional>
#include <vector>

namespace envelorix {

class MailProfilesManagerWidget;

class ProfilesController : public PageController {
    Q_OBJECT
public:
    using PageController::PageController;

    QWidget *build_page() override;
    void retranslate_page() override;
    void refresh(const std::optional<QString> &selected = std::nullopt) override;
    std::optional<QString> selected_name() const override;
    RecordBrowser *browser() const override;
    void refresh_detail();

    std::optional<MailProfileRecord> selected() const;
    std::vector<MailProfileRecord> selected_all() const;

    // The wizard on the accounts given (a new profile without); `scope` is both, smtp or imap.
    void open_wizard(const QString &scope, const std::optional<SMTPAccount> &smtp = std::nullopt,
                     const std::optional<IMAPAccount> &imap = std::nullopt);
    void edit_selected();
    void delete_selected();
    // Tests the selected profile's connections on a worker; one test at a time.
    void test_selected();
    // The answer of test `request_id`; an answer to an earlier request is dropped.
    void on_test_finished(int request_id, bool ok, const QString &detail);
    int test_request_count() const { return _test_request_id; }

private:
    MailProfilesManagerWidget *_page = nullptr;
    // Connection tests: the counter only grows; the active id is the one test in flight.
    int _test_request_id = 0;
    std::optional<int> _active_test_request_id;
};

}  // namespace envelorix
