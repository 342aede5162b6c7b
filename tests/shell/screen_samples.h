#pragma once

// What the screen tests and the screenshot program share: records whose every name is 100
// characters long, and a dark palette as a desktop's dark theme gives it.

#include "envelorix/core/constants.h"
#include "envelorix/core/models.h"
#include "envelorix/core/utils.h"
#include "envelorix/store/storage.h"

#include <QColor>
#include <QDateTime>
#include <QPalette>
#include <QString>

namespace envelorix::test {

// A name of 100 characters that starts with `start`.
inline QString long_name(const QString &start) {
    QString name = start;
    while (name.size() < 100) name += QStringLiteral(" for the customers of the northern sales region and partners");
    name.truncate(100);
    if (name.endsWith(QLatin1Char(' '))) name.back() = QLatin1Char('x');
    return name;
}

// Records whose every name is 100 characters long: a profile with both accounts, a second
// incoming account, an address book, a template set bound to it, one enabled workflow of each
// category using all of them, and two runs of each in the history.
inline void store_long_named_records(Storage &storage) {
    SMTPAccount smtp;
    smtp.name = long_name(QStringLiteral("Outgoing and incoming mail"));
    smtp.profile_description = long_name(QStringLiteral("Profile used"));
    smtp.sender_display_name = long_name(QStringLiteral("Sales office"));
    smtp.sender_email = QStringLiteral("sales@example.test");
    smtp.host = QStringLiteral("smtp.example.test");
    smtp.is_default = true;
    const qint64 smtp_id = storage.save_smtp_account(smtp);
    IMAPAccount imap;
    imap.name = smtp.name;
    imap.host = QStringLiteral("imap.example.test");
    const qint64 imap_id = storage.save_imap_account(imap);
    IMAPAccount archive;
    archive.name = long_name(QStringLiteral("Archive mailbox"));
    archive.host = QStringLiteral("imap.example.test");
    storage.save_imap_account(archive);

    AddressBook book;
    book.name = long_name(QStringLiteral("Customer list"));
    book.columns_json = QStringLiteral(R"(["customer_id", "email"])");
    book.entries_json = QStringLiteral(R"([{"customer_id": "C-1", "email": "ann@example.test"}])");
    const qint64 book_id = storage.save_address_book(book);
    MailTemplate variant;
    // Cyrillic letters are wider than Latin ones in most fonts.
    variant.name = long_name(QStringLiteral("\u0421\u0447\u0451\u0442 \u0437\u0430 \u043c\u0430\u0440\u0442"));
    variant.lang_code = QStringLiteral("en");
    variant.is_default_language = true;
    variant.subject_template = QStringLiteral("Invoice");
    variant.address_book_id = book_id;
    const qint64 template_id = storage.save_mail_template(variant);

    // One folder name without a blank to break it at, and server folders in Cyrillic.
    const QString folder = QStringLiteral("/srv/") + QString(100, QLatin1Char('f'));
    const QDateTime now = QDateTime::currentDateTime();
    int minutes = 0;
    for (const QString &category : {CATEGORY_SEND_FOLDER, CATEGORY_RESPOND_EMAIL, CATEGORY_SCHEDULE, CATEGORY_BACKUP_ARCHIVE}) {
        Workflow workflow;
        workflow.name = long_name(QStringLiteral("Workflow ") + category);
        workflow.category = category;
        workflow.enabled = true;
        workflow.last_status = QStringLiteral("warning");
        workflow.smtp_account_id = smtp_id;
        workflow.imap_account_id = imap_id;
        workflow.config = default_workflow_config(category);
        workflow.config["trigger"]["mode"] = "manual";
        workflow.config["trigger"]["folder_path"] = folder;
        workflow.config["template"]["template_id"] = template_id;
        workflow.config["recipients"]["mode"] = "address_book";
        workflow.config["recipients"]["address_book_id"] = book_id;
        workflow.config["backup"]["source_paths"] = Json::array(
            {long_name(QStringLiteral("INBOX/Projects")),
             QStringLiteral("\u041e\u0442\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u043d\u044b\u0435")});
        workflow.id = storage.save_workflow(workflow);
        for (int run_number = 0; run_number < 2; ++run_number) {
            WorkflowRun run;
            run.workflow_id = workflow.id;
            run.workflow_name = workflow.name;
            run.category = category;
            run.status = QStringLiteral("success");
            run.started_at = run.finished_at = timestamp_string(now.addSecs(-60 * ++minutes));
            run.summary = QStringLiteral("Sent 1 emails");
            run.stats_json = QStringLiteral(R"({"matched": 1, "sent": 1})");
            storage.add_workflow_run(run);
        }
    }
}

// A dark window palette like a desktop's dark theme.
inline QPalette dark_desktop_palette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x33));
    dark.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xd6));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    return dark;
}

}  // namespace envelorix::test
