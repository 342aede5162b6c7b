#pragma once

#include "envelorix/core/models.h"
#include "envelorix/store/storage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <optional>

namespace envelorix::test {

// Files in `folder` old enough that a scan with no wait picks them up at once.
inline bool write_settled_files(const QString &folder, const QStringList &names) {
    for (const QString &name : names) {
        QFile file(QDir(folder).filePath(name));
        // The time is set through the open file: Qt sets it on the descriptor.
        if (!file.open(QIODevice::WriteOnly) || file.write("content") != 7 ||
            !file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime))
            return false;
    }
    return true;
}

// The template "File mail": subject "File {filename}".
inline qint64 save_file_mail_template(Storage &storage) {
    MailTemplate mail;
    mail.name = QStringLiteral("File mail");
    mail.is_default_language = true;
    mail.subject_template = QStringLiteral("File {filename}");
    mail.plain_text_template = QStringLiteral("Here it is.");
    return storage.save_mail_template(mail);
}

// A send-from-folder workflow "Files" over `folder` that mails each file to `recipient`
// through `account`, waiting `pause_ms` between two files when given; the automation picks
// it up on its first pass.
inline qint64 save_folder_workflow(Storage &storage, const SMTPAccount &account, const QString &folder,
                                   const QString &recipient = QStringLiteral("client@example.test"),
                                   std::optional<int> pause_ms = std::nullopt) {
    Workflow workflow;
    workflow.name = QStringLiteral("Files");
    workflow.smtp_account_id = storage.save_smtp_account(account);
    workflow.config["trigger"]["mode"] = "scan";
    workflow.config["trigger"]["folder_path"] = folder;
    workflow.config["filters"]["stable_seconds"] = 0;
    workflow.config["recipients"]["to"] = recipient;
    workflow.config["template"]["template_id"] = save_file_mail_template(storage);
    if (pause_ms) workflow.config["actions"]["send_delay_ms"] = *pause_ms;
    return storage.save_workflow(workflow);
}

}  // namespace envelorix::test
