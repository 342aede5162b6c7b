#pragma once

// What the collection files and the full-configuration backup hold, and how their items
// become stored records: the export items of each record kind (never a password), the
// item-by-item imports with their report, and the full configuration that replaces every
// definition at once. Every value read from a file is type-checked; an item with a value of
// the wrong type fails with the key named instead of being coerced.

#include "envelorix/core/errors.h"
#include "envelorix/core/json.h"
#include "envelorix/core/models.h"
#include "envelorix/lang/translation.h"
#include "envelorix/services/import_bounds.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/services/manager_transfer_service.h"
#include "envelorix/services/template_image_transfer.h"

#include <QString>
#include <QStringList>
#include <set>
#include <vector>

namespace envelorix {

class Storage;

// The records of a full-configuration file, checked and ready to replace the stored ones.
struct FullConfig {
    AppSettings settings;
    std::vector<SMTPAccount> smtp_accounts;
    std::vector<IMAPAccount> imap_accounts;
    std::vector<MailTemplate> mail_templates;
    std::vector<AddressBook> address_books;
    std::vector<Workflow> workflows;
    // The template images the file carries: the name inside the template image folder and
    // the bytes. Older files carry none.
    TemplateImageFiles template_images;
    // What was taken other than the file gives it, one line each, for the closing message.
    QStringList notes;
};

inline const QString FULL_CONFIG_TYPE = QStringLiteral("envelorix_full_config");

class RecordTransferService {
public:
    RecordTransferService(const Storage &storage, const MailProfileRepository &profiles,
                          TranslateFn translate = english_translate(),
                          FormatTranslationFn format_translation = english_format_translation());

    // --- Export items ------------------------------------------------------------------
    static Json sanitized_smtp_export(const SMTPAccount &account);
    static Json sanitized_imap_export(const IMAPAccount &account);
    static Json profile_export_items(const std::vector<MailProfileRecord> &profiles);
    // One item per selected set (by trimmed, lower-cased name), with the set's stored variants.
    static Json template_export_items(const std::vector<MailTemplate> &selected,
                                      const std::vector<MailTemplate> &stored);
    static Json address_book_export_items(const std::vector<AddressBook> &books);
    // Each workflow's record with its stored run memory, so a restored workflow knows which
    // files and messages it has already handled.
    Json workflow_export_items(const std::vector<Workflow> &workflows) const;
    // The settings and every stored definition, in the store's order, and the bytes of the
    // template images the templates name (under "template_images"), so a restore in another
    // data folder shows and sends them.
    Json full_config(const AppSettings &settings) const;

    // --- Collection imports: one outcome per item (or variant); an item's failure never
    // stops the others. Matching uses the records stored before the first item.
    void import_mail_profiles(const std::vector<Json> &items, ImportReport &report) const;
    void import_mail_templates(const std::vector<Json> &items, ImportReport &report) const;
    void import_address_books(const std::vector<Json> &items, ImportReport &report) const;
    void import_workflows(const std::vector<Json> &items, ImportReport &report) const;

    // --- Full configuration ---------------------------------------------------------------
    // Checks the structure and builds every record; throws AppError and changes nothing.
    FullConfig parse_full_config(const Json &payload) const;
    // The file's template images written into the template image folder (a file already
    // holding the same bytes is left alone), then one transaction: every definition replaced
    // by those of the file, ids kept.
    void replace_full_config(const FullConfig &config) const;

    // --- Records from file objects (type-checked) -------------------------------------------
    // Unknown keys are ignored; the password is empty when the object has none.
    SMTPAccount smtp_record_from_import(const Json &object) const;
    IMAPAccount imap_record_from_import(const Json &object) const;
    // With `reject_unknown`, a key that is no field fails naming it; image paths outside the
    // template image folder are dropped.
    MailTemplate template_record_from_import(const Json &object, bool reject_unknown) const;
    AddressBook address_book_record_from_import(const Json &object, bool reject_unknown) const;
    // Unknown keys are ignored; null texts read as absent; a configuration that is missing or
    // no object is the category's default. An unknown category, or a section of the
    // configuration that is no object, fails naming it.
    Workflow workflow_record_from_import(const Json &object) const;

private:
    AppError _field_error(const QString &key, bool unknown) const;
    // A member that is present must be text (null counts as absent).
    void _check_text_member(const Json &item, const char *key) const;
    Json _checked_fields(const Json &object, const Json &defaults, bool reject_unknown) const;
    // `number` counts the items of the file from 1.
    QString _label_or(const Json &item, const char *key, const QString &fallback_key, const QString &fallback,
                      int number) const;
    void _check_text_length(const QString &field, const std::string &text, qsizetype limit) const;
    void _check_nested_texts(const Json &value, const QString &path) const;
    AppError _required_field_error(const QString &field) const;
    void _check_full_config_entry(const Json &entry, std::set<qint64> &ids) const;
    QString _full_config_kind(const char *list) const;
    // The kind of record in words and the entry's name, or its place when it has none.
    QString _full_config_entry_label(const char *list, const Json &entry, int number) const;
    void _check_port(int port) const;
    void _check_json_list(const QString &text, const char *field) const;
    // Where the books a template may be bound to come from: this installation, or the file.
    enum class BookSource { installation, file };
    // A template's binding to a book that `book_ids` lacks is dropped; returns the line that
    // tells it, empty when the binding stays.
    QString _drop_missing_address_book(MailTemplate &variant, const std::set<qint64> &book_ids,
                                       BookSource source = BookSource::installation) const;

    const Storage &_storage;
    const MailProfileRepository &_profiles;
    TranslateFn _translate;
    FormatTranslationFn _format_translation;
    ManagerTransferService _transfer;
};

// Only the entries that name an existing-or-not file inside the template image folder.
QString template_image_paths_inside_folder(const QString &image_paths_json);

}  // namespace envelorix
