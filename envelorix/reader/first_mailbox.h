#pragma once

// The sender of a message as RFC 5322 reads its From field: the first mailbox, the first
// member of a group when a group comes first. Comments and quoted local parts are read as the
// RFC has them: "barry@example.org (Barry A. Warsaw)" is barry@example.org, and
// "\"john doe\"@example.org" keeps its quotes, which the address needs. GMime's address
// parser takes time that grows with the square of a long list, so only the reader runs it.

#include <QByteArray>
#include <QString>

namespace envelorix {

// The address of the first mailbox of a raw From value; empty when it names none.
QString first_mailbox_address(const QByteArray &from_value);

}  // namespace envelorix
