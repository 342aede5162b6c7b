/*
 * Wraps the store writes around a mail send, so that a failure says whether the mail went out, and
 * a note stands from just before the message's end marker. write turns a store error into a
 * Storage AppError whose text depends on the stage. send_noted_before_end hands the send a
 * one-shot note writer and takes the note back only on failures that show the mail did not leave.
 * send_noted binds that writer to an SmtpSession's before-end hook for the length of one send, and
 * warn_possibly_sent logs an item whose note stands without its record.
 */
#include "envelorix/engine/shared/send_record.h"

#include "envelorix/core/errors.h"
#include "envelorix/engine/shared/run_helpers.h"
#include "envelorix/services/mail_service.h"
#include "envelorix/store/logging_service.h"
#include "envelorix/store/storage.h"

#include <QScopeGuard>

namespace envelorix {

// Only std::exception is caught and reworded; anything else passes through unchanged.
void SendRecord::write(Stage stage, const std::function<void()> &store) const {
    try {
        store();
    } catch (const std::exception &error) {
        const FormatArgs values = {{QStringLiteral("error"), error_text(error)},
                                   {QStringLiteral("path"), _storage.db_path()}};
        if (stage == Stage::BeforeSend)
            throw AppError(english_format(QStringLiteral("The store could not be written, so nothing was sent: "
                                                         "{error} (store: {path})"),
                                          values),
                           ErrorKind::Storage);
        throw AppError(english_format(QStringLiteral("The mail was sent, but the store could not record it: {error} "
                                                     "(store: {path}). It is not sent again by itself."),
                                      values),
                       ErrorKind::Storage);
    }
}

void SendRecord::send_noted(SmtpSession &session, const std::function<void()> &note,
                            const std::function<void()> &send, const std::function<void()> &unnote) const {
    send_noted_before_end(
        note,
        [&](const std::function<void()> &write_note) {
            session.set_before_end(write_note);
            // The guard clears the hook on every exit, including a throw. Without it, a later mail
            // on the same session would run this item's note writer.
            const auto no_note = qScopeGuard([&session] { session.set_before_end({}); });
            send();
        },
        unnote);
}

void SendRecord::send_noted_before_end(const std::function<void()> &note,
                                        const std::function<void(const std::function<void()> &)> &send,
                                        const std::function<void()> &unnote) const {
    bool noted = false;
    // A failure to take the note back is swallowed, so the error that is rethrown is the one that
    // ended the send.
    const auto take_back = [&unnote] {
        try {
            unnote();
        } catch (const std::exception &) {
        }
    };
    const std::function<void()> write_note = [&] {
        // Once the note is written, a second call does nothing, so the note is stored at most once
        // per send.
        if (noted) return;
        try {
            write(Stage::BeforeSend, note);
        } catch (const std::exception &) {
            // Out of the memory too, or the save at the end of the run would store a note of a
            // mail that never went out.
            take_back();
            throw;
        }
        noted = true;
    };
    try {
        send(write_note);
    } catch (const std::exception &error) {
        // Not sent, unless the store failed or the server never confirmed the mail (it may be
        // out then). The note stays, as after a crash: the item is possibly sent, never
        // mailed twice.
        if (noted && !is_store_failure(error) && !is_unconfirmed_send(error)) take_back();
        throw;
    }
}

void SendRecord::warn_possibly_sent(const Workflow &workflow, const QString &event_type, const QString &item,
                                    const QString &hint) const {
    // The warning carries the workflow's id and the item, and the hint goes into the detail
    // through possibly_sent_detail.
    _logger.log_event(QStringLiteral("warning"), event_type,
                      english_format(QStringLiteral("{workflow_name} may already have sent the mail for {item}"),
                                     {{QStringLiteral("workflow_name"), workflow.name}, {QStringLiteral("item"), item}}),
                      workflow.id, std::nullopt, item, possibly_sent_detail(hint));
}

}  // namespace envelorix
