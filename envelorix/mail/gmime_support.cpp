#include "envelorix/mail/gmime_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace envelorix {

void ensure_gmime_initialized() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace envelorix
