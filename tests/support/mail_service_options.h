#pragma once

// The mail service's test seams one at a time, the other options left at their defaults. Every
// one reads received mail with the reader the program uses (envelorix-reader, as built).

#include "envelorix/engine/shared/runner_services.h"
#include "envelorix/services/mail_service.h"

#include <utility>

namespace envelorix::test {

// The reader built beside the program.
inline QString reader_program() { return QStringLiteral(ENVELORIX_READER_PROGRAM); }

inline MailServiceOptions reader_options() {
    MailServiceOptions options;
    options.reader_program = reader_program();
    return options;
}

inline MailServiceOptions transport_options(MailTransportFactory factory) {
    MailServiceOptions options = reader_options();
    options.transport_factory = std::move(factory);
    return options;
}

inline MailServiceOptions incoming_folder_options(const QString &folder) {
    MailServiceOptions options = reader_options();
    options.incoming_temp_dir = folder;
    return options;
}

// An engine's options with its mail service reading through that reader.
inline WorkflowServiceOptions engine_options() {
    WorkflowServiceOptions options;
    options.mail = reader_options();
    return options;
}

}  // namespace envelorix::test
