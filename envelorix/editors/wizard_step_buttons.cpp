#include "envelorix/editors/wizard_step_buttons.h"

#include <QPushButton>

namespace envelorix {

void set_step_buttons(QPushButton *next_button, bool next_visible, QPushButton *finish_button, bool finish_enabled) {
    const bool next_had_focus = next_button->hasFocus();
    // Finish first, so it can take the focus that Next gives up.
    finish_button->setEnabled(finish_enabled);
    next_button->setVisible(next_visible);
    if (next_had_focus && !next_visible && finish_enabled) finish_button->setFocus(Qt::TabFocusReason);
}

}  // namespace envelorix
