/*
 * Works out where each workflow runs and which folders it claims. WorkflowPlacer reads the SMTP,
 * IMAP and default profile accounts once, then place builds a lane key from the distinct
 * "host:port" servers the workflow talks to and lists its folders as WorkedFolder keys.
 * folders_overlap tests two such lists pair by pair through WorkedFolder::overlaps.
 */
#include "envelorix/engine/automation_lanes.h"

#include "envelorix/core/config_values.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/mail/mailbox_names.h"
#include "envelorix/engine/shared/workflow_reports.h"
#include "envelorix/services/mail_profile_repository.h"
#include "envelorix/store/storage.h"

#include <algorithm>

namespace envelorix {

namespace {

QString server_of(const QString &host, int port) {
    // Trimmed and lowercased so spellings of one host give one server, e.g. host " SMTP.Host "
    // with port 587 gives "smtp.host:587".
    return host.trimmed().toLower() + QLatin1Char(':') + QString::number(port);
}

// The texts of a list setting (or of a single value), blanks cut, empty ones left out.
QStringList texts_of(const Json &section, const char *key) {
    QStringList out;
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) return out;
    // A single value is wrapped in a one-item array, so "a" and ["a"] read alike; a missing or
    // null key gives an empty list.
    for (const Json &item : it->is_array() ? *it : Json::array({*it})) {
        const QString text = value_text(item).trimmed();
        if (!text.isEmpty()) out << text;
    }
    return out;
}

WorkedFolder imap_folder(const IMAPAccount &account, const QString &folder) {
    // One folder however it is spelled: typed or as listed, INBOX in any letter case.
    const QString name = mailbox_key(configured_mailbox_name(folder));
    // The key joins server, user and normalized mailbox name; local and recursive stay false, so
    // an IMAP folder overlaps only an equal key.
    return {QStringLiteral("imap:") + server_of(account.host, account.port) + QLatin1Char('/') + account.username +
                QLatin1Char('/') + name,
            false, false};
}

}  // namespace

bool WorkedFolder::overlaps(const WorkedFolder &other) const {
    if (key == other.key) return true;
    // Past equal keys, only two watched folders can overlap, by nesting.
    if (!local || !other.local) return false;
    // A recursive scan also works on the folders below its own.
    const auto inside = [](const WorkedFolder &outer, const WorkedFolder &inner) {
        // The added slash keeps recursive "file:/data/in" from containing "file:/data/inbox" while
        // it still contains "file:/data/in/new".
        return outer.recursive && inner.key.startsWith(outer.key + QLatin1Char('/'));
    };
    return inside(*this, other) || inside(other, *this);
}

bool folders_overlap(const std::vector<WorkedFolder> &first, const std::vector<WorkedFolder> &second) {
    for (const WorkedFolder &one : first)
        for (const WorkedFolder &other : second)
            if (one.overlaps(other)) return true;
    return false;
}

WorkflowPlacer::WorkflowPlacer(Storage &storage)
    : _smtp(storage.list_smtp_accounts()),
      _imap(storage.list_imap_accounts()),
      _default_smtp(MailProfileRepository(storage).default_profile_smtp_account()) {}

QString WorkflowPlacer::_smtp_server(const std::optional<qint64> &id) const {
    if (!id) return QString();
    for (const SMTPAccount &account : _smtp)
        if (account.id == id) return server_of(account.host, account.port);
    return QString();
}

QString WorkflowPlacer::_report_server(const Json &actions, const char *key) const {
    try {
        // A found id that matches no listed account gives an empty server, which place drops
        // later.
        if (const auto id = WorkflowReports::report_account_id(actions, key)) return _smtp_server(id);
    } catch (const std::exception &) {
        return QString();  // an id that is no number names no account; the run says so
    }
    // With no id in the actions, the report goes through the default profile's SMTP account, if
    // there is one.
    return _default_smtp ? server_of(_default_smtp->host, _default_smtp->port) : QString();
}

WorkflowPlacement WorkflowPlacer::place(const Workflow &workflow) const {
    WorkflowPlacement placement;
    QStringList servers;
    const QString &category = workflow.category;
    const bool reads_mailbox = category == CATEGORY_RESPOND_EMAIL || category == CATEGORY_BACKUP_ARCHIVE;
    // A backup archive's own SMTP account is not counted in its lane.
    if (category != CATEGORY_BACKUP_ARCHIVE) servers << _smtp_server(workflow.smtp_account_id);
    const IMAPAccount *mailbox = nullptr;
    if (reads_mailbox && workflow.imap_account_id)
        for (const IMAPAccount &account : _imap)
            if (account.id == workflow.imap_account_id) mailbox = &account;
    // Set only when the IMAP id matches a listed account, so a workflow with an unknown mailbox
    // claims no IMAP folder.
    if (mailbox) servers << server_of(mailbox->host, mailbox->port);
    const Json &actions = config_section(workflow.config, "actions");
    if (WorkflowReports::error_reports_enabled(workflow))
        servers << _report_server(actions, "error_report_smtp_account_id");
    if (WorkflowReports::summary_report_enabled(workflow)) servers << _report_server(actions, "summary_smtp_account_id");
    // Empty entries from unknown accounts are dropped; sorting before deduplication makes the lane
    // independent of order, e.g. "b:25", "a:993", "b:25" gives "a:993, b:25".
    servers.removeAll(QString());
    servers.sort();
    servers.removeDuplicates();
    placement.lane = servers.join(QStringLiteral(", "));

    if (category == CATEGORY_SEND_FOLDER) {
        const QString folder = config_text(config_section(workflow.config, "trigger"), "folder_path").trimmed();
        if (!folder.isEmpty())
            placement.folders.push_back({QStringLiteral("file:") + resolved_path(expand_user(folder)), true,
                                         config_flag(config_section(workflow.config, "filters"), "recursive_scan")});
    } else if (mailbox && category == CATEGORY_RESPOND_EMAIL) {
        const Json &section = config_section(workflow.config, "mailbox");
        QStringList folders = texts_of(section, "source_paths");
        // With no source paths the account's folder, or INBOX, is read; the folder mail is moved
        // to is claimed too, since the run writes there.
        if (folders.isEmpty()) folders << (mailbox->folder.trimmed().isEmpty() ? QStringLiteral("INBOX") : mailbox->folder.trimmed());
        folders << texts_of(actions, "move_mail_to_folder");
        for (const QString &folder : folders) placement.folders.push_back(imap_folder(*mailbox, folder));
    } else if (mailbox) {
        const Json &backup = config_section(workflow.config, "backup");
        QStringList folders = texts_of(backup, "source_paths");
        // The archive target folder is claimed as well as the sources.
        folders << texts_of(backup, "archive_target_folder");
        for (const QString &folder : folders) placement.folders.push_back(imap_folder(*mailbox, folder));
    }
    return placement;
}

}  // namespace envelorix
