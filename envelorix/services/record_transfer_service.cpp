#include "envelorix/services/record_transfer_service.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/record_fields.h"
#include "envelorix/core/utils.h"
#include "envelorix/services/mail_template_service.h"
#include "envelorix/store/storage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <map>
#include <set>

namespace envelorix {

namespace {

QString text_member(const Json &fields, const char *key) {
    const auto it = fields.find(key);
    return it != fields.end() && it->is_string() ? it->get<QString>() : QString();
}

AppError full_config_error(const QString &message) { return AppError(message, ErrorKind::Check); }

// Blank text reads as an empty list; anything else must be a JSON list. Only checked, never
// built: a large address book costs no second copy.
bool holds_json_list(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return true;
    if (!trimmed.startsWith(QLatin1Char('['))) return false;
    const QByteArray bytes = trimmed.toUtf8();
    return Json::accept(bytes.constBegin(), bytes.constEnd());
}

bool is_workflow_category(const QString &category) {
    for (const auto &[key, label] : WORKFLOW_CATEGORIES)
        if (key == category) return true;
    return false;
}

bool is_digits(const QString &text) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    return digits.match(text).hasMatch();
}

}  // namespace

QString template_image_paths_inside_folder(const QString &image_paths_json) {
    const Json list = parse_json_text(image_paths_json, Json::array());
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
            if (QDir::cleanPath(resolve_template_image_path(path)).startsWith(folder))
                kept.push_back(entry);
            else
                dropped = true;
        }
    }
    return dropped ? to_compact_json(kept) : image_paths_json;
}

RecordTransferService::RecordTransferService(const Storage &storage, const MailProfileRepository &profiles,
                                             TranslateFn translate, FormatTranslationFn format_translation)
    : _storage(storage),
      _profiles(profiles),
      _translate(translate),
      _format_translation(format_translation),
      _transfer(std::move(translate), std::move(format_translation)) {}

AppError RecordTransferService::_field_error(const QString &key, bool unknown) const {
    const QString text =
        unknown ? _format_translation(QStringLiteral("import.error_unknown_field"), QStringLiteral("Unknown field '{field}'."),
                                      {{QStringLiteral("field"), key}})
                : _format_translation(QStringLiteral("import.error_field_type"),
                                      QStringLiteral("Field '{field}' has a value of the wrong type."),
                                      {{QStringLiteral("field"), key}});
    return AppError(text, ErrorKind::Check);
}

void RecordTransferService::_check_text_member(const Json &item, const char *key) const {
    const auto it = item.find(key);
    if (it != item.end() && !it->is_null() && !it->is_string()) throw _field_error(QString::fromLatin1(key), false);
}

// Keeps each known key whose value has the type of the record's default; a default of null
// marks an id, which may be a whole number, a text of digits or null.
Json RecordTransferService::_checked_fields(const Json &object, const Json &defaults, bool reject_unknown) const {
    Json fields = Json::object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto expected = defaults.find(it.key());
        if (expected == defaults.end()) {
            if (reject_unknown) throw _field_error(QString::fromStdString(it.key()), true);
            continue;
        }
        const Json &value = *it;
        bool ok = false;
        if (expected->is_null()) {
            if (value.is_null() || json_is_integer(value)) {
                fields[it.key()] = value;
                continue;
            }
            if (value.is_string() && is_digits(value.get<QString>().trimmed())) {
                fields[it.key()] = value.get<QString>().trimmed().toLongLong();
                continue;
            }
        } else if (expected->is_string()) {
            ok = value.is_string();
        } else if (expected->is_boolean()) {
            ok = value.is_boolean();
        } else if (expected->is_number_integer()) {
            ok = json_is_integer(value) && value.get<qint64>() >= INT_MIN && value.get<qint64>() <= INT_MAX;
        } else if (expected->is_object()) {
            ok = value.is_object();
        }
        if (!ok) throw _field_error(QString::fromStdString(it.key()), false);
        fields[it.key()] = value;
    }
    return fields;
}

// --- Export ------------------------------------------------------------------------------------

Json RecordTransferService::sanitized_smtp_export(const SMTPAccount &account) { return record_export_item(account); }

Json RecordTransferService::sanitized_imap_export(const IMAPAccount &account) { return record_export_item(account); }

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
        if (variants.empty()) variants.push_back(record);
        Json list = Json::array();
        // Default language first, then by language code, as the store lists them.
        std::stable_sort(variants.begin(), variants.end(), [](const MailTemplate &a, const MailTemplate &b) {
            if (a.is_default_language != b.is_default_language) return a.is_default_language;
            return unicode_lower(a.lang_code) < unicode_lower(b.lang_code);
        });
        for (const MailTemplate &variant : variants) list.push_back(record_export_item(variant));
        items.push_back({{"name", record.name}, {"variants", list}});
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

Json RecordTransferService::full_config(const AppSettings &settings) const {
    Json payload = Json::object();
    payload["type"] = FULL_CONFIG_TYPE;
    payload["version"] = 1;
    payload["settings"] = settings.to_dict();
    Json smtp = Json::array(), imap = Json::array(), templates = Json::array();
    for (const SMTPAccount &account : _storage.list_smtp_accounts()) smtp.push_back(sanitized_smtp_export(account));
    for (const IMAPAccount &account : _storage.list_imap_accounts()) imap.push_back(sanitized_imap_export(account));
    for (const MailTemplate &variant : _storage.list_mail_templates()) templates.push_back(record_export_item(variant));
    payload["smtp_accounts"] = smtp;
    payload["imap_accounts"] = imap;
    payload["mail_templates"] = templates;
    payload["address_books"] = address_book_export_items(_storage.list_address_books());
    payload["workflows"] = workflow_export_items(_storage.list_workflows());
    Json images = Json::object();
    const QDir folder(QFileInfo(template_images_dir()).canonicalFilePath());
    for (const Json &variant : templates) {
        const Json listed = parse_json_text(text_member(variant, "image_paths_json"), Json::array());
        if (!listed.is_array()) continue;
        for (const Json &entry : listed) {
            if (!entry.is_string()) continue;
            const std::optional<QString> path = confined_template_image(resolve_template_image_path(entry.get<QString>()));
            // The bundled images come with every installation.
            if (!path || path->startsWith(QStringLiteral(":/"))) continue;
            const std::string name = folder.relativeFilePath(*path).toStdString();
            if (images.contains(name)) continue;
            QFile file(*path);
            if (!file.open(QIODevice::ReadOnly))
                throw io_error(QStringLiteral("Could not read %1: %2").arg(*path, file.errorString()));
            images[name] = QString::fromLatin1(file.readAll().toBase64());
        }
    }
    payload["template_images"] = images;
    return payload;
}

// --- Records from file objects ---------------------------------------------------------------------

SMTPAccount RecordTransferService::smtp_record_from_import(const Json &object) const {
    Json fields = SMTPAccount().to_dict();
    fields.update(_checked_fields(object, fields, false));
    SMTPAccount account = record_from_map<SMTPAccount>(fields);
    _check_port(account.port);
    return account;
}

IMAPAccount RecordTransferService::imap_record_from_import(const Json &object) const {
    Json fields = IMAPAccount().to_dict();
    fields.update(_checked_fields(object, fields, false));
    IMAPAccount account = record_from_map<IMAPAccount>(fields);
    _check_port(account.port);
    return account;
}

// --- Content no run could use is refused, naming the field -----------------------------------

void RecordTransferService::_check_port(int port) const {
    if (port >= 1 && port <= 65535) return;
    throw AppError(_format_translation(QStringLiteral("import.error_port_range"),
                                       QStringLiteral("Field '{field}' must be a port number from 1 to 65535."),
                                       {{QStringLiteral("field"), QStringLiteral("port")}}),
                   ErrorKind::Check);
}

void RecordTransferService::_check_json_list(const QString &text, const char *field) const {
    if (holds_json_list(text)) return;
    throw AppError(_format_translation(QStringLiteral("import.error_json_list"),
                                       QStringLiteral("Field '{field}' must hold a JSON list."),
                                       {{QStringLiteral("field"), QString::fromLatin1(field)}}),
                   ErrorKind::Check);
}

void RecordTransferService::_check_address_book_reference(const MailTemplate &variant,
                                                          const std::set<qint64> &book_ids) const {
    if (!variant.address_book_id || book_ids.count(*variant.address_book_id)) return;
    throw AppError(_format_translation(QStringLiteral("import.error_unknown_address_book"),
                                       QStringLiteral("Field '{field}' names no address book: {id}."),
                                       {{QStringLiteral("field"), QStringLiteral("address_book_id")},
                                        {QStringLiteral("id"), QString::number(*variant.address_book_id)}}),
                   ErrorKind::Check);
}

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

Workflow RecordTransferService::workflow_record_from_import(const Json &object) const {
    // Null reads as absent for the texts, and a configuration that is no object as none: the
    // category's defaults stand in for it, as for a record without one.
    Json given = object;
    for (const RecordField<Workflow> &field : record_fields<Workflow>())
        if (std::holds_alternative<QString Workflow::*>(field.member) && given.contains(field.key) &&
            given.at(field.key).is_null())
            given.erase(field.key);
    if (given.contains("config") && !given.at("config").is_object()) given.erase("config");
    const Json defaults = Workflow().to_record();
    Json record = _checked_fields(given, defaults, false);
    // A workflow of an unknown category would sit idle for ever without a word.
    if (record.contains("category") && !is_workflow_category(text_member(record, "category")))
        throw AppError(_format_translation(QStringLiteral("import.error_unknown_category"),
                                           QStringLiteral("Field '{field}' names no workflow category: '{category}'."),
                                           {{QStringLiteral("field"), QStringLiteral("category")},
                                            {QStringLiteral("category"), text_member(record, "category")}}),
                       ErrorKind::Check);
    const QString category = record.contains("category") ? text_member(record, "category") : Workflow().category;
    if (!record.contains("config")) {
        record["config"] = default_workflow_config(category);
    } else {
        const Json sections = default_workflow_config(category);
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

QString RecordTransferService::_label_or(const Json &item, const char *key, const QString &fallback_key,
                                         const QString &fallback) const {
    const auto it = item.find(key);
    if (it != item.end() && it->is_string() && !it->get<QString>().isEmpty()) return it->get<QString>();
    if (it != item.end() && !it->is_null() && !it->is_string()) return py_str(*it);
    return _translate(fallback_key, fallback);
}

void RecordTransferService::import_mail_profiles(const std::vector<Json> &items, ImportReport &report) const {
    const std::vector<MailProfileRecord> current = _profiles.list_profiles();
    for (const Json &item : items) {
        const QString label =
            _label_or(item, "profile_name", QStringLiteral("message.unnamed_profile"), QStringLiteral("Unnamed profile"));
        try {
            _check_text_member(item, "profile_name");
            const QString name = text_member(item, "profile_name").trimmed();
            if (name.isEmpty())
                throw AppError(_translate(QStringLiteral("profile.name_required"), QStringLiteral("Profile name is required.")),
                               ErrorKind::Check);
            const MailProfileRecord *existing = nullptr;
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
            if (smtp_object) {
                smtp = smtp_record_from_import(*smtp_object);
                smtp->id = existing && existing->smtp_account ? existing->smtp_account->id : std::nullopt;
                smtp->name = name;
            }
            if (imap_object) {
                imap = imap_record_from_import(*imap_object);
                imap->id = existing && existing->imap_account ? existing->imap_account->id : std::nullopt;
                imap->name = name;
            }
            if (existing) {
                if (!smtp && existing->smtp_account && existing->smtp_account->id)
                    _storage.delete_record(TABLE_SMTP_ACCOUNTS, *existing->smtp_account->id);
                if (!imap && existing->imap_account && existing->imap_account->id)
                    _storage.delete_record(TABLE_IMAP_ACCOUNTS, *existing->imap_account->id);
            }
            _profiles.save_profile(smtp, imap);
            report.add(existing ? QStringLiteral("updated") : QStringLiteral("created"), name);
        } catch (const std::exception &error) {
            report.add(QStringLiteral("failed"), label, error_text(error));
        }
    }
}

void RecordTransferService::import_mail_templates(const std::vector<Json> &items, ImportReport &report) const {
    const std::vector<MailTemplate> current = _storage.list_mail_templates();
    std::set<qint64> book_ids;
    for (const AddressBook &book : _storage.list_address_books())
        if (book.id) book_ids.insert(*book.id);
    for (const Json &item : items) {
        const QString label = _label_or(item, "name", QStringLiteral("message.unnamed_template_set"),
                                        QStringLiteral("Unnamed template set"));
        QString set_name;
        Json variants;
        try {
            _check_text_member(item, "name");
            set_name = _transfer.validate_required_name(item);
            variants = item.value("variants", Json::array());
            if (!variants.is_array())
                throw AppError(_translate(QStringLiteral("template.import_variants_list_required"),
                                          QStringLiteral("Template import entry is missing a valid variants list.")),
                               ErrorKind::Check);
        } catch (const std::exception &error) {
            report.add(QStringLiteral("failed"), label, error_text(error));
            continue;
        }
        // Every variant is checked first; the set is stored whole or not at all.
        struct Checked {
            QString label;
            std::optional<MailTemplate> record;
            QString error;
            bool existed = false;
        };
        std::vector<Checked> checked;
        std::set<QString> languages;
        bool any_failed = false;
        for (const Json &variant : variants) {
            if (!variant.is_object()) {
                report.add(QStringLiteral("skipped"), set_name,
                           _translate(QStringLiteral("template.import_ignored_non_object_variant"),
                                      QStringLiteral("Ignored a non-object variant entry.")));
                continue;
            }
            const auto lang_it = variant.find("lang_code");
            const QString given_lang = lang_it != variant.end() && lang_it->is_string() ? lang_it->get<QString>()
                                                                                          : QStringLiteral("en");
            QString lang = unicode_lower(given_lang.trimmed());
            if (lang.isEmpty()) lang = QStringLiteral("en");
            Checked entry;
            try {
                Json copy = variant;
                copy["name"] = set_name;
                MailTemplate record = template_record_from_import(copy, true);
                _check_address_book_reference(record, book_ids);
                const QString stored_lang = unicode_lower(record.lang_code.trimmed());
                if (stored_lang.isEmpty())
                    throw AppError(_translate(QStringLiteral("storage.mail_template_lang_required"),
                                              QStringLiteral("Mail template language code is required.")),
                                   ErrorKind::Check);
                if (!languages.insert(name_key(stored_lang)).second)
                    throw AppError(_format_translation(QStringLiteral("storage.mail_template_lang_exists"),
                                                       QStringLiteral("A mail template language '{lang_code}' already "
                                                                      "exists for '{template_name}'."),
                                                       {{QStringLiteral("lang_code"), stored_lang},
                                                        {QStringLiteral("template_name"), set_name}}),
                                   ErrorKind::Check);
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
        if (checked.empty()) continue;
        if (!any_failed) {
            std::vector<MailTemplate> records;
            for (const Checked &entry : checked) records.push_back(*entry.record);
            try {
                _storage.save_mail_template_variants(records);
            } catch (const std::exception &error) {
                any_failed = true;
                for (Checked &entry : checked) entry.error = error_text(error);
            }
        }
        for (const Checked &entry : checked) {
            if (!any_failed)
                report.add(entry.existed ? QStringLiteral("updated") : QStringLiteral("created"), entry.label);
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
    const std::vector<AddressBook> current = _storage.list_address_books();
    for (const Json &item : items) {
        const QString label = _label_or(item, "name", QStringLiteral("message.unnamed_address_book"),
                                        QStringLiteral("Unnamed address book"));
        try {
            _check_text_member(item, "name");
            AddressBook book = address_book_record_from_import(item, true);
            const QString name = _transfer.validate_required_name(item);
            book.id = std::nullopt;
            for (const AddressBook &stored : current)
                if (name_key(stored.name) == name_key(name)) book.id = stored.id;
            const bool existed = book.id.has_value();
            _storage.save_address_book(book);
            report.add(existed ? QStringLiteral("updated") : QStringLiteral("created"), book.name);
        } catch (const std::exception &error) {
            report.add(QStringLiteral("failed"), label, error_text(error));
        }
    }
}

void RecordTransferService::import_workflows(const std::vector<Json> &items, ImportReport &report) const {
    const std::vector<Workflow> current = _storage.list_workflows();
    for (const Json &item : items) {
        const QString label =
            _label_or(item, "name", QStringLiteral("message.unnamed_workflow"), QStringLiteral("Unnamed workflow"));
        try {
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
            report.add(existed ? QStringLiteral("updated") : QStringLiteral("created"), name);
        } catch (const std::exception &error) {
            report.add(QStringLiteral("failed"), label, error_text(error));
        }
    }
}

// --- Full configuration ---------------------------------------------------------------------------

FullConfig RecordTransferService::parse_full_config(const Json &payload) const {
    if (!payload.is_object()) throw full_config_error(QStringLiteral("Full config import must contain a JSON object."));
    const Json type = payload.value("type", Json());
    const Json version = payload.value("version", Json());
    const bool version_one = (json_is_integer(version) && version.get<qint64>() == 1) ||
                             (version.is_number_float() && version.get<double>() == 1.0);
    if (!type.is_string() || type.get<QString>() != FULL_CONFIG_TYPE || !version_one)
        throw full_config_error(QStringLiteral("Unsupported full config backup format."));
    if (!payload.value("settings", Json()).is_object())
        throw full_config_error(QStringLiteral("Full config import is missing a valid 'settings' object."));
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
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        const auto expected = setting_defaults.find(it.key());
        if (expected == setting_defaults.end()) continue;
        const bool ok = expected->is_string()    ? it->is_string()
                        : expected->is_boolean() ? it->is_boolean()
                                                 : json_is_integer(*it);
        if (!ok)
            throw AppError(QStringLiteral("settings: %1").arg(_field_error(QString::fromStdString(it.key()), false).message()),
                           ErrorKind::Check);
    }
    config.settings = AppSettings::from_dict(settings);
    const auto each_object = [&](const char *key, const auto &take) {
        for (const Json &entry : payload.at(key)) {
            if (!entry.is_object())
                throw full_config_error(QStringLiteral("Full config import has an entry in '%1' that is not a JSON "
                                                       "object.")
                                            .arg(QLatin1String(key)));
            try {
                take(entry);
            } catch (const AppError &error) {
                // The list and the entry's name go with the field, so the user finds the entry.
                const auto name = entry.find("name");
                const QString where = name != entry.end() && name->is_string() && !name->get<QString>().isEmpty()
                                          ? QStringLiteral("%1 '%2'").arg(QLatin1String(key), name->get<QString>())
                                          : QString::fromLatin1(key);
                throw AppError(QStringLiteral("%1: %2").arg(where, error.message()), error.kind());
            }
        }
    };
    each_object("smtp_accounts", [&](const Json &e) { config.smtp_accounts.push_back(smtp_record_from_import(e)); });
    each_object("imap_accounts", [&](const Json &e) { config.imap_accounts.push_back(imap_record_from_import(e)); });
    each_object("address_books",
                [&](const Json &e) { config.address_books.push_back(address_book_record_from_import(e, false)); });
    std::set<qint64> book_ids;
    for (const AddressBook &book : config.address_books)
        if (book.id) book_ids.insert(*book.id);
    each_object("mail_templates", [&](const Json &e) {
        MailTemplate variant = template_record_from_import(e, false);
        _check_address_book_reference(variant, book_ids);
        config.mail_templates.push_back(std::move(variant));
    });
    each_object("workflows", [&](const Json &e) { config.workflows.push_back(workflow_record_from_import(e)); });
    if (payload.contains("template_images")) {
        const Json &images = payload.at("template_images");
        if (!images.is_object())
            throw full_config_error(QStringLiteral("Full config import is missing a valid 'template_images' object."));
        for (auto it = images.begin(); it != images.end(); ++it) {
            const QString name = QString::fromStdString(it.key());
            const QString clean = QDir::cleanPath(name);
            // Only names inside the template image folder: a file must not write elsewhere.
            const bool inside = !name.isEmpty() && clean == name && !QDir::isAbsolutePath(name) &&
                                !name.contains(QLatin1Char('\\')) && clean != QStringLiteral("..") &&
                                !clean.startsWith(QStringLiteral("../")) && clean != QStringLiteral(".");
            const auto decoded = it->is_string()
                                     ? QByteArray::fromBase64Encoding(it->get<std::string>().c_str(),
                                                                      QByteArray::AbortOnBase64DecodingErrors)
                                     : QByteArray::FromBase64Result{};
            if (!inside || !it->is_string() || !decoded)
                throw full_config_error(
                    QStringLiteral("Full config import has an invalid template image '%1'.").arg(name));
            config.template_images.emplace_back(clean, *decoded);
        }
    }
    return config;
}

void RecordTransferService::replace_full_config(const FullConfig &config) const {
    // The images first: should the replace fail, an image more in the folder harms nothing.
    const QDir folder(template_images_dir());
    for (const auto &[name, bytes] : config.template_images) {
        const QString target = folder.filePath(name);
        QFile existing(target);
        if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes) continue;
        existing.close();
        save_file_atomically(target, bytes);
    }
    _storage.replace_full_config(config.smtp_accounts, config.imap_accounts, config.mail_templates,
                                 config.address_books, config.workflows);
}

}  // namespace envelorix
