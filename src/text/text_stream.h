// Buffered text-mode output stream, for the EPS file and the console alike.
//
// Text mode: every line feed written reaches the sink as CR LF. Formatted
// writes report the characters of their text with a line feed counted once;
// positions (text_tell, text_seek) are byte positions in the sink and count
// both bytes of CR LF.
//
// Formats understand %%, %d (int), %s (const char*), %g, %.Ng and %.Nf (double;
// N one digit), by the system's own numeric rules (number_format.h), never
// the C library's. A failed write makes the stream failed: every later write
// fails too, so an operation that meets a failure writes nothing after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status.h"

// Where a stream's bytes go. The default sink is a file descriptor.
struct TextSink {
    void* context = nullptr;
    // Writes all `size` bytes; returns 0, or non-zero on failure.
    int (*write)(void* context, const char* data, std::size_t size) = nullptr;
    // Moves to an absolute byte position; returns 0, or non-zero on failure.
    int (*seek)(void* context, std::int64_t position) = nullptr;
    // Releases the sink; returns 0, or non-zero on failure. May be null.
    int (*close)(void* context) = nullptr;
};

constexpr std::size_t TEXT_BUFFER_SIZE = 128 * 1024;

struct TextStream {
    bool open = false;
    bool failed = false;
    bool flush_each_write = false;  // the console on a terminal
    int fd = -1;                    // the default sink's descriptor
    TextSink sink{};
    char* buffer = nullptr;
    std::size_t used = 0;
    std::int64_t buffer_position = 0;  // sink position of buffer[0]
    // Disk space reserved for expected bytes (text_expect): up to reserved_end
    // so far, in steps, until expected_end.
    std::int64_t reserved_end = 0;
    std::int64_t expected_end = 0;
    // Files hand full buffers to a writer thread and fill the next buffer of
    // its ring meanwhile (null: every hand-over writes synchronously).
    struct BackgroundWriter* background = nullptr;
    // Fault seams for tests: when positive, the write call (fail_at_write) or
    // the hand-over to the sink (fail_at_sink_write) that brings the count to
    // zero fails; fail_close makes the close report a failure.
    long fail_at_write = 0;
    long fail_at_sink_write = 0;
    bool fail_close = false;
};

// Faults that text_open_file gives the streams it opens from now on, so that
// tests can fail a whole conversion's output at any step. None by default.
struct TextFaultPlan {
    long fail_at_write = 0;
    long fail_at_sink_write = 0;
    bool fail_close = false;
};
void text_set_file_faults(const TextFaultPlan& plan);

// Creates or empties the file `name` for writing (mode "w"). STATUS_OPEN_FAILED
// when it cannot be created or no buffer can be had. The file's buffers are
// written in order by a background thread while the caller fills the next
// ones; a failed write shows at a later hand-over, flush, seek or close, and
// nothing handed over after it reaches the file.
Status text_open_file(TextStream& stream, const char* name);
// Opens the stream on a descriptor it does not own (closing leaves fd open).
Status text_open_fd(TextStream& stream, int fd, bool flush_each_write);
// Opens the stream on a sink of the caller's.
Status text_open_sink(TextStream& stream, const TextSink& sink);

// Formatted write; returns the characters of the text (a line feed counted
// once) or -1 on failure.
int text_printf(TextStream& stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes `size` bytes as text (line feeds become CR LF); STATUS_WRITE_FAILED on failure.
Status text_write_block(TextStream& stream, const char* data, std::size_t size);
// The fast path for bulk text: one write call that hands out room for `size`
// bytes (at most TEXT_BUFFER_SIZE) in the stream's buffer, or null on
// failure. The caller stores the bytes as they reach the file (its own CR LF,
// no translation) and then calls text_commit with the count it stored.
char* text_reserve(TextStream& stream, std::size_t size);
Status text_commit(TextStream& stream, std::size_t size);

// A hint that about `size` more bytes follow: a file reserves disk space for
// them beyond its current end, so that the writes need not find it block by
// block. The space is reserved in steps of TEXT_RESERVE_STEP ahead of the
// writes, so that a size nothing will fill never holds more than a step. The
// stream's state and its file's size stay as they are; a file system that
// cannot reserve simply gets no reservation.
constexpr std::int64_t TEXT_RESERVE_STEP = 8 * 1024 * 1024;
void text_expect(TextStream& stream, std::int64_t size);

// The current byte position, buffered bytes included.
Status text_tell(TextStream& stream, std::int64_t* position);
// Flushes, then moves to an absolute byte position.
Status text_seek(TextStream& stream, std::int64_t position);
// Hands the buffered bytes to the sink.
Status text_flush(TextStream& stream);
// Flushes and closes; STATUS_WRITE_FAILED when the flush or the close failed.
// The stream is closed afterwards in every case; closing a closed stream is 0.
Status text_close(TextStream& stream);

// The process's console: standard output, flushed after each write when it is
// a terminal, buffered otherwise.
TextStream& text_console();
