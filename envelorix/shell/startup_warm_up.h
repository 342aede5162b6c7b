#pragma once

namespace envelorix {

// Fills the font database (the system's font configuration and every installed font) as a
// worker job while the window is being built: the first text the window measures would
// otherwise wait for it. Call after the application object exists; the job is waited for
// with the others when the program quits. When no thread can be started the window fills
// the database itself, as it would anyway.
void start_font_database_fill();

}  // namespace envelorix
