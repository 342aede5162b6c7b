// The watched-folder rows of bench/scale/run: due scan passes of a send-from-folder workflow
// over a folder of many files that either match no filter or are all remembered as mailed
// (kept in place by a result folder that is the source folder itself).

#include "scale_probe.h"

#include "envelorix/engine/workflow_service.h"
#include "envelorix/store/credential_cipher.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"
#include "envelorix/core/utils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

namespace envelorix::bench {

qint64 peak_rss_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

int measure_scan(const QString &dir, int files, bool handled, int rounds) {
    set_data_dir_override(dir);
    auto storage = std::make_shared<Storage>(database_path(), CredentialCrypto::for_installation(cipher_key_path()));
    auto logger = std::make_shared<LoggingService>(*storage);
    auto engine = std::make_shared<WorkflowService>(storage, logger);
    const QString source = QDir(dir).filePath(QStringLiteral("outgoing"));
    QDir().mkpath(source);
    Workflow workflow;
    workflow.name = QStringLiteral("Invoices");
    workflow.category = CATEGORY_SEND_FOLDER;
    workflow.config = default_workflow_config(workflow.category);
    workflow.config["trigger"]["mode"] = "scan";
    workflow.config["trigger"]["folder_path"] = source.toStdString();
    workflow.config["filters"]["stable_seconds"] = 0;
    workflow.config["filters"]["extensions"] = handled ? "pdf" : "xml";
    workflow.config["actions"]["move_file_to"] = source.toStdString();
    Json &memory = WorkflowService::_runtime_map(workflow, "processed_files");
    for (int i = 0; i < files; ++i) {
        const QString path = QDir(source).filePath(QStringLiteral("invoice_%1.pdf").arg(i, 6, 10, QLatin1Char('0')));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return 1;
        file.write("%PDF-1.4 invoice " + QByteArray::number(i));
        file.close();
        if (handled) {
            const QFileInfo info(path);
            const QString key = info.canonicalFilePath();
            memory[key.toStdString()] = QStringLiteral("%1|%2|%3")
                                            .arg(key)
                                            .arg(info.size())
                                            .arg(info.lastModified().toMSecsSinceEpoch() / 1000)
                                            .toStdString();
        }
    }
    storage->save_workflow(workflow);
    const Workflow stored = *storage->get_workflow(*workflow.id);
    const qint64 before_kb = peak_rss_kb();
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        const WorkflowExecutionResult result = engine->run_workflow(stored);
        std::printf("pass_ms=%.1f summary=%s\n", double(timer.nsecsElapsed()) / 1e6, qPrintable(result.summary));
        std::fflush(stdout);
    }
    std::printf("peak_rss_kb=%lld before_passes_kb=%lld\n", static_cast<long long>(peak_rss_kb()),
                static_cast<long long>(before_kb));
    return 0;
}

}  // namespace envelorix::bench
