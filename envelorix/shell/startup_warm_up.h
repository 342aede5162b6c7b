#pragma once

#include <thread>
#include <vector>

namespace envelorix {

// Fills the font database (the system's font configuration and every installed font) on a
// thread of its own while the window is being built: the first text the window measures
// would otherwise wait for it. Construct after the application object; the destructor
// waits for the thread.
class StartupWarmUp {
public:
    StartupWarmUp();
    ~StartupWarmUp();
    StartupWarmUp(const StartupWarmUp &) = delete;
    StartupWarmUp &operator=(const StartupWarmUp &) = delete;

private:
    std::vector<std::thread> _threads;
};

}  // namespace envelorix
