#pragma once

// Room for what a field shows, whatever the font, the style or the language: a name or pattern
// field keeps the width of a typical value of its kind, and a spin box the width of its widest
// value beside its buttons. Each is worked out again when the field's font or style changes.

#include <QString>

class QAbstractSpinBox;
class QLineEdit;

namespace envelorix {

// What a user typically types into a name field and into the pattern fields.
inline const QString TYPICAL_NAME = QStringLiteral("Monthly customer invoices");
inline const QString TYPICAL_FILE_PATTERN = QStringLiteral("invoice_{customer_id}.pdf");
inline const QString TYPICAL_ATTACHMENT_PATTERN = QStringLiteral("{customer_id}_*.pdf");
inline const QString TYPICAL_OUTPUT_NAME = QStringLiteral("archive_{yyyy}_{mm}_{dd}");

// The field is never narrower than what shows `typical` whole.
void keep_room_for(QLineEdit *edit, const QString &typical);
// The spin box is never narrower than its widest value (its minimum and maximum as it writes
// them) and its buttons need.
void keep_spin_box_whole(QAbstractSpinBox *spin);

}  // namespace envelorix
