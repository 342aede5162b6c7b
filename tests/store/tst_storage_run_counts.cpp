#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"
#include "tests/store/storage_test_helpers.h"
#include "tests/support/temp_data_dir.h"

#include <QTest>

using namespace envelorix;
using namespace envelorix::storage_test;
using envelorix::test::TempDataDir;

namespace {

// Statistics as a run writes them: counts, then one delivery entry per item handled.
Json stats_with_deliveries(Json counts, int deliveries) {
    Json list = Json::array();
    for (int i = 0; i < deliveries; ++i)
        list.push_back({{"timestamp", "2026-01-01 10:00:00"}, {"status", "sent"},
                        {"reference", QStringLiteral("invoice_%1.pdf").arg(i).toStdString()},
                        {"to", {QStringLiteral("c%1@example.test").arg(i).toStdString()}}, {"detail", "Email sent successfully."}});
    counts["delivery_details"] = std::move(list);
    return counts;
}

void log_run(Storage &storage, qint64 workflow_id, const QString &category, const Json &stats) {
    LoggingService(storage).log_run(workflow_id, QStringLiteral("Flow"), category, timestamp_string(), timestamp_string(),
                                    QStringLiteral("success"), QStringLiteral("Sent"), QStringLiteral("detail"), stats);
}

// The `sent` count of each listed run, newest first, and whether any came with deliveries.
QString listed_sent(const std::vector<WorkflowRun> &runs) {
    QStringList sent;
    for (const WorkflowRun &run : runs) {
        const Json stats = parse_json_text(run.stats_json, Json());
        if (!stats.is_object()) {
            sent << QStringLiteral("?");
            continue;
        }
        sent << QString::number(stats.value("sent", 0)) + (stats.contains("delivery_details") ? "+list" : "");
    }
    return sent.join(u',');
}

}  // namespace

// What lists and totals read of a run are its counts, kept beside the run: the same small read
// for a run of 2,000 mails as for one of none, the delivery list left to the run's details.
class StorageRunCountsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void counts_are_kept_beside_runs_old_and_new() {
        TempDataDir data;
        const QString path = database_path();
        qint64 large_run = 0;
        {
            auto storage = data.open_storage();
            log_run(*storage, 1, QStringLiteral("send_folder"), stats_with_deliveries({{"sent", 2000}, {"matched", 2000}}, 2000));
            large_run = storage->list_workflow_run_summaries(1).front().id.value();
            log_run(*storage, 1, QStringLiteral("respond_email"),
                    stats_with_deliveries({{"replied", 3}, {"sent", 1}, {"matched", 4}}, 4));
        }
        // The runs above as the version before kept them: nothing beside them.
        exec(path, QStringLiteral("DROP TABLE IF EXISTS workflow_run_counts"));
        for (const char *trigger : {"insert", "update", "delete"})
            exec(path, QStringLiteral("DROP TRIGGER IF EXISTS workflow_run_counts_%1").arg(QLatin1String(trigger)));
        exec(path, QStringLiteral("INSERT INTO workflow_runs (workflow_id, workflow_name, category, started_at, finished_at,"
                                  " status, summary, detail, stats_json) VALUES (2, 'Old', 'send_folder', '', '', 'error',"
                                  " 'Workflow failed', '', '{broken')"));

        auto storage = data.open_storage();
        log_run(*storage, 2, QStringLiteral("schedule"), stats_with_deliveries({{"sent", 5}, {"failed", 1}}, 6));
        const QStringList migrated = dump(path);
        QCOMPARE(dump(data.open_storage()->db_path()), migrated);  // the migration ran once

        const auto check = [&](const Storage &store, qint64 large_sent) {
            QCOMPARE(listed_sent(store.list_workflow_run_summaries()), QStringLiteral("5,?,1,%1").arg(large_sent));
            QCOMPARE(listed_sent(store.list_workflow_run_summaries(std::nullopt, 1)), QStringLiteral("1,%1").arg(large_sent));
            // The history's pages put the run without a time last.
            QCOMPARE(listed_sent(store.history_search().find_history_page(HistoryQuery{}, std::nullopt, 10).runs),
                     QStringLiteral("5,1,%1,?").arg(large_sent));
            const RecentHistoryTotals recent = store.history_totals().recent_history_totals(1000);
            QCOMPARE(recent.runs_total, qint64(4));
            QCOMPARE(recent.mails_sent, large_sent + 3 + 1 + 5);  // replies count as sent mail
            const WorkflowRunTotals first = store.history_totals().workflow_run_totals(1);
            QCOMPARE(first.runs, qint64(2));
            QCOMPARE(first.sent, large_sent + 4);
            QCOMPARE(store.history_totals().workflow_run_totals(2).sent, qint64(5));
        };
        check(*storage, 2000);
        QCOMPARE(scalar(path, QStringLiteral("SELECT count(*) FROM workflow_run_counts")), QStringLiteral("4"));

        // The lists and the totals read the kept counts, never the statistics text; the run
        // read alone is whole.
        exec(path, QStringLiteral("UPDATE workflow_run_counts SET counts_json = '{\"sent\": 7}' WHERE run_id = %1")
                       .arg(large_run));
        check(*data.open_storage(), 7);
        const Json whole = parse_json_text(storage->get_workflow_run(large_run)->stats_json, Json());
        QCOMPARE(whole.value("sent", 0), 2000);
        QCOMPARE(whole.at("delivery_details").size(), size_t(2000));

        // The counts go with their runs.
        storage->retention().delete_workflow_history(1);
        QCOMPARE(scalar(path, QStringLiteral("SELECT group_concat(run_id) FROM workflow_run_counts")),
                 scalar(path, QStringLiteral("SELECT group_concat(id) FROM workflow_runs")));
        storage->retention().delete_history();
        QCOMPARE(scalar(path, QStringLiteral("SELECT count(*) FROM workflow_run_counts")), QStringLiteral("0"));
    }
};

QTEST_GUILESS_MAIN(StorageRunCountsTest)
#include "tst_storage_run_counts.moc"
