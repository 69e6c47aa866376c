/*
 * Gathers a stream's output in one buffer and passes it to a sink. Text goes through put_text,
 * which translates line feeds, and put_raw, which fills the buffer and calls flush_buffer when it
 * is full; large raw blocks go around the buffer. The stream's position is buffer_position plus
 * used, so whatever empties the buffer must move the first as it clears the second. The failed
 * flag stays set until the next open, and disk space is reserved ahead of the writes while
 * text_expect has bytes outstanding.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <tavrel/base/memory.h>
#include <tavrel/text/file_sink.h>
#include <tavrel/text/text_format.h>
#include <tavrel/text/text_stream.h>

namespace tavrel {

namespace {

// Marks the stream failed, keeping the first failure's system error.
void fail(TextStream& stream, int error) {
    // Callers further up fail the stream again with 0 after flush_buffer has recorded errno; these
    // tests keep the first failure's value.
    if (!stream.failed && stream.error == 0) stream.error = error;
    stream.failed = true;
}

// The stream's buffer, had before anything is opened or created, so that a
// failure leaves nothing behind; null (error ENOMEM) without the memory.
char* new_buffer(TextStream& stream) {
    stream.error = 0;
    char* buffer = static_cast<char*>(memory_allocate(TEXT_BUFFER_SIZE));
    if (buffer == nullptr) stream.error = ENOMEM;
    return buffer;
}

// Takes over buffer and sink once everything that can fail has succeeded. It leaves error alone,
// as new_buffer has already cleared it.
void attach(TextStream& stream, char* buffer, const TextSink& sink, bool flush_each_write) {
    stream.buffer = buffer;
    stream.capacity = TEXT_BUFFER_SIZE;
    stream.open = true;
    stream.failed = false;
    stream.flush_each_write = flush_each_write;
    stream.seek_unchecked = false;
    stream.sink = sink;
    stream.used = 0;
    stream.reserved = 0;
    stream.buffer_position = 0;
    stream.reserved_end = 0;
    stream.expected_end = 0;
}

// Keeps the expected bytes' disk space at least half a step ahead of the
// stream's position, a step at a time (see text_expect).
void reserve_ahead(TextStream& stream) {
    if (stream.reserved_end >= stream.expected_end) return;
    std::int64_t position = stream.buffer_position + static_cast<std::int64_t>(stream.used);
    // With 20 MiB expected from position 0, the first step reserves up to 8 MiB. Nothing more
    // happens until the position passes 4 MiB, which extends it to 16, and passing 12 adds the
    // last 4.
    if (stream.reserved_end - position >= TEXT_RESERVE_STEP / 2) return;
    // A large write may have overtaken the reserved end; space for bytes already written is not
    // asked for.
    std::int64_t from = stream.reserved_end > position ? stream.reserved_end : position;
    std::int64_t length = stream.expected_end - from;
    if (length <= 0) {  // more was written than expected
        stream.expected_end = 0;
        return;
    }
    if (length > TEXT_RESERVE_STEP) length = TEXT_RESERVE_STEP;
    // After a refusal (no room, no support) the writes are left to report.
    if (stream.sink.reserve == nullptr ||
        stream.sink.reserve(stream.sink.context, from, length) != 0) {
        // Zero makes the first test above return from now on, so a sink that refused is not asked
        // again before the next text_expect.
        stream.expected_end = 0;
        return;
    }
    stream.reserved_end = from + length;
}

// Any room handed out is withdrawn first, because a flush moves the place where the next bytes go.
// After a failed write the bytes stay counted in used, but the failed flag keeps them from being
// sent a second time.
Status flush_buffer(TextStream& stream) {
    stream.reserved = 0;
    if (stream.failed || !stream.open) return STATUS_IO_FAILED;
    if (stream.used == 0) return STATUS_OK;
    TextPart part{stream.buffer, stream.used};
    // Cleared so that a write that stops without setting errno records 0 and not a stale number.
    errno = 0;
    if (text_sink_write_all(stream.sink, &part, 1) != 0) {
        fail(stream, errno);
        return STATUS_IO_FAILED;
    }
    stream.buffer_position += static_cast<std::int64_t>(stream.used);
    stream.used = 0;
    reserve_ahead(stream);
    return STATUS_OK;
}

// Appends raw bytes (no translation).
Status put_raw(TextStream& stream, const char* data, std::size_t size) {
    stream.reserved = 0;
    while (size > 0) {
        // Flushes only when more bytes meet a full buffer, so one filled exactly waits for the
        // next write. A block may be split: with 3 bytes free, 10 bytes go in as 3, then 7 after
        // the flush.
        if (stream.used == stream.capacity) {
            Status status = flush_buffer(stream);
            if (status != STATUS_OK) return status;
        }
        std::size_t room = stream.capacity - stream.used;
        std::size_t part = size < room ? size : room;
        std::memcpy(stream.buffer + stream.used, data, part);
        stream.used += part;
        data += part;
        size -= part;
    }
    return STATUS_OK;
}

// Appends text, each line feed as CR LF.
Status put_text(TextStream& stream, const char* data, std::size_t size) {
    while (size > 0) {
        // Each line feed is replaced whatever stands before it, so text that already holds CR LF
        // comes out as CR CR LF.
        const void* found = std::memchr(data, '\n', size);
        std::size_t part =
            found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
        Status status = put_raw(stream, data, part);
        if (status != STATUS_OK) return status;
        if (!found) break;
        status = put_raw(stream, "\r\n", 2);
        if (status != STATUS_OK) return status;
        data += part + 1;
        size -= part + 1;
    }
    return STATUS_OK;
}

// The put callback for format_text: the context is the stream, and false makes the expansion stop
// with -1.
bool put_formatted(void* context, const char* text, std::size_t size) {
    return put_text(*static_cast<TextStream*>(context), text, size) == STATUS_OK;
}

bool writable(const TextStream& stream) {
    return stream.open && !stream.failed;
}

// The common end of the buffered writes: reports a failure met on the way, or sends the bytes on
// at once for a stream that flushes each write.
Status end_write(TextStream& stream) {
    if (stream.failed) return STATUS_IO_FAILED;
    if (stream.flush_each_write) return flush_buffer(stream);
    return STATUS_OK;
}

// A large body goes out in larger writes: fewer system calls for the same
// bytes. Stays as it is without the memory.
void widen_buffer(TextStream& stream) {
    char* wider = static_cast<char*>(memory_resize(stream.buffer, TEXT_WIDE_BUFFER_SIZE));
    if (wider == nullptr) return;
    stream.reserved = 0;  // the room handed out may have moved
    stream.buffer = wider;
    stream.capacity = TEXT_WIDE_BUFFER_SIZE;
}

}  // namespace

TextStream::~TextStream() {
    if (open) (void)text_close(*this);
}

Status text_open_file(TextStream& stream, const char* name, FileIdentity* created) {
    FileIdentity ignored;
    FileIdentity& identity = created != nullptr ? *created : ignored;
    // Cleared ahead of the early returns, so that they leave no old identity with the caller.
    identity = FileIdentity{};
    if (stream.open) return STATUS_OPEN_FAILED;
    char* buffer = new_buffer(stream);
    if (buffer == nullptr) return STATUS_OPEN_FAILED;
    TextSink sink;
    bool flush_each_write = false;
    if (text_create_file_sink(name, &sink, &identity, &flush_each_write) != STATUS_OK) {
        // Read before the release below, which may change errno.
        stream.error = errno;
        memory_release(buffer);
        return STATUS_OPEN_FAILED;
    }
    attach(stream, buffer, sink, flush_each_write);
    return STATUS_OK;
}

Status text_open_fd(TextStream& stream, int fd, bool flush_each_write) {
    if (stream.open) return STATUS_OPEN_FAILED;
    char* buffer = new_buffer(stream);
    if (buffer == nullptr) return STATUS_OPEN_FAILED;
    TextSink sink;
    if (fd_sink_borrow(fd, &sink) != STATUS_OK) {
        memory_release(buffer);
        return STATUS_OPEN_FAILED;
    }
    attach(stream, buffer, sink, flush_each_write);
    // Set after attach, which clears it.
    stream.seek_unchecked = true;
    return STATUS_OK;
}

Status text_open_sink(TextStream& stream, const TextSink& sink) {
    if (stream.open) return STATUS_OPEN_FAILED;
    char* buffer = new_buffer(stream);
    if (buffer == nullptr) {
        if (sink.close != nullptr) (void)sink.close(sink.context);  // the sink is the stream's
        return STATUS_OPEN_FAILED;
    }
    attach(stream, buffer, sink, false);
    return STATUS_OK;
}

int text_printf(TextStream& stream, const char* format, ...) {
    if (!writable(stream)) return -1;
    va_list arguments;
    va_start(arguments, format);
    int characters = format_text(FormatOutput{&stream, put_formatted}, format, arguments);
    va_end(arguments);
    if (characters < 0) fail(stream, 0);  // a format not offered: no system error
    // Also the way out for a refused format: fail has marked the stream, so end_write reports it.
    if (end_write(stream) != STATUS_OK) return -1;
    return characters;
}

Status text_write_block(TextStream& stream, const char* data, std::size_t size) {
    if (!writable(stream)) return STATUS_IO_FAILED;
    if (put_text(stream, data, size) != STATUS_OK) fail(stream, 0);
    return end_write(stream);
}

char* text_reserve(TextStream& stream, std::size_t size) {
    // The limit stays at TEXT_BUFFER_SIZE for a widened buffer too, so the answer does not depend
    // on whether widen_buffer got its memory.
    if (size > TEXT_BUFFER_SIZE || !writable(stream)) return nullptr;
    // An emptied buffer holds at least TEXT_BUFFER_SIZE bytes, so one flush is enough to make the
    // room.
    if (stream.capacity - stream.used < size && flush_buffer(stream) != STATUS_OK) return nullptr;
    stream.reserved = size;
    return stream.buffer + stream.used;
}

Status text_commit(TextStream& stream, std::size_t size) {
    // Bytes beyond the room handed out were never stored by the caller.
    if (!writable(stream) || size > stream.reserved) {
        if (stream.open) fail(stream, 0);
        return STATUS_IO_FAILED;
    }
    // A reservation serves one commit: a second one of any bytes, without a new text_reserve,
    // fails the stream.
    stream.reserved = 0;
    stream.used += size;
    return end_write(stream);
}

void text_expect(TextStream& stream, std::int64_t size) {
    std::int64_t position = 0;
    if (size <= 0 || text_tell(stream, &position) != STATUS_OK) return;
    // Decided apart from the reservation, so a sink that cannot reserve still gets the larger
    // writes.
    if (stream.capacity < TEXT_WIDE_BUFFER_SIZE &&
        size >= static_cast<std::int64_t>(TEXT_WIDE_BUFFER_SIZE)) {
        widen_buffer(stream);
    }
    if (stream.sink.reserve == nullptr || size <= static_cast<std::int64_t>(TEXT_BUFFER_SIZE)) {
        return;
    }
    stream.reserved_end = position;
    // Held at INT64_MAX where the sum would overflow.
    stream.expected_end = size > INT64_MAX - position ? INT64_MAX : position + size;
    reserve_ahead(stream);
}

void text_reserve_expected(TextStream& stream) {
    if (!writable(stream) || stream.sink.reserve == nullptr) return;
    // Goes on from the steps already made: with 8 of 20 MiB reserved, it asks for the other 12.
    std::int64_t from = stream.reserved_end;
    if (from >= stream.expected_end) return;
    if (stream.sink.reserve(stream.sink.context, from, stream.expected_end - from) == 0) {
        stream.reserved_end = stream.expected_end;
    }
}

bool text_expects_unreserved(const TextStream& stream) {
    return writable(stream) && stream.sink.reserve != nullptr &&
           stream.reserved_end < stream.expected_end;
}

bool text_can_seek(const TextStream& stream) {
    return stream.open && stream.sink.seek != nullptr;
}

Status text_write_bytes(TextStream& stream, const char* data, std::size_t size) {
    if (!writable(stream)) return STATUS_IO_FAILED;
    // The second test is strict: a block that would exactly fill the buffer goes straight out with
    // it. One of 128 KiB or more goes out directly even where a widened buffer has room.
    if (size < TEXT_BUFFER_SIZE && size < stream.capacity - stream.used) {
        if (put_raw(stream, data, size) != STATUS_OK) return STATUS_IO_FAILED;
        return end_write(stream);
    }
    stream.reserved = 0;
    // The buffered bytes come first, as they precede data in the output.
    TextPart parts[2] = {{stream.buffer, stream.used}, {data, size}};
    bool buffered = stream.used > 0;
    errno = 0;
    if (text_sink_write_all(stream.sink, buffered ? parts : parts + 1, buffered ? 2 : 1) != 0) {
        fail(stream, errno);
        return STATUS_IO_FAILED;
    }
    stream.buffer_position += static_cast<std::int64_t>(stream.used + size);
    stream.used = 0;
    reserve_ahead(stream);
    return STATUS_OK;
}

Status text_status(const TextStream& stream) {
    return writable(stream) ? STATUS_OK : STATUS_IO_FAILED;
}

Status text_tell(TextStream& stream, std::int64_t* position) {
    if (!writable(stream)) return STATUS_IO_FAILED;
    *position = stream.buffer_position + static_cast<std::int64_t>(stream.used);
    return STATUS_OK;
}

Status text_seek(TextStream& stream, std::int64_t position) {
    // The buffered bytes belong at the old position and must leave before the sink moves.
    Status status = flush_buffer(stream);
    if (status != STATUS_OK) return status;
    errno = 0;
    if (stream.sink.seek == nullptr) {
        fail(stream, ESPIPE);
        return STATUS_IO_FAILED;
    }
    if (stream.sink.seek(stream.sink.context, position) != 0) {
        fail(stream, errno);
        return STATUS_IO_FAILED;
    }
    // The flush left used at 0, so this alone sets the stream's position.
    stream.buffer_position = position;
    return STATUS_OK;
}

Status text_patch(TextStream& stream, std::int64_t position, const char* data, std::size_t size) {
    if (!writable(stream)) return STATUS_IO_FAILED;
    std::int64_t end = stream.buffer_position + static_cast<std::int64_t>(stream.used);
    // With buffer_position 1000 and used 500, a patch of 20 bytes at 1100 lands at buffer + 100,
    // while one at 1490 runs past the end and takes the seek. Testing position <= end first keeps
    // the unsigned difference from wrapping.
    if (stream.sink.seek != nullptr && !stream.seek_unchecked &&
        position >= stream.buffer_position && position <= end &&
        size <= static_cast<std::size_t>(end - position)) {
        stream.reserved = 0;
        std::memcpy(stream.buffer + (position - stream.buffer_position), data, size);
        return end_write(stream);
    }
    if (text_seek(stream, position) != STATUS_OK) return STATUS_IO_FAILED;
    return text_write_bytes(stream, data, size);
}

Status text_flush(TextStream& stream) {
    return flush_buffer(stream);
}

Status text_close(TextStream& stream) {
    if (!stream.open) return STATUS_OK;
    // A failed stream drops its buffered bytes, yet its sink is still closed and its buffer
    // released.
    Status status = stream.failed ? STATUS_IO_FAILED : flush_buffer(stream);
    errno = 0;
    if (stream.sink.close != nullptr && stream.sink.close(stream.sink.context) != 0) {
        if (status == STATUS_OK && stream.error == 0) stream.error = errno;
        status = STATUS_IO_FAILED;
    }
    memory_release(stream.buffer);
    stream.buffer = nullptr;
    stream.capacity = 0;
    stream.sink = TextSink{};
    // failed and error keep their values, so the cause can still be read after closing; a later
    // successful open resets both.
    stream.open = false;
    stream.used = 0;
    stream.reserved = 0;
    stream.reserved_end = 0;
    stream.expected_end = 0;
    return status;
}

}  // namespace tavrel
