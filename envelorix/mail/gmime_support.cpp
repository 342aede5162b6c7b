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

namespace {

struct SourceStream {
    GMimeStream parent;
    std::shared_ptr<ByteSource> *source;
};

struct SourceStreamClass {
    GMimeStreamClass parent_class;
};

G_DEFINE_TYPE(SourceStream, source_stream, GMIME_TYPE_STREAM)

ByteSource &source_of(GMimeStream *stream) { return **reinterpret_cast<SourceStream *>(stream)->source; }

gint64 bound_end(GMimeStream *stream) {
    return stream->bound_end != -1 ? stream->bound_end : gint64(source_of(stream).bytes.size());
}

ssize_t source_read(GMimeStream *stream, char *buffer, size_t length) {
    ByteSource &source = source_of(stream);
    if (source.stopped || (source.stop && source.stop())) {
        source.stopped = true;
        errno = ECANCELED;
        return -1;
    }
    const gint64 left = bound_end(stream) - stream->position;
    gint64 count = std::min<gint64>(left, gint64(length));
    if (count <= 0) return 0;
    // A read ends after the last line end it holds, so that no line a buffer can hold is cut
    // by the end of GMime's: GMime reads a cut line otherwise than a whole one (it misses a
    // delimiter cut between its CR and LF, and takes the piece after a cut for a line of its
    // own), and the count before it reads whole lines.
    if (count < left) {
        const char *from = source.bytes.constData() + stream->position;
        if (const void *newline = memrchr(from, '\n', std::size_t(count)))
            count = static_cast<const char *>(newline) - from + 1;
    }
    std::memcpy(buffer, source.bytes.constData() + stream->position, std::size_t(count));
    stream->position += count;
    return ssize_t(count);
}

ssize_t source_write(GMimeStream *, const char *, size_t) {
    errno = EBADF;
    return -1;
}

int source_flush(GMimeStream *) { return 0; }
int source_close(GMimeStream *) { return 0; }
gboolean source_eos(GMimeStream *stream) { return stream->position >= bound_end(stream); }
int source_reset(GMimeStream *) { return 0; }

gint64 source_seek(GMimeStream *stream, gint64 offset, GMimeSeekWhence whence) {
    gint64 target = offset;
    if (whence == GMIME_STREAM_SEEK_CUR) target = stream->position + offset;
    else if (whence == GMIME_STREAM_SEEK_END) target = bound_end(stream) + offset;
    if (target < stream->bound_start || target > bound_end(stream)) {
        errno = EINVAL;
        return -1;
    }
    stream->position = target;
    return target;
}

gint64 source_tell(GMimeStream *stream) { return stream->position; }
gint64 source_length(GMimeStream *stream) { return bound_end(stream) - stream->bound_start; }

GMimeStream *source_substream(GMimeStream *stream, gint64 start, gint64 end) {
    auto *sub = static_cast<SourceStream *>(g_object_new(source_stream_get_type(), nullptr));
    *sub->source = *reinterpret_cast<SourceStream *>(stream)->source;
    g_mime_stream_construct(GMIME_STREAM(sub), start, end);
    return GMIME_STREAM(sub);
}

void source_finalize(GObject *object) {
    delete reinterpret_cast<SourceStream *>(object)->source;
    G_OBJECT_CLASS(source_stream_parent_class)->finalize(object);
}

void source_stream_init(SourceStream *stream) { stream->source = new std::shared_ptr<ByteSource>(); }

void source_stream_class_init(SourceStreamClass *klass) {
    G_OBJECT_CLASS(klass)->finalize = source_finalize;
    GMimeStreamClass *stream = GMIME_STREAM_CLASS(klass);
    stream->read = source_read;
    stream->write = source_write;
    stream->flush = source_flush;
    stream->close = source_close;
    stream->eos = source_eos;
    stream->reset = source_reset;
    stream->seek = source_seek;
    stream->tell = source_tell;
    stream->length = source_length;
    stream->substream = source_substream;
}

}  // namespace

GObjectPtr<GMimeStream> byte_source_stream(std::shared_ptr<ByteSource> source) {
    ensure_gmime_initialized();
    auto *stream = static_cast<SourceStream *>(g_object_new(source_stream_get_type(), nullptr));
    *stream->source = std::move(source);
    g_mime_stream_construct(GMIME_STREAM(stream), 0, -1);
    return GObjectPtr<GMimeStream>(GMIME_STREAM(stream));
}

}  // namespace envelorix
