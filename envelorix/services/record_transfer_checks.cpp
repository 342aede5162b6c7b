// What a file brings is checked before anything of it is stored: the type of every value,
// the length of every text, names and ids; each refusal names the field, and the entry.

#include "envelorix/services/record_transfer_service.h"

#include "envelorix/core/errors.h"
#include "envelorix/core/utils.h"

#include <QRegularExpression>
#include <optional>
#include <string>

namespace envelorix {

namespace {

// Blank text reads as an empty list; anything else must be a JSON list. Only checked, never
// built: a large address book costs no second copy.
bool holds_json_list(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return true;
    if (!trimmed.startsWith(QLatin1Char('['))) return false;
    const QByteArray bytes = trimmed.toUtf8();
    return Json::accept(bytes.constBegin(), bytes.constEnd());
}

bool is_digits(const QString &text) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    return digits.match(text).hasMatch();
}

// Characters of UTF-8 text: every byte that does not continue a character starts one.
qsizetype utf8_chars(const std::string &text) {
    qsizetype count = 0;
    for (const char byte : text)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
    return count;
}

// The bound of a record's text field. The rows of an address book have none: they are the
// book itself, however many there are.
std::optional<qsizetype> text_bound(const std::string &key) {
    if (key == "subject_template") return IMPORT_MAX_SUBJECT_CHARS;
    if (key == "heading_html" || key == "body_html" || key == "signature_html" || key == "plain_text_template")
        return IMPORT_MAX_BODY_CHARS;
    if (key == "entries_json") return std::nullopt;
    if (key == "profile_description" || key == "sender_fields_json" || key == "image_paths_json" ||
        key == "columns_json" || key == "password")
        return IMPORT_MAX_TEXT_CHARS;
    return IMPORT_MAX_NAME_CHARS;
}

bool within(const std::string &text, qsizetype limit) {
    return qsizetype(text.size()) <= limit || utf8_chars(text) <= limit;
}

// A name that can stand for its entry in a message: text, not blank, not past the bound.
std::optional<QString> entry_name(const Json &entry, const char *key) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string() || !within(it->get_ref<const std::string &>(), IMPORT_MAX_NAME_CHARS))
        return std::nullopt;
    const QString name = it->get<QString>();
    if (name.trimmed().isEmpty()) return std::nullopt;
    return name;
}

}  // namespace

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
    if (it != item.end() && it->is_string())
        _check_text_length(QString::fromLatin1(key), it->get_ref<const std::string &>(), IMPORT_MAX_NAME_CHARS);
}

void RecordTransferService::_check_text_length(const QString &field, const std::string &text, qsizetype limit) const {
    if (within(text, limit)) return;
    throw AppError(_format_translation(QStringLiteral("import.error_field_too_long"),
                                       QStringLiteral("Field '{field}' is longer than {limit} characters."),
                                       {{QStringLiteral("field"), field}, {QStringLiteral("limit"), QString::number(limit)}}),
                   ErrorKind::Check);
}

// Every key and text inside a document (a workflow's configuration), named by its path.
void RecordTransferService::_check_nested_texts(const Json &value, const QString &path) const {
    if (value.is_string()) {
        _check_text_length(path, value.get_ref<const std::string &>(), IMPORT_MAX_BODY_CHARS);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            _check_text_length(path, it.key(), IMPORT_MAX_BODY_CHARS);
            _check_nested_texts(*it, path + QLatin1Char('.') + QString::fromStdString(it.key()));
        }
    } else if (value.is_array()) {
        qsizetype index = 0;
        for (const Json &element : value) _check_nested_texts(element, path + QLatin1Char('.') + QString::number(index++));
    }
}

AppError RecordTransferService::_required_field_error(const QString &field) const {
    return AppError(_format_translation(QStringLiteral("import.error_required_field_missing"),
                                        QStringLiteral("Required field '{field}' is missing."),
                                        {{QStringLiteral("field"), field}}),
                    ErrorKind::Check);
}

// A full-configuration entry's own checks, before the store sees it: a name, and an id that no
// earlier entry of its list has (the store would only say which constraint failed).
void RecordTransferService::_check_full_config_entry(const Json &entry, std::set<qint64> &ids) const {
    if (json_text(entry, "name").trimmed().isEmpty()) throw _required_field_error(QStringLiteral("name"));
    const auto id = entry.find("id");
    const std::optional<qint64> value = id != entry.end() ? json_optional_id(*id) : std::nullopt;
    if (!value || *value == 0 || ids.insert(*value).second) return;
    throw AppError(_format_translation(QStringLiteral("import.error_duplicate_id"),
                                       QStringLiteral("Field '{field}' repeats the id {id} of an earlier entry."),
                                       {{QStringLiteral("field"), QStringLiteral("id")},
                                        {QStringLiteral("id"), QString::number(*value)}}),
                   ErrorKind::Check);
}

// The kind of record a list of the full configuration holds, in the user's words.
QString RecordTransferService::_full_config_kind(const char *list) const {
    static const std::pair<const char *, std::pair<const char *, const char *>> kinds[] = {
        {"smtp_accounts", {"import.kind_smtp_account", "SMTP account"}},
        {"imap_accounts", {"import.kind_imap_account", "IMAP account"}},
        {"mail_templates", {"import.kind_mail_template", "Mail template"}},
        {"address_books", {"import.kind_address_book", "Address book"}},
        {"workflows", {"import.kind_workflow", "Workflow"}},
    };
    for (const auto &[key, text] : kinds)
        if (qstrcmp(key, list) == 0) return _translate(QLatin1String(text.first), QLatin1String(text.second));
    return QLatin1String(list);
}

QString RecordTransferService::_full_config_entry_label(const char *list, const Json &entry, int number) const {
    const QString kind = _full_config_kind(list);
    if (const std::optional<QString> name = entry_name(entry, "name")) return QStringLiteral("%1 '%2'").arg(kind, *name);
    return kind + QLatin1Char(' ') +
           _format_translation(QStringLiteral("import.entry_number"), QStringLiteral("entry {number}"),
                               {{QStringLiteral("number"), QString::number(number)}});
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
        if (value.is_string()) {
            if (const auto bound = text_bound(it.key()))
                _check_text_length(QString::fromStdString(it.key()), value.get_ref<const std::string &>(), *bound);
        } else if (value.is_object()) {
            _check_nested_texts(value, QString::fromStdString(it.key()));
        }
        fields[it.key()] = value;
    }
    return fields;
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

// Only workflows keep a book from being deleted, so a template may name a book that is gone
// (or one of another installation): such a binding binds to nothing, and is left out rather
// than refusing the record, or a later book that takes the id would inherit it.
QString RecordTransferService::_drop_missing_address_book(MailTemplate &variant, const std::set<qint64> &book_ids,
                                                          BookSource source) const {
    if (!variant.address_book_id || book_ids.count(*variant.address_book_id)) return QString();
    const qint64 id = *variant.address_book_id;
    variant.address_book_id.reset();
    const FormatArgs values = {{QStringLiteral("id"), QString::number(id)}};
    // A full configuration replaces every book with those of the file, and the file holds
    // none with this number: the book was deleted before the export, its name is not known.
    if (source == BookSource::file)
        return _format_translation(QStringLiteral("import.address_book_not_in_file"),
                                   QStringLiteral("The address book it was bound to (number {id}) is not in the file, so "
                                                  "it was imported without one."),
                                   values);
    return _format_translation(QStringLiteral("import.address_book_binding_dropped"),
                               QStringLiteral("Its address book {id} does not exist here, so it was imported without one."),
                               values);
}

// An item without a usable name is told by its place in the file.
QString RecordTransferService::_label_or(const Json &item, const char *key, const QString &fallback_key,
                                         const QString &fallback, int number) const {
    if (const std::optional<QString> name = entry_name(item, key)) return *name;
    const auto it = item.find(key);
    if (it != item.end() && !it->is_null() && !it->is_string()) return py_str(*it);
    return _format_translation(QStringLiteral("import.unnamed_entry"), QStringLiteral("{label} (entry {number})"),
                               {{QStringLiteral("label"), _translate(fallback_key, fallback)},
                                {QStringLiteral("number"), QString::number(number)}});
}


}  // namespace envelorix
