#pragma once

// Name fields of the editors: a record's name is one line. A name pasted with line breaks or
// tabs has each run of them turned into one blank as it arrives, so the field shows what is
// stored. The field keeps the room a typical name needs.

class QLineEdit;

namespace envelorix {

void keep_name_on_one_line(QLineEdit *edit);

}  // namespace envelorix
