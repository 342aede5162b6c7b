#include "envelorix/widgets/name_field.h"

#include "envelorix/core/utils.h"
#include "envelorix/widgets/field_room.h"

#include <QLineEdit>

namespace envelorix {

void keep_name_on_one_line(QLineEdit *edit) {
    keep_room_for(edit, TYPICAL_NAME);
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit](const QString &text) {
        const QString line = single_line_name(text);
        if (line == text) return;
        // The cursor stays after what was pasted.
        const int cursor = int(single_line_name(text.left(edit->cursorPosition())).size());
        edit->setText(line);
        edit->setCursorPosition(cursor);
    });
    // A name stored before this rule shows on one line too.
    if (const QString line = single_line_name(edit->text()); line != edit->text()) edit->setText(line);
}

}  // namespace envelorix
