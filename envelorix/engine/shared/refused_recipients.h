#pragma once

// The recipients that a server refused while it took a run's mails for the others. Such a
// mail counts as sent and is never mailed again, but each refusal is named to the user: in
// the delivery entry, in a warning event, in the run's status and summary and, when the
// workflow asks for error reports, in one report mail for the run.

#include "envelorix/core/models.h"
#include "envelorix/mail/smtp_client.h"

#include <QString>
#include <utility>
#include <vector>

namespace envelorix {

class RunnerServices;
struct WorkflowExecutionResult;

class RefusedRecipients {
public:
    RefusedRecipients(const RunnerServices &engine, Workflow &workflow) : _engine(engine), _workflow(workflow) {}
    ~RefusedRecipients() { report(); }
    RefusedRecipients(const RefusedRecipients &) = delete;
    RefusedRecipients &operator=(const RefusedRecipients &) = delete;

    // The detail of the delivery entry of a mail just sent for `reference`: `delivered` when the
    // server took every recipient; else a text naming each refusal, which a warning event
    // repeats. Call it before the send is recorded: a store that refuses the event fails
    // like a store that refuses the record.
    QString delivery_detail(const QString &reference, const std::vector<SmtpRefusedRecipient> &refused,
                            const QString &delivered);
    // The count of the run in the statistics; a run that succeeded otherwise ends with a warning.
    void count_into(WorkflowExecutionResult &result) const;
    // The ending of the run summary that counts them, in the interface language.
    QString summary_ending() const;
    // The report mail, once; also when the run ends by an error, hence the call at destruction.
    void report() noexcept;

private:
    const RunnerServices &_engine;
    Workflow &_workflow;  // a report that cannot go out now is kept in its run memory
    qint64 _count = 0;
    std::vector<std::pair<QString, QString>> _refusals;  // reference, the refusals of its mail
    bool _reported = false;
};

}  // namespace envelorix
