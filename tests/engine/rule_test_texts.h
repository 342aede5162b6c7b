#pragma once

// Texts the rule tests search: large invoices, and a sentence a rule of nested repeats
// cannot be checked against within the engine's budget.

#include <QString>

namespace envelorix::test {

// An invoice of about `size` characters: "Invoice 4711" first, "Total: 99 EUR" last, lines of
// items between.
inline QString invoice_body(qsizetype size) {
    QString body = QStringLiteral("Invoice 4711\r\n");
    body.reserve(size + 64);
    for (int item = 0; body.size() < size - 16; ++item)
        body += QStringLiteral("Item %1 widget blue, price 12.50 EUR each.\r\n").arg(item);
    return body + QStringLiteral("Total: 99 EUR");
}

// One sentence of words that (\w+\s?)*$ cannot check: it ends in "!", so every way of cutting
// the words apart is tried from its start, past the engine's steps from one place.
inline const QString UNCHECKABLE_SENTENCE = QStringLiteral(
    "Please find attached the invoice for the order you placed with us last week and pay it within thirty days of "
    "receipt thank you very much for your business we look forward to hearing from you again soon!");

}  // namespace envelorix::test
