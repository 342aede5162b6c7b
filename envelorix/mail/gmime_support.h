#pragma once

// GMime set-up and ownership of its objects.

#include <gmime/gmime.h>

#include <memory>

namespace envelorix {

// g_mime_init once per process, from any thread.
void ensure_gmime_initialized();

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace envelorix
