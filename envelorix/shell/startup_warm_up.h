#pragma once

#include <thread>

namespace envelorix {

// Fills the font database (the system's font configuration and every installed font) on a
// thread of its own while the window is being built: the first text the window measures
// would otherwise wait for it. Call after the application object exists; the thread is
// joined when the returned object goes. Empty when no thread could be started: the window
// then fills the database itself, as it would anyway.
std::jthread start_font_database_fill();

}  // namespace envelorix
