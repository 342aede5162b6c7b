/*
 * Builds the inputs and checks that the backup tests share: message turns a subject, an optional
 * date, a sender and a body into CRLF mail text, backup_workflow lays a JSON fragment over the
 * category's default config, plain_service wires a BackupArchiveService with English texts, and
 * files_below and read_file inspect what a run wrote.
 */
#pragma once

// What the backup and archive tests share: crafted messages, workflows of the category, the
// service built with English texts, and a look at the files a run wrote.

#include "envelorix/core/utils.h"
#include "envelorix/engine/backup_archive_service.h"
#include "envelorix/services/mail_service.h"
#include "tests/engine/workflow_test_engine.h"

#include <QDir>
#include <QFile>

namespace envelorix::test {

inline Json parsed(const QString &text) { return parse_json_text(text, Json::object()); }

inline QByteArray message(const QByteArray &subject, const QByteArray &date = QByteArray(),
                   const QByteArray &from = "Ann <ann@example.test>", const QByteArray &body = "Body text") {
    QByteArray out = "From: " + from + "\r\nTo: shop@example.test\r\nSubject: " + subject + "\r\n";
    // The Date header is written only when a date is given, so a message without one can be built.
    if (!date.isEmpty()) out += "Date: " + date + "\r\n";
    // The empty line ends the header block before the body.
    return out + "\r\n" + body + "\r\n";
}

// Lists "subfolder/file" one level down, sorted by name; files in the folder itself and folders
// deeper down are left out.
inline QStringList files_below(const QString &folder) {
    QStringList out;
    QDir root(folder);
    for (const QString &sub : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        for (const QString &file : QDir(root.filePath(sub)).entryList(QDir::Files, QDir::Name)) out << sub + "/" + file;
    return out;
}

inline QByteArray read_file(const QString &path) {
    QFile file(path);
    // Returning "<missing>" instead of an empty array makes a failed open visible in the failure
    // output.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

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
    // Only the given keys replace defaults; the other backup settings keep their default values.
    for (const auto &[key, value] : backup.items()) workflow.config["backup"][key] = value;
    // runtime is replaced as a whole, not merged.
    workflow.config["runtime"] = parsed(runtime_json);
    return workflow;
}

}  // namespace envelorix::test
