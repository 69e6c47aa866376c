// The one I/O boundary of the text layer: every byte a stream writes leaves
// through a TextSink. Sinks stack: a stage (a test's fault injector, say) is
// a sink that owns an inner sink and passes work down.
//
//   TextStream -> [test stage] -> file descriptor sink
//
// A sink's context belongs to it; close releases it, inner sinks included.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel {

// The size of a stream's buffer.
constexpr std::size_t TEXT_BUFFER_SIZE = 128 * 1024;

// One piece of a write.
struct TextPart {
    const char* data = nullptr;
    std::size_t size = 0;
};

struct TextSink {
    void* context = nullptr;
    // Writes from the parts, in order, as writev does: returns how many bytes
    // it wrote, which may be fewer than all of them, or -1 on failure.
    std::int64_t (*write)(void* context, const TextPart* parts, int count) = nullptr;
    // Moves to an absolute byte position; 0, or non-zero on failure. May be
    // null: the sink cannot seek.
    int (*seek)(void* context, std::int64_t position) = nullptr;
    // Writes what it still holds and releases the sink; 0, or non-zero when
    // that failed. May be null: nothing to release.
    int (*close)(void* context) = nullptr;
    // Reserves disk space for length bytes from byte position `from`, the
    // sink's size unchanged; 0, or non-zero when it could not. May be null.
    int (*reserve)(void* context, std::int64_t from, std::int64_t length) = nullptr;
};

// Writes every byte of the parts through sink.write, going on after short
// writes; 0, or -1 when a write fails or makes no progress. Adjusts parts.
int text_sink_write_all(const TextSink& sink, TextPart* parts, int count);

}  // namespace tavrel
