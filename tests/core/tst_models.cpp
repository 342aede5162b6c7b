#include "envelorix/core/models.h"

#include <QTest>

using namespace envelorix;

class ModelsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void default_configs_are_independent() {
        Json first = default_workflow_config("send_folder");
        Json second = default_workflow_config("send_folder");
        first["filters"]["filename_pattern"] = "*.pdf";
        first["attachments"]["fixed_files"].push_back("x");
        QCOMPARE(second["filters"]["filename_pattern"].get<QString>(), QStringLiteral("*"));
        QVERIFY(default_workflow_config()["attachments"]["fixed_files"].empty());
    }

    void category_overrides_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("schedule");
        QTest::newRow("send_folder")
            << "send_folder" << R"({"mode": "manual", "interval_seconds": 900, "folder_path": ""})"
            << R"({"schedule_type": "interval", "interval_minutes": 15, "time_of_day": "09:00", "weekday": "monday", "day_of_month": 1, "run_missed_schedule": false})";
        QTest::newRow("respond_email")
            << "respond_email" << R"({"mode": "poll", "interval_seconds": 900})"
            << R"({"schedule_type": "interval", "interval_minutes": 15, "time_of_day": "09:00", "weekday": "monday", "day_of_month": 1, "run_missed_schedule": false})";
        QTest::newRow("schedule")
            << "schedule" << R"({"mode": "schedule", "interval_seconds": 60})"
            << R"({"schedule_type": "daily", "interval_minutes": 15, "time_of_day": "09:00", "weekday": "monday", "day_of_month": 1, "run_missed_schedule": false})";
        QTest::newRow("backup_archive")
            << "backup_archive" << R"({"mode": "schedule", "interval_seconds": 3600})"
            << R"({"schedule_type": "daily", "interval_minutes": 1440, "time_of_day": "02:00", "weekday": "monday", "day_of_month": 1, "run_missed_schedule": false})";
        QTest::newRow("unknown category")
            << "other" << R"({"mode": "manual", "interval_seconds": 900, "folder_path": ""})"
            << R"({"schedule_type": "interval", "interval_minutes": 15, "time_of_day": "09:00", "weekday": "monday", "day_of_month": 1, "run_missed_schedule": false})";
    }
    void category_overrides() {
        QFETCH(QString, category);
        QFETCH(QString, trigger);
        QFETCH(QString, schedule);
        const Json config = default_workflow_config(category);
        QCOMPARE(to_compact_json(config["trigger"]), trigger);
        QCOMPARE(to_compact_json(config["schedule"]), schedule);
        QStringList sections;
        for (auto it = config.begin(); it != config.end(); ++it) sections << QString::fromStdString(it.key());
        QCOMPARE(sections, QStringList({"trigger", "filters", "extraction", "recipients", "template", "attachments",
                                        "actions", "schedule", "mailbox", "backup"}));
    }

    void workflow_from_record_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("trigger_mode");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << "{}" << "send_folder" << "manual" << true;
        QTest::newRow("config as list gives category defaults")
            << R"({"category": "schedule", "config": [1, 2]})" << "schedule" << "schedule" << true;
        QTest::newRow("partial map kept whole")
            << R"({"category": "schedule", "config": {"trigger": {"mode": "x"}}, "enabled": 0})" << "schedule"
            << "x" << false;
        QTest::newRow("null flag is false, null text absent")
            << R"({"enabled": null, "category": null})" << "send_folder" << "manual" << false;
    }
    void workflow_from_record() {
        QFETCH(QString, record);
        QFETCH(QString, category);
        QFETCH(QString, trigger_mode);
        QFETCH(bool, enabled);
        const Workflow w = Workflow::from_record(parse_json_text(record, Json::object()));
        QCOMPARE(w.category, category);
        QCOMPARE(w.config["trigger"]["mode"].get<QString>(), trigger_mode);
        QCOMPARE(w.enabled, enabled);
        QCOMPARE(w.last_status, QStringLiteral("idle"));
        QVERIFY(!w.id);
    }

    // Ids written as numeric text, as hand-made or older import files hold them.
    void workflow_from_record_ids_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<qint64>("smtp_id");
        QTest::newRow("numbers") << R"({"id": 7, "smtp_account_id": 3})" << qint64(7) << qint64(3);
        QTest::newRow("numeric text") << R"({"id": "7", "smtp_account_id": " 3 "})" << qint64(7) << qint64(3);
        QTest::newRow("text that is no number") << R"({"id": "seven", "smtp_account_id": ""})" << qint64(-1)
                                                << qint64(-1);
    }
    void workflow_from_record_ids() {
        QFETCH(QString, record);
        QFETCH(qint64, id);
        QFETCH(qint64, smtp_id);
        const Workflow w = Workflow::from_record(parse_json_text(record, Json::object()));
        QCOMPARE(w.id.value_or(-1), id);
        QCOMPARE(w.smtp_account_id.value_or(-1), smtp_id);
    }

    void workflow_default_keeps_send_folder_config() {
        Workflow w;
        w.category = "schedule";
        QCOMPARE(w.config["trigger"]["mode"].get<QString>(), QStringLiteral("manual"));
        const Json record = w.to_record();
        QStringList keys;
        for (auto it = record.begin(); it != record.end(); ++it) keys << QString::fromStdString(it.key());
        QCOMPARE(keys, QStringList({"id", "name", "enabled", "category", "smtp_account_id", "imap_account_id",
                                    "config", "last_run_at", "last_status"}));
    }

    void settings_are_type_checked_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected");
        const QString defaults = R"({"ui_language": "en", "minimize_to_tray": false, "start_in_background": false, "auto_start": false, "default_log_retention_days": 30})";
        QTest::newRow("empty") << "{}" << defaults;
        QTest::newRow("not an object") << "[1]" << defaults;
        QTest::newRow("extra key dropped")
            << R"({"ui_language": "de", "extra": 1, "auto_start": true})"
            << R"({"ui_language": "de", "minimize_to_tray": false, "start_in_background": false, "auto_start": true, "default_log_retention_days": 30})";
        QTest::newRow("unknown language") << R"({"ui_language": "xx"})" << defaults;
        QTest::newRow("flag of the wrong type") << R"({"minimize_to_tray": "yes", "auto_start": 1})" << defaults;
        QTest::newRow("retention zero is clamped")
            << R"({"default_log_retention_days": 0})"
            << R"({"ui_language": "en", "minimize_to_tray": false, "start_in_background": false, "auto_start": false, "default_log_retention_days": 1})";
        QTest::newRow("retention too large is clamped")
            << R"({"default_log_retention_days": 100000000000})"
            << R"({"ui_language": "en", "minimize_to_tray": false, "start_in_background": false, "auto_start": false, "default_log_retention_days": 365})";
        QTest::newRow("retention as text") << R"({"default_log_retention_days": "10"})" << defaults;
        QTest::newRow("retention as fraction") << R"({"default_log_retention_days": 2.5})" << defaults;
    }
    void settings_are_type_checked() {
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        QCOMPARE(to_compact_json(AppSettings::from_dict(parse_json_text(stored, Json::object())).to_dict()), expected);
    }

    void record_maps_keep_field_order() {
        QCOMPARE(to_compact_json(ErrorIncident().to_dict()),
                 QStringLiteral(R"({"id": null, "workflow_id": null, "workflow_name": "", "category": "", "incident_key": "", "status": "error", "summary": "", "details": "", "first_seen_at": "", "last_seen_at": "", "repeat_count": 1, "error_report_status": "not_attempted", "error_report_detail": "", "resolved_at": ""})"));
        QCOMPARE(AddressBook().columns_json, to_pretty_json(Json::array({"FirstName", "LastName", "email", "customer_id", "phone"})));
    }
};

QTEST_GUILESS_MAIN(ModelsTest)
#include "tst_models.moc"
