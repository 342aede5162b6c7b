#pragma once

// Large and deeply nested received messages, as the reader's tests and the message bench
// build them.

#include <QByteArray>

namespace envelorix::test {

// A message forwarding a message that forwards a message: `depth` attached messages, each
// inside the one before. Every level but the last is a multipart of a short text and the next
// level; the last is `innermost`. A tail attachment "tail.zip" follows the first attached
// message at the top.
QByteArray nested_mail(int depth, const QByteArray &innermost);

// A multipart message of a short text and a binary attachment "scan.pdf" of `bytes` bytes,
// base64-encoded in lines of 76.
QByteArray mail_with_attachment(qsizetype bytes);

// `depth` multiparts, each the only part of the one around it with a boundary of its own, the
// innermost holding a text part "invoice".
QByteArray nested_multiparts(qsizetype depth);

// One multipart of `count` empty parts.
QByteArray empty_parts(qsizetype count);

}  // namespace envelorix::test
