/*
 * Presents the stored SMTP and IMAP accounts as mail profiles. list_profiles pairs the two tables
 * by a key taken from each account's name, so an SMTP account and an IMAP account with the same
 * trimmed name form one profile. profile_name_exists and default_profile_smtp_account both work
 * over that merged, sorted list. save_profile and delete_profile go back to the two account tables
 * through the shared Storage. Saving checks every given name before writing either account, and an
 * account marked default then has Storage clear the defaults of that table, given the saved id.
 */
#include "envelorix/services/mail_profile_repository.h"

#include "envelorix/core/errors.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"

#include <algorithm>
#include <map>

namespace envelorix {

namespace {

// The trimmed account name, or for an unnamed account the prefix and the id, such as smtp-7, or
// smtp-None when there is no id. Emptiness is tested before trimming, so a name of blanks alone
// yields an empty key rather than a prefixed one.
template <typename Account>
QString profile_key(const Account &account, const char *prefix) {
    QString key = account.name;
    if (key.isEmpty()) key = QString::fromLatin1(prefix) + (account.id ? QString::number(*account.id) : QStringLiteral("None"));
    return key.trimmed();
}

// Profiles by key, kept in order of first appearance until sorted.
class ProfileIndex {
public:
    // Returns the profile already under key, or appends a new one named key. The map stores
    // indexes into the vector, and a returned reference stays valid only until the next new key is
    // added.
    MailProfileRecord &at(const QString &key) {
        auto it = _positions.find(key);
        if (it != _positions.end()) return _profiles[it->second];
        _positions.emplace(key, _profiles.size());
        MailProfileRecord profile;
        profile.profile_name = key;
        _profiles.push_back(std::move(profile));
        return _profiles.back();
    }
    // Moves the profiles out, after which this index holds none.
    std::vector<MailProfileRecord> take() { return std::move(_profiles); }

private:
    std::map<QString, size_t> _positions;
    std::vector<MailProfileRecord> _profiles;
};

template <typename Account>
void take_description(MailProfileRecord &profile, const Account &account) {
    // Only a blank description is filled, so the first account that has one keeps it.
    if (profile.profile_description.trimmed().isEmpty())
        profile.profile_description = account.profile_description.trimmed();
}

}  // namespace

MailProfileRepository::MailProfileRepository(Storage &storage, TranslateFn translate)
    : _storage(storage), _translate(std::move(translate)) {}

// Falls through to incoming only whenever has_smtp is false, since every profile list_profiles
// builds has at least one side.
QString MailProfileRepository::_mode_label(bool has_smtp, bool has_imap) const {
    if (has_smtp && has_imap)
        return _translate(QStringLiteral("mail_profile.mode_outgoing_incoming"), QStringLiteral("Outgoing + Incoming"));
    if (has_smtp) return _translate(QStringLiteral("mail_profile.mode_outgoing_only"), QStringLiteral("Outgoing only"));
    return _translate(QStringLiteral("mail_profile.mode_incoming_only"), QStringLiteral("Incoming only"));
}

// Keys compare exactly here, so names that differ only in case form two profiles.
std::vector<MailProfileRecord> MailProfileRepository::list_profiles() const {
    const std::vector<SMTPAccount> smtp_accounts = _storage.list_smtp_accounts();
    const std::vector<IMAPAccount> imap_accounts = _storage.list_imap_accounts();
    ProfileIndex index;
    // A later account of the same table and key replaces the earlier half; the description
    // comes from the first account, SMTP accounts first, that has one.
    for (const SMTPAccount &account : smtp_accounts) {
        MailProfileRecord &profile = index.at(profile_key(account, "smtp-"));
        profile.smtp_account = account;
        take_description(profile, account);
    }
    for (const IMAPAccount &account : imap_accounts) {
        MailProfileRecord &profile = index.at(profile_key(account, "imap-"));
        profile.imap_account = account;
        take_description(profile, account);
    }
    std::vector<MailProfileRecord> profiles = index.take();
    // Plain code-point order: upper-case letters before lower-case ones.
    std::stable_sort(profiles.begin(), profiles.end(), [](const MailProfileRecord &a, const MailProfileRecord &b) {
        const QList<uint> left = a.profile_name.toUcs4();
        const QList<uint> right = b.profile_name.toUcs4();
        return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
    });
    // Labels are set after merging, when both sides of each profile are known.
    for (MailProfileRecord &profile : profiles) profile.mode_label = _mode_label(profile.has_smtp(), profile.has_imap());
    return profiles;
}

// True when another profile already uses the name, both trimmed and lowered by unicode_lower. The
// first profile in sorted order whose name matches decides. It counts as the profile being edited
// only when, for each side, the account id equals the given id, or that side and its id are both
// absent. Example: when editing SMTP id 3 alone, a match holding SMTP 3 and no IMAP returns false.
bool MailProfileRepository::profile_name_exists(const QString &profile_name, OptionalId current_smtp_id,
                                                OptionalId current_imap_id) const {
    const QString probe = unicode_lower(profile_name.trimmed());
    for (const MailProfileRecord &profile : list_profiles()) {
        if (unicode_lower(profile.profile_name.trimmed()) != probe) continue;
        const bool same_smtp = profile.smtp_account ? profile.smtp_account->id == current_smtp_id : !current_smtp_id;
        const bool same_imap = profile.imap_account ? profile.imap_account->id == current_imap_id : !current_imap_id;
        return !(same_smtp && same_imap);
    }
    return false;
}

template <typename Account>
void MailProfileRepository::_check_name(const std::vector<Account> &stored, const Account &account,
                                        const QString &kind, const QString &label) const {
    // Blank names are refused. Other names are compared through ascii_lower, so only ASCII letters
    // ignore case.
    const QString name = account.name.trimmed();
    // Whole sentences per kind: the article and word order around the noun vary by language.
    if (name.isEmpty())
        throw storage_error(_translate(QStringLiteral("storage.name_required_") + kind,
                                       label + QStringLiteral(" name is required.")));
    const QString probe = ascii_lower(name);
    // An id of 0 counts as unsaved, the same as no id.
    const bool is_new = !account.id || *account.id == 0;
    for (const Account &row : stored) {
        if (ascii_lower(row.name.trimmed()) != probe) continue;
        // The first stored row with the same name decides: the account itself passes, and any
        // other row is a duplicate.
        if (!is_new && row.id == account.id) return;
        throw storage_error(format_with(_translate, QStringLiteral("storage.duplicate_") + kind,
                                        QStringLiteral("An ") + label + QStringLiteral(" named '{name}' already exists."),
                                        {{QStringLiteral("name"), name}}));
    }
}

void MailProfileRepository::save_profile(const std::optional<SMTPAccount> &smtp_account,
                                         const std::optional<IMAPAccount> &imap_account) const {
    // Both names are checked before either account is saved, so a clashing IMAP name leaves the
    // SMTP account unwritten too.
    if (smtp_account)
        _check_name(_storage.list_smtp_accounts(), *smtp_account, QStringLiteral("smtp_account"),
                    QStringLiteral("SMTP account"));
    if (imap_account)
        _check_name(_storage.list_imap_accounts(), *imap_account, QStringLiteral("imap_account"),
                    QStringLiteral("IMAP account"));
    if (smtp_account) {
        const qint64 id = _storage.save_smtp_account(*smtp_account);
        // Passes the id returned by the save, since a new account has no id before it is stored.
        if (smtp_account->is_default) _storage.clear_default_smtp_accounts(id);
    }
    if (imap_account) {
        const qint64 id = _storage.save_imap_account(*imap_account);
        if (imap_account->is_default) _storage.clear_default_imap_accounts(id);
    }
}

void MailProfileRepository::delete_profile(const MailProfileRecord &profile) const {
    // Only sides that were stored, having an id, are deleted.
    if (profile.smtp_account && profile.smtp_account->id)
        _storage.delete_record(TABLE_SMTP_ACCOUNTS, *profile.smtp_account->id);
    if (profile.imap_account && profile.imap_account->id)
        _storage.delete_record(TABLE_IMAP_ACCOUNTS, *profile.imap_account->id);
}

// The first profile in sorted order whose SMTP account is default, or whose IMAP side is default,
// gives its SMTP account. A profile without an SMTP account is passed over even when its IMAP side
// is default.
std::optional<SMTPAccount> MailProfileRepository::default_profile_smtp_account() const {
    for (const MailProfileRecord &profile : list_profiles()) {
        if (!profile.smtp_account) continue;
        if (profile.smtp_account->is_default || (profile.imap_account && profile.imap_account->is_default))
            return profile.smtp_account;
    }
    return std::nullopt;
}

// Reads the IMAP table directly, in the order Storage lists it, not the sorted profiles.
std::optional<IMAPAccount> MailProfileRepository::default_imap_account() const {
    for (const IMAPAccount &account : _storage.list_imap_accounts())
        if (account.is_default) return account;
    return std::nullopt;
}

}  // namespace envelorix
