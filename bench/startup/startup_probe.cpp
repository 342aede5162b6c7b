// Prepares the data folders of bench/startup/run:
//   startup_probe prepare DIR RUNS   fills DIR's database with RUNS send-from-folder runs of up to
//                                    three mails each, then the newest: a run of 20,000 mails
//                                    and a scheduled send to 10,000 rows.
// The history is the one the engine leaves: each run with the summary and detail it stores and
// its statistics with one delivery entry per mail, and one email_send event per mail sent. The
// rows are written in one transaction (the program syncs every run, which would make a start
// of this bench take minutes); the store's own triggers keep what it keeps beside them.

#include "bench/support/bench_stores.h"

#include "envelorix/core/utils.h"
#include "envelorix/engine/shared/run_texts.h"
#include "envelorix/engine/shared/runner_services.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/storage.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QCoreApplication>
#include <cstdio>

using namespace envelorix;

namespace {

// One email_send event per mail of the run, as the engine writes one after each mail.
void add_send_events(SQLite::Statement &event, const Workflow &workflow, qint64 account_id, const Json &stats,
                     const std::string &stamp) {
    const std::string message = "Sent email for workflow " + workflow.name.toStdString();
    for (const Json &delivery : stats.value("delivery_details", Json::array())) {
        std::string to;
        for (const Json &address : delivery.value("to", Json::array()))
            to += (to.empty() ? "" : ", ") + address.get<std::string>();
        event.bind(1, stamp);
        event.bind(2, static_cast<int64_t>(workflow.id.value_or(0)));
        event.bind(3, static_cast<int64_t>(account_id));
        event.bind(4, to);
        event.bind(5, message);
        event.exec();
        event.reset();
    }
}

int prepare(const QString &dir, int runs) {
    set_data_dir_override(dir);
    qint64 account_id = 0;
    std::vector<Workflow> workflows;
    {
        Storage storage(database_path(), CredentialCrypto::for_installation(cipher_key_path()));
        SMTPAccount account;
        account.name = QStringLiteral("Office");
        account.host = QStringLiteral("smtp.example.test");
        account.port = 587;
        account.sender_email = QStringLiteral("office@example.test");
        account_id = storage.save_smtp_account(account);
        for (int i = 0; i < 5; ++i) {
            Workflow workflow = bench::manual_send_folder_workflow(QStringLiteral("Workflow %1").arg(i));
            workflow.smtp_account_id = account_id;
            workflow.id = storage.save_workflow(workflow);
            workflows.push_back(workflow);
        }
    }
    SQLite::Database db(database_path().toStdString(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement run(db, "INSERT INTO workflow_runs (workflow_id, workflow_name, category, started_at, finished_at,"
                              " status, summary, detail, stats_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement event(db, "INSERT INTO events (created_at, workflow_id, smtp_account_id, status, event_type,"
                                " reference, message, details) VALUES (?, ?, ?, 'success', 'email_send', ?, ?, '')");
    const QDateTime start = QDateTime::currentDateTime().addDays(-5);
    for (int i = 0; i < runs; ++i) {
        const Workflow &workflow = workflows[size_t(i) % workflows.size()];
        WorkflowExecutionResult result;
        result.status = i % 17 == 0 ? QStringLiteral("warning") : QStringLiteral("success");
        result.stats = bench::send_folder_run_stats(i % 4, QString::number(i));
        const auto [summary, detail] = canonical_run_text(workflow, result);
        const std::string finished = timestamp_string(start.addSecs(i * 30 + 2)).toStdString();
        run.bind(1, static_cast<int64_t>(*workflow.id));
        run.bind(2, workflow.name.toStdString());
        run.bind(3, workflow.category.toStdString());
        run.bind(4, timestamp_string(start.addSecs(i * 30)).toStdString());
        run.bind(5, finished);
        run.bind(6, result.status.toStdString());
        run.bind(7, summary.toStdString());
        run.bind(8, detail.toStdString());
        run.bind(9, to_compact_json(result.stats).toStdString());
        run.exec();
        run.reset();
        add_send_events(event, workflow, account_id, result.stats, finished);
    }
    transaction.commit();
    if (runs == 0) return 0;
    bench::add_large_runs(dir);
    // Their events, one a mail, as the two runs wrote them.
    SQLite::Transaction large(db);
    SQLite::Statement newest(db, "SELECT workflow_id, finished_at, stats_json FROM workflow_runs ORDER BY id DESC LIMIT 2");
    std::vector<std::tuple<qint64, std::string, std::string>> large_runs;
    while (newest.executeStep())
        large_runs.emplace_back(newest.getColumn(0).getInt64(), newest.getColumn(1).getString(), newest.getColumn(2).getString());
    for (const auto &[workflow_id, finished, stats] : large_runs) {
        Workflow workflow;
        workflow.id = workflow_id;
        workflow.name = QString::fromStdString(
            db.execAndGet("SELECT name FROM workflows WHERE id = " + std::to_string(workflow_id)).getString());
        add_send_events(event, workflow, account_id, parse_json_text(QString::fromStdString(stats), Json()), finished);
    }
    large.commit();
    return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc < 4 || QByteArray(argv[1]) != "prepare") {
        std::fprintf(stderr, "usage: startup_probe prepare DIR RUNS\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    return prepare(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
}
