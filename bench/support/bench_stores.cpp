#include "bench/support/bench_stores.h"

#include "envelorix/core/utils.h"
#include "envelorix/engine/shared/run_records.h"
#include "envelorix/engine/shared/run_texts.h"
#include "envelorix/engine/shared/runner_services.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/logging_service.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

namespace envelorix::bench {

namespace {

const QString WATCHED_WORKFLOW = QStringLiteral("Invoices");

}  // namespace

std::shared_ptr<Storage> open_bench_store(const QString &dir) {
    set_data_dir_override(dir);
    return std::make_shared<Storage>(database_path(), CredentialCrypto::for_installation(cipher_key_path()));
}

Workflow manual_send_folder_workflow(const QString &name) {
    Workflow workflow;
    workflow.name = name;
    workflow.category = CATEGORY_SEND_FOLDER;
    workflow.config = default_workflow_config(workflow.category);
    workflow.config["trigger"]["mode"] = "manual";
    return workflow;
}

// Written in one transaction of its own: the program's saves sync each, which would make a
// million rows take hours.
void prepare_history(const QString &dir, qint64 runs, int oldest_days, int newest_days) {
    auto storage = open_bench_store(dir);
    std::vector<qint64> workflow_ids;
    for (int i = 0; i < 10; ++i)
        workflow_ids.push_back(storage->save_workflow(manual_send_folder_workflow(QStringLiteral("Workflow %1").arg(i))));
    SQLite::Database db(storage->db_path().toStdString(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA synchronous=OFF");
    SQLite::Transaction transaction(db);
    SQLite::Statement run(db,
                          "INSERT INTO workflow_runs (workflow_id, workflow_name, category, started_at, finished_at,"
                          " status, summary, detail, stats_json) VALUES (?, ?, 'send_folder', ?, ?, ?, ?, '', ?)");
    SQLite::Statement event(db,
                            "INSERT INTO events (created_at, workflow_id, smtp_account_id, status, event_type,"
                            " reference, message, details) VALUES (?, ?, NULL, ?, 'email_send', ?, ?, '')");
    const QDateTime newest = QDateTime::currentDateTime().addDays(-newest_days);
    const qint64 span_ms = qint64(oldest_days - newest_days) * 86400 * 1000;
    for (qint64 i = 0; i < runs; ++i) {
        const qint64 workflow = workflow_ids[size_t(i % 10)];
        const QDateTime at = newest.addMSecs(-span_ms * i / std::max<qint64>(1, runs));
        const std::string finished = timestamp_string(at).toStdString();
        const std::string started = timestamp_string(at.addSecs(-2)).toStdString();
        // The last workflow never fails: a history filter on its errors matches nothing.
        const bool quiet = i % 10 == 9;
        const char *status = quiet ? "success" : i % 17 == 0 ? "error" : i % 13 == 0 ? "warning" : "success";
        run.bind(1, static_cast<int64_t>(workflow));
        run.bind(2, "Workflow " + std::to_string(i % 10));
        run.bind(3, started);
        run.bind(4, finished);
        run.bind(5, status);
        run.bind(6, "Sent " + std::to_string(i % 4) + " emails");
        run.bind(7, to_compact_json(send_folder_run_stats(int(i % 4), QString::number(i))).toStdString());
        run.exec();
        run.reset();
        event.bind(1, finished);
        event.bind(2, static_cast<int64_t>(workflow));
        event.bind(3, !quiet && i % 31 == 0 ? "error" : "success");
        event.bind(4, "invoice-" + std::to_string(i) + ".pdf");
        event.bind(5, "Sent email for workflow Workflow " + std::to_string(i % 10));
        event.exec();
        event.reset();
    }
    transaction.commit();
}

Json send_folder_run_stats(int mails, const QString &tag) {
    Json deliveries = Json::array();
    for (int i = 0; i < mails; ++i) {
        const QString path = QStringLiteral("/home/user/outgoing/invoice_%1_%2.pdf").arg(tag).arg(i, 6, 10, QLatin1Char('0'));
        deliveries.push_back(delivery_entry(QStringLiteral("sent"), path,
                                            Recipients{{QStringLiteral("customer%1@example.test").arg(i)}, {}, {}, {}},
                                            {path}, QStringLiteral("Email sent successfully.")));
    }
    Json stats = Json::object();
    stats["matched"] = mails;
    stats["sent"] = mails;
    stats["skipped"] = 0;
    stats["already_processed"] = 0;
    stats["waiting_for_stability"] = 0;
    stats["error_files"] = 0;
    stats["parked_errors"] = 0;
    stats["retry_skipped"] = 0;
    stats["max_emails_per_run"] = std::max(mails, 100);
    stats["limit_reached"] = false;
    stats["delivery_details"] = std::move(deliveries);
    return stats;
}

Json schedule_run_stats(int rows) {
    Json deliveries = Json::array();
    for (int i = 0; i < rows; ++i) {
        const QString address = QStringLiteral("reader%1@example.test").arg(i);
        deliveries.push_back(delivery_entry(QStringLiteral("sent"), QStringLiteral("Row %1: %2").arg(i + 1).arg(address),
                                            Recipients{{address}, {}, {}, {}}, {},
                                            QStringLiteral("Scheduled email sent successfully.")));
    }
    Json stats = Json::object();
    stats["recipients_total"] = rows;
    stats["sent"] = rows;
    stats["skipped"] = 0;
    stats["failed"] = 0;
    stats["max_emails_per_run"] = rows;
    stats["limit_reached"] = false;
    stats["delivery_details"] = std::move(deliveries);
    return stats;
}

void log_engine_run(Storage &storage, const Workflow &workflow, const Json &stats) {
    WorkflowExecutionResult result;
    result.status = QStringLiteral("success");
    result.stats = stats;
    const auto [summary, detail] = canonical_run_text(workflow, result);
    const QString finished = timestamp_string();
    LoggingService(storage).log_run(workflow.id, workflow.name, workflow.category, finished, finished, result.status,
                                    summary, detail, stats);
}

void add_large_runs(const QString &dir) {
    auto storage = open_bench_store(dir);
    Workflow newsletter;
    newsletter.name = QStringLiteral("Newsletter");
    newsletter.category = CATEGORY_SCHEDULE;
    newsletter.config = default_workflow_config(newsletter.category);
    newsletter.config["trigger"]["mode"] = "manual";
    newsletter.id = storage->save_workflow(newsletter);
    for (const Workflow &workflow : storage->list_workflows())
        if (workflow.name == QLatin1String("Workflow 3")) log_engine_run(*storage, workflow, send_folder_run_stats(20000));
    log_engine_run(*storage, newsletter, schedule_run_stats(10000));
}

void prepare_watched_folder(const QString &dir, int files, bool handled) {
    auto storage = open_bench_store(dir);
    const QString source = QDir(dir).filePath(QStringLiteral("outgoing"));
    QDir().mkpath(source);
    Workflow workflow;
    workflow.name = WATCHED_WORKFLOW;
    workflow.category = CATEGORY_SEND_FOLDER;
    workflow.config = default_workflow_config(workflow.category);
    workflow.config["trigger"]["mode"] = "scan";
    workflow.config["trigger"]["folder_path"] = source.toStdString();
    workflow.config["filters"]["stable_seconds"] = 0;
    workflow.config["filters"]["extensions"] = handled ? "pdf" : "xml";
    workflow.config["actions"]["move_file_to"] = source.toStdString();
    Json &memory = runtime_map(workflow, "processed_files");
    // Appended: the ordered map's own insert searches all members first.
    auto &members = static_cast<Json::object_t::Container &>(memory.get_ref<Json::object_t &>());
    for (int i = 0; i < files; ++i) {
        const QString path = QDir(source).filePath(QStringLiteral("invoice_%1.pdf").arg(i, 6, 10, QLatin1Char('0')));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + path.toStdString());
        file.write("%PDF-1.4 invoice " + QByteArray::number(i));
        file.close();
        if (handled) {
            const QFileInfo info(path);
            const QString key = info.canonicalFilePath();
            members.emplace_back(key.toStdString(), QStringLiteral("%1|%2|%3")
                                                        .arg(key)
                                                        .arg(info.size())
                                                        .arg(info.lastModified().toMSecsSinceEpoch() / 1000)
                                                        .toStdString());
        }
    }
    storage->save_workflow(workflow);
}

qint64 watched_folder_workflow_id(const Storage &storage) {
    for (const Workflow &listed : storage.list_workflows())
        if (listed.name == WATCHED_WORKFLOW && listed.id) return *listed.id;
    throw std::runtime_error("no watched-folder workflow in the store");
}

}  // namespace envelorix::bench
