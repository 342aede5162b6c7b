#pragma once

// Mail profiles as the user sees them, built from the two account tables that share a
// name: listing, name checks, saving and deleting both halves, and the default accounts.

#include "envelorix/lang/translation.h"
#include "envelorix/core/models.h"

#include <QString>
#include <optional>
#include <vector>

namespace envelorix {

class Storage;

struct MailProfileRecord {
    QString profile_name;
    QString profile_description;
    std::optional<SMTPAccount> smtp_account;
    std::optional<IMAPAccount> imap_account;
    QString mode_label;

    bool has_smtp() const { return smtp_account.has_value(); }
    bool has_imap() const { return imap_account.has_value(); }
};

class MailProfileRepository {
public:
    explicit MailProfileRepository(Storage &storage, TranslateFn translate = english_translate());

    // Sorted by name in plain code-point order ("Zeta" before "alpha").
    std::vector<MailProfileRecord> list_profiles() const;
    // True when another profile has the name (trimmed, lower-cased); only the first match
    // in listing order decides.
    bool profile_name_exists(const QString &profile_name, OptionalId current_smtp_id = std::nullopt,
                             OptionalId current_imap_id = std::nullopt) const;
    // Checks both halves' names before writing either, so a refused half leaves nothing
    // changed; then saves them, each keeping the default flag to itself when set.
    void save_profile(const std::optional<SMTPAccount> &smtp_account,
                      const std::optional<IMAPAccount> &imap_account) const;
    void delete_profile(const MailProfileRecord &profile) const;
    std::optional<SMTPAccount> default_profile_smtp_account() const;
    std::optional<IMAPAccount> default_imap_account() const;

private:
    QString _mode_label(bool has_smtp, bool has_imap) const;
    template <typename Account>
    // `kind` names the message keys (storage.duplicate_<kind>), `label` the English noun.
    void _check_name(const std::vector<Account> &stored, const Account &account, const QString &kind,
                     const QString &label) const;

    Storage &_storage;
    TranslateFn _translate;
};

}  // namespace envelorix
