// Probe for bench/automation_pass/run.
//   automation_pass_probe DIR ENTRIES ROUNDS
// fills DIR's database with 100 enabled workflows (half send-from-folder, half respond)
// whose run memory holds ENTRIES members each, lets the first pass run them all (their
// runners do nothing), then times ROUNDS idle passes and prints pass_ms=... per pass.

#include "envelorix/engine/automation_service.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/engine/workflow_service.h"
#include "envelorix/core/utils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

using namespace envelorix;

namespace {

// An engine whose runners find nothing to do, so only the pass itself is measured.
class IdleWorkflowService : public WorkflowService {
public:
    using WorkflowService::WorkflowService;

protected:
    WorkflowExecutionResult _dispatch_category(Workflow &) override {
        return WorkflowExecutionResult{QStringLiteral("idle"), QStringLiteral("Nothing"), QString(), Json::object(), false};
    }
};

void prepare(Storage &storage, int entries) {
    for (int i = 0; i < 100; ++i) {
        const bool folder = i % 2 == 0;
        Workflow workflow;
        workflow.name = QStringLiteral("Workflow %1").arg(i, 3, 10, QLatin1Char('0'));
        workflow.category = folder ? CATEGORY_SEND_FOLDER : CATEGORY_RESPOND_EMAIL;
        workflow.config = default_workflow_config(workflow.category);
        workflow.config["trigger"]["mode"] = folder ? "scan" : "poll";
        workflow.config["trigger"]["interval_seconds"] = 900;
        Json &memory = WorkflowService::_runtime_map(workflow, folder ? "processed_files" : "processed_messages");
        for (int n = 0; n < entries; ++n) {
            if (folder) {
                const std::string path = "/srv/outgoing/invoices/2024/invoice_" + std::to_string(n) + ".pdf";
                memory[path] = path + "|" + std::to_string(20000 + n) + "|" + std::to_string(1700000000 + n);
            } else {
                memory["message-id:<" + std::to_string(n) + ".1700000000@mail.example.org>"] = "2024-01-01 10:00:00";
            }
        }
        storage.save_workflow(workflow);
    }
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: automation_pass_probe DIR ENTRIES ROUNDS\n");
        return 2;
    }
    set_data_dir_override(QString::fromLocal8Bit(argv[1]));
    const int entries = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    auto storage = std::make_shared<Storage>(database_path(), CredentialCrypto::for_installation(cipher_key_path()));
    prepare(*storage, entries);
    auto logger = std::make_shared<LoggingService>(*storage);
    auto engine = std::make_shared<IdleWorkflowService>(storage, logger);
    AutomationService automation(storage, engine, [] { return 30; });
    automation._run_pass();  // every workflow is due once after start; afterwards none is
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        automation._run_pass();
        std::printf("pass_ms=%.2f\n", double(timer.nsecsElapsed()) / 1e6);
    }
    return 0;
}
