// Buffered text-mode output stream, for the EPS file and the console alike.
//
// Text mode: every line feed written reaches the sink as CR LF. Formatted
// writes report the characters of their text with a line feed counted once;
// positions (text_tell, text_seek) are byte positions in the sink and count
// both bytes of CR LF. Formats are those of text_format.h.
//
// A failed write makes the stream failed: every later write fails too, so an
// operation that meets a failure writes nothing after it. All bytes leave
// through the stream's TextSink (text_sink.h), on the caller's thread; a
// file's is a descriptor sink.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tavrel/base/status.h>
#include <tavrel/text/fd_sink.h>
#include <tavrel/text/text_sink.h>

// Xlib defines Status as a macro: while these declarations are read, the
// name is the library's own, and the macro comes back after them.
#pragma push_macro("Status")
#undef Status
namespace tavrel {

struct TextStream {
    TextStream() = default;
    // A stream owns its buffer and sink: it is not copied.
    TextStream(const TextStream&) = delete;
    TextStream& operator=(const TextStream&) = delete;
    ~TextStream();  // closes an open stream, its result unseen

    bool open = false;
    bool failed = false;
    bool flush_each_write = false;  // the console on a terminal
    // A descriptor of the caller's (text_open_fd), whose sink's seek may
    // still fail (a pipe): text_patch then goes through the seek.
    bool seek_unchecked = false;
    TextSink sink{};
    char* buffer = nullptr;  // capacity bytes
    std::size_t capacity = 0;
    std::size_t used = 0;
    // Room handed out by text_reserve at buffer + used and not yet committed;
    // any other write or flush takes it back.
    std::size_t reserved = 0;
    std::int64_t buffer_position = 0;  // sink position of buffer[0]
    // Disk space reserved for expected bytes (text_expect): up to reserved_end
    // so far, in steps, until expected_end.
    std::int64_t reserved_end = 0;
    std::int64_t expected_end = 0;
    // The system's error number of the first failure (errno), or 0 when
    // there was none or it was not the system's.
    int error = 0;
};

// Creates or empties the file `name` for writing (mode "w"). STATUS_OPEN_FAILED
// when it cannot be created or no buffer can be had; stream.error says why.
// *created (when not null) says what was opened, for a caller that must
// later tell it from another file put under the same name; unknown when the
// open failed.
Status text_open_file(TextStream& stream, const char* name, FileIdentity* created = nullptr);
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
// no translation) and then calls text_commit with the count it stored, at
// most `size`, before any other write. A commit beyond the room reserved
// fails the stream.
char* text_reserve(TextStream& stream, std::size_t size);
Status text_commit(TextStream& stream, std::size_t size);

// A hint that about `size` more bytes follow. A body of at least
// TEXT_WIDE_BUFFER_SIZE goes out from a buffer of that size, in fewer and
// larger writes; and a body of more than a buffer (TEXT_BUFFER_SIZE) gets
// disk space reserved beyond the sink's current end where the sink can
// reserve it, in steps of TEXT_RESERVE_STEP ahead of the writes, so that a
// size nothing will fill never holds more than a step. (A body that fits
// the buffer leaves in one write, which a reservation would only precede.)
// What is written, and the file's size, stay as they are; a sink that
// cannot reserve simply gets none.
constexpr std::int64_t TEXT_RESERVE_STEP = 8 * 1024 * 1024;
constexpr std::size_t TEXT_WIDE_BUFFER_SIZE = 1024 * 1024;
void text_expect(TextStream& stream, std::int64_t size);
// For a caller that knows every byte text_expect announced will be written,
// or the file removed (a conversion whose rows are all in its input): the
// rest of that space reserved at once, before the writes that fill it. A
// reservation made between writes costs them more than the call itself
// (1-2% of one processor's time for a 4096 x 4096 image). Where the sink
// refuses, the steps go on as before.
void text_reserve_expected(TextStream& stream);
// Whether text_reserve_expected has anything left to reserve: false for a
// body that one step (or none) already covers, so that a caller can skip
// the questions that decide it (a small file's three system calls).
bool text_expects_unreserved(const TextStream& stream);

// STATUS_OK while the stream is open and no write has failed, else
// STATUS_IO_FAILED: what the next write would meet.
Status text_status(const TextStream& stream);

// False when the sink cannot go back to an earlier position (a pipe).
bool text_can_seek(const TextStream& stream);

// Writes size bytes as they reach the file (no translation, the caller's
// own CR LF). A block of TEXT_BUFFER_SIZE or more, or one the buffer has no
// room for, goes out in one write with what the buffer holds, straight from
// data rather than copied; a smaller one is buffered. STATUS_IO_FAILED on failure.
Status text_write_bytes(TextStream& stream, const char* data, std::size_t size);
// The current byte position, buffered bytes included.
Status text_tell(TextStream& stream, std::int64_t* position);
// Hands the buffered bytes on, then moves to an absolute byte position
// (after every earlier byte has been written).
Status text_seek(TextStream& stream, std::int64_t position);
// Writes size bytes as they reach the file over bytes written earlier at
// `position`. While the buffer still holds all of those, and the sink is
// known to go back to them (text_can_seek, and not a descriptor of the
// caller's, which may be a pipe), they are replaced
// there, the stream's position unchanged and no system call made (a
// document still whole in memory then leaves in one write); otherwise as
// text_seek to position and text_write_bytes, the stream then standing
// after the patch. STATUS_IO_FAILED on failure.
Status text_patch(TextStream& stream, std::int64_t position, const char* data, std::size_t size);
// Hands the buffered bytes to the sink.
Status text_flush(TextStream& stream);
// Flushes and closes; STATUS_IO_FAILED when a write or the close failed.
// The stream is closed afterwards in every case; closing a closed stream is 0.
Status text_close(TextStream& stream);

}  // namespace tavrel
#pragma pop_macro("Status")
