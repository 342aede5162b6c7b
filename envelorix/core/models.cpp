#include "envelorix/core/models.h"

#include "envelorix/core/record_fields.h"

#include <QStringList>

namespace envelorix {

namespace {

const QStringList &known_language_codes() {
    static const QStringList codes = {"en", "de", "es", "fr", "it", "pl", "pt", "ru"};
    return codes;
}

}  // namespace

Json AppSettings::to_dict() const {
    Json d = Json::object();
    d["ui_language"] = ui_language;
    d["minimize_to_tray"] = minimize_to_tray;
    d["start_in_background"] = start_in_background;
    d["auto_start"] = auto_start;
    d["default_log_retention_days"] = default_log_retention_days;
    return d;
}

AppSettings AppSettings::from_dict(const Json &data) {
    AppSettings s;
    if (!data.is_object()) return s;
    if (auto it = data.find("ui_language"); it != data.end() && it->is_string()) {
        const QString code = it->get<QString>();
        if (known_language_codes().contains(code)) s.ui_language = code;
    }
    auto flag = [&](const char *key, bool &field) {
        if (auto it = data.find(key); it != data.end() && it->is_boolean()) field = it->get<bool>();
    };
    flag("minimize_to_tray", s.minimize_to_tray);
    flag("start_in_background", s.start_in_background);
    flag("auto_start", s.auto_start);
    if (auto it = data.find("default_log_retention_days"); it != data.end() && json_is_integer(*it)) {
        // A hand-edited file must never make the purge delete everything.
        const qint64 days = it->is_number_unsigned() ? qint64(std::min<quint64>(it->get<quint64>(), 365))
                                                     : it->get<qint64>();
        s.default_log_retention_days = int(std::clamp<qint64>(days, 1, 365));
    }
    return s;
}

Json SMTPAccount::to_dict() const { return record_to_map(*this); }

Json IMAPAccount::to_dict() const { return record_to_map(*this); }

Json MailTemplate::to_dict() const { return record_to_map(*this); }

QString default_address_book_columns_json() {
    return QStringLiteral("[\n  \"FirstName\",\n  \"LastName\",\n  \"email\",\n  \"customer_id\",\n  \"phone\"\n]");
}

Json AddressBook::to_dict() const { return record_to_map(*this); }

Json default_workflow_config(const QString &category) {
    Json config = Json::object();
    config["trigger"] = {{"mode", "manual"}, {"interval_seconds", 900}, {"folder_path", ""}};
    config["filters"] = {{"filename_pattern", "*"}, {"regex", ""},           {"extensions", ""},
                         {"min_size_kb", 0},        {"max_size_kb", 0},      {"path_contains", ""},
                         {"stable_seconds", 5},     {"duplicate_prevention", true},
                         {"recursive_scan", false}};
    config["extraction"] = {{"regex", ""}, {"split_separator", ""}, {"map", Json::object()}};
    config["recipients"] = {{"mode", "static"},          {"to", ""},
                            {"cc", ""},                  {"bcc", ""},
                            {"reply_to", ""},            {"address_book_id", nullptr},
                            {"lookup_variable", "customer_id"},
                            {"address_book_column", "customer_id"}};
    config["template"] = {{"template_id", nullptr},
                          {"language_mode", "address_book_lang"},
                          {"body_format", "multipart"},
                          {"inline_images", Json::array()}};
    config["attachments"] = {{"attach_original", true},
                             {"fixed_files", Json::array()},
                             {"related_pattern", ""},
                             {"source_folder", ""}};
    config["actions"] = {{"send_email", true},
                         {"reply_to_email", false},
                         {"forward_email", false},
                         {"action_mode", "forward"},
                         {"mark_mail_as_read", true},
                         {"move_mail_to_folder", ""},
                         {"move_file_to", ""},
                         {"copy_file_to", ""},
                         {"error_move_file_to", ""},
                         {"archive_to", ""},
                         {"delete_after_success", false},
                         {"send_error_report", false},
                         {"error_report_smtp_account_id", "default"},
                         {"error_report_to", ""},
                         {"error_retry_limit", 3},
                         {"compress", false},
                         {"send_delay_ms", 1000},
                         {"max_emails_per_run", 100}};
    config["schedule"] = {{"schedule_type", "interval"}, {"interval_minutes", 15},
                          {"time_of_day", "09:00"},      {"weekday", "monday"},
                          {"day_of_month", 1},           {"run_missed_schedule", false}};
    config["mailbox"] = {{"imap_account_id", nullptr},
                         {"unread_only", true},
                         {"subject_regex", ""},
                         {"body_regex", ""},
                         {"sender_regex", ""},
                         {"lookup_variable", "sender_email"},
                         {"address_book_column", "email"}};
    config["backup"] = {{"source_paths", Json::array()},
                        {"target_path", ""},
                        {"operation", "backup_local"},
                        {"compress", false},
                        {"replace_existing", false},
                        {"archive_name_template", "archive_{yyyy}_{mm}_{dd}"},
                        {"selection_strategy", "all_messages"},
                        {"sender_regex", ""},
                        {"subject_regex", ""},
                        {"body_regex", ""},
                        {"max_messages_per_run", 100},
                        {"local_backup_mode", "full"}};

    if (category == QLatin1String("respond_email")) {
        config["trigger"] = {{"mode", "poll"}, {"interval_seconds", 900}};
    } else if (category == QLatin1String("schedule")) {
        config["trigger"] = {{"mode", "schedule"}, {"interval_seconds", 60}};
        config["schedule"]["schedule_type"] = "daily";
        config["schedule"]["time_of_day"] = "09:00";
    } else if (category == QLatin1String("backup_archive")) {
        config["trigger"] = {{"mode", "schedule"}, {"interval_seconds", 3600}};
        config["schedule"]["schedule_type"] = "daily";
        config["schedule"]["interval_minutes"] = 1440;
        config["schedule"]["time_of_day"] = "02:00";
    }
    return config;
}

Json Workflow::to_record() const { return record_to_map(*this); }

Workflow Workflow::from_record(const Json &data) {
    Workflow w = record_from_map<Workflow>(data);
    // A record without a configuration gets its own category's, not the default category's.
    const bool has_config = data.is_object() && data.contains("config") && data.at("config").is_object();
    if (!has_config) w.config = default_workflow_config(w.category);
    return w;
}

Json WorkflowRun::to_dict() const { return record_to_map(*this); }

Json EventRecord::to_dict() const { return record_to_map(*this); }

Json ErrorIncident::to_dict() const { return record_to_map(*this); }

}  // namespace envelorix
