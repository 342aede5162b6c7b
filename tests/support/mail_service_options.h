#pragma once

// The mail service's test seams one at a time, the other options left at their defaults.

#include "envelorix/services/mail_service.h"

#include <utility>

namespace envelorix::test {

inline MailServiceOptions transport_options(MailTransportFactory factory) {
    MailServiceOptions options;
    options.transport_factory = std::move(factory);
    return options;
}

inline MailServiceOptions incoming_folder_options(const QString &folder) {
    MailServiceOptions options;
    options.incoming_temp_dir = folder;
    return options;
}

}  // namespace envelorix::test
