#pragma once

#include "envelorix/core/json.h"

#include <QString>
#include <optional>

namespace envelorix {

using OptionalId = std::optional<qint64>;

struct AppSettings {
    QString ui_language = QStringLiteral("en");
    bool minimize_to_tray = false;
    bool start_in_background = false;
    bool auto_start = false;
    int default_log_retention_days = 30;

    Json to_dict() const;
    // Type-checked: an unknown language becomes "en", a non-boolean flag false,
    // a retention outside 1..365 is clamped and a non-integer gives 30.
    static AppSettings from_dict(const Json &data);
};

struct SMTPAccount {
    OptionalId id;
    QString name;
    QString profile_description;
    QString sender_display_name;
    QString sender_email;
    QString host;
    int port = 587;
    QString encryption_mode = QStringLiteral("starttls");
    QString username;
    QString password;
    QString reply_to;
    QString sender_fields_json = QStringLiteral("{}");
    QString provider_preset = QStringLiteral("custom");
    QString setup_mode = QStringLiteral("auto");
    bool is_default = false;
    bool enabled = true;

    // Not stored: the store found a password it could not decipher with this installation's
    // key; `password` is then empty and no login is tried with it.
    bool password_unreadable = false;

    Json to_dict() const;
};

struct IMAPAccount {
    OptionalId id;
    QString name;
    QString profile_description;
    QString host;
    int port = 993;
    QString encryption_mode = QStringLiteral("ssl_tls");
    QString username;
    QString password;
    QString folder = QStringLiteral("INBOX");
    bool unread_only = true;
    QString move_processed_to;
    bool mark_as_read = true;
    QString sender_fields_json = QStringLiteral("{}");
    QString provider_preset = QStringLiteral("custom");
    QString setup_mode = QStringLiteral("auto");
    bool is_default = false;
    bool enabled = true;

    // Not stored: the store found a password it could not decipher with this installation's
    // key; `password` is then empty and no login is tried with it.
    bool password_unreadable = false;

    Json to_dict() const;
};

struct MailTemplate {
    OptionalId id;
    QString name;
    OptionalId address_book_id;
    QString lang_code = QStringLiteral("en");
    bool is_default_language = false;
    QString subject_template;
    QString heading_html;
    QString body_html;
    QString signature_html;
    QString plain_text_template;
    QString sample_lookup_key;
    QString sample_lookup_value;
    QString image_paths_json = QStringLiteral("[]");
    bool enabled = true;

    Json to_dict() const;
};

QString default_address_book_columns_json();

struct AddressBook {
    OptionalId id;
    QString name;
    QString columns_json = default_address_book_columns_json();
    QString entries_json = QStringLiteral("[]");
    bool enabled = true;
    // Set only by reads that leave `entries_json` out, so lists show counts without the rows.
    std::optional<qsizetype> entry_count;

    Json to_dict() const;
};

Json default_workflow_config(const QString &category = QStringLiteral("send_folder"));

struct Workflow {
    OptionalId id;
    QString name;
    bool enabled = true;
    QString category = QStringLiteral("send_folder");
    OptionalId smtp_account_id;
    OptionalId imap_account_id;
    Json config = default_workflow_config(QStringLiteral("send_folder"));
    QString last_run_at;
    QString last_status = QStringLiteral("idle");

    Json to_record() const;
    static Workflow from_record(const Json &data);
};

struct WorkflowRun {
    OptionalId id;
    OptionalId workflow_id;
    QString workflow_name;
    QString category;
    QString started_at;
    QString finished_at;
    QString status = QStringLiteral("info");
    QString summary;
    QString detail;
    QString stats_json = QStringLiteral("{}");

    Json to_dict() const;
};

struct EventRecord {
    OptionalId id;
    QString created_at;
    OptionalId workflow_id;
    OptionalId smtp_account_id;
    QString status = QStringLiteral("info");
    QString event_type = QStringLiteral("app");
    QString reference;
    QString message;
    QString details;

    Json to_dict() const;
};

struct ErrorIncident {
    OptionalId id;
    OptionalId workflow_id;
    QString workflow_name;
    QString category;
    QString incident_key;
    QString status = QStringLiteral("error");
    QString summary;
    QString details;
    QString first_seen_at;
    QString last_seen_at;
    int repeat_count = 1;
    QString error_report_status = QStringLiteral("not_attempted");
    QString error_report_detail;
    QString resolved_at;

    Json to_dict() const;
};

}  // namespace envelorix
