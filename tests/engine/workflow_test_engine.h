#pragma once

// An engine whose category runner a test supplies, and a small runner that mails one
// template mail per configured item the way the real runners do: remember each item,
// persist the run memory after it, and stop between items when asked.

#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/shared/recipient_fields.h"
#include "envelorix/engine/workflow_service.h"
#include "tests/support/mail_service_options.h"
#include "tests/support/temp_data_dir.h"
#include "tests/support/test_gate.h"

#include <atomic>
#include <functional>
#include <memory>

namespace envelorix::test {

class TestWorkflowService : public WorkflowService {
public:
    using Runner = std::function<WorkflowExecutionResult(TestWorkflowService &, Workflow &)>;
    using WorkflowService::WorkflowService;

    Runner runner;

    // What the runners share, for a test runner and for tests of one step on its own.
    using RunnerServices::_check_envelope;
    using RunnerServices::_persist_run_memory;
    using RunnerServices::_resolve_recipients;
    using RunnerServices::_resolve_template_variant;
    using RunnerServices::_selected_attachment_files;
    using RunnerServices::_send_template_email;
    using RunnerServices::_validate_runtime_address_book_recipient_fields;
    using RunnerServices::mail_service;
    using RunnerServices::reports;
    using RunnerServices::stop_requested;
    using RunnerServices::td;

protected:
    WorkflowExecutionResult _dispatch_category(Workflow &workflow) override {
        if (runner) return runner(*this, workflow);
        return WorkflowService::_dispatch_category(workflow);
    }
};

// Optional gate: while enabled, the runner holds at it after mailing the first item.
struct ItemRunnerGates {
    TestGate first_item_mailed{QStringLiteral("first item mailed")};
    std::atomic<bool> enabled = false;
};

// Mails each entry of the configuration's list "test_items" to the static recipients once.
inline WorkflowExecutionResult mail_items_runner(TestWorkflowService &engine, Workflow &workflow,
                                                 ItemRunnerGates *gates = nullptr) {
    Json &handled = runtime_map(workflow, "processed_items");
    const Json items = workflow.config.value("test_items", Json::array());
    Json stats = {{"sent", 0}, {"delivery_details", Json::array()}};
    int sent = 0;
    for (const Json &item : items) {
        if (engine.stop_requested()) break;
        const std::string key = item.get<std::string>();
        if (handled.contains(key)) continue;
        Json context = base_context();
        context["item"] = key;
        const Recipients recipients = engine._resolve_recipients(workflow, context);
        engine._send_template_email(workflow, context, recipients, {});
        handled[key] = "sent";
        cap_run_memory_map(handled);
        engine._persist_run_memory(workflow);
        stats["delivery_details"].push_back(
            delivery_entry(QStringLiteral("sent"), QString::fromStdString(key), recipients));
        ++sent;
        if (gates && gates->enabled && sent == 1) gates->first_item_mailed.arrive_and_wait();
    }
    stats["sent"] = sent;
    WorkflowExecutionResult result;
    result.status = sent ? QStringLiteral("success") : QStringLiteral("idle");
    result.summary = engine._format_translation(QStringLiteral("send_folder.summary_sent"),
                                                QStringLiteral("Sent {sent} emails"),
                                                {{QStringLiteral("sent"), QString::number(sent)}});
    result.stats = stats;
    result.record_history = sent > 0;
    return result;
}

// A store, its log and a test engine in a temporary data folder.
struct EngineFixture {
    TempDataDir folder;
    std::shared_ptr<Storage> storage = folder.open_storage();
    std::shared_ptr<LoggingService> logger = std::make_shared<LoggingService>(*storage);
    QString language = QStringLiteral("en");
    std::shared_ptr<TestWorkflowService> engine;

    explicit EngineFixture(TranslationsLoader translations = {}) {
        WorkflowServiceOptions options = test::engine_options();
        options.translations = std::move(translations);
        use_options(std::move(options));
    }

    // A new engine on the same store, with these seams (as after a restart of the program).
    void use_options(WorkflowServiceOptions options) {
        engine = std::make_shared<TestWorkflowService>(storage, logger, [this] { return language; }, std::move(options));
    }

    Workflow stored_workflow(const QString &name, const QString &category, const Json &overrides = Json::object()) {
        Workflow workflow;
        workflow.name = name;
        workflow.category = category;
        workflow.config = default_workflow_config(category);
        for (auto section = overrides.begin(); section != overrides.end(); ++section) {
            if (section->is_object() && workflow.config.contains(section.key()))
                for (auto it = section->begin(); it != section->end(); ++it)
                    workflow.config[section.key()][it.key()] = it.value();
            else
                workflow.config[section.key()] = section.value();
        }
        workflow.id = storage->save_workflow(workflow);
        return workflow;
    }
};

}  // namespace envelorix::test
