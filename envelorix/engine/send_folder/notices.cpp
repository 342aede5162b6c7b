// What a send-from-folder run's listing met that it does not mail, told to the user once.

#include "envelorix/engine/send_folder/notices.h"

#include "envelorix/engine/send_folder/run.h"

namespace envelorix::send_folder_detail {

// A file whose name is not valid text cannot be opened, mailed or moved by its name. It is
// skipped on every run, and the user hears of it once rather than never.
void ListingNotices::_report_unaddressable_files(const RunnerServices &engine, const Workflow &workflow) const {
    for (const QString &path : unaddressable) {
        if (!engine._first_notice(QString::number(workflow.id.value_or(0)) + QLatin1Char('\n') + path)) continue;
        engine.logger().log_event(
            QStringLiteral("warning"), QStringLiteral("workflow_file_skipped"),
            english_format(QStringLiteral("{workflow_name} skipped a file whose name is not valid "
                                                            "UTF-8: {path}"),
                                             {{QStringLiteral("workflow_name"), workflow.name},
                                              {QStringLiteral("path"), path}}),
            workflow.id, std::nullopt, path,
            QStringLiteral("The bytes of the name that are not UTF-8 are shown as \\xNN. The file stays where it is "
                           "and is skipped until it is renamed."));
    }
}

// A subfolder that cannot be read hides its files from every pass: named once, and again only
// when it has changed (its rights given back and taken again, say).
void ListingNotices::_report_unreadable_folders(const RunnerServices &engine, const Workflow &workflow) const {
    for (const UnreadableFolder &folder : unreadable) {
        if (!engine._first_notice(QString::number(workflow.id.value_or(0)) + QLatin1Char('\n') + folder.path +
                                   QLatin1Char('\n') + folder.state))
            continue;
        engine.logger().log_event(
            QStringLiteral("warning"), QStringLiteral("workflow_folder_skipped"),
            english_format(QStringLiteral("{workflow_name} skipped a folder it cannot read: {path}"),
                           {{QStringLiteral("workflow_name"), workflow.name}, {QStringLiteral("path"), folder.path}}),
            workflow.id, std::nullopt, folder.path,
            english_format(QStringLiteral("{error}. The files in this folder are not sent until the program's user "
                                          "may read it."),
                           {{QStringLiteral("error"), folder.error}}));
    }
}

// A folder of a claim folder's name that this workflow did not record, and whose file is not a
// mailed version the memory holds actions for: perhaps one an earlier version left while it
// moved a mailed file. Its file may have gone out already, so it is not put back, nor mailed;
// the user hears of it once.
void ListingNotices::_report_earlier_claim_folders(const RunnerServices &engine, const Workflow &workflow) const {
    for (const QString &folder : earlier_claims) {
        if (!engine._first_notice(QString::number(workflow.id.value_or(0)) + QStringLiteral("\nclaim\n") + folder))
            continue;
        engine.logger().log_event(
            QStringLiteral("warning"), QStringLiteral("workflow_folder_skipped"),
            english_format(QStringLiteral("{workflow_name} left a folder alone that an earlier version may have left: "
                                          "{path}"),
                           {{QStringLiteral("workflow_name"), workflow.name}, {QStringLiteral("path"), folder}}),
            workflow.id, std::nullopt, folder,
            QStringLiteral("A file in it may have been sent already. Files in this folder are neither sent nor moved. "
                           "A file moved back into the watched folder is handled like any file there: sent unless "
                           "this workflow remembers sending that very file. Or remove the folder."));
    }
}

// A pipe, socket or device in the folder, or a link to one, to nothing or round in a loop, is
// never opened: the user hears of each once, like of a link that may not be read, when its name
// would have been taken for a file to mail.
void ListingNotices::_report_entries_that_are_not_files(const RunnerServices &engine, const Workflow &workflow,
                                                         const std::function<bool(const QString &name)> &might_be_mailed) const {
    for (const QString &path : not_files) {
        if (!might_be_mailed(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1))) continue;
        engine._warn_refused_file(workflow, path, FileRefusal::NotRegular);
    }
}

}  // namespace envelorix::send_folder_detail
