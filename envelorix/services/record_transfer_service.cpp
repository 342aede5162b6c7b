/*
 * Moves mail profiles, SMTP and IMAP accounts, template sets, address books, workflows and a whole
 * configuration between the store and JSON file objects. Export turns store lists into arrays of
 * record items; a template set is exported with every stored language variant sharing its name
 * key, plus the images those variants use. Import first builds each record through a per-type
 * builder that checks fields, ports, JSON lists, image paths and workflow categories. Each
 * collection importer then matches stored records by name key to choose between update and create,
 * saves, and adds one report line per item or variant instead of stopping the run. A full
 * configuration goes through two calls: parse_full_config checks everything and throws on the
 * first fault, then replace_full_config writes the images and hands every list to the store.
 */
#include "envelorix/services/record_transfer_service.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/record_fields.h"
#include "envelorix/core/utils.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/services/template_image_transfer.h"
#include "envelorix/store/storage.h"

#include <QDir>
#include <map>
#include <set>

namespace envelorix {

namespace {

// Gives the member as text only when it is present and a string; a missing key, null or number all
// read as an empty string, just like absence.
QString text_member(const Json &fields, const char *key) {
    const auto it = fields.find(key);
    return it != fields.end() && it->is_string() ? it->get<QString>() : QString();
}

// Errors about the structure of a full configuration payload use this untranslated message with
// the Check kind, so callers handle them like any other field check.
AppError full_config_error(const QString &message) { return AppError(message, ErrorKind::Check); }

// The same login: an update from a file, which carries no password, keeps the stored one only
// for the account it was entered for.
template <typename Account>
bool same_login(const Account &stored, const Account &imported) {
    // The host is compared without case after trimming, while the username is only trimmed, so
    // "Smtp.Host " matches "smtp.host" but "Ann" does not match "ann".
    return unicode_lower(stored.host.trimmed()) == unicode_lower(imported.host.trimmed()) &&
           stored.username.trimmed() == imported.username.trimmed();
}

// Only a non-empty string counts as a password; null, a number or "" all count as none, which lets
// the stored password be kept.
bool carries_password(const Json &object) {
    const auto it = object.find("password");
    return it != object.end() && it->is_string() && !it->get_ref<const std::string &>().empty();
}

// Takes the stored password over when the file has none and the login stays; tells whether
// the account still needs one entered.
template <typename Account>
bool keep_stored_password(Account &imported, const Json &object, const std::optional<Account> &stored) {
    if (stored && !carries_password(object) && same_login(*stored, imported)) {
        imported.password = stored->password;
        // A token the key cannot read stays stored as it is (the store keeps it on save).
        imported.password_unreadable = stored->password_unreadable;
    }
    // The result is true when a username is set but the account has neither a password nor an
    // unreadable token. For example, username "ann", no password in the file and a different host
    // leaves the password empty, so the caller adds a note. An account without a username never
    // asks for a password.
    return !imported.username.trimmed().isEmpty() && imported.password.isEmpty() && !imported.password_unreadable;
}

// Only the keys of WORKFLOW_CATEGORIES are searched, with an exact, case-sensitive comparison; the
// labels play no part.
bool is_workflow_category(const QString &category) {
    for (const auto &[key, label] : WORKFLOW_CATEGORIES)
        if (key == category) return true;
    return false;
}

}  // namespace

// Keeps only the image path entries that resolve inside the template images folder. When nothing
// is dropped, the input text is returned unchanged; otherwise the kept entries are written out
// again as compact JSON. A value that is not an array yields "[]".
QString template_image_paths_inside_folder(const QString &image_paths_json) {
    const Json list = parse_json_text(image_paths_json, Json::array());
    // The trailing slash makes the prefix test exact, so a sibling folder whose name merely begins
    // with the same text does not pass startsWith.
    const QString folder = QDir::cleanPath(template_images_dir()) + QLatin1Char('/');
    Json kept = Json::array();
    bool dropped = !list.is_array();
    if (list.is_array()) {
        for (const Json &entry : list) {
            if (!entry.is_string()) {
                dropped = true;
                continue;
            }
            const QString path = entry.get<QString>();
            // Checked as written and as the engine resolves it: "../" or an absolute path that
            // leaves the folder would otherwise attach any file of the computer to a mail.
            if (path.trimmed().isEmpty() || path.contains(QStringLiteral("://"))) {
                dropped = true;
                continue;
            }
            // cleanPath collapses "..", so an entry like "a/../../x" resolves above the folder,
            // fails the prefix test and is dropped.
            if (QDir::cleanPath(resolve_template_image_path(path)).startsWith(folder))
                kept.push_back(entry);
            else
                dropped = true;
        }
    }
    // Returning the original text when every entry passed keeps the file's exact formatting in the
    // stored record.
    return dropped ? to_compact_json(kept) : image_paths_json;
}

// The two translation callbacks serve both this service's own messages and the _transfer helper,
// which validates required names during import.
RecordTransferService::RecordTransferService(const Storage &storage, const MailProfileRepository &profiles,
                                             TranslateFn translate, FormatTranslationFn format_translation)
    : _storage(storage),
      _profiles(profiles),
      _translate(translate),
      _format_translation(format_translation),
      _transfer(std::move(translate), std::move(format_translation)) {}

// --- Export ------------------------------------------------------------------------------------

Json RecordTransferService::sanitized_smtp_export(const SMTPAccount &account) { return record_export_item(account); }

Json RecordTransferService::sanitized_imap_export(const IMAPAccount &account) { return record_export_item(account); }

// Each profile becomes its name plus an item for each account, or JSON null where the profile has
// no such account; import_mail_profiles reads that null as absent.
Json RecordTransferService::profile_export_items(const std::vector<MailProfileRecord> &profiles) {
    Json items = Json::array();
    for (const MailProfileRecord &profile : profiles) {
        Json item = Json::object();
        item["profile_name"] = profile.profile_name;
        item["smtp_account"] = profile.smtp_account ? sanitized_smtp_export(*profile.smtp_account) : Json();
        item["imap_account"] = profile.imap_account ? sanitized_imap_export(*profile.imap_account) : Json();
        items.push_back(std::move(item));
    }
    return items;
}

// Each selected record stands for its whole set. The set is found by name key, and a key already
// exported or empty is skipped, so selecting "Offer" in both en and de yields one item holding all
// stored variants of "Offer".
Json RecordTransferService::template_export_items(const std::vector<MailTemplate> &selected,
                                                  const std::vector<MailTemplate> &stored) {
    Json items = Json::array();
    std::set<QString> exported;
    for (const MailTemplate &record : selected) {
        const QString key = name_key(record.name);
        if (key.isEmpty() || !exported.insert(key).second) continue;
        std::vector<MailTemplate> variants;
        for (const MailTemplate &variant : stored)
            if (name_key(variant.name) == key) variants.push_back(variant);
        // When the store holds no variant under that key, the selected record itself is exported
        // as the only variant.
        if (variants.empty()) variants.push_back(record);
        Json list = Json::array();
        // Default language first, then by language code, as the store lists them.
        std::stable_sort(variants.begin(), variants.end(), [](const MailTemplate &a, const MailTemplate &b) {
            // Two variants that differ in the default flag are ordered default first; otherwise
            // they are compared by lower-cased language code. stable_sort keeps ties in the
            // store's order.
            if (a.is_default_language != b.is_default_language) return a.is_default_language;
            return unicode_lower(a.lang_code) < unicode_lower(b.lang_code);
        });
        for (const MailTemplate &variant : variants) list.push_back(record_export_item(variant));
        // The set's images travel with it, so it shows and sends them in another installation.
        items.push_back({{"name", record.name}, {"variants", list}, {"template_images", template_images_for_export(variants)}});
    }
    return items;
}

Json RecordTransferService::address_book_export_items(const std::vector<AddressBook> &books) {
    Json items = Json::array();
    for (const AddressBook &book : books) items.push_back(record_export_item(book));
    return items;
}

Json RecordTransferService::workflow_export_items(const std::vector<Workflow> &workflows) const {
    Json items = Json::array();
    for (const Workflow &workflow : workflows) {
        // Listed workflows carry no run memory; it is read from the store for the export.
        Workflow record = workflow;
        // A configuration that is not an object becomes an empty one, and any "runtime" it holds
        // is erased before the store's run memory is read. An export therefore never carries stale
        // runtime, and carries none when there is no id or the stored memory is empty.
        if (!record.config.is_object()) record.config = Json::object();
        record.config.erase("runtime");
        if (record.id) {
            const Json runtime = _storage.run_memory().load(*record.id);
            if (runtime.is_object() && !runtime.empty()) record.config["runtime"] = runtime;
        }
        items.push_back(record_export_item(record));
    }
    return items;
}

// Builds the payload that parse_full_config accepts: the type and version 1, settings, and the
// five lists. Templates form one flat list of variants here, not sets. The images are collected
// from all stored variants.
Json RecordTransferService::full_config(const AppSettings &settings) const {
    Json payload = Json::object();
    payload["type"] = FULL_CONFIG_TYPE;
    payload["version"] = 1;
    payload["settings"] = settings.to_dict();
    Json smtp = Json::array(), imap = Json::array(), templates = Json::array();
    for (const SMTPAccount &account : _storage.list_smtp_accounts()) smtp.push_back(sanitized_smtp_export(account));
    for (const IMAPAccount &account : _storage.list_imap_accounts()) imap.push_back(sanitized_imap_export(account));
    const std::vector<MailTemplate> variants = _storage.list_mail_templates();
    for (const MailTemplate &variant : variants) templates.push_back(record_export_item(variant));
    payload["smtp_accounts"] = smtp;
    payload["imap_accounts"] = imap;
    payload["mail_templates"] = templates;
    payload["address_books"] = address_book_export_items(_storage.list_address_books());
    payload["workflows"] = workflow_export_items(_storage.list_workflows());
    payload["template_images"] = template_images_for_export(variants);
    return payload;
}

// --- Records from file objects ---------------------------------------------------------------------

SMTPAccount RecordTransferService::smtp_record_from_import(const Json &object) const {
    // Starting from a default account's fields means keys missing in the file keep their defaults.
    // Unknown keys are not rejected, and the port is checked only after the record is built.
    Json fields = SMTPAccount().to_dict();
    fields.update(_checked_fields(object, fields, false));
    SMTPAccount account = record_from_map<SMTPAccount>(fields);
    _check_port(account.port);
    return account;
}

// Works the same way as the SMTP builder: the file's fields go over the defaults, unknown keys
// pass, and the port is checked afterwards.
IMAPAccount RecordTransferService::imap_record_from_import(const Json &object) const {
    Json fields = IMAPAccount().to_dict();
    fields.update(_checked_fields(object, fields, false));
    IMAPAccount account = record_from_map<IMAPAccount>(fields);
    _check_port(account.port);
    return account;
}

// reject_unknown is passed through: collection import refuses unknown keys, full configuration
// import does not. Image paths leaving the images folder are stripped from every imported variant.
MailTemplate RecordTransferService::template_record_from_import(const Json &object, bool reject_unknown) const {
    Json fields = MailTemplate().to_dict();
    fields.update(_checked_fields(object, fields, reject_unknown));
    MailTemplate variant = record_from_map<MailTemplate>(fields);
    variant.image_paths_json = template_image_paths_inside_folder(variant.image_paths_json);
    return variant;
}

AddressBook RecordTransferService::address_book_record_from_import(const Json &object, bool reject_unknown) const {
    Json fields = AddressBook().to_dict();
    fields.update(_checked_fields(object, fields, reject_unknown));
    AddressBook book = record_from_map<AddressBook>(fields);
    // A book whose rows no lookup can read would only ever find nobody.
    _check_json_list(book.columns_json, "columns_json");
    _check_json_list(book.entries_json, "entries_json");
    return book;
}

// Builds a workflow from a file object and checks its category and the shape of its configuration
// sections, filling in the category's default configuration where the file gives none.
Workflow RecordTransferService::workflow_record_from_import(const Json &object) const {
    // Null reads as absent for the texts, and a configuration that is no object as none: the
    // category's defaults stand in for it, as for a record without one.
    Json given = object;
    // Only fields backed by a QString member are cleared when null; for example {"name": null}
    // loses its key, so the default name stands.
    for (const RecordField<Workflow> &field : record_fields<Workflow>())
        if (std::holds_alternative<QString Workflow::*>(field.member) && given.contains(field.key) &&
            given.at(field.key).is_null())
            given.erase(field.key);
    if (given.contains("config") && !given.at("config").is_object()) given.erase("config");
    // The defaults come from to_record, the same shape that Workflow::from_record reads at the
    // end.
    const Json defaults = Workflow().to_record();
    // The record holds only the file's checked fields, with absent keys left absent; the
    // contains() tests below rely on that.
    Json record = _checked_fields(given, defaults, false);
    // A workflow of an unknown category would sit idle for ever without a word.
    if (record.contains("category") && !is_workflow_category(text_member(record, "category")))
        throw AppError(_format_translation(QStringLiteral("import.error_unknown_category"),
                                           QStringLiteral("Field '{field}' names no workflow category: '{category}'."),
                                           {{QStringLiteral("field"), QStringLiteral("category")},
                                            {QStringLiteral("category"), text_member(record, "category")}}),
                       ErrorKind::Check);
    // Without a category in the file, the default Workflow's category chooses the default
    // configuration.
    const QString category = record.contains("category") ? text_member(record, "category") : Workflow().category;
    if (!record.contains("config")) {
        record["config"] = default_workflow_config(category);
    } else {
        const Json sections = default_workflow_config(category);
        // A key must hold an object when it is one of the category's default sections or
        // "runtime"; for example {"template": 5} throws, while an unknown key such as {"extra": 5}
        // passes unchanged.
        for (auto it = record.at("config").begin(); it != record.at("config").end(); ++it) {
            if (it->is_object() || (!sections.contains(it.key()) && it.key() != "runtime")) continue;
            throw AppError(_format_translation(QStringLiteral("import.error_config_section"),
                                               QStringLiteral("Section '{section}' of field 'config' must be a JSON "
                                                              "object."),
                                               {{QStringLiteral("section"), QString::fromStdString(it.key())}}),
                           ErrorKind::Check);
        }
    }
    return Workflow::from_record(record);
}

// --- Collection imports -----------------------------------------------------------------------------

void RecordTransferService::import_mail_profiles(const std::vector<Json> &items, ImportReport &report) const {
    // Profiles are listed once, so matching uses the state from before this import; profiles saved
    // during the loop are not in the list.
    const std::vector<MailProfileRecord> current = _profiles.list_profiles();
    int number = 0;
    for (const Json &item : items) {
        // The label is computed before any check so that a failing item can still be reported;
        // number counts items from 1 and names unnamed ones by their place.
        const QString label = _label_or(item, "profile_name", QStringLiteral("message.unnamed_profile"),
                                        QStringLiteral("Unnamed profile"), ++number);
        try {
            _check_text_member(item, "profile_name");
            const QString name = text_member(item, "profile_name").trimmed();
            if (name.isEmpty())
                throw AppError(_translate(QStringLiteral("profile.name_required"), QStringLiteral("Profile name is required.")),
                               ErrorKind::Check);
            const MailProfileRecord *existing = nullptr;
            // When several stored profiles share the name key, the last one in the list wins.
            for (const MailProfileRecord &profile : current)
                if (name_key(profile.profile_name) == name_key(name)) existing = &profile;
            // Every value is checked before anything is deleted or saved.
            const auto account_object = [&](const char *key) -> std::optional<Json> {
                const auto it = item.find(key);
                if (it == item.end() || it->is_null()) return std::nullopt;
                if (!it->is_object()) throw _field_error(QString::fromLatin1(key), false);
                return *it;
            };
            const std::optional<Json> smtp_object = account_object("smtp_account");
            const std::optional<Json> imap_object = account_object("imap_account");
            if (!smtp_object && !imap_object) {
                // Nothing to store, and an existing profile is not emptied by such an item.
                report.add(QStringLiteral("skipped"), name,
                           _translate(QStringLiteral("message.profile_has_no_mail_settings"),
                                      QStringLiteral("This profile has no outgoing or incoming mail settings yet.")));
                continue;
            }
            std::optional<SMTPAccount> smtp;
            std::optional<IMAPAccount> imap;
            QStringList notes;
            if (smtp_object) {
                smtp = smtp_record_from_import(*smtp_object);
                // The stored account's id is reused, so saving updates it in place. The account
                // name is always set to the profile name, whatever the file says.
                smtp->id = existing && existing->smtp_account ? existing->smtp_account->id : std::nullopt;
                smtp->name = name;
                if (keep_stored_password(*smtp, *smtp_object, existing ? existing->smtp_account : std::nullopt))
                    notes << _translate(QStringLiteral("import.profile_smtp_password_needed"),
                                        QStringLiteral("The SMTP password must be entered again in Email Profiles."));
            }
            if (imap_object) {
                imap = imap_record_from_import(*imap_object);
                imap->id = existing && existing->imap_account ? existing->imap_account->id : std::nullopt;
                imap->name = name;
                if (keep_stored_password(*imap, *imap_object, existing ? existing->imap_account : std::nullopt))
                    notes << _translate(QStringLiteral("import.profile_imap_password_needed"),
                                        QStringLiteral("The IMAP password must be entered again in Email Profiles."));
            }
            // An existing profile loses any account the item leaves out, so an item with only SMTP
            // settings deletes the stored IMAP account. This runs only after both builders
            // succeeded.
            if (existing) {
                if (!smtp && existing->smtp_account && existing->smtp_account->id)
                    _storage.delete_record(TABLE_SMTP_ACCOUNTS, *existing->smtp_account->id);
                if (!imap && existing->imap_account && existing->imap_account->id)
                    _storage.delete_record(TABLE_IMAP_ACCOUNTS, *existing->imap_account->id);
            }
            _profiles.save_profile(smtp, imap);
            // Password notes are joined with a space; the note is empty when both passwords were
            // kept or given.
            report.add(existing ? QStringLiteral("updated") : QStringLiteral("created"), name, notes.join(QLatin1Char(' ')));
        } catch (const std::exception &error) {
            // Any std::exception fails only this item, and the loop goes on with the next one.
            report.add(QStringLiteral("failed"), label, error_text(error));
        }
    }
}

void RecordTransferService::import_mail_templates(const std::vector<Json> &items, ImportReport &report) const {
    // Stored variants and address book ids are read once, before any set of this import is saved.
    const std::vector<MailTemplate> current = _storage.list_mail_templates();
    std::set<qint64> book_ids;
    for (const AddressBook &book : _storage.list_address_books())
        if (book.id) book_ids.insert(*book.id);
    int number = 0;
    for (const Json &item : items) {
        const QString label = _label_or(item, "name", QStringLiteral("message.unnamed_template_set"),
                                        QStringLiteral("Unnamed template set"), ++number);
        QString set_name;
        Json variants;
        TemplateImageFiles images;
        try {
            _check_text_member(item, "name");
            set_name = _transfer.validate_required_name(item);
            // A missing "variants" key gives an empty list; such a set then reaches the empty
            // check below and is not reported at all.
            variants = item.value("variants", Json::array());
            if (!variants.is_array())
                throw AppError(_translate(QStringLiteral("template.import_variants_list_required"),
                                          QStringLiteral("Template import entry is missing a valid variants list.")),
                               ErrorKind::Check);
            // Older files carry no images.
            if (const auto given = item.find("template_images"); given != item.end() && !given->is_null()) {
                if (!given->is_object()) throw _field_error(QStringLiteral("template_images"), false);
                // Images are parsed here but written only after every variant of the set has
                // passed its checks.
                images = template_images_from_file(*given, _format_translation);
            }
        } catch (const std::exception &error) {
            report.add(QStringLiteral("failed"), label, error_text(error));
            continue;
        }
        // Every variant is checked first; the set is stored whole or not at all.
        struct Checked {
            QString label;
            std::optional<MailTemplate> record;
            QString error;
            QString note;
            bool existed = false;
        };
        std::vector<Checked> checked;
        std::set<QString> languages;
        bool any_failed = false;
        for (const Json &variant : variants) {
            // A variant that is not an object is reported as skipped under the set name and does
            // not fail the set.
            if (!variant.is_object()) {
                report.add(QStringLiteral("skipped"), set_name,
                           _translate(QStringLiteral("template.import_ignored_non_object_variant"),
                                      QStringLiteral("Ignored a non-object variant entry.")));
                continue;
            }
            const auto lang_it = variant.find("lang_code");
            // The language from the file serves only the labels; it is "en" when absent or not a
            // string.
            QString given_lang = lang_it != variant.end() && lang_it->is_string() ? lang_it->get<QString>()
                                                                                    : QStringLiteral("en");
            // A code past every bound is refused below; the label shows only its start.
            if (given_lang.size() > IMPORT_MAX_NAME_CHARS) given_lang = given_lang.left(20) + QChar(0x2026);
            QString lang = unicode_lower(given_lang.trimmed());
            if (lang.isEmpty()) lang = QStringLiteral("en");
            Checked entry;
            try {
                // The set's name overrides each variant's own name, so every variant is saved into
                // this set.
                Json copy = variant;
                copy["name"] = set_name;
                MailTemplate record = template_record_from_import(copy, true);
                // Any note this step returns is shown on the variant's report line when the set is
                // saved.
                entry.note = _drop_missing_address_book(record, book_ids);
                const QString stored_lang = unicode_lower(record.lang_code.trimmed());
                if (stored_lang.isEmpty())
                    throw AppError(_translate(QStringLiteral("storage.mail_template_lang_required"),
                                              QStringLiteral("Mail template language code is required.")),
                                   ErrorKind::Check);
                // Language codes are compared by name key, so "EN" and "en " in one set collide
                // and that variant fails, which holds back the whole set.
                if (!languages.insert(name_key(stored_lang)).second)
                    throw AppError(_format_translation(QStringLiteral("storage.mail_template_lang_exists"),
                                                       QStringLiteral("A mail template language '{lang_code}' already "
                                                                      "exists for '{template_name}'."),
                                                       {{QStringLiteral("lang_code"), stored_lang},
                                                        {QStringLiteral("template_name"), set_name}}),
                                   ErrorKind::Check);
                // A stored variant with the same set name key and language key gives its id, so an
                // import updates rather than duplicates; for example "Offer [de]" replaces the
                // stored German variant.
                record.id = std::nullopt;
                for (const MailTemplate &stored : current)
                    if (name_key(stored.name) == name_key(set_name) && name_key(stored.lang_code) == name_key(lang))
                        record.id = stored.id;
                entry.existed = record.id.has_value();
                entry.label = set_name + QStringLiteral(" [") + lang + QLatin1Char(']');
                entry.record = std::move(record);
            } catch (const std::exception &error) {
                entry.label = set_name + QStringLiteral(" [") + given_lang + QLatin1Char(']');
                entry.error = error_text(error);
                any_failed = true;
            }
            checked.push_back(std::move(entry));
        }
        // A set with no object variants has nothing to save and gets no further report lines.
        if (checked.empty()) continue;
        if (!any_failed) {
            std::vector<MailTemplate> records;
            for (const Checked &entry : checked) records.push_back(*entry.record);
            try {
                // Images are written before the variants are saved. A failure in either marks
                // every variant of the set failed with the same message.
                write_template_images(images, _format_translation);
                _storage.save_mail_template_variants(records);
            } catch (const std::exception &error) {
                any_failed = true;
                for (Checked &entry : checked) entry.error = error_text(error);
            }
        }
        // Each variant reports once: created or updated when the set was saved, failed with its
        // own error, or skipped because another variant failed.
        for (const Checked &entry : checked) {
            if (!any_failed)
                report.add(entry.existed ? QStringLiteral("updated") : QStringLiteral("created"), entry.label, entry.note);
            else if (!entry.error.isEmpty())
                report.add(QStringLiteral("failed"), entry.label, entry.error);
            else
                report.add(QStringLiteral("skipped"), entry.label,
                           _translate(QStringLiteral("template.import_set_not_imported"),
                                      QStringLiteral("Not imported, because another variant of this set failed.")));
        }
    }
}

void RecordTransferService::import_address_books(const std::vector<Json> &items, ImportReport &report) const {
    // Books are listed once; a book saved earlier in this loop is not matched by a later item with
    // the same name.
    const std::vector<AddressBook> current = _storage.list_address_books();
    int number = 0;
    for (const Json &item : items) {
        const QString label = _label_or(item, "name", QStringLiteral("message.unnamed_address_book"),
                                        QStringLiteral("Unnamed address book"), ++number);
        try {
            _check_text_member(item, "name");
            // Field checks run before the name check, so a bad field is reported ahead of a
            // missing name.
            AddressBook book = address_book_record_from_import(item, true);
            const QString name = _transfer.validate_required_name(item);
            book.id = std::nullopt;
            for (const AddressBook &stored : current)
                if (name_key(stored.name) == name_key(name)) book.id = stored.id;
            const bool existed = book.id.has_value();
            _storage.save_address_book(book);
            // The report shows the book's name as it came from the file, not the trimmed name that
            // was matched.
            report.add(existed ? QStringLiteral("updated") : QStringLiteral("created"), book.name);
        } catch (const std::exception &error) {
            report.add(QStringLiteral("failed"), label, error_text(error));
        }
    }
}

void RecordTransferService::import_workflows(const std::vector<Json> &items, ImportReport &report) const {
    // Workflows and the id sets of accounts and template variants are read once, before any
    // workflow is saved.
    const std::vector<Workflow> current = _storage.list_workflows();
    // Ids are taken from the file as they are; those that name nothing here are told.
    std::set<qint64> smtp_ids, imap_ids, template_ids;
    for (const SMTPAccount &account : _storage.list_smtp_accounts())
        if (account.id) smtp_ids.insert(*account.id);
    for (const IMAPAccount &account : _storage.list_imap_accounts())
        if (account.id) imap_ids.insert(*account.id);
    for (const MailTemplate &variant : _storage.list_mail_templates())
        if (variant.id) template_ids.insert(*variant.id);
    int number = 0;
    for (const Json &item : items) {
        const QString label = _label_or(item, "name", QStringLiteral("message.unnamed_workflow"),
                                        QStringLiteral("Unnamed workflow"), ++number);
        try {
            // This throws for an unknown category or a malformed configuration section, and the
            // item is then reported as failed.
            Workflow workflow = workflow_record_from_import(item);
            const QString name = workflow.name.trimmed();
            if (name.isEmpty())
                throw AppError(_translate(QStringLiteral("workflow.name_required"), QStringLiteral("Workflow name is required.")),
                               ErrorKind::Check);
            workflow.id = std::nullopt;
            for (const Workflow &stored : current)
                if (name_key(stored.name) == name_key(name)) workflow.id = stored.id;
            const bool existed = workflow.id.has_value();
            // The run memory the file carries replaces the stored one whole, in the file's order
            // (which decides what the memory cap forgets first); a file without one keeps the
            // stored memory, so nothing already mailed goes out again.
            _storage.save_workflow(workflow, true);
            QStringList notes;
            // Adds a note only when an id is set and names no stored record; the workflow is saved
            // in any case.
            const auto note_missing = [&](const std::optional<qint64> &id, const std::set<qint64> &known,
                                          const char *key, const char *fallback) {
                if (id && !known.count(*id))
                    notes << _format_translation(QLatin1String(key), QLatin1String(fallback),
                                                 {{QStringLiteral("id"), QString::number(*id)}});
            };
            note_missing(workflow.smtp_account_id, smtp_ids, "import.workflow_smtp_account_missing",
                         "Its SMTP account {id} does not exist here.");
            note_missing(workflow.imap_account_id, imap_ids, "import.workflow_imap_account_missing",
                         "Its IMAP account {id} does not exist here.");
            // The template id is read from the "template" section's "template_id". For example
            // {"template": {"template_id": 42}} with no stored variant 42 adds "Its template 42
            // does not exist here." A missing or non-object section gives no id.
            const Json template_section =
                workflow.config.is_object() ? workflow.config.value("template", Json::object()) : Json();
            note_missing(template_section.is_object() ? json_optional_id(template_section.value("template_id", Json()))
                                                      : std::nullopt,
                         template_ids, "import.workflow_template_missing", "Its template {id} does not exist here.");
            report.add(existed ? QStringLiteral("updated") : QStringLiteral("created"), name, notes.join(QLatin1Char(' ')));
        } catch (const std::exception &error) {
            report.add(QStringLiteral("failed"), label, error_text(error));
        }
    }
}

// --- Full configuration ---------------------------------------------------------------------------

FullConfig RecordTransferService::parse_full_config(const Json &payload) const {
    // Checks the payload's structure in a fixed order: object, type and version, the settings
    // object, then the five lists; the first fault throws.
    if (!payload.is_object()) throw full_config_error(QStringLiteral("Full config import must contain a JSON object."));
    const Json type = payload.value("type", Json());
    const Json version = payload.value("version", Json());
    // Version 1 is accepted as the integer 1 or the float 1.0; the string "1" or 2 is refused.
    const bool version_one = (json_is_integer(version) && version.get<qint64>() == 1) ||
                             (version.is_number_float() && version.get<double>() == 1.0);
    if (!type.is_string() || type.get<QString>() != FULL_CONFIG_TYPE || !version_one)
        throw full_config_error(QStringLiteral("Unsupported full config backup format."));
    if (!payload.value("settings", Json()).is_object())
        throw full_config_error(QStringLiteral("Full config import is missing a valid 'settings' object."));
    // These five lists must exist as arrays; "template_images" is optional and is checked after
    // them.
    static const char *const lists[] = {"smtp_accounts", "imap_accounts", "mail_templates", "address_books",
                                        "workflows"};
    for (const char *key : lists)
        if (!payload.value(key, Json()).is_array())
            throw full_config_error(
                QStringLiteral("Full config import is missing a valid '%1' list.").arg(QLatin1String(key)));

    FullConfig config;
    // A setting of the wrong type would silently become its default.
    const Json &settings = payload.at("settings");
    const Json setting_defaults = AppSettings().to_dict();
    // Only keys known to the default settings are type-checked, and unknown keys are skipped. A
    // string default needs a string and a boolean default a boolean; any other default needs an
    // integer, so "true" for a boolean setting fails with a "settings: " prefix.
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        const auto expected = setting_defaults.find(it.key());
        if (expected == setting_defaults.end()) continue;
        const bool ok = expected->is_string()    ? it->is_string()
                        : expected->is_boolean() ? it->is_boolean()
                                                 : json_is_integer(*it);
        try {
            if (!ok) throw _field_error(QString::fromStdString(it.key()), false);
            // Every string setting is limited to IMPORT_MAX_NAME_CHARS characters.
            if (it->is_string())
                _check_text_length(QString::fromStdString(it.key()), it->get_ref<const std::string &>(),
                                   IMPORT_MAX_NAME_CHARS);
        } catch (const AppError &error) {
            throw AppError(QStringLiteral("settings: %1").arg(error.message()), ErrorKind::Check);
        }
    }
    config.settings = AppSettings::from_dict(settings);
    // Runs take on every entry of one list. A non-object entry throws at once naming the list;
    // otherwise the record is built first and then checked against the list's own id set, and any
    // error is prefixed with the entry's label.
    const auto each_object = [&](const char *key, const auto &take) {
        std::set<qint64> ids;
        int number = 0;
        for (const Json &entry : payload.at(key)) {
            ++number;
            if (!entry.is_object())
                throw full_config_error(QStringLiteral("Full config import has an entry in '%1' that is not a JSON "
                                                       "object.")
                                            .arg(QLatin1String(key)));
            try {
                take(entry);
                // The record is already pushed when this check throws, but the throw ends the
                // whole parse, so no partial configuration is returned.
                _check_full_config_entry(entry, ids);
            } catch (const AppError &error) {
                // The list and the entry (its name, or its place) go with the field, so the
                // user finds the entry.
                throw AppError(QStringLiteral("%1: %2").arg(_full_config_entry_label(key, entry, number), error.message()),
                               error.kind());
            }
        }
    };
    // Address books are parsed before mail templates so that the templates' bindings can be tested
    // against the file's books; workflows come last.
    each_object("smtp_accounts", [&](const Json &e) { config.smtp_accounts.push_back(smtp_record_from_import(e)); });
    each_object("imap_accounts", [&](const Json &e) { config.imap_accounts.push_back(imap_record_from_import(e)); });
    each_object("address_books",
                [&](const Json &e) { config.address_books.push_back(address_book_record_from_import(e, false)); });
    // Bindings are tested against the file's book ids, not the store's, since the replace swaps
    // the whole store for the file's records.
    std::set<qint64> book_ids;
    for (const AddressBook &book : config.address_books)
        if (book.id) book_ids.insert(*book.id);
    each_object("mail_templates", [&](const Json &e) {
        MailTemplate variant = template_record_from_import(e, false);
        // A full configuration refuses a variant without a language code as a missing required
        // field, and the whole parse fails.
        if (variant.lang_code.trimmed().isEmpty()) throw _required_field_error(QStringLiteral("lang_code"));
        if (const QString note = _drop_missing_address_book(variant, book_ids, BookSource::file); !note.isEmpty()) {
            // One line per set: its variants share the binding.
            const QString line = QStringLiteral("%1: %2").arg(_full_config_entry_label("mail_templates", e, 0), note);
            if (!config.notes.contains(line)) config.notes << line;
        }
        config.mail_templates.push_back(std::move(variant));
    });
    each_object("workflows", [&](const Json &e) { config.workflows.push_back(workflow_record_from_import(e)); });
    // The images are optional, but when present they must form an object.
    if (payload.contains("template_images")) {
        const Json &images = payload.at("template_images");
        if (!images.is_object())
            throw full_config_error(QStringLiteral("Full config import is missing a valid 'template_images' object."));
        config.template_images = template_images_from_file(images, _format_translation);
    }
    return config;
}

// Applies a configuration returned by parse_full_config. Only the images and the five record lists
// are used here; config.settings and config.notes are left to the caller.
void RecordTransferService::replace_full_config(const FullConfig &config) const {
    // The images first: should the replace fail, an image more in the folder harms nothing.
    write_template_images(config.template_images, _format_translation);
    _storage.replace_full_config(config.smtp_accounts, config.imap_accounts, config.mail_templates,
                                 config.address_books, config.workflows);
}

}  // namespace envelorix
