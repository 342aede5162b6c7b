// A run that the end of the program cut short is recorded at the next start from the delivery
// entries it noted, marked as cut short, once; the history shows that mark in the window's
// language. The runs of the program still going are left alone, a run that recorded itself
// leaves nothing behind, and a store of a version without the runs' journals opens with one.

#include "envelorix/engine/shared/run_texts.h"
#include "envelorix/shell/app_presenters.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/store/storage_test_helpers.h"

#include <QTest>

using namespace envelorix;
using namespace envelorix::test;

namespace {

// An engine whose runs' journals a test opens and fills as a run in progress does.
class JournalEngine : public TestWorkflowService {
public:
    using TestWorkflowService::TestWorkflowService;
    using RunnerServices::_begin_run_journal;
    using RunnerServices::_end_run_journal;
    using RunnerServices::_note_delivery;
};

std::shared_ptr<JournalEngine> engine_on(EngineFixture &fixture) {
    return std::make_shared<JournalEngine>(fixture.storage, fixture.logger, [] { return QStringLiteral("en"); });
}

Json entry(const char *status, const char *reference, const char *timestamp) {
    Json noted = delivery_entry(QLatin1String(status), QLatin1String(reference));
    noted["timestamp"] = timestamp;
    return noted;
}

// Notes the entries in a run of the workflow begun at 10:00 on `engine`, each going into the
// store with the next write of the run memory, as a runner's record of its item does.
void note_run(JournalEngine &engine, Workflow &workflow, const std::vector<Json> &entries) {
    engine._begin_run_journal(workflow, QStringLiteral("2030-01-01 10:00:00"));
    for (const Json &noted : entries) {
        engine._note_delivery(workflow, noted);
        runtime_map(workflow, "processed_items")[json_text(noted, "reference").toStdString()] = "done";
        engine._persist_run_memory(workflow);
    }
}

struct Lookup {
    TranslateFn translate;
    FormatTranslationFn format;
};

Lookup german() {
    const auto table = std::make_shared<const TranslationTable>(get_translations(QStringLiteral("de")));
    return {make_translate(table), make_format_translation(table)};
}

}  // namespace

class CutRunHistoryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cut_run_is_recorded_once_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("status");
        QTest::newRow("send from folder") << CATEGORY_SEND_FOLDER << QStringList{"sent", "sent", "failed"}
                                          << "Sent 2 emails, 1 file errors (cut short)" << "warning";
        QTest::newRow("scheduled send") << CATEGORY_SCHEDULE << QStringList{"sent", "skipped"}
                                        << "Sent 1 scheduled emails (cut short)" << "warning";
        QTest::newRow("respond") << CATEGORY_RESPOND_EMAIL << QStringList{"replied", "replied"}
                                 << "Matched 2 emails (cut short)" << "warning";
        QTest::newRow("nothing went out") << CATEGORY_SCHEDULE << QStringList{"failed"}
                                          << "Sent 0 scheduled emails, 1 failed (cut short)" << "error";
    }
    void cut_run_is_recorded_once() {
        QFETCH(QString, category);
        QFETCH(QStringList, statuses);
        QFETCH(QString, summary);
        QFETCH(QString, status);
        EngineFixture fixture;
        Workflow workflow = fixture.stored_workflow(QStringLiteral("Mailer"), category);
        std::vector<Json> entries;
        for (qsizetype at = 0; at < statuses.size(); ++at)
            entries.push_back(entry(qPrintable(statuses[at]), qPrintable(QStringLiteral("item %1").arg(at)),
                                    qPrintable(QStringLiteral("2030-01-01 10:0%1:00").arg(at + 1))));
        note_run(*engine_on(fixture), workflow, entries);  // the program ends here, its run unrecorded
        QVERIFY(fixture.storage->list_workflow_runs().empty());

        // The next start; and another.
        engine_on(fixture)->settle_cut_runs();
        engine_on(fixture)->settle_cut_runs();
        const std::vector<WorkflowRun> runs = fixture.storage->list_workflow_runs();
        QCOMPARE(int(runs.size()), 1);
        const WorkflowRun &run = runs[0];
        QCOMPARE(run.workflow_id, workflow.id);
        QCOMPARE(run.workflow_name, QStringLiteral("Mailer"));
        QCOMPARE(run.started_at, QStringLiteral("2030-01-01 10:00:00"));
        QCOMPARE(run.finished_at, QStringLiteral("2030-01-01 10:0%1:00").arg(statuses.size()));
        QCOMPARE(run.status, status);
        QCOMPARE(run.summary, summary);
        QVERIFY2(run.detail.endsWith(RUN_CUT_SHORT_SENTENCE), qPrintable(run.detail));
        const Json stats = parse_json_text(run.stats_json, Json::object());
        QVERIFY(config_flag(stats, RUN_CUT_SHORT_KEY));
        QCOMPARE(to_compact_json(stats["delivery_details"]), to_compact_json(Json(entries)));

        // Shown in the window's language, the mark too.
        const Lookup de = german();
        const QString shown = translate_workflow_run_summary(run, stats, de.translate, de.format);
        QVERIFY2(shown.endsWith(de.translate(QStringLiteral("common.run_cut_short_suffix"), QString())) &&
                     !shown.contains(QLatin1String("cut short")) && !shown.startsWith(QLatin1String("Sent")),
                 qPrintable(shown));
        const QString overview = translate_workflow_run_overview(run, stats, de.translate, de.format);
        QVERIFY2(overview.endsWith(de.translate(QStringLiteral("common.run_cut_short_sentence"), QString())),
                 qPrintable(overview));
    }

    // A run of the program that starts is still going (a Run now at start): not cut short.
    void runs_still_going_are_left_alone() {
        EngineFixture fixture;
        Workflow workflow = fixture.stored_workflow(QStringLiteral("Mailer"), CATEGORY_SEND_FOLDER);
        const auto engine = engine_on(fixture);
        note_run(*engine, workflow, {entry("sent", "a.pdf", "2030-01-01 10:01:00")});
        engine->settle_cut_runs();
        QVERIFY(fixture.storage->list_workflow_runs().empty());
        engine->_end_run_journal(workflow);
    }

    // A run that records itself takes its journal with it, also one that records nothing.
    void recorded_run_leaves_no_journal_data() {
        QTest::addColumn<bool>("recorded");
        QTest::newRow("recorded") << true;
        QTest::newRow("not recorded") << false;
    }
    void recorded_run_leaves_no_journal() {
        QFETCH(bool, recorded);
        EngineFixture fixture;
        const auto engine = engine_on(fixture);
        engine->runner = [&](TestWorkflowService &, Workflow &workflow) {
            engine->_note_delivery(workflow, entry("sent", "a.pdf", "2030-01-01 10:01:00"));
            runtime_map(workflow, "processed_items")["a.pdf"] = "done";
            engine->_persist_run_memory(workflow);
            WorkflowExecutionResult result;
            result.status = QStringLiteral("success");
            result.stats = Json{{"sent", 1}, {"delivery_details", Json::array({entry("sent", "a.pdf", "2030-01-01 10:01:00")})}};
            result.record_history = recorded;
            return result;
        };
        const Workflow workflow = fixture.stored_workflow(QStringLiteral("Mailer"), CATEGORY_SEND_FOLDER);
        engine->run_workflow(workflow);
        QVERIFY(fixture.storage->run_journal().left_behind(QStringLiteral("none:")).empty());
        engine_on(fixture)->settle_cut_runs();
        QCOMPARE(int(fixture.storage->list_workflow_runs().size()), recorded ? 1 : 0);
        if (recorded) QCOMPARE(fixture.storage->list_workflow_runs()[0].summary, QStringLiteral("Sent 1 emails"));
    }

    // A store written by a version that kept no journals gets the table at start.
    void store_without_journals_opens() {
        EngineFixture fixture;
        Workflow workflow = fixture.stored_workflow(QStringLiteral("Mailer"), CATEGORY_SEND_FOLDER);
        const QString path = fixture.storage->db_path();
        storage_test::exec(path, QStringLiteral("DROP TABLE workflow_run_journal"));
        const std::shared_ptr<Storage> reopened = fixture.folder.open_storage();
        QCOMPARE(storage_test::scalar(path, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = "
                                                            "'workflow_run_journal'")),
                 QStringLiteral("1"));
        auto logger = std::make_shared<LoggingService>(*reopened);
        JournalEngine before(reopened, logger, [] { return QStringLiteral("en"); });
        note_run(before, workflow, {entry("sent", "a.pdf", "2030-01-01 10:01:00")});
        JournalEngine(reopened, logger, [] { return QStringLiteral("en"); }).settle_cut_runs();
        QCOMPARE(int(reopened->list_workflow_runs().size()), 1);
        before._end_run_journal(workflow);
    }
};

QTEST_MAIN(CutRunHistoryTest)

#include "tst_cut_run_history.moc"
