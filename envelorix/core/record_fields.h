#pragma once

// One table per stored record kind listing each field once: its key in the map form and in
// exported files, the record member (whose type is the field's kind and whose initialiser
// its default), how the store declares its column, and whether it is a secret. The map form,
// the export items, the readers of imported objects and the store's rows all walk these
// tables, so adding a field is one edit here (and one migration for existing databases).
// Every record also has its `id`: first in the map form, and the store's row key.

#include "envelorix/core/json.h"
#include "envelorix/core/models.h"

#include <span>
#include <type_traits>
#include <variant>

namespace envelorix {

template <typename R>
using FieldMember = std::variant<QString R::*, int R::*, bool R::*, OptionalId R::*, Json R::*>;

template <typename R>
struct RecordField {
    const char *key;          // in the map form and in exported files
    FieldMember<R> member;
    const char *declaration;  // the store's column declaration, kept as existing databases have it
    bool secret = false;      // stored enciphered, never exported
    const char *column = nullptr;  // the store's column, when it is not named as the key

    constexpr const char *column_name() const { return column ? column : key; }
};

template <typename R>
struct RecordFields;  // specialised for each record kind below

template <typename R>
constexpr std::span<const RecordField<R>> record_fields() {
    return RecordFields<R>::list;
}

#define ENVELORIX_RECORD_FIELDS(Record, ...)                               \
    template <>                                                            \
    struct RecordFields<Record> {                                          \
        using R = Record;                                                  \
        static constexpr RecordField<Record> list[] = {__VA_ARGS__};       \
    };

ENVELORIX_RECORD_FIELDS(SMTPAccount,
                        {"name", &R::name, "TEXT NOT NULL"},
                        {"profile_description", &R::profile_description, "TEXT NOT NULL DEFAULT ''"},
                        {"sender_display_name", &R::sender_display_name, "TEXT NOT NULL"},
                        {"sender_email", &R::sender_email, "TEXT NOT NULL"},
                        {"host", &R::host, "TEXT NOT NULL"},
                        {"port", &R::port, "INTEGER NOT NULL"},
                        {"encryption_mode", &R::encryption_mode, "TEXT NOT NULL"},
                        {"username", &R::username, "TEXT NOT NULL"},
                        {"password", &R::password, "TEXT NOT NULL", true},
                        {"reply_to", &R::reply_to, "TEXT NOT NULL"},
                        {"sender_fields_json", &R::sender_fields_json, "TEXT NOT NULL DEFAULT '{}'"},
                        {"provider_preset", &R::provider_preset, "TEXT NOT NULL DEFAULT 'custom'"},
                        {"setup_mode", &R::setup_mode, "TEXT NOT NULL DEFAULT 'auto'"},
                        {"is_default", &R::is_default, "INTEGER NOT NULL DEFAULT 0"},
                        {"enabled", &R::enabled, "INTEGER NOT NULL DEFAULT 1"})

ENVELORIX_RECORD_FIELDS(IMAPAccount,
                        {"name", &R::name, "TEXT NOT NULL"},
                        {"profile_description", &R::profile_description, "TEXT NOT NULL DEFAULT ''"},
                        {"host", &R::host, "TEXT NOT NULL"},
                        {"port", &R::port, "INTEGER NOT NULL"},
                        {"encryption_mode", &R::encryption_mode, "TEXT NOT NULL DEFAULT 'ssl_tls'"},
                        {"username", &R::username, "TEXT NOT NULL"},
                        {"password", &R::password, "TEXT NOT NULL", true},
                        {"folder", &R::folder, "TEXT NOT NULL"},
                        {"unread_only", &R::unread_only, "INTEGER NOT NULL DEFAULT 1"},
                        {"move_processed_to", &R::move_processed_to, "TEXT NOT NULL"},
                        {"mark_as_read", &R::mark_as_read, "INTEGER NOT NULL DEFAULT 1"},
                        {"sender_fields_json", &R::sender_fields_json, "TEXT NOT NULL DEFAULT '{}'"},
                        {"provider_preset", &R::provider_preset, "TEXT NOT NULL DEFAULT 'custom'"},
                        {"setup_mode", &R::setup_mode, "TEXT NOT NULL DEFAULT 'auto'"},
                        {"is_default", &R::is_default, "INTEGER NOT NULL DEFAULT 0"},
                        {"enabled", &R::enabled, "INTEGER NOT NULL DEFAULT 1"})

ENVELORIX_RECORD_FIELDS(MailTemplate,
                        {"name", &R::name, "TEXT NOT NULL"},
                        {"address_book_id", &R::address_book_id, "INTEGER"},
                        {"lang_code", &R::lang_code, "TEXT NOT NULL DEFAULT 'en'"},
                        {"is_default_language", &R::is_default_language, "INTEGER NOT NULL DEFAULT 0"},
                        {"subject_template", &R::subject_template, "TEXT NOT NULL"},
                        {"heading_html", &R::heading_html, "TEXT NOT NULL"},
                        {"body_html", &R::body_html, "TEXT NOT NULL"},
                        {"signature_html", &R::signature_html, "TEXT NOT NULL"},
                        {"plain_text_template", &R::plain_text_template, "TEXT NOT NULL"},
                        {"sample_lookup_key", &R::sample_lookup_key, "TEXT NOT NULL DEFAULT ''"},
                        {"sample_lookup_value", &R::sample_lookup_value, "TEXT NOT NULL DEFAULT ''"},
                        {"image_paths_json", &R::image_paths_json, "TEXT NOT NULL DEFAULT '[]'"},
                        {"enabled", &R::enabled, "INTEGER NOT NULL DEFAULT 1"})

ENVELORIX_RECORD_FIELDS(AddressBook,
                        {"name", &R::name, "TEXT NOT NULL"},
                        {"columns_json", &R::columns_json, "TEXT NOT NULL DEFAULT '[]'"},
                        {"entries_json", &R::entries_json, "TEXT NOT NULL DEFAULT '[]'"},
                        {"enabled", &R::enabled, "INTEGER NOT NULL DEFAULT 1"})

ENVELORIX_RECORD_FIELDS(Workflow,
                        {"name", &R::name, "TEXT NOT NULL"},
                        {"enabled", &R::enabled, "INTEGER NOT NULL DEFAULT 1"},
                        {"category", &R::category, "TEXT NOT NULL"},
                        {"smtp_account_id", &R::smtp_account_id, "INTEGER"},
                        {"imap_account_id", &R::imap_account_id, "INTEGER"},
                        {.key = "config", .member = &R::config, .declaration = "TEXT NOT NULL", .column = "config_json"},
                        {"last_run_at", &R::last_run_at, "TEXT NOT NULL DEFAULT ''"},
                        {"last_status", &R::last_status, "TEXT NOT NULL DEFAULT 'idle'"})

ENVELORIX_RECORD_FIELDS(WorkflowRun,
                        {"workflow_id", &R::workflow_id, "INTEGER"},
                        {"workflow_name", &R::workflow_name, "TEXT NOT NULL"},
                        {"category", &R::category, "TEXT NOT NULL"},
                        {"started_at", &R::started_at, "TEXT NOT NULL"},
                        {"finished_at", &R::finished_at, "TEXT NOT NULL"},
                        {"status", &R::status, "TEXT NOT NULL"},
                        {"summary", &R::summary, "TEXT NOT NULL"},
                        {"detail", &R::detail, "TEXT NOT NULL"},
                        {"stats_json", &R::stats_json, "TEXT NOT NULL"})

ENVELORIX_RECORD_FIELDS(EventRecord,
                        {"created_at", &R::created_at, "TEXT NOT NULL"},
                        {"workflow_id", &R::workflow_id, "INTEGER"},
                        {"smtp_account_id", &R::smtp_account_id, "INTEGER"},
                        {"status", &R::status, "TEXT NOT NULL"},
                        {"event_type", &R::event_type, "TEXT NOT NULL"},
                        {"reference", &R::reference, "TEXT NOT NULL"},
                        {"message", &R::message, "TEXT NOT NULL"},
                        {"details", &R::details, "TEXT NOT NULL"})

ENVELORIX_RECORD_FIELDS(ErrorIncident,
                        {"workflow_id", &R::workflow_id, "INTEGER"},
                        {"workflow_name", &R::workflow_name, "TEXT NOT NULL"},
                        {"category", &R::category, "TEXT NOT NULL"},
                        {"incident_key", &R::incident_key, "TEXT NOT NULL"},
                        {"status", &R::status, "TEXT NOT NULL DEFAULT 'error'"},
                        {"summary", &R::summary, "TEXT NOT NULL"},
                        {"details", &R::details, "TEXT NOT NULL"},
                        {"first_seen_at", &R::first_seen_at, "TEXT NOT NULL"},
                        {"last_seen_at", &R::last_seen_at, "TEXT NOT NULL"},
                        {"repeat_count", &R::repeat_count, "INTEGER NOT NULL DEFAULT 1"},
                        {"error_report_status", &R::error_report_status, "TEXT NOT NULL DEFAULT 'not_attempted'"},
                        {"error_report_detail", &R::error_report_detail, "TEXT NOT NULL DEFAULT ''"},
                        {"resolved_at", &R::resolved_at, "TEXT NOT NULL DEFAULT ''"})

#undef ENVELORIX_RECORD_FIELDS

// Calls `visit(value)` with a reference to the record's member the field names.
template <typename R, typename Record, typename Visit>
    requires std::is_same_v<std::remove_const_t<Record>, R>
void visit_field(Record &record, const RecordField<R> &field, Visit &&visit) {
    std::visit([&](auto member) { visit(record.*member); }, field.member);
}

// The id first, then every field; a configuration that is no object reads as an empty one.
template <typename R>
Json record_to_map(const R &record, bool with_secrets = true) {
    Json map = Json::object();
    map["id"] = record.id ? Json(*record.id) : Json(nullptr);
    for (const RecordField<R> &field : record_fields<R>()) {
        if (field.secret && !with_secrets) continue;
        visit_field(record, field, [&](const auto &value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, OptionalId>)
                map[field.key] = value ? Json(*value) : Json(nullptr);
            else if constexpr (std::is_same_v<T, Json>)
                map[field.key] = value.is_object() ? value : Json::object();
            else
                map[field.key] = value;
        });
    }
    return map;
}

// What exported files hold of a record: its map form without the secrets.
template <typename R>
Json record_export_item(const R &record) {
    return record_to_map(record, false);
}

// The record a map describes. A key that is absent, or null, keeps the field's default; texts
// take the text form of any value, flags its truth, whole numbers and objects only their own
// kind; ids read as `json_optional_id` does.
template <typename R>
R record_from_map(const Json &map) {
    R record;
    if (!map.is_object()) return record;
    const auto value_of = [&](const char *key) -> const Json * {
        const auto it = map.find(key);
        return it == map.end() ? nullptr : &*it;
    };
    if (const Json *id = value_of("id")) record.id = json_optional_id(*id);
    for (const RecordField<R> &field : record_fields<R>()) {
        const Json *given = value_of(field.key);
        if (!given) continue;
        visit_field(record, field, [&](auto &value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, bool>)
                value = json_truthy(*given);  // a null flag is false, as it always was
            else if (given->is_null())
                return;
            else if constexpr (std::is_same_v<T, QString>)
                value = py_str(*given);
            else if constexpr (std::is_same_v<T, OptionalId>)
                value = json_optional_id(*given);
            else if constexpr (std::is_same_v<T, int>) {
                if (json_is_integer(*given)) value = given->get<int>();
            } else if (given->is_object()) {
                value = *given;
            }
        });
    }
    return record;
}

}  // namespace envelorix
