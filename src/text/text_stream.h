// Buffered text-mode output stream, for the EPS file and the console alike.
//
// Text mode: every line feed written reaches the sink as CR LF. Formatted
// writes report the characters of their text with a line feed counted once;
// positions (text_tell, text_seek) are byte positions in the sink and count
// both bytes of CR LF. Formats are those of text_format.h.
//
// A failed write makes the stream failed: every later write fails too, so an
// operation that meets a failure writes nothing after it. All bytes leave
// through the stream's TextSink (text_sink.h); a file's is a descriptor sink,
// with the background writer (ring_sink.h) stacked on it once text_expect
// announces a body worth it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fd_sink.h"
#include "status.h"
#include "text_format.h"
#include "text_sink.h"

struct TextStream {
    TextStream() = default;
    // A stream owns its buffer and sink: it is not copied.
    TextStream(const TextStream&) = delete;
    TextStream& operator=(const TextStream&) = delete;
    ~TextStream();  // closes an open stream, its result unseen

    bool open = false;
    bool failed = false;
    bool flush_each_write = false;  // the console on a terminal
    TextSink sink{};
    char* buffer = nullptr;  // capacity bytes; the sink's own when it takes hand-overs
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::int64_t buffer_position = 0;  // sink position of buffer[0]
    // Disk space reserved for expected bytes (text_expect): up to reserved_end
    // so far, in steps, until expected_end.
    std::int64_t reserved_end = 0;
    std::int64_t expected_end = 0;
    TextFileIdentity file;  // what text_open_file created
};

// Creates or empties the file `name` for writing (mode "w"). STATUS_OPEN_FAILED
// when it cannot be created or no buffer can be had.
Status text_open_file(TextStream& stream, const char* name);
// Opens the stream on a descriptor it does not own (closing leaves fd open).
Status text_open_fd(TextStream& stream, int fd, bool flush_each_write);
// Opens the stream on a sink of the caller's, which it closes with itself.
Status text_open_sink(TextStream& stream, const TextSink& sink);

// Formatted write; returns the characters of the text (a line feed counted
// once) or -1 on failure, a format that is not offered included.
int text_printf(TextStream& stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes `size` bytes as text (line feeds become CR LF); STATUS_IO_FAILED on failure.
Status text_write_block(TextStream& stream, const char* data, std::size_t size);
// The fast path for bulk text: one write call that hands out room for `size`
// bytes (at most TEXT_BUFFER_SIZE) in the stream's buffer, or null on
// failure. The caller stores the bytes as they reach the file (its own CR LF,
// no translation) and then calls text_commit with the count it stored.
char* text_reserve(TextStream& stream, std::size_t size);
Status text_commit(TextStream& stream, std::size_t size);

// A hint that about `size` more bytes follow. A body of several buffers goes
// to the file on a background thread where there is a processor for it, or
// else from a buffer of TEXT_WIDE_BUFFER_SIZE in fewer, larger writes; and
// a sink that can reserve disk space gets it reserved beyond its current end,
// in steps of TEXT_RESERVE_STEP ahead of the writes, so that a size nothing
// will fill never holds more than a step. What is written, and the file's
// size, stay as they are; a sink that cannot reserve simply gets none.
constexpr std::int64_t TEXT_RESERVE_STEP = 8 * 1024 * 1024;
constexpr std::size_t TEXT_WIDE_BUFFER_SIZE = 1024 * 1024;
void text_expect(TextStream& stream, std::int64_t size);

// The current byte position, buffered bytes included.
Status text_tell(TextStream& stream, std::int64_t* position);
// Hands the buffered bytes on, then moves to an absolute byte position
// (after every earlier byte has been written).
Status text_seek(TextStream& stream, std::int64_t position);
// Hands the buffered bytes to the sink. A background writer reports a failed
// write at a later hand-over, seek or close.
Status text_flush(TextStream& stream);
// Flushes and closes; STATUS_IO_FAILED when a write or the close failed.
// The stream is closed afterwards in every case; closing a closed stream is 0.
Status text_close(TextStream& stream);

// The process's console: standard output, flushed after each write when it is
// a terminal, buffered otherwise.
TextStream& text_console();
