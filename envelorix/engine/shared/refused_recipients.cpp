/*
 * Collects, for one run, the recipients that the SMTP server refused in mails it otherwise
 * accepted. delivery_detail is called for each sent mail; it counts and records each refusal and
 * logs a warning event. count_into and summary_ending then carry the total into the run's result.
 * report sends the collected refusals in one mail, at most once, whether from an explicit call or
 * from the destructor.
 */
#include "envelorix/engine/shared/refused_recipients.h"

#include "envelorix/engine/shared/run_texts.h"
#include "envelorix/engine/shared/runner_services.h"
#include "envelorix/store/logging_service.h"

namespace envelorix {

QString RefusedRecipients::delivery_detail(const QString &reference, const std::vector<SmtpRefusedRecipient> &refused,
                                           const QString &delivered) {
    // An empty list leaves the count and the recorded refusals untouched.
    if (refused.empty()) return delivered;
    QStringList named;
    for (const SmtpRefusedRecipient &item : refused) named << refused_recipient_text(item);
    _count += qint64(refused.size());
    _refusals.emplace_back(reference, named.join(QStringLiteral("; ")));
    // The delivery text joins the refusals with "; ", while the event detail puts each on its own
    // line.
    _engine._record_send(RunnerServices::SendRecord::AfterSend, [&] {
        _engine.logger().log_event(
            QStringLiteral("warning"), QStringLiteral("workflow_recipients_refused"),
            english_format(QStringLiteral("Recipients refused by the server for {workflow_name}"),
                           {{QStringLiteral("workflow_name"), _workflow.name}}),
            _workflow.id, _workflow.smtp_account_id, reference, named.join(QLatin1Char('\n')));
    });
    return _engine._format_translation(
        QStringLiteral("workflow.runtime.recipients_refused"),
        QStringLiteral("Sent to the other recipients. Refused by the server: {recipients}"),
        {{QStringLiteral("recipients"), named.join(QStringLiteral("; "))}});
}

void RefusedRecipients::count_into(WorkflowExecutionResult &result) const {
    if (!_count) return;
    result.stats[REFUSED_RECIPIENTS_KEY] = _count;
    // Only a success becomes a warning; any other status stays as it is.
    if (result.status == QLatin1String("success")) result.status = QStringLiteral("warning");
}

QString RefusedRecipients::summary_ending() const {
    return refused_recipients_ending(_count, _engine.format_translation_fn());
}

void RefusedRecipients::report() noexcept {
    // The flag is set before sending, so a failed send is not retried at destruction.
    if (_reported || _refusals.empty()) return;
    _reported = true;
    try {
        _engine.reports().send_refused_recipients_report(_workflow, _refusals);
    } catch (...) {
        // Only the store can fail here; the events already name every refusal.
    }
}

}  // namespace envelorix
