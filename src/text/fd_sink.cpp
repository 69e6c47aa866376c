/*
 * Wraps a file descriptor in a TextSink whose callbacks reach it through a small heap state,
 * passed to them as the context. Creating a sink opens the file and owns its descriptor; borrowing
 * one only records the caller's. Either way the close callback frees the state, so it must run
 * once, after every other callback.
 */
#include <cerrno>
#include <new>

#include <tavrel/base/file_io.h>
#include <tavrel/base/memory.h>
#include <tavrel/text/fd_sink.h>

namespace tavrel {

namespace {

struct FdSink {
    int fd = -1;
    bool owned = false;  // closed with the sink
};

std::int64_t fd_write(void* context, const TextPart* parts, int count) {
    const FdSink& sink = *static_cast<const FdSink*>(context);
    static_assert(sizeof(FileBlock) == sizeof(TextPart), "a part is a block");
    FileBlock blocks[16];
    // Of 20 parts only the first 16 are passed on, and the result speaks for those alone.
    int used = count < 16 ? count : 16;
    for (int i = 0; i < used; ++i) blocks[i] = FileBlock{parts[i].data, parts[i].size};
    return file_write(sink.fd, blocks, used);
}

int fd_seek(void* context, std::int64_t position) {
    const FdSink& sink = *static_cast<const FdSink*>(context);
    return file_seek(sink.fd, position) ? 0 : -1;
}

int fd_close(void* context) {
    FdSink* sink = static_cast<FdSink*>(context);
    // A borrowed descriptor gives 0 untouched. When closing an owned one fails, the result is -1,
    // but the state is freed all the same.
    int result = sink->owned && !file_close(sink->fd) ? -1 : 0;
    sink->~FdSink();
    memory_release(sink);
    return result;
}

int fd_reserve(void* context, std::int64_t from, std::int64_t length) {
    const FdSink& sink = *static_cast<const FdSink*>(context);
    return file_reserve(sink.fd, from, length) ? 0 : -1;
}

// Built in place in raw memory, which is why fd_close runs the destructor by hand before releasing
// it.
FdSink* new_state() {
    void* memory = memory_allocate(sizeof(FdSink));
    return memory == nullptr ? nullptr : new (memory) FdSink;
}

TextSink sink_for(FdSink* state) {
    TextSink sink;
    sink.context = state;
    sink.write = fd_write;
    sink.seek = fd_seek;
    sink.close = fd_close;
    // Read here once, so `owned` must be set before this call.
    sink.reserve = state->owned ? fd_reserve : nullptr;
    return sink;
}

}  // namespace

Status fd_sink_create(const char* name, TextSink* sink, FileIdentity* identity) {
    FdSink* state = new_state();
    if (state == nullptr) {
        errno = ENOMEM;
        return STATUS_OPEN_FAILED;
    }
    state->fd = file_create(name);
    if (state->fd < 0) {
        // Saved because the release could overwrite the reason the open failed.
        int error = errno;
        memory_release(state);
        errno = error;
        return STATUS_OPEN_FAILED;
    }
    state->owned = true;
    *identity = file_identity_of_descriptor(state->fd);
    *sink = sink_for(state);
    // Only a file or a disk can go back: a pipe, a FIFO or a character
    // device (a terminal, /dev/null) gets no seek, and the writer knows. A
    // regular file always can, and its identity already says it is one.
    if (!(identity->known && identity->regular) && !file_can_seek(state->fd)) sink->seek = nullptr;
    return STATUS_OK;
}

Status fd_sink_borrow(int fd, TextSink* sink) {
    FdSink* state = new_state();
    if (state == nullptr) return STATUS_OPEN_FAILED;
    state->fd = fd;
    *sink = sink_for(state);
    return STATUS_OK;
}

}  // namespace tavrel
