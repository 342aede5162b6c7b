#pragma once

// GMime set-up and ownership of its objects.

#include <gmime/gmime.h>

#include <QByteArray>
#include <functional>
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

// Bytes GMime reads through byte_source_stream, and what may cut the reading short.
struct ByteSource {
    QByteArray bytes;
    // Asked at every read; true makes that read and every later one fail.
    std::function<bool()> stop;
    bool stopped = false;
};

// A seekable GMime stream over the source's bytes that copies none of them (GMime's memory
// stream copies the whole message first); its substreams share them. GMime has no way to
// cancel a parse: a read that fails ends it as at the end of the bytes, and the caller
// tells that from the end by ByteSource::stopped. A read ends after the last line end it
// holds, so GMime's parser reads lines whole, as the count of mime_limits.h does.
GObjectPtr<GMimeStream> byte_source_stream(std::shared_ptr<ByteSource> source);

}  // namespace envelorix
