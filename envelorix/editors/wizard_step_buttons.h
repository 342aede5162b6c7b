#pragma once

// The Next and Finish buttons of the step editors. When Next disappears on the last step
// while it has the keyboard focus, Qt hands the focus to the next button in the chain,
// Cancel, and Enter would then throw the whole setup away; the focus goes to Finish instead.

class QPushButton;

namespace envelorix {

void set_step_buttons(QPushButton *next_button, bool next_visible, QPushButton *finish_button, bool finish_enabled);

}  // namespace envelorix
