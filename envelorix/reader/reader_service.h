#pragma once

// What envelorix-reader does with one request: reads the message as it asks and writes the
// answer's records (reader_protocol.h) through `write`, as they are found. The process around
// it (reader_main.cpp) sets the limits and moves the bytes; a test or a fuzz target calls this
// in its own process.

#include "envelorix/mail/reader_protocol.h"

#include <QByteArray>
#include <functional>

namespace envelorix {

using RecordWrite = std::function<void(const char *data, qsizetype size)>;

// Every record of the answer but the closing Done.
void serve_reading(const reader_protocol::Request &request, const QByteArray &message, const RecordWrite &write);

}  // namespace envelorix
