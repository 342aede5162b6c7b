#pragma once

// Received messages that read small and cost much: spellings whose structure GMime reads
// otherwise than a simple count of the raw lines (a boundary taken from the decoded value, a
// lone CR inside a field, a digest part of a type GMime cannot parse), attached messages of
// very long address lists, and senders in the forms RFC 5322 allows. The reader's tests and
// the message bench build them; a generator makes more of the same kinds from a seed.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace envelorix::test {

// Spellings of a multipart GMime reads as `parts` parts while a count of the raw lines sees
// none: "boundary-encoded-word", "boundary-encoded-whole", "boundary-8bit", "lone-cr-type",
// "lone-cr-encoding", "digest-text", "digest-foo", "digest-empty".
QStringList hostile_spellings();
QByteArray hostile_message(const QString &spelling, int parts);

// `data` in base64, in lines of 76 characters as mail carries it.
QByteArray base64_lines(const QByteArray &data);

// A message forwarding `inner` as an attached message in base64 (as mail programs forward).
QByteArray forwarding_in_base64(const QByteArray &inner);

// An attached message whose To holds `count` folded addresses.
QByteArray attached_long_to(int count);
// An attached message whose Cc holds `count` addresses written as `address` (without a
// domain: "a", "a.b", "\"a\""), comma-separated, a hundred to a line.
QByteArray attached_long_cc(int count, const QByteArray &address);

// An ordinary invoice from `from` (the raw From value).
QByteArray invoice_from(const QByteArray &from, const QByteArray &subject = "Invoice 7");

// Messages of the kinds above, mixed from a seed: spelling, nesting in attached messages
// (plain or in base64), a multipart around it and the scale. `parts` scales what it holds.
QByteArray generated_hostile_message(quint32 seed, int parts);

}  // namespace envelorix::test
