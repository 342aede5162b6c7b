/*
 * Builds what the backup and archive tests need: raw CRLF messages, backup-category workflows
 * whose JSON keys are merged over the defaults, and a service with English texts. BackupScene ties
 * a fresh test-server user, that user's stored IMAP account and a stored workflow aimed at a
 * temporary folder together. Tests change the workflow through update() and run it through the
 * fixture's engine; every run reads the stored workflow again, so each change takes effect.
 * files_below and read_file then show what the run wrote.
 */
#pragma once

// What the backup and archive tests share: crafted messages, workflows of the category, the
// service built with English texts, and a look at the files a run wrote.

#include "envelorix/core/utils.h"
#include "envelorix/engine/backup/service.h"
#include "envelorix/services/mail_service.h"
#include "tests/engine/workflow_test_engine.h"
#include "tests/support/mail_test_servers.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace envelorix::test {

inline Json parsed(const QString &text) { return parse_json_text(text, Json::object()); }

inline QByteArray message(const QByteArray &subject, const QByteArray &date = QByteArray(),
                   const QByteArray &from = "Ann <ann@example.test>", const QByteArray &body = "Body text") {
    QByteArray out = "From: " + from + "\r\nTo: shop@example.test\r\nSubject: " + subject + "\r\n";
    if (!date.isEmpty()) out += "Date: " + date + "\r\n";
    return out + "\r\n" + body + "\r\n";
}

// Lists files exactly one folder level down as "folder/file", sorted by name within each level.
// Files at the top or nested deeper are not listed.
inline QStringList files_below(const QString &folder) {
    QStringList out;
    QDir root(folder);
    for (const QString &sub : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        for (const QString &file : QDir(root.filePath(sub)).entryList(QDir::Files, QDir::Name)) out << sub + "/" + file;
    return out;
}

inline QByteArray read_file(const QString &path) {
    QFile file(path);
    // A file that cannot be read yields "<missing>" instead of empty bytes, so a comparison with
    // an empty expected file still fails.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The delivery entries built here pass no value for the third field. The stop check is handed on
// unchanged.
inline BackupArchiveService plain_service(const MailService &mail, BackupArchiveService::StopCheck stop = {}) {
    return BackupArchiveService(
        mail, &render_brace_template, &base_context,
        [](const QString &status, const QString &reference, const QStringList &attachments, const QString &detail) {
            return delivery_entry(status, reference, std::nullopt, attachments, detail);
        },
        english_translate(), english_format_translation(), std::move(stop));
}

inline Workflow backup_workflow(const QString &backup_json, const QString &runtime_json = QStringLiteral("{}")) {
    Workflow workflow;
    workflow.category = CATEGORY_BACKUP_ARCHIVE;
    workflow.config = default_workflow_config(CATEGORY_BACKUP_ARCHIVE);
    const Json backup = parsed(backup_json);
    // Each key from backup_json replaces only its own default and the others stay. The runtime
    // section, by contrast, is replaced whole.
    for (const auto &[key, value] : backup.items()) workflow.config["backup"][key] = value;
    workflow.config["runtime"] = parsed(runtime_json);
    return workflow;
}

// A backup workflow of a fresh Dovecot user, with a temporary target folder.
struct BackupScene {
    EngineFixture fixture;
    ImapTestServer &server;
    QTemporaryDir target;
    QString user;
    qint64 account_id = 0;
    qint64 workflow_id = 0;

    // The fixture is declared first, so its storage exists before the body uses it.
    BackupScene(ImapTestServer &imap, const QString &backup_json) : server(imap), user(imap.add_user()) {
        account_id = fixture.storage->save_imap_account(imap.account(user));
        Workflow workflow;
        workflow.name = QStringLiteral("Mailbox backup");
        workflow.category = CATEGORY_BACKUP_ARCHIVE;
        workflow.imap_account_id = account_id;
        workflow.config = default_workflow_config(CATEGORY_BACKUP_ARCHIVE);
        // These two defaults are set before the overrides, so backup_json can replace the source
        // folders or the target.
        workflow.config["backup"]["source_paths"] = Json::array({"INBOX"});
        workflow.config["backup"]["target_path"] = target.path();
        const Json backup = parsed(backup_json);
        for (const auto &[key, value] : backup.items()) workflow.config["backup"][key] = value;
        workflow_id = fixture.storage->save_workflow(workflow);
    }

    // Reads the workflow back from storage each time, so it reflects runtime marks that earlier
    // runs saved.
    Workflow stored() const { return *fixture.storage->get_workflow(workflow_id); }
    IMAPAccount account() const {
        for (const IMAPAccount &candidate : fixture.storage->list_imap_accounts())
            if (candidate.id == account_id) return candidate;
        // An unknown id yields a default account.
        return {};
    }
    void update(const std::function<void(Workflow &)> &change) const {
        Workflow workflow = stored();
        change(workflow);
        fixture.storage->save_workflow(workflow);
    }
    WorkflowExecutionResult run() const { return fixture.engine->run_workflow(stored()); }
    QString target_path(const QString &name) const { return QDir(target.path()).filePath(name); }
    // The quotes keep "archive_" literal; on 13 Mar 2025 this gives "archive_2025_03_13".
    static QString run_name() { return QDate::currentDate().toString(QStringLiteral("'archive_'yyyy_MM_dd")); }
};

}  // namespace envelorix::test
